// Firmware update throughput against the virtual module: the loader and
// firmware block loops of the update engine on one connected Module, over
// TCP loopback and over the emulated USB bus, on the packet path and on the
// UEI-bytes path, next to the raw round trip of the same transport measured
// in the same run.
//
// Each path runs RUNS times, the two paths taking turns, and the median and
// the best run are reported: on a shared machine one run can be slowed
// several times over by other processes. Next to the times stand the number of request/reply
// exchanges each path makes, so that the time per exchange can be set
// against the round trips measured in the same run. Every run is made twice,
// with every thread of the process on one CPU and with free placement (the
// two taking turns), and each figure says which, with where the threads ran.
//
//   update_bench [FIRMWARE_KIB [RUNS]]       (defaults 256 and 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/Module.h"
#include "bench/cpu_placement.h"
#include "common/aLink.h"
#include "common/aTime.h"
#include "sim/module/TcpModuleServer.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/EmulatedUsbBus.h"
#include "sim/usb/UsbModulePort.h"
#include "updater/BirdFile.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/Updater_internal.h"

using Corvanta::Tessaline::Module;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSerial = 0x0BE4C000;
constexpr uint32_t kBlockSize = 1024;  // the virtual module's default
constexpr uint32_t kDataPerPacket = 26;  // val_UPGRADE_DATA
constexpr uint32_t kBytesPerUEIPacket = 24;  // one packet of a UEI bytes value

class QuietDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};

// A BIRD file in memory: one loader block, one firmware block at 0.
std::vector<uint8_t> MakeBird(size_t firmwareBytes) {
  auto block = [](std::vector<uint8_t>& out, uint8_t type, uint32_t address, size_t n) {
    const uint32_t length = static_cast<uint32_t>(n + 4);
    out.push_back(type);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(address >> (8 * i)));
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i * 7 + 3));
  };
  std::vector<uint8_t> payload = {0, 0, 0, 2};  // block count
  block(payload, 0, 0x10000000, 2048);
  block(payload, 1, 0, firmwareBytes);
  payload.insert(payload.end(), 4, 0);  // checksum word (not checked here)
  return payload;
}

struct Figures {
  double seconds = 0;
  double bytesPerSecond = 0;
  bool ok = false;
};

Figures RunUpdate(const linkSpec& spec, BirdFile& bird, size_t firmwareBytes, bool ueiBytes) {
  QuietDisplay display;
  Module module(2, static_cast<uint8_t>(0));
  Corvanta::Tessaline::aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  module.setConfig(config);
  Figures f;
  if (module.connectFromSpec(spec) != aErrNone) return f;
  aErr err = _transfer_loader(display, module, bird);
  if (!err && !module.isConnected()) err = module.reconnect();
  // From the first firmware prepare to the last write, without the reboot.
  const uint64_t startMs = aTime_GetMSTicks();
  uint64_t doneMs = startMs;
  if (!err) err = _transfer_firmware(display, module, bird, true, ueiBytes, &doneMs);
  module.disconnect();
  f.ok = err == aErrNone;
  f.seconds = (doneMs - startMs) / 1000.0;
  f.bytesPerSecond = firmwareBytes / f.seconds;
  return f;
}

// Median and 99th percentile of n ping-pong round trips of 8 bytes over a
// loopback TCP connection, in microseconds.
void RawTcpRoundTrip(int n, double* median, double* p99) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  std::thread echo([listener] {
    const int s = accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[8];
    while (recv(s, buf, sizeof buf, MSG_WAITALL) == static_cast<ssize_t>(sizeof buf))
      send(s, buf, sizeof buf, 0);
    close(s);
  });
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> us;
  char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    send(c, buf, sizeof buf, 0);
    recv(c, buf, sizeof buf, MSG_WAITALL);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(c);
  echo.join();
  close(listener);
  std::sort(us.begin(), us.end());
  *median = us[us.size() / 2];
  *p99 = us[us.size() * 99 / 100];
}

