// virtual_module: runs one virtual module (and the modules on its I2C
// network) on a TCP port or behind a pseudo-terminal until SIGTERM or SIGINT.
// Prints one line saying where it is reachable, e.g. "tcp 127.0.0.1 40123" or
// "pty /dev/pts/5".
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/module/DiscoveryResponder.h"
#include "sim/module/PtyModuleLine.h"
#include "sim/module/TcpModuleServer.h"
#include "sim/module/VirtualModule.h"

namespace {

const char kUsage[] =
    "Usage: virtual_module [options]\n"
    "  --serial HEX          serial number (default 1A2B3C4D)\n"
    "  --model N             model code (default 19)\n"
    "  --version A.B.C       firmware version (default 2.12.2)\n"
    "  --build N             firmware build number (default 1000)\n"
    "  --name TEXT           device name (at most 32 bytes)\n"
    "  --address N           module address, even (default 2)\n"
    "  --router N            router address it reports (default: its own)\n"
    "  --transport tcp|pty   link transport (default tcp)\n"
    "  --port N              TCP port, 0 for a free one (default 0)\n"
    "  --bind ADDR           TCP and discovery bind address (default 127.0.0.1)\n"
    "  --discovery           answer network discovery (run inside a network namespace)\n"
    "  --network A[:SERIAL],...  modules on its I2C network at even addresses A\n"
    "  --dump-dir DIR        write what it flashes to DIR (loader.bin, firmware.bin, .map)\n"
    "  --heartbeat MS        heartbeat period, 0 for none (default 1000)\n"
    "  --block-size N        firmware block size it asks for (default 1024)\n"
    "  --loader-serial HEX   serial number shown while in the loader (e.g. DEADDEAD)\n"
    "  --restart-ms N        time off the link when restarting (default 300)\n"
    "  --version-after A.B.C version after a firmware update\n"
    "  --build-after N       build number after a firmware update\n"
    "  --no-uei-bytes        no upgrade data as UEI byte strings\n"
    "  --no-pooled           do not offer pooled packets\n"
    "  --answer-load         reply to the loader start before restarting\n"
    "  --reboot-keeps-link   the firmware reboot leaves the connection up\n"
    "  --announce-loader     the started loader sends 5F 02 unasked until the host speaks\n"
    "  --start-in-loader     start in the loader\n"
    "Faults:\n"
    "  --drop-replies N      drop the next N replies\n"
    "  --delay-ms N          delay every reply by N ms\n"
    "  --corrupt-reply I     flip byte I of the next reply\n"
    "  --short-acks N        acknowledge the next N upgrade data packets one short\n"
    "  --wrong-checksums N   answer the next N upgrade checksums wrongly\n"
    "  --refuse-prepares N   refuse the next N upgrade prepares\n"
    "  --drop-after-bytes N  drop the link after N bytes from the host\n"
    "  --never-return        stay away after the next restart (loader start, reboot)\n"
    "  --never-return-after-reboot  stay away after the firmware reboot (with\n"
    "                        --reboot-keeps-link: link up, never answering)\n"
    "  --silent-after-bytes N  answer nothing more after N bytes from the host; link stays up\n"
    "  --build-reply-length N  payload length of the build number reply, 2..28 (default 6)\n"
    "  --bad-build-reply     the build number reply one byte too long (7)\n"
    "  (byte counts run over every connection since the start)\n";

// Returns false on empty text, on text with trailing characters, on overflow (strtoul sets errno
// to ERANGE), above max, or with a leading minus, which strtoul would otherwise accept and wrap to
// a huge value. Base 0 lets strtoul detect a 0x prefix or a leading-zero octal; base 16 strips an
// explicit 0x first.
bool ParseNumber(const std::string& text, int base, unsigned long max, unsigned long* out) {
  if (text.empty()) return false;
  std::string t = text;
  // The prefix is stripped only when digits follow it; a bare "0x" is kept, strtoul stops at the
  // 'x', and the trailing-character check rejects it.
  if (base == 16 && t.size() > 2 && (t.compare(0, 2, "0x") == 0 || t.compare(0, 2, "0X") == 0)) {
    t = t.substr(2);
  }
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(t.c_str(), &end, base);
  if (errno != 0 || end == t.c_str() || *end != '\0' || v > max || t[0] == '-') return false;
  *out = v;
  return true;
}

// The trailing %c makes sscanf return 4 when anything follows the third number, so only exactly
// A.B.C counts: "2.12.2" gives 3 and passes, "2.12.2x" gives 4 and fails. Each part must fit a
// byte.
bool ParseVersion(const std::string& text, uint32_t* out) {
  unsigned a, b, c;
  char extra;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &extra) != 3 || a > 255 || b > 255 ||
      c > 255) {
    return false;
  }
  *out = sim::PackVersion(uint8_t(a), uint8_t(b), uint8_t(c));
  return true;
}

