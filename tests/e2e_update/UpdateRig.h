// Test rig for the updater executable against virtual modules: BIRD images
// with known firmware bytes, runs under the emulated USB bus, a store in a
// scratch folder, and the flash dumps the virtual modules write.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/e2e_builds/LocalServer.h"
#include "tests/store/store_files.h"

using Bytes = std::vector<uint8_t>;

struct Image {
  std::string path;  // the BIRD file
  Bytes loader;      // loader bytes (without the load address)
  Bytes firmware;    // firmware bytes (without the load address)
};

struct ImageSpec {
  uint32_t serial = 0x1A2B3C4D;  // 0: no serial number in the file
  std::string model = "TessLoad1";
  unsigned build = 2000;
  std::string version = "2.12.3";
  size_t firmwareBytes = 10000;
  size_t loaderBytes = 600;  // 0: no loader block
  uint32_t seed = 1;
  std::string generic;  // "SERIAL_OFF[:DESC_OFF]" for a generic image
};

// Writes dir/name.bird as described by spec with birdtool (firmware at address 0,
// loader at 0x10000000); the bytes are a deterministic function of the seed.
Image MakeImage(const std::string& dir, const std::string& name, const ImageSpec& spec);

// Runs the updater with a store under store (-i store) and the arguments.
// With modules given, it runs under virtual_usb with those virtual_usb
// arguments; shellScript, when not empty, replaces the plain updater run: a
// shell script in which "$UPDATER" is the updater with -i STORE.
RunResult RunUpdater(const std::string& store, const std::vector<std::string>& usbArgs,
                     const std::vector<std::string>& args, int timeoutMs = 90000);
RunResult RunScript(const std::string& store, const std::vector<std::string>& usbArgs,
                    const std::string& shellScript, int timeoutMs = 120000);

Bytes ReadBytes(const std::string& path);
// Lines of text that contain needle.
bool Contains(const std::string& text, const std::string& needle);