// Median round trip of a cmdDEBUG echo through a link, in microseconds.
double LinkRoundTrip(const linkSpec& spec, int n) {
  Module module(2, static_cast<uint8_t>(0));
  Corvanta::Tessaline::aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  module.setConfig(config);
  if (module.connectFromSpec(spec) != aErrNone) return -1;
  std::vector<double> us;
  const uint8_t data[4] = {1, 2, 3, 4};
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (module.debug(data, sizeof data) != aErrNone) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  module.disconnect();
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Exchanges (a request and the awaited reply) of the firmware phase for one
// block of the given size: the prepare, then per chunk the data (one exchange
// per packet, or one UEI set whose packets stream without waiting), the
// checksum and the write. The UEI path first asks for option 10 and the
// protocol features.
struct Exchanges {
  uint32_t exchanges = 0;
  uint32_t streamed = 0;  // packets sent without an answer awaited
};

Exchanges Count(size_t bytes, bool ueiBytes) {
  Exchanges e;
  e.exchanges = ueiBytes ? 3 : 1;
  for (size_t left = bytes; left > 0;) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(left, kBlockSize));
    left -= chunk;
    if (ueiBytes) {
      e.exchanges += 3;
      e.streamed += (chunk + kBytesPerUEIPacket - 1) / kBytesPerUEIPacket - 1;
    } else {
      e.exchanges += (chunk + kDataPerPacket - 1) / kDataPerPacket + 2;
    }
  }
  return e;
}

void Report(const char* transport, const linkSpec& spec, BirdFile& bird, size_t bytes, int runs) {
  const bench::CpuPlacement placement;
  const bench::CpuPlacement::Mode modes[2] = {bench::CpuPlacement::kOneCpu,
                                              bench::CpuPlacement::kFree};
  std::vector<double> packetTimes[2], ueiTimes[2];
  std::string where[2];
  bool ok[2] = {true, true};
  for (int i = 0; i < runs; ++i) {
    for (int m = 0; m < 2; ++m) {
      placement.Apply(modes[m]);
      bench::PlacementSampler sampler;
      const Figures packets = RunUpdate(spec, bird, bytes, false);
      const Figures uei = RunUpdate(spec, bird, bytes, true);
      where[m] = sampler.Describe();
      ok[m] = ok[m] && packets.ok && uei.ok;
      packetTimes[m].push_back(packets.seconds);
      ueiTimes[m].push_back(uei.seconds);
    }
  }
  const Exchanges pe = Count(bytes, false), ue = Count(bytes, true);
  for (int m = 0; m < 2; ++m) {
    placement.Apply(modes[m]);
    const double linkRoundTrip = LinkRoundTrip(spec, 500);
    const std::vector<double>& pt = packetTimes[m];
    const std::vector<double>& ut = ueiTimes[m];
    const double packetS = Median(pt), ueiS = Median(ut);
    printf("%-4s placement: %s\n", transport, placement.Describe(modes[m]).c_str());
    printf("%-4s packet path:    %s median %7.3f s (best %7.3f s) %9.0f bytes/s; %u exchanges, %.0f us each\n",
           transport, ok[m] ? "ok  " : "FAIL", packetS, *std::min_element(pt.begin(), pt.end()),
           bytes / packetS, pe.exchanges, packetS * 1e6 / pe.exchanges);
    printf("%-4s UEI-bytes path: %s median %7.3f s (best %7.3f s) %9.0f bytes/s; %u exchanges and %u streamed packets, %.0f us per exchange\n",
           transport, ok[m] ? "ok  " : "FAIL", ueiS, *std::min_element(ut.begin(), ut.end()),
           bytes / ueiS, ue.exchanges, ue.streamed, ueiS * 1e6 / ue.exchanges);
    printf("%-4s UEI-bytes path is %.1f times faster than the packet path (medians of %d runs; best runs: %.1f times)\n",
           transport, packetS / ueiS, runs,
           *std::min_element(pt.begin(), pt.end()) / *std::min_element(ut.begin(), ut.end()));
    printf("%-4s link round trip (cmdDEBUG echo through Module): median %.0f us\n", transport,
           linkRoundTrip);
    printf("%-4s threads (last run): %s\n", transport, where[m].c_str());
  }
  placement.Apply(bench::CpuPlacement::kFree);
}