// Tries base 0 first, so "16" is decimal 16 and "0x1A" is hex; only when that fails does bare hex
// such as "1A" (26) parse. Zero, odd values and anything from 0xAD (173) up are refused, so the
// largest address is 172 (0xAC).
bool ParseAddress(const std::string& text, uint8_t* out) {
  unsigned long v;
  if (!ParseNumber(text, 0, 0xFF, &v) && !ParseNumber(text, 16, 0xFF, &v)) return false;
  if (v == 0 || (v & 1) || v >= 0xAD) return false;
  *out = uint8_t(v);
  return true;
}

// Prints the message and gives exit status 2, which main returns directly.
int Fail(const std::string& message) {
  std::fprintf(stderr, "virtual_module: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::VirtualModuleConfig cfg;
  std::string transport = "tcp";
  std::string bind = "127.0.0.1";
  unsigned long port = 0;
  bool discovery = false;
  std::string networkSpec;
  // Fault settings are kept apart from cfg because they are applied through VirtualModule methods
  // once the module exists.
  unsigned long dropReplies = 0, delayMs = 0, shortAcks = 0, wrongSums = 0, refusePrepares = 0;
  unsigned long dropAfter = 0, silentAfter = 0;
  // -1 means no corrupted reply; any value from 0 up is a wire byte index.
  long corruptIndex = -1;
  bool neverReturn = false;

  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Consumes the next argument as the option's value and advances i past it; false when the
    // option is the last argument.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    auto number = [&](int base, unsigned long max, unsigned long* out) {
      std::string v;
      return value(&v) && ParseNumber(v, base, max, out);
    };
    std::string v;
    unsigned long n = 0;
    if (opt == "--help" || opt == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (opt == "--serial") {
      // Zero is refused here; the config treats 0 as "same as" for other serial fields, so a zero
      // module serial is not accepted.
      if (!number(16, 0xFFFFFFFFul, &n) || n == 0) return Fail("--serial needs a non-zero hex number");
      cfg.serial = uint32_t(n);
    } else if (opt == "--model") {
      if (!number(0, 255, &n)) return Fail("--model needs a number 0..255");
      cfg.model = uint8_t(n);
    } else if (opt == "--version") {
      // ParseVersion writes straight into cfg.version, and only on success.
      if (!value(&v) || !ParseVersion(v, &cfg.version)) return Fail("--version needs A.B.C");
    } else if (opt == "--version-after") {
      if (!value(&v) || !ParseVersion(v, &cfg.versionAfterUpgrade)) {
        return Fail("--version-after needs A.B.C");
      }
    } else if (opt == "--build") {
      if (!number(10, 0xFFFFFFFFul, &n)) return Fail("--build needs a number");
      cfg.build = uint32_t(n);
    } else if (opt == "--build-after") {
      if (!number(10, 0xFFFFFFFFul, &n)) return Fail("--build-after needs a number");
      cfg.buildAfterUpgrade = uint32_t(n);
    } else if (opt == "--name") {
      // The limit counts bytes, not characters.
      if (!value(&v) || v.size() > 32) return Fail("--name needs a text of at most 32 bytes");
      cfg.name = v;
    } else if (opt == "--address") {
      if (!value(&v) || !ParseAddress(v, &cfg.address)) {
        return Fail("--address needs an even number 2..172");
      }
    } else if (opt == "--router") {
      if (!value(&v) || !ParseAddress(v, &cfg.router)) return Fail("--router needs an even address");
    } else if (opt == "--transport") {
      if (!value(&transport) || (transport != "tcp" && transport != "pty")) {
        return Fail("--transport needs tcp or pty");
      }
    } else if (opt == "--port") {
      if (!number(10, 65535, &port)) return Fail("--port needs a number 0..65535");
    } else if (opt == "--bind") {
      if (!value(&bind)) return Fail("--bind needs an IPv4 address");
    } else if (opt == "--discovery") {
      discovery = true;
    } else if (opt == "--network") {
      if (!value(&networkSpec)) return Fail("--network needs addresses");
    } else if (opt == "--dump-dir") {
      if (!value(&cfg.dumpDir)) return Fail("--dump-dir needs a directory");
    } else if (opt == "--heartbeat") {
      if (!number(10, 25500, &n)) return Fail("--heartbeat needs milliseconds 0..25500");
      cfg.heartbeatMs = uint32_t(n);
    } else if (opt == "--block-size") {
      if (!number(10, 65535, &n) || n == 0) return Fail("--block-size needs a number 1..65535");
      cfg.blockSize = uint16_t(n);
    } else if (opt == "--loader-serial") {
      // Unlike --serial, zero is allowed; in the config 0 means the loader shows the normal
      // serial.
      if (!number(16, 0xFFFFFFFFul, &n)) return Fail("--loader-serial needs a hex number");
      cfg.loaderSerial = uint32_t(n);
    } else if (opt == "--restart-ms") {
      if (!number(10, 60000, &n)) return Fail("--restart-ms needs milliseconds 0..60000");
      cfg.restartMs = uint32_t(n);
    } else if (opt == "--no-uei-bytes") {
      cfg.ueiBytes = false;
    } else if (opt == "--no-pooled") {
      cfg.pooledPackets = false;
    } else if (opt == "--answer-load") {
      cfg.answerLoad = true;
    } else if (opt == "--never-return-after-reboot") {
      cfg.neverReturnAfterReboot = true;
    } else if (opt == "--reboot-keeps-link") {
      cfg.rebootKeepsLink = true;
    } else if (opt == "--announce-loader") {
      cfg.announceLoader = true;
    } else if (opt == "--silent-after-bytes") {
      // Zero is refused because SilentAfterBytes(0) switches the fault off.
      if (!number(10, 0xFFFFFFFFul, &silentAfter) || silentAfter == 0) {
        return Fail("--silent-after-bytes needs a number above 0");
      }
    } else if (opt == "--build-reply-length") {
      if (!number(10, 28, &n) || n < 2) return Fail("--build-reply-length needs a number 2..28");
      cfg.buildReplyLength = uint8_t(n);
    } else if (opt == "--bad-build-reply") {
      // Sets the same field as --build-reply-length, so whichever of the two comes last on the
      // command line wins.
      cfg.buildReplyLength = 7;
    } else if (opt == "--start-in-loader") {
      cfg.startInLoader = true;
    } else if (opt == "--drop-replies") {
      if (!number(10, 0xFFFFFFFFul, &dropReplies)) return Fail("--drop-replies needs a number");
    } else if (opt == "--delay-ms") {
      if (!number(10, 60000, &delayMs)) return Fail("--delay-ms needs milliseconds 0..60000");
    } else if (opt == "--corrupt-reply") {
      // The index covers a whole wire packet: address, length and up to 28 payload bytes, indices
      // 0..29.
      if (!number(10, 29, &n)) return Fail("--corrupt-reply needs a byte index 0..29");
      corruptIndex = long(n);
    } else if (opt == "--short-acks") {
      if (!number(10, 0xFFFFFFFFul, &shortAcks)) return Fail("--short-acks needs a number");
    } else if (opt == "--wrong-checksums") {
      if (!number(10, 0xFFFFFFFFul, &wrongSums)) return Fail("--wrong-checksums needs a number");
    } else if (opt == "--refuse-prepares") {
      if (!number(10, 0xFFFFFFFFul, &refusePrepares)) return Fail("--refuse-prepares needs a number");
    } else if (opt == "--drop-after-bytes") {
      if (!number(10, 0xFFFFFFFFul, &dropAfter)) return Fail("--drop-after-bytes needs a number");
    } else if (opt == "--never-return") {
      neverReturn = true;
    } else {
      // An unknown option prints the usage to stderr before failing with status 2.
      std::fputs(kUsage, stderr);
      return Fail("unknown option " + opt);
    }
  }

  // Network modules: "A" or "A:SERIAL", comma separated.
  size_t at = 0;
  // Walks the comma-separated list; after the last item at is set past the end to stop the loop. A
  // trailing comma yields an empty item, which ParseAddress rejects. Example: "4,6:ABC" gives
  // items "4" and "6:ABC".
  while (!networkSpec.empty() && at <= networkSpec.size()) {
    size_t comma = networkSpec.find(',', at);
    std::string item = networkSpec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? networkSpec.size() + 1 : comma + 1;
    // A network module copies only the fields listed here from the parent; heartbeat, router,
    // faults and the rest keep their defaults.
    sim::VirtualModuleConfig child;
    child.model = cfg.model;
    child.version = cfg.version;
    child.build = cfg.build;
    child.blockSize = cfg.blockSize;
    child.restartMs = cfg.restartMs;
    child.loaderSerial = cfg.loaderSerial;
    child.versionAfterUpgrade = cfg.versionAfterUpgrade;
    child.buildAfterUpgrade = cfg.buildAfterUpgrade;
    child.ueiBytes = cfg.ueiBytes;
    child.pooledPackets = cfg.pooledPackets;
    child.announceLoader = cfg.announceLoader;
    child.rebootKeepsLink = cfg.rebootKeepsLink;
    const size_t colon = item.find(':');
    // With no colon, substr(0, npos) takes the whole item. An address equal to the parent's own is
    // refused.
    if (!ParseAddress(item.substr(0, colon), &child.address) || child.address == cfg.address) {
      return Fail("--network: bad module address in '" + item + "'");
    }
    // Default serial is the parent's plus the address, wrapping in 32 bits: 0x1A2B3C4D with
    // address 4 gives 0x1A2B3C51.
    child.serial = cfg.serial + child.address;
    if (colon != std::string::npos) {
      unsigned long s;
      if (!ParseNumber(item.substr(colon + 1), 16, 0xFFFFFFFFul, &s) || s == 0) {
        return Fail("--network: bad serial number in '" + item + "'");
      }
      child.serial = uint32_t(s);
    }
    char name[32];
    // For example address 4 gives "Routed-04".
    std::snprintf(name, sizeof name, "Routed-%02X", child.address);
    child.name = name;
    if (!cfg.dumpDir.empty()) {
      // A routed module's flash goes to a directory named by its address.
      char sub[8];
      // "/XX" plus the terminator fits the 8 bytes. mkdir creates only this last level, so DIR
      // itself must already exist; EEXIST is accepted so an earlier run's directory is reused.
      std::snprintf(sub, sizeof sub, "/%02X", child.address);
      child.dumpDir = cfg.dumpDir + sub;
      if (mkdir(child.dumpDir.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail("cannot create " + child.dumpDir + ": " + std::strerror(errno));
      }
    }
    cfg.network.push_back(child);
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Without this mask a signal could go to a worker thread and take its default action, ending the
  // process before the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Built only after cfg is complete, including the network list, since the module takes its
  // configuration at construction.
  sim::VirtualModule module(cfg);
  module.DropReplies(uint32_t(dropReplies));
  module.DelayReplies(uint32_t(delayMs));
  // XOR with 0xFF flips every bit of the chosen byte.
  if (corruptIndex >= 0) module.CorruptNextReply(size_t(corruptIndex), 0xFF);
  module.ShortAcks(uint32_t(shortAcks));
  module.WrongChecksums(uint32_t(wrongSums));
  module.RefusePrepares(uint32_t(refusePrepares));
  // A zero count leaves the fault off, so passing the unset defaults is harmless.
  module.DropLinkAfterBytes(dropAfter);
  module.NeverReturnFromLoader(neverReturn);
  module.SilentAfterBytes(silentAfter);

  std::unique_ptr<sim::TcpModuleServer> tcp;
  std::unique_ptr<sim::PtyModuleLine> pty;
  std::unique_ptr<sim::DiscoveryResponder> responder;
  std::string error;
  std::string where;
  if (transport == "tcp") {
    // The server keeps a reference to module; module is declared earlier, so it is destroyed after
    // the transports.
    tcp = std::make_unique<sim::TcpModuleServer>(module, bind, uint16_t(port));
    if (!tcp->Start(&error)) return Fail(error);
    where = "tcp " + bind + " " + std::to_string(tcp->Port());
  } else {
    pty = std::make_unique<sim::PtyModuleLine>(module);
    if (!pty->Start(&error)) return Fail(error);
    where = "pty " + pty->Path();
  }
  if (discovery) {
    // Discovery answers point at the TCP port, so it cannot run with the pty transport.
    if (!tcp) return Fail("--discovery needs --transport tcp");
    sim::DiscoveryResponderConfig dc;
    dc.bindAddress = "0.0.0.0";
    dc.tcpPort = tcp->Port();
    // A group interface is named only when bind is a specific address; with the wildcard it is
    // left unset.
    if (bind != "0.0.0.0") dc.groupInterface = bind;
    responder = std::make_unique<sim::DiscoveryResponder>(module, dc);
    if (!responder->Start(&error)) return Fail(error);
  }
  // The module's worker starts last, after its transports and responder are up.
  if (!module.Start()) return Fail("cannot start the module's thread");

  // This single line is printed only once everything is running, and flushed so a parent reading a
  // pipe sees it at once.
  std::printf("%s\n", where.c_str());
  std::fflush(stdout);

  int sig = 0;
  // Retries until sigwait succeeds; which of the two signals came does not matter.
  while (sigwait(&signals, &sig) != 0) {
  }
  // Shutdown runs responder, module, then transports; the remaining objects are then destroyed in
  // reverse declaration order.
  if (responder) responder->Stop();
  module.Stop();
  if (tcp) tcp->Stop();
  if (pty) pty->Stop();
  return 0;
}
