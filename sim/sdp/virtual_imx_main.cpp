// virtual_imx: runs a command with a simulated i.MX RT module in serial
// download mode: its boot ROM on an emulated HID node (or, with --uart, on
// a pseudo-terminal whose path replaces "{port}" in the command), and after
// the ROM's jump the RAM loader as a module on an emulated USB bus under
// the serial number DEADDEAD. The UART carries bytes at the speed the
// command sets on its end, as a real line does; --no-pace delivers them at
// once.
//
//   virtual_imx [--uart [--no-pace]] [--uid W0,W1,W2,W3] [--module-serial SERIAL]
//               [--firmware-out FILE] -- COMMAND [ARGUMENTS...]
//
// Exits with the command's status (125 when the simulation cannot be set
// up) and reports the images, the jump, the loader, the firmware the RAM
// loader received and the module's restarts on standard error. With
// --firmware-out the received firmware bytes (blocks back to back) are
// written to FILE.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/module/VirtualModule.h"
#include "sim/sdp/ImxRecoveryTarget.h"
#include "sim/sdp/SdpRom.h"
#include "sim/usb/EmulatedUsbBus.h"

namespace {

constexpr int kSetupFailed = 125;

int sUsage() {
  fprintf(stderr,
          "usage: virtual_imx [--uart [--no-pace]] [--uid W0,W1,W2,W3] [--module-serial SERIAL]\n"
          "                   [--firmware-out FILE] -- COMMAND [ARGUMENTS...]\n"
          "  With --uart, \"{port}\" in the command is replaced by the ROM's terminal.\n");
  return kSetupFailed;
}

// The firmware blocks back to back, through a temporary file renamed into
// place.
bool sWriteFirmware(const std::vector<sim::FlashBlock>& blocks, const std::string& path) {
  const std::string temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (const sim::FlashBlock& block : blocks)
    ok = ok && fwrite(block.data.data(), 1, block.data.size(), f) == block.data.size();
  ok = fclose(f) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  sim::ImxRecoveryConfig config;
  std::string firmwareOut;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--uart") {
      config.hid = false;
    } else if (a == "--no-pace") {
      config.pacing = false;
    } else if (a == "--uid" && i + 1 < argc) {
      unsigned w[4];
      if (sscanf(argv[++i], "%x,%x,%x,%x", &w[0], &w[1], &w[2], &w[3]) != 4) return sUsage();
      for (int k = 0; k < 4; ++k) config.uniqueId[k] = w[k];
    } else if (a == "--firmware-out" && i + 1 < argc) {
      firmwareOut = argv[++i];
    } else if (a == "--module-serial" && i + 1 < argc) {
      config.moduleSerial = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 16));
    } else {
      return sUsage();
    }
  }
  if (i >= argc) return sUsage();
  sim::EmulatedUsbBus bus;
  sim::ImxRecoveryTarget target(bus, config);
  std::string error;
  if (!target.Start(&error)) {
    fprintf(stderr, "virtual_imx: %s\n", error.c_str());
    return kSetupFailed;
  }
  std::vector<std::string> args(argv + i, argv + argc);
  for (std::string& arg : args) {
    const size_t at = arg.find("{port}");
    if (at != std::string::npos) arg.replace(at, 6, target.Port());
  }
  std::vector<char*> childArgv;
  for (std::string& arg : args) childArgv.push_back(arg.data());
  childArgv.push_back(nullptr);

  std::string preload = "libumockdev-preload.so.0";
  if (const char* existing = getenv("LD_PRELOAD"); existing && *existing) preload += std::string(":") + existing;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  const pid_t child = fork();
  if (child < 0) {
    perror("virtual_imx: fork");
    return kSetupFailed;
  }
  if (child == 0) {
    execvp(childArgv[0], childArgv.data());
    fprintf(stderr, "virtual_imx: cannot run %s: %s\n", childArgv[0], strerror(errno));
    _exit(127);
  }
  unsetenv("LD_PRELOAD");
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  for (const sim::SdpImage& image : target.Rom().Images())
    fprintf(stderr, "virtual_imx: ROM took %zu bytes at 0x%08X\n", image.data.size(), image.address);
  if (target.Rom().Jumped()) fprintf(stderr, "virtual_imx: ROM jumped to 0x%08X\n", target.Rom().JumpAddress());
  if (target.LoaderDevice()) fprintf(stderr, "virtual_imx: RAM loader on USB as DEADDEAD\n");
  if (sim::VirtualModule* module = target.LoaderModule()) {
    const std::vector<sim::FlashBlock> firmware = module->FirmwareImage();
    size_t bytes = 0;
    for (const sim::FlashBlock& block : firmware) bytes += block.data.size();
    if (bytes > 0) {
      // The command may end as soon as the link drops, before the reboot
      // into the new firmware has completed.
      module->WaitForMode(sim::ModuleMode::Firmware, 3000);
      fprintf(stderr, "virtual_imx: RAM loader received %zu firmware bytes in %zu blocks\n", bytes, firmware.size());
      fprintf(stderr, "virtual_imx: module restarted %u times, now %s as %08X\n", module->Restarts(),
              module->Mode() == sim::ModuleMode::Firmware ? "in its firmware" : "in its loader",
              module->CurrentSerial());
    }
    if (!firmwareOut.empty() && !sWriteFirmware(firmware, firmwareOut))
      fprintf(stderr, "virtual_imx: cannot write %s\n", firmwareOut.c_str());
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kSetupFailed;
}
