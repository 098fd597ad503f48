// virtual_usb: runs a command with virtual modules on an emulated USB bus.
//
//   virtual_usb [--module SERIAL[:MODEL]]... [--max-packet N] [--heartbeat MS]
//               [--loader-serial SERIAL] -- COMMAND [ARGUMENTS...]
//
// SERIAL is eight hexadecimal digits, MODEL a model code (hexadecimal, default
// 13). Without --module the modules come from VIRTUAL_USB_MODULES, a comma-
// separated list in the same form. The command runs under umockdev's preload
// library, so an unmodified libusb inside it sees exactly these modules; this
// program answers their USB requests until the command ends, and exits with
// the command's status (125 when the bus cannot be set up).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "sim/module/VirtualModule.h"
#include "sim/usb/EmulatedUsbBus.h"
#include "sim/usb/UsbModulePort.h"

namespace {

constexpr int kSetupFailed = 125;

void sUsage() {
  fprintf(stderr,
          "usage: virtual_usb [--module SERIAL[:MODEL]]... [--max-packet N] [--heartbeat MS]\n"
          "                   [--loader-serial SERIAL] -- COMMAND [ARGUMENTS...]\n"
          "  After a --module, options for that module: --build N, --version A.B.C, --name TEXT,\n"
          "  --build-after N, --version-after A.B.C, --restart-ms N, --block-size N,\n"
          "  --dump-dir DIR, --module-loader-serial SERIAL, --behind ADDR:SERIAL, --no-uei-bytes, --no-pooled,\n"
          "  --start-in-loader, and faults: --short-acks N, --wrong-checksums N,\n"
          "  --refuse-prepares N, --drop-replies N, --drop-after-bytes N, --never-return.\n"
          "  SERIAL: eight hexadecimal digits; MODEL: model code in hexadecimal (default 13).\n"
          "  Without --module, VIRTUAL_USB_MODULES lists the modules (comma-separated).\n");
}

bool sParseHex(const std::string& text, size_t maxDigits, uint32_t* value) {
  if (text.empty() || text.size() > maxDigits) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(text.c_str(), &end, 16);
  if (errno || *end) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool sParseModule(const std::string& text, sim::VirtualModuleConfig* config) {
  const size_t colon = text.find(':');
  uint32_t serial = 0, model = 0x13;
  if (!sParseHex(text.substr(0, colon), 8, &serial) || serial == 0) return false;
  if (colon != std::string::npos && !sParseHex(text.substr(colon + 1), 2, &model)) return false;
  config->serial = serial;
  config->model = static_cast<uint8_t>(model);
  config->name = "VirtualUSB";
  return true;
}


// Faults injected into one module once it runs.
struct ModuleFaults {
  uint32_t shortAcks = 0, wrongChecksums = 0, refusePrepares = 0, dropReplies = 0;
  uint64_t dropAfterBytes = 0;
  bool neverReturn = false;
  void Apply(sim::VirtualModule& m) const {
    if (shortAcks) m.ShortAcks(shortAcks);
    if (wrongChecksums) m.WrongChecksums(wrongChecksums);
    if (refusePrepares) m.RefusePrepares(refusePrepares);
    if (dropReplies) m.DropReplies(dropReplies);
    if (dropAfterBytes) m.DropLinkAfterBytes(dropAfterBytes);
    if (neverReturn) m.NeverReturnFromLoader(true);
  }
};

bool sParseVersion(const char* text, uint32_t* out) {
  unsigned a = 0, b = 0, c = 0;
  char tail = 0;
  if (sscanf(text, "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 || b > 255 || c > 255) return false;
  *out = sim::PackVersion(uint8_t(a), uint8_t(b), uint8_t(c));
  return true;
}

// Options that shape the module given by the last --module. Advances *i
// past a value it takes. False when arg is not such an option or its value
// is bad.
bool sModuleOption(const std::string& arg, const char* value, sim::VirtualModuleConfig* config,
                   ModuleFaults* faults, int* i) {
  auto number = [&](auto* out) {
    if (!value) return false;
    char* end = nullptr;
    const unsigned long long v = strtoull(value, &end, 10);
    if (*end) return false;
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(v);
    ++*i;
    return true;
  };
  if (arg == "--no-uei-bytes") return config->ueiBytes = false, true;
  if (arg == "--no-pooled") return config->pooledPackets = false, true;
  if (arg == "--never-return") return faults->neverReturn = true, true;
  if (arg == "--start-in-loader") return config->startInLoader = true, true;
  if (arg == "--build") return number(&config->build);
  if (arg == "--build-after") return number(&config->buildAfterUpgrade);
  if (arg == "--restart-ms") return number(&config->restartMs);
  if (arg == "--block-size") return number(&config->blockSize);
  if (arg == "--short-acks") return number(&faults->shortAcks);
  if (arg == "--wrong-checksums") return number(&faults->wrongChecksums);
  if (arg == "--refuse-prepares") return number(&faults->refusePrepares);
  if (arg == "--drop-replies") return number(&faults->dropReplies);
  if (arg == "--drop-after-bytes") return number(&faults->dropAfterBytes);
  if ((arg == "--version" || arg == "--version-after") && value) {
    if (!sParseVersion(value, arg == "--version" ? &config->version : &config->versionAfterUpgrade))
      return false;
    ++*i;
    return true;
  }
  if ((arg == "--name" || arg == "--dump-dir") && value) {
    (arg == "--name" ? config->name : config->dumpDir) = value;
    ++*i;
    return true;
  }
  if (arg == "--behind" && value) {
    // ADDR:SERIAL: a module on this module's I2C network (it routes for it).
    // It shares the router's identity but address and serial; its flash dump
    // goes to DUMP/SERIAL when the router has a dump folder.
    unsigned address = 0;
    char serialText[16] = "";
    uint32_t serial = 0;
    if (sscanf(value, "%u:%9s", &address, serialText) != 2 || address == 0 || (address & 1) ||
        address > 254 || !sParseHex(serialText, 8, &serial) || serial == 0)
      return false;
    sim::VirtualModuleConfig child = *config;
    child.network.clear();
    child.address = static_cast<uint8_t>(address);
    child.serial = serial;
    child.name = "Routed";
    if (!config->dumpDir.empty()) child.dumpDir = config->dumpDir + "/" + serialText;
    config->network.push_back(child);
    ++*i;
    return true;
  }
  if (arg == "--module-loader-serial" && value && sParseHex(value, 8, &config->loaderSerial)) {
    ++*i;
    return true;
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<sim::VirtualModuleConfig> configs;
  std::vector<ModuleFaults> faults;
  uint16_t maxPacket = 64;
  uint32_t heartbeatMs = 1000, loaderSerial = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    uint32_t value = 0;
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--module" && hasValue) {
      sim::VirtualModuleConfig config;
      if (!sParseModule(argv[++i], &config)) {
        fprintf(stderr, "virtual_usb: bad module \"%s\": give SERIAL[:MODEL] in hex\n", argv[i]);
        return kSetupFailed;
      }
      configs.push_back(config);
      faults.emplace_back();
    } else if (!configs.empty() && sModuleOption(arg, hasValue ? argv[i + 1] : nullptr,
                                                 &configs.back(), &faults.back(), &i)) {
      // an option of the module named last
    } else if (arg == "--max-packet" && hasValue) {
      const long v = strtol(argv[++i], nullptr, 10);
      if (v != 64 && v != 512 && v != 1024) {
        fprintf(stderr, "virtual_usb: --max-packet must be 64, 512 or 1024\n");
        return kSetupFailed;
      }
      maxPacket = static_cast<uint16_t>(v);
    } else if (arg == "--heartbeat" && hasValue) {
      heartbeatMs = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--loader-serial" && hasValue && sParseHex(argv[i + 1], 8, &value)) {
      loaderSerial = value;
      ++i;
    } else {
      sUsage();
      return kSetupFailed;
    }
  }
  if (i >= argc) {
    sUsage();
    return kSetupFailed;
  }
  if (configs.empty()) {
    const char* list = getenv("VIRTUAL_USB_MODULES");
    std::string rest = list ? list : "";
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      sim::VirtualModuleConfig config;
      if (!sParseModule(rest.substr(0, comma), &config)) {
        fprintf(stderr, "virtual_usb: bad entry in VIRTUAL_USB_MODULES: \"%s\"\n",
                rest.substr(0, comma).c_str());
        return kSetupFailed;
      }
      configs.push_back(config);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
  }

  // The testbed sets UMOCKDEV_DIR in this process; the command inherits it.
  sim::EmulatedUsbBus bus;
  std::vector<std::unique_ptr<sim::VirtualModule>> modules;
  std::vector<std::unique_ptr<sim::UsbModulePort>> ports;
  for (sim::VirtualModuleConfig& config : configs) {
    config.heartbeatMs = heartbeatMs;
    if (config.loaderSerial == 0) config.loaderSerial = loaderSerial;
    modules.push_back(std::make_unique<sim::VirtualModule>(config));
    if (modules.size() <= faults.size()) faults[modules.size() - 1].Apply(*modules.back());
    ports.push_back(std::make_unique<sim::UsbModulePort>(bus, *modules.back(), maxPacket));
    std::string error;
    if (!ports.back()->Start(&error) || !modules.back()->Start()) {
      fprintf(stderr, "virtual_usb: module %08X cannot be put on the bus: %s\n", config.serial,
              error.empty() ? "no worker thread" : error.c_str());
      return kSetupFailed;
    }
  }

  std::string preload = "libumockdev-preload.so.0";
  if (const char* existing = getenv("LD_PRELOAD"); existing && *existing)
    preload += std::string(":") + existing;
  setenv("LD_PRELOAD", preload.c_str(), 1);

  const pid_t child = fork();
  if (child < 0) {
    perror("virtual_usb: fork");
    return kSetupFailed;
  }
  if (child == 0) {
    execvp(argv[i], argv + i);
    fprintf(stderr, "virtual_usb: cannot run %s: %s\n", argv[i], strerror(errno));
    _exit(127);
  }
  unsetenv("LD_PRELOAD");
  // Interrupts go to the command; this program waits for it to finish.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ports.clear();
  for (auto& module : modules) module->Stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kSetupFailed;
}
