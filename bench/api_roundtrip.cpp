// Round trip of one getUEI32 through Module over TCP on 127.0.0.1 to the
// in-process virtual module, measured next to a raw TCP round trip on the
// same loopback in the same run: a few bytes sent to an echoing peer and
// read back, and the same get request written straight to the virtual
// module's socket with its reply read back. Prints median and p99 of each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/Module.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "sim/module/TcpModuleServer.h"
#include "sim/module/VirtualModule.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmup = 200;
constexpr int kExchanges = 5000;
constexpr uint32_t kSerial = 0x0BE4C400;

struct Figures {
  double median = 0;
  double p99 = 0;
  size_t count = 0;
};

Figures Summarise(std::vector<double> us) {
  Figures f;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.median = us[us.size() / 2];
  f.p99 = us[us.size() * 99 / 100];
  f.count = us.size();
  return f;
}

void Print(const char* what, const Figures& f) {
  printf("%-46s median %8.1f us   p99 %8.1f us   (%zu exchanges)\n", what, f.median, f.p99,
         f.count);
}

int Connected(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadExactly(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Writes request and reads reply.size() bytes back, kWarmup + kExchanges times.
Figures PingPong(int fd, const std::vector<uint8_t>& request, size_t replyLength) {
  std::vector<double> us;
  std::vector<uint8_t> reply(replyLength);
  for (int i = 0; i < kWarmup + kExchanges; ++i) {
    const auto start = Clock::now();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        !ReadExactly(fd, reply.data(), reply.size())) {
      fprintf(stderr, "raw exchange %d failed\n", i);
      break;
    }
    if (i >= kWarmup)
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Summarise(us);
}

// A raw TCP echo peer on 127.0.0.1: a few bytes there and back.
Figures RawEcho() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    fprintf(stderr, "no listener\n");
    return {};
  }
  std::thread echo([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t buf[64];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    close(fd);
  });
  const int fd = Connected(ntohs(a.sin_port));
  Figures f;
  if (fd >= 0) {
    f = PingPong(fd, {0x02, 0x03, 0x03, 0x49, 0x20}, 5);
    close(fd);
  }
  echo.join();
  close(listener);
  return f;
}

}  // namespace

int main() {
  sim::VirtualModuleConfig config;
  config.serial = kSerial;
  config.address = 2;
  config.heartbeatMs = 0;  // no heartbeats between the measured exchanges
  sim::VirtualModule vm(config);
  sim::TcpModuleServer server(vm, "127.0.0.1", 0);
  std::string error;
  if (!server.Start(&error) || !vm.Start()) {
    fprintf(stderr, "virtual module did not start: %s\n", error.c_str());
    return 1;
  }

  const Figures echo = RawEcho();

  // The get request written straight to the virtual module's socket: the
  // module's own share of the round trip. Its reply is 9 bytes.
  Figures rawModule;
  {
    const int fd = Connected(server.Port());
    if (fd < 0) {
      fprintf(stderr, "no raw connection to the virtual module\n");
      return 1;
    }
    rawModule = PingPong(fd, {0x02, 0x03, 0x03, 0x49, 0x20}, 9);
    close(fd);
  }

  using namespace Corvanta::Tessaline;
  Module module(2, false, 0);
  aEtherConfig direct;
  direct.enabled = false;
  direct.fallback = false;
  module.setConfig(direct);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = kSerial;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = server.Port();
  if (module.connectFromSpec(spec) != aErrNone) {
    fprintf(stderr, "Module did not connect\n");
    return 1;
  }
  SystemClass system;
  system.init(&module, 0);
  std::vector<double> us;
  for (int i = 0; i < kWarmup + kExchanges; ++i) {
    uint32_t serial = 0;
    const auto start = Clock::now();
    const aErr err = system.getUEI32(systemSerialNumber, &serial);
    const auto end = Clock::now();
    if (err != aErrNone || serial != kSerial) {
      fprintf(stderr, "getUEI32 %d: error %u, serial %08X\n", i, err, serial);
      return 1;
    }
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  const Figures api = Summarise(us);
  module.disconnect();
  vm.Stop();
  server.Stop();

  Print("raw TCP echo (5 bytes, loopback)", echo);
  Print("raw TCP get to the virtual module (5 -> 9)", rawModule);
  Print("Module getUEI32 over TCP to the virtual module", api);
  if (echo.median > 0)
    printf("getUEI32 / raw echo: %.1fx median, %.1fx p99\n", api.median / echo.median,
           api.p99 / echo.p99);
  return 0;
}
