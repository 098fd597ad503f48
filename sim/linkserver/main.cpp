// linkserver_announcer: plays link servers announcing modules, for trying
// the link-server discovery by hand inside a network namespace.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "sim/linkserver/LinkServerAnnouncer.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: linkserver_announcer [--pair K]... [--duplicate] [--type N] [--serial HEX]\n"
          "         [--address A.B.C.D] [--port N] [--model N] [--beacon BROADCAST]\n"
          "         [--client-beacon] [--seconds N]\n"
          "  --pair K          answer on request port 9850+K, reply port 9950+K (0..49)\n"
          "  --duplicate       every pair answers with the same record (else serial+index)\n"
          "  --type N          record type (default 5)\n"
          "  --serial HEX      record serial number (default 5EED0001)\n"
          "  --address A.B.C.D record address (default 127.0.0.1; another is non-local)\n"
          "  --port N          record port (default 9000)\n"
          "  --beacon ADDR     also broadcast the record to ADDR port 8585 every 100 ms\n"
          "                    (ADDR in 127.0.0.0/8 or 198.18.0.0/15; run in a namespace)\n"
          "  --client-beacon   also broadcast a client's 20-byte beacon\n"
          "  --seconds N       stop after N seconds (default 60)\n");
}

// Accepts only when the whole text parses in base, strtoul reports no range error and the value is
// at most max: "12a" stops at 'a' and fails, and "50" fails a max of 49.
bool Number(const char* text, int base, unsigned long max, unsigned long* value) {
  char* end = nullptr;
  errno = 0;
  *value = strtoul(text, &end, base);
  return errno == 0 && end != text && *end == '\0' && *value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint16_t> pairs;
  bool duplicate = false, clientBeacon = false;
  unsigned long type = 5, serial = 0x5EED0001, port = 9000, model = 0, seconds = 60;
  std::string address = "127.0.0.1", beacon;
  // Flags take no value; every other option reads argv[i + 1] and ++i steps past it. A missing
  // value, an unknown option or a bad number ends the program with status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    bool ok = true;
    if (option == "--duplicate") duplicate = true;
    else if (option == "--client-beacon") clientBeacon = true;
    else if (!value) ok = false;
    else if (option == "--pair" && (ok = Number(value, 10, 49, &n))) pairs.push_back(n), ++i;
    else if (option == "--type") ok = Number(value, 10, 0x7FFFFFFF, &type), ++i;
    else if (option == "--serial") ok = Number(value, 16, 0xFFFFFFFF, &serial), ++i;
    else if (option == "--port") ok = Number(value, 10, 0xFFFF, &port), ++i;
    else if (option == "--model") ok = Number(value, 10, 255, &model), ++i;
    else if (option == "--seconds") ok = Number(value, 10, 86400, &seconds), ++i;
    else if (option == "--address") address = value, ++i;
    else if (option == "--beacon") beacon = value, ++i;
    else ok = false;
    if (!ok) {
      fprintf(stderr, "linkserver_announcer: bad option %s\n", option.c_str());
      Usage();
      return 2;
    }
  }
  // With neither pairs nor a beacon there is nothing to announce, so this is refused before any
  // socket opens.
  if (pairs.empty() && beacon.empty()) {
    fprintf(stderr, "linkserver_announcer: nothing to announce: give --pair or --beacon\n");
    Usage();
    return 2;
  }

  sim::LinkServerAnnouncerConfig config;
  // Without --duplicate pair i gets serial + i: serial 5EED0001 and three pairs give 5EED0001,
  // 5EED0002 and 5EED0003, cut to 32 bits.
  for (size_t i = 0; i < pairs.size(); ++i)
    config.pairs.push_back({pairs[i], sim::MakeLinkRecord(static_cast<int32_t>(type),
                                                          static_cast<uint32_t>(serial + (duplicate ? 0 : i)),
                                                          address, port, model)});
  config.beaconAddress = beacon;
  if (!beacon.empty()) {
    // The beacon carries the record with the base serial, whatever serials the pairs use.
    const sim::LinkRecord record = sim::MakeLinkRecord(
        static_cast<int32_t>(type), static_cast<uint32_t>(serial), address, port, model);
    config.beacons.emplace_back(record.begin(), record.end());
    if (clientBeacon) config.beacons.push_back(sim::ClientBeacon());
  }

  // The signals are taken by sigtimedwait below, not by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before Start creates its thread, which inherits the mask, so SIGINT and SIGTERM stay
  // pending for sigtimedwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::LinkServerAnnouncer announcer(config);
  std::string error;
  if (!announcer.Start(&error)) {
    fprintf(stderr, "linkserver_announcer: cannot start: %s\n", error.c_str());
    return 1;
  }
  printf("ready: %zu port pair(s)%s%s\n", pairs.size(), beacon.empty() ? "" : ", beacons to ",
         beacon.c_str());
  fflush(stdout);
  const timespec wait = {static_cast<time_t>(seconds), 0};
  // Returns on a stop signal or once seconds have passed; both lead to the same stop, so its
  // result is not needed.
  sigtimedwait(&stopSignals, nullptr, &wait);
  // Stop joins the thread first, so the counts printed below are final.
  announcer.Stop();
  printf("answered %u request(s), %u beacon round(s)\n", announcer.Answered(),
         announcer.BeaconRounds());
  return 0;
}