// Median of n round trips of the address query (0xAD, no payload; the module
// answers with its address) straight through libusb, without the link
// engine, in microseconds; -1 when the device cannot be used.
double RawUsbRoundTrip(uint16_t product, int n) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return -1;
  double result = -1;
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x24FF, product);
  if (h && libusb_claim_interface(h, 0) == 0) {
    std::vector<double> us;
    unsigned char query[2] = {0xAD, 0x00};
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      int done = 0;
      if (libusb_bulk_transfer(h, 0x01, query, sizeof query, &done, 1000) != 0) break;
      unsigned char reply[64];
      int got = 0;
      while (got < 2) {
        int r = 0;
        if (libusb_bulk_transfer(h, 0x81, reply + got, sizeof reply - got, &r, 1000) != 0 && r == 0)
          break;
        got += r;
      }
      if (got != 2) break;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (us.size() == static_cast<size_t>(n)) result = Median(us);
    libusb_release_interface(h, 0);
  }
  if (h) libusb_close(h);
  libusb_exit(ctx);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t kib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? atoi(argv[2]) : 3;
  if (kib == 0 || runs < 1) {
    fprintf(stderr, "usage: update_bench [FIRMWARE_KIB [RUNS]]\n");
    return 2;
  }
  const size_t bytes = kib * 1024;
  const std::vector<uint8_t> payload = MakeBird(bytes);
  BirdFile bird;
  if (!bird.ScanBlocks(payload.data(), static_cast<unsigned>(payload.size()))) {
    fprintf(stderr, "update_bench: cannot scan the image\n");
    return 1;
  }
  printf("firmware image: %zu KiB, one block; virtual module block size 1024\n", kib);

  double median = 0, p99 = 0;
  RawTcpRoundTrip(5000, &median, &p99);
  printf("raw  TCP loopback round trip (8 bytes): median %.1f us, p99 %.1f us\n", median, p99);

  {
    sim::VirtualModuleConfig config;
    config.serial = kSerial;
    config.heartbeatMs = 0;
    config.restartMs = 100;
    sim::VirtualModule module(config);
    sim::TcpModuleServer server(module, "127.0.0.1", 0);
    std::string error;
    if (!server.Start(&error) || !module.Start()) {
      fprintf(stderr, "update_bench: no TCP module: %s\n", error.c_str());
      return 1;
    }
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = kSerial;
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.ip_port = server.Port();
    Report("TCP", spec, bird, bytes, runs);
    module.Stop();
    server.Stop();
  }

  if (!sim::EmulatedUsbBus::PreloadActive()) {
    printf("USB: umockdev's preload library is not loaded; no USB figures\n");
    return 0;
  }
  sim::EmulatedUsbBus bus;
  sim::VirtualModuleConfig config;
  config.serial = kSerial + 1;
  config.heartbeatMs = 0;
  config.restartMs = 100;
  sim::VirtualModule module(config);
  sim::UsbModulePort port(bus, module, 512);
  std::string error;
  if (!port.Start(&error) || !module.Start()) {
    fprintf(stderr, "update_bench: no USB module: %s\n", error.c_str());
    return 1;
  }
  linkSpec spec{};
  spec.type = USB;
  spec.serial_num = kSerial + 1;
  spec.t.usb.usb_id = kSerial + 1;
  printf("raw  USB round trip (address query through libusb, no link engine): median %.0f us\n",
         RawUsbRoundTrip(config.model, 200));
  Report("USB", spec, bird, bytes, runs);
  module.Stop();
  return 0;
}
