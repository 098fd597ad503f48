// Round trip of one request packet and its reply through a link, next to the
// same exchange written and read directly on the socket pair. The far end is
// the same echoing scripted module in both runs. Prints median and 99th
// percentile per exchange and the ratio link / raw, with every thread on one
// CPU and with free placement, the two taking turns over ROUNDS rounds
// (medians over the rounds), and where the threads ran.
//
//   link_bench_roundtrip [ROUNDS]     (default 3)
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <chrono>
#include <vector>

#include "bench/cpu_placement.h"
#include "common/aLink.h"
#include "tests/link/scripted_module.h"
#include "tests/link/socket_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
// The first kWarmup exchanges of each run are made but left out of the figures; the next
// kExchanges are timed.
constexpr int kWarmup = 500;
constexpr int kExchanges = 20000;

// The per-run figures are all in microseconds per exchange.
struct Figures {
  double median;
  double p90;
  double p99;
};

// Takes its own copy, sorts it and picks entries by index: with 20000 samples these are indexes
// 10000, 18000 and 19800; an empty list gives zeros.
Figures Summarise(std::vector<double> us) {
  if (us.empty()) return {0, 0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 90 / 100], us[us.size() * 99 / 100]};
}

// ThroughLink uses byte 0 as the packet address, byte 1 as the data size and the last three bytes
// as data, which IsReply then expects back.
const uint8_t kRequest[] = {0x04, 0x03, 0x03, 0x48, 0x20};

// Each exchange is one send and one recv on a SOCK_SEQPACKET pair, so one recv takes one whole
// echoed packet of up to 64 bytes.
Figures Raw() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {0, 0, 0};
  ScriptedModule module(fds[1]);
  module.Echo(true);
  std::vector<double> us;
  uint8_t reply[64];
  for (int i = 0; i < kWarmup + kExchanges; i++) {
    const auto start = Clock::now();
    send(fds[0], kRequest, sizeof(kRequest), MSG_NOSIGNAL);
    recv(fds[0], reply, sizeof(reply), 0);
    const auto end = Clock::now();
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  close(fds[0]);
  return Summarise(us);
}

// Accepts only a packet that looks like the echo of kRequest: address 0x04 and 3 data bytes.
uint8_t IsReply(const aPacket* p, void*) { return p->address == 0x04 && p->dataSize == 3; }

Figures ThroughLink() {
  aStreamRef stream = nullptr;
  int peer = -1;
  if (SocketStream_Create(&stream, &peer) != aErrNone) return {0, 0, 0};
  ScriptedModule module(peer);
  // The module answers the sync at address 0x04, and Echo is switched on only after aLink_Sync has
  // succeeded.
  module.AnswerSync(0x04);
  int32_t id = aLink_Create(stream);
  if (!id || aLink_Sync(id) != aErrNone) {
    fprintf(stderr, "link did not come up\n");
    return {0, 0, 0};
  }
  module.Echo(true);
  // One request packet serves every exchange and is destroyed once, after the loop.
  aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
  std::vector<double> us;
  for (int i = 0; i < kWarmup + kExchanges; i++) {
    const auto start = Clock::now();
    aLink_PutPacket(id, request);
    // Returns the first packet that IsReply accepts, or null once the wait of 1000 runs out; a
    // null reply ends the run early, so fewer samples are summarised.
    aPacket* reply = aLink_AwaitFirst(id, IsReply, nullptr, 1000);
    const auto end = Clock::now();
    if (!reply) {
      fprintf(stderr, "exchange %d: no reply\n", i);
      break;
    }
    aPacket_Destroy(&reply);
    // Warmup replies are still awaited and destroyed, so the link's state matches that of the
    // timed exchanges.
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  aPacket_Destroy(&request);
  aLink_Destroy(&id);
  return Summarise(us);
}

}  // namespace

// Holds the raw and link figures of one run, measured one after the other under the same
// placement.
struct Round {
  Figures raw, link;
};

// The member pointer selects which figure to collect; the pick is the upper middle, so 3 rounds
// give index 1 and 4 rounds give index 2.
double MedianOf(std::vector<Round>& rounds, double Figures::*field, bool link) {
  std::vector<double> v;
  for (const Round& r : rounds) v.push_back((link ? r.link : r.raw).*field);
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 3;
  // A non-numeric argument makes atoi return 0, which is rejected here as well.
  if (rounds < 1) {
    fprintf(stderr, "usage: link_bench_roundtrip [ROUNDS]\n");
    return 2;
  }
  const bench::CpuPlacement placement;
  const bench::CpuPlacement::Mode modes[2] = {bench::CpuPlacement::kOneCpu,
                                              bench::CpuPlacement::kFree};
  std::vector<Round> results[2];
  std::string where[2];
  for (int r = 0; r < rounds; ++r) {
    // The two placements alternate inside each round, so slow spells on the machine affect both
    // modes alike; a placement failure is reported but the run goes on.
    for (int m = 0; m < 2; ++m) {
      if (!placement.Apply(modes[m])) fprintf(stderr, "cannot set the CPU placement\n");
      // The sampler is created before both runs of this mode; where[m] keeps only the last round's
      // description.
      bench::PlacementSampler sampler;
      Round round;
      round.raw = Raw();
      round.link = ThroughLink();
      where[m] = sampler.Describe();
      results[m].push_back(round);
    }
  }
  // Free placement is restored before the report is printed.
  placement.Apply(bench::CpuPlacement::kFree);
  printf("round trip over a socket pair, %d exchanges per run, medians of %d interleaved runs "
         "(microseconds)\n", kExchanges, rounds);
  for (int m = 0; m < 2; ++m) {
    std::vector<Round>& v = results[m];
    const double rawMedian = MedianOf(v, &Figures::median, false);
    const double linkMedian = MedianOf(v, &Figures::median, true);
    const double rawP99 = MedianOf(v, &Figures::p99, false);
    const double linkP99 = MedianOf(v, &Figures::p99, true);
    printf("%s\n", placement.Describe(modes[m]).c_str());
    printf("  raw socket pair : median %8.1f   p90 %8.1f   p99 %8.1f\n", rawMedian,
           MedianOf(v, &Figures::p90, false), rawP99);
    printf("  through the link: median %8.1f   p90 %8.1f   p99 %8.1f\n", linkMedian,
           MedianOf(v, &Figures::p90, true), linkP99);
    // A ratio above 1 means the link's exchange takes longer than the raw socket pair's.
    printf("  ratio link/raw  : median %8.2f   p99 %8.2f\n", linkMedian / rawMedian,
           linkP99 / rawP99);
    printf("  threads (last run): %s\n", where[m].c_str());
  }
  return 0;
}
