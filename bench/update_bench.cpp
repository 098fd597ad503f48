// Firmware update throughput against the virtual module: the loader and
// firmware block loops of the update engine on one connected Module, over
// TCP loopback and over the emulated USB bus, on the packet path and on the
// UEI-bytes path, next to the raw round trip of the same transport measured
// in the same run.
//
//   update_bench [FIRMWARE_KIB]       (default 256)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/Module.h"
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

void Report(const char* transport, const linkSpec& spec, BirdFile& bird, size_t bytes) {
  const Figures packets = RunUpdate(spec, bird, bytes, false);
  const Figures uei = RunUpdate(spec, bird, bytes, true);
  printf("%-4s packet path:    %s %8.2f s  %9.0f bytes/s\n", transport, packets.ok ? "ok  " : "FAIL",
         packets.seconds, packets.bytesPerSecond);
  printf("%-4s UEI-bytes path: %s %8.2f s  %9.0f bytes/s\n", transport, uei.ok ? "ok  " : "FAIL",
         uei.seconds, uei.bytesPerSecond);
  if (packets.ok && uei.ok)
    printf("%-4s UEI-bytes path is %.1f times faster than the packet path\n", transport,
           packets.seconds / uei.seconds);
  printf("%-4s link round trip (cmdDEBUG echo through Module): median %.0f us\n", transport,
         LinkRoundTrip(spec, 500));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t kib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  if (kib == 0) {
    fprintf(stderr, "usage: update_bench [FIRMWARE_KIB]\n");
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
    Report("TCP", spec, bird, bytes);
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
  Report("USB", spec, bird, bytes);
  module.Stop();
  return 0;
}
