// virtual_usb: runs a command with virtual modules on an emulated USB bus.
//
//   virtual_usb [MODULE OPTIONS] [--module SERIAL[:MODEL] [MODULE OPTIONS]]...
//               [--max-packet N] [--load-report FILE] -- COMMAND [ARGUMENTS...]
//
// SERIAL is eight hexadecimal digits, MODEL a model code (hexadecimal, default
// 13). Module options after a --module apply to that module; those before the
// first --module apply to every module. Without --module the modules come
// from VIRTUAL_USB_MODULES, a comma-separated list in the same form. The
// command runs under umockdev's preload library, so an unmodified libusb
// inside it, and inside every process it starts, sees exactly these modules;
// this program answers their USB requests until the command ends, and exits
// with the command's status (125 when the bus cannot be set up). Several
// processes may use the bus at once, each claiming its own modules; one that
// dies (even by SIGKILL) releases its claims, and the modules stay as they
// were for the next one. --load-report writes how long the command ran and
// how much processor time this program's threads took meanwhile, so that a
// benchmark can tell when the emulation itself is what limits it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/module/VirtualModule.h"
#include "sim/usb/EmulatedUsbBus.h"
#include "sim/usb/UsbModulePort.h"

namespace {

constexpr int kSetupFailed = 125;

void sUsage() {
  fprintf(stderr,
          "usage: virtual_usb [MODULE OPTIONS] [--module SERIAL[:MODEL] [MODULE OPTIONS]]...\n"
          "                   [--max-packet N] [--load-report FILE] -- COMMAND [ARGUMENTS...]\n"
          "  SERIAL: eight hexadecimal digits; MODEL: model code in hexadecimal (default 13).\n"
          "  Without --module, VIRTUAL_USB_MODULES lists the modules (comma-separated).\n"
          "Module options (after a --module: that module; before any: every module):\n"
          "  --heartbeat MS  --loader-serial HEX  --version A.B.C  --build N  --name TEXT\n"
          "  --address N  --block-size N  --restart-ms N  --version-after A.B.C\n"
          "  --build-after N  --dump-dir DIR  --no-uei-bytes  --no-pooled  --answer-load\n"
          "  --announce-loader  --reboot-keeps-link  --start-in-loader  --build-reply-length N  --bad-build-reply\n"
          "  --held (another process holds it: claims are refused as busy)\n"
          "  --denied (the user may not open it: opening fails as permission denied)\n"
          "  --behind ADDR:SERIAL (a module on its I2C network; after --dump-dir it dumps\n"
          "  into DIR/SERIAL)\n"
          "Faults: --short-acks N  --wrong-checksums N  --refuse-prepares N  --drop-replies N\n"
          "  --delay-ms N  --drop-after-bytes N  --silent-after-bytes N  --never-return\n"
          "  --never-return-after-reboot\n"
          "  (the same meanings as for virtual_module)\n");
}

// One module's settings: its configuration, the faults to arm, whether
// another process holds it and whether the user may open it.
struct ModuleSetup {
  sim::VirtualModuleConfig config;
  uint32_t shortAcks = 0, wrongSums = 0, refusePrepares = 0, dropReplies = 0, delayMs = 0;
  uint64_t dropAfter = 0, silentAfter = 0;
  bool neverReturn = false;
  bool held = false;
  bool denied = false;
};

bool sParseVersion(const char* text, uint32_t* out) {
  unsigned a, b, c;
  char extra;
  if (sscanf(text, "%u.%u.%u%c", &a, &b, &c, &extra) != 3 || a > 255 || b > 255 || c > 255)
    return false;
  *out = sim::PackVersion(uint8_t(a), uint8_t(b), uint8_t(c));
  return true;
}

bool sParseDecimal(const char* text, unsigned long max, unsigned long* out) {
  if (!*text || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(text, &end, 10);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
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

// Applies the module option at argv[*i] (and its value) to m. 0: not a
// module option; 1: taken; -1: a bad value (reported).
int sModuleOption(int argc, char** argv, int* i, ModuleSetup* m) {
  const std::string arg = argv[*i];
  const char* v = *i + 1 < argc ? argv[*i + 1] : nullptr;
  unsigned long n = 0;
  uint32_t hex = 0;
  auto bad = [&](const char* what) {
    fprintf(stderr, "virtual_usb: %s needs %s\n", arg.c_str(), what);
    return -1;
  };
  auto number = [&](unsigned long max) { return v && sParseDecimal(v, max, &n); };
  sim::VirtualModuleConfig& c = m->config;
  if (arg == "--no-uei-bytes") c.ueiBytes = false;
  else if (arg == "--no-pooled") c.pooledPackets = false;
  else if (arg == "--answer-load") c.answerLoad = true;
  else if (arg == "--announce-loader") c.announceLoader = true;
  else if (arg == "--reboot-keeps-link") c.rebootKeepsLink = true;
  else if (arg == "--start-in-loader") c.startInLoader = true;
  else if (arg == "--bad-build-reply") c.buildReplyLength = 7;
  else if (arg == "--never-return") m->neverReturn = true;
  else if (arg == "--never-return-after-reboot") c.neverReturnAfterReboot = true;
  else if (arg == "--held") m->held = true;
  else if (arg == "--denied") m->denied = true;
  else {
    if (arg == "--heartbeat") {
      if (!number(25500)) return bad("milliseconds 0..25500");
      c.heartbeatMs = uint32_t(n);
    } else if (arg == "--loader-serial") {
      if (!v || !sParseHex(v, 8, &hex)) return bad("a hex serial number");
      c.loaderSerial = hex;
    } else if (arg == "--version") {
      if (!v || !sParseVersion(v, &c.version)) return bad("A.B.C");
    } else if (arg == "--version-after") {
      if (!v || !sParseVersion(v, &c.versionAfterUpgrade)) return bad("A.B.C");
    } else if (arg == "--build") {
      if (!number(0xFFFFFFFFul)) return bad("a number");
      c.build = uint32_t(n);
    } else if (arg == "--build-after") {
      if (!number(0xFFFFFFFFul)) return bad("a number");
      c.buildAfterUpgrade = uint32_t(n);
    } else if (arg == "--name") {
      if (!v || strlen(v) > 32) return bad("a text of at most 32 bytes");
      c.name = v;
    } else if (arg == "--address") {
      if (!number(0xAC) || n == 0 || (n & 1)) return bad("an even number 2..172");
      c.address = uint8_t(n);
    } else if (arg == "--block-size") {
      if (!number(65535) || n == 0) return bad("a number 1..65535");
      c.blockSize = uint16_t(n);
    } else if (arg == "--restart-ms") {
      if (!number(60000)) return bad("milliseconds 0..60000");
      c.restartMs = uint32_t(n);
    } else if (arg == "--dump-dir") {
      if (!v) return bad("a directory");
      c.dumpDir = v;
    } else if (arg == "--build-reply-length") {
      if (!number(28) || n < 2) return bad("a number 2..28");
      c.buildReplyLength = uint8_t(n);
    } else if (arg == "--short-acks" || arg == "--wrong-checksums" || arg == "--refuse-prepares" ||
               arg == "--drop-replies" || arg == "--delay-ms") {
      if (!number(0xFFFFFFFFul)) return bad("a number");
      uint32_t* target = arg == "--short-acks"        ? &m->shortAcks
                         : arg == "--wrong-checksums" ? &m->wrongSums
                         : arg == "--refuse-prepares" ? &m->refusePrepares
                         : arg == "--drop-replies"    ? &m->dropReplies
                                                      : &m->delayMs;
      *target = uint32_t(n);
    } else if (arg == "--behind") {
      // ADDR:SERIAL: a module on this module's I2C network (it routes for
      // it), with the router's settings but its own address and serial.
      unsigned address = 0;
      char serialText[16] = "";
      if (!v || sscanf(v, "%u:%9s", &address, serialText) != 2 || address == 0 || (address & 1) ||
          address > 252 || !sParseHex(serialText, 8, &hex) || hex == 0)
        return bad("ADDR:SERIAL (an even address, a hex serial number)");
      sim::VirtualModuleConfig child = c;
      child.network.clear();
      child.address = uint8_t(address);
      child.serial = hex;
      child.name = "Routed";
      if (!c.dumpDir.empty()) child.dumpDir = c.dumpDir + "/" + serialText;
      c.network.push_back(child);
    } else if (arg == "--drop-after-bytes" || arg == "--silent-after-bytes") {
      if (!number(0xFFFFFFFFul) || n == 0) return bad("a number above 0");
      (arg == "--drop-after-bytes" ? m->dropAfter : m->silentAfter) = n;
    } else {
      return 0;
    }
    ++*i;
  }
  return 1;
}

bool sParseModule(const std::string& text, sim::VirtualModuleConfig* config) {
  const size_t colon = text.find(':');
  uint32_t serial = 0, model = 0x13;
  if (!sParseHex(text.substr(0, colon), 8, &serial) || serial == 0) return false;
  if (colon != std::string::npos && !sParseHex(text.substr(colon + 1), 2, &model)) return false;
  config->serial = serial;
  config->model = static_cast<uint8_t>(model);
  return true;
}

// Processor time (seconds) of each thread of this process, from the
// scheduler's nanosecond count (the clock-tick counts of "stat" are too
// coarse for runs of a few milliseconds).
std::map<long, double> sThreadCpu() {
  std::map<long, double> cpu;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return cpu;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) continue;
    unsigned long long ns = 0;
    if (fscanf(f, "%llu", &ns) == 1) cpu[strtol(e->d_name, nullptr, 10)] = ns / 1e9;
    fclose(f);
  }
  closedir(tasks);
  return cpu;
}

double sNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Writes the command's run time, the processor time of all threads of this
// program during it, and that of its busiest thread.
void sWriteLoadReport(const std::string& path, double seconds, const std::map<long, double>& before) {
  double total = 0, busiest = 0;
  for (const auto& [tid, cpu] : sThreadCpu()) {
    auto was = before.find(tid);
    const double used = cpu - (was == before.end() ? 0.0 : was->second);
    total += used;
    busiest = std::max(busiest, used);
  }
  FILE* f = fopen(path.c_str(), "we");
  if (!f) {
    fprintf(stderr, "virtual_usb: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return;
  }
  fprintf(f, "command_seconds %.3f\nemulation_cpu_seconds %.3f\nbusiest_thread_cpu_seconds %.3f\n", seconds,
          total, busiest);
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  ModuleSetup defaults;
  defaults.config.name = "VirtualUSB";
  std::vector<ModuleSetup> setups;
  uint16_t maxPacket = 64;
  std::string loadReport;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--module" && hasValue) {
      ModuleSetup setup = defaults;
      if (!sParseModule(argv[++i], &setup.config)) {
        fprintf(stderr, "virtual_usb: bad module \"%s\": give SERIAL[:MODEL] in hex\n", argv[i]);
        return kSetupFailed;
      }
      setups.push_back(setup);
    } else if (arg == "--max-packet" && hasValue) {
      const long v = strtol(argv[++i], nullptr, 10);
      if (v != 64 && v != 512 && v != 1024) {
        fprintf(stderr, "virtual_usb: --max-packet must be 64, 512 or 1024\n");
        return kSetupFailed;
      }
      maxPacket = static_cast<uint16_t>(v);
    } else if (arg == "--load-report" && hasValue) {
      loadReport = argv[++i];
    } else {
      const int taken = sModuleOption(argc, argv, &i, setups.empty() ? &defaults : &setups.back());
      if (taken < 0) return kSetupFailed;
      if (taken == 0) {
        sUsage();
        return kSetupFailed;
      }
    }
  }
  if (i >= argc) {
    sUsage();
    return kSetupFailed;
  }
  if (setups.empty()) {
    const char* list = getenv("VIRTUAL_USB_MODULES");
    std::string rest = list ? list : "";
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      ModuleSetup setup = defaults;
      if (!sParseModule(rest.substr(0, comma), &setup.config)) {
        fprintf(stderr, "virtual_usb: bad entry in VIRTUAL_USB_MODULES: \"%s\"\n",
                rest.substr(0, comma).c_str());
        return kSetupFailed;
      }
      setups.push_back(setup);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
  }

