/*
 * Helpers for end-to-end updater tests. MakeImage writes raw loader and firmware files with
 * birdtool and packs them into a BIRD image, keeping the bytes so tests can compare them with what
 * a virtual module flashed. RunUpdater and RunScript build a command line that puts virtual_usb in
 * front of the updater, or of a shell script, and pass it to RunProgram with sanitizer options
 * added. ReadBytes and Contains check the results afterwards.
 */
#include "tests/e2e_update/UpdateRig.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>

#include "tests/support/bird_maker.h"
#include "tests/support/pattern_bytes.h"

namespace {

// Writes the raw bytes with no load address, so the file holds exactly what the image describes.
void sWrite(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> sEnvironment() {
  // umockdev's preload library comes before the sanitizer runtimes under
  // virtual_usb; the address sanitizer must not insist on being first.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  // Appends the caller's own options after a colon so they are kept, for example "detect_leaks=0"
  // gives "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0".
  if (const char* existing = getenv("ASAN_OPTIONS"); existing && *existing)
    asan += std::string(":") + existing;
  return {asan};
}

}  // namespace

Image MakeImage(const std::string& dir, const std::string& name, const ImageSpec& spec) {
  Image image;
  image.path = dir + "/" + name + ".bird";
  // The loader seed is derived so that its pattern differs from the firmware's; with the default
  // seed 1, the loader uses 8 and the firmware uses 1.
  image.loader = testsupport::PatternBytes(spec.loaderBytes, spec.seed * 7 + 1);
  image.firmware = testsupport::PatternBytes(spec.firmwareBytes, spec.seed);
  const std::string loaderPath = dir + "/" + name + ".loader";
  const std::string firmwarePath = dir + "/" + name + ".firmware";
  sWrite(loaderPath, image.loader);
  sWrite(firmwarePath, image.firmware);
  testsupport::BirdBuild build;
  build.build = spec.build;
  build.version = spec.version;
  build.model = spec.model;
  build.serial = spec.serial;
  build.firmware = "0x0:" + firmwarePath;
  // With loaderBytes 0 an empty loader file is still written, but the image gets no loader block.
  if (spec.loaderBytes) build.loader = "0x10000000:" + loaderPath;
  build.generic = spec.generic;
  testsupport::MakeBird(image.path, build);
  return image;
}

RunResult RunUpdater(const std::string& store, const std::vector<std::string>& usbArgs,
                     const std::vector<std::string>& args, int timeoutMs) {
  std::vector<std::string> argv;
  // Without virtual_usb arguments the updater runs directly; otherwise it runs as "virtual_usb
  // ARGS -- updater -i STORE ARGS".
  if (!usbArgs.empty()) {
    argv.push_back(VIRTUAL_USB_PATH);
    argv.insert(argv.end(), usbArgs.begin(), usbArgs.end());
    argv.push_back("--");
  }
  argv.insert(argv.end(), {UPDATER_PATH, "-i", store});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, sEnvironment(), timeoutMs);
}

RunResult RunScript(const std::string& store, const std::vector<std::string>& usbArgs,
                    const std::string& shellScript, int timeoutMs) {
  std::vector<std::string> argv = {VIRTUAL_USB_PATH};
  argv.insert(argv.end(), usbArgs.begin(), usbArgs.end());
  argv.insert(argv.end(), {"--", "sh", "-c", shellScript});
  std::vector<std::string> env = sEnvironment();
  // The script sees the updater and its -i option as one string, which splits into command and
  // arguments when the script expands $UPDATER unquoted.
  env.push_back(std::string("UPDATER=") + UPDATER_PATH + " -i " + store);
  return RunProgram(argv, env, timeoutMs);
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty result, which tests use to show that nothing was
  // flashed.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& text, const std::string& needle) {
  // This is a plain substring search, so a needle can span several lines and may contain "\n".
  return text.find(needle) != std::string::npos;
}