  // The testbed sets UMOCKDEV_DIR in this process; the command inherits it.
  sim::EmulatedUsbBus bus;
  std::vector<std::unique_ptr<sim::VirtualModule>> modules;
  std::vector<std::unique_ptr<sim::UsbModulePort>> ports;
  for (ModuleSetup& setup : setups) {
    modules.push_back(std::make_unique<sim::VirtualModule>(setup.config));
    sim::VirtualModule& module = *modules.back();
    module.ShortAcks(setup.shortAcks);
    module.WrongChecksums(setup.wrongSums);
    module.RefusePrepares(setup.refusePrepares);
    module.DropReplies(setup.dropReplies);
    module.DelayReplies(setup.delayMs);
    module.DropLinkAfterBytes(setup.dropAfter);
    module.SilentAfterBytes(setup.silentAfter);
    module.NeverReturnFromLoader(setup.neverReturn);
    ports.push_back(std::make_unique<sim::UsbModulePort>(bus, module, maxPacket));
    std::string error;
    if (!ports.back()->Start(&error) || !module.Start()) {
      fprintf(stderr, "virtual_usb: module %08X cannot be put on the bus: %s\n",
              setup.config.serial, error.empty() ? "no worker thread" : error.c_str());
      return kSetupFailed;
    }
    if (setup.held) ports.back()->Device()->HoldElsewhere(true);
    if (setup.denied && !ports.back()->Device()->DenyAccess(true)) {
      fprintf(stderr, "virtual_usb: module %08X: cannot take the access rights from its device node\n",
              setup.config.serial);
      return kSetupFailed;
    }
  }

  std::string preload = "libumockdev-preload.so.0";
  if (const char* existing = getenv("LD_PRELOAD"); existing && *existing)
    preload += std::string(":") + existing;
  setenv("LD_PRELOAD", preload.c_str(), 1);

  const std::map<long, double> cpuBefore = loadReport.empty() ? std::map<long, double>() : sThreadCpu();
  const double started = sNow();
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
  if (!loadReport.empty()) sWriteLoadReport(loadReport, sNow() - started, cpuBefore);
  ports.clear();
  for (auto& module : modules) module->Stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kSetupFailed;
}
