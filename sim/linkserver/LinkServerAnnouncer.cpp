/*
 * Plays link servers for tests: Start opens every socket in the calling thread, then one
 * background thread polls a wake pipe and the request sockets, answering each exact request with
 * its pair's record and, when a beacon address is set, sending all beacon payloads each interval.
 * Config pair order fixes socket order and poll slots. Stop writes the wake byte, joins and
 * closes; the counters are atomics any thread may read.
 */
#include "sim/linkserver/LinkServerAnnouncer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sim {

namespace {

constexpr const char* kGroup = "224.0.0.7";
constexpr uint16_t kRequestBase = 9850;
constexpr uint16_t kReplyBase = 9950;
// A datagram counts as a request only when it is exactly these four bytes.
constexpr uint8_t kRequest[4] = {0xBA, 0xDC, 0xCD, 0xAB};

void PutLE32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

in_addr Addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

bool TestRange(uint32_t hostOrder) {
  return (hostOrder >> 24) == 127 || (hostOrder & 0xFFFE0000u) == 0xC6120000u;
}

// Both refusals write *why, so why must point to a string.
bool BeaconAddressAllowed(const std::string& text, std::string* why) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    *why = "beacon address " + text + " is not a dotted IPv4 address";
    return false;
  }
  if (TestRange(ntohl(a.s_addr))) return true;
  *why = "beacon address " + text + " is outside 127.0.0.0/8 and 198.18.0.0/15";
  return false;
}

// In the machine's own namespace a broadcast to the test range would follow
// the default route out of the machine, so beacons go out only where the
// calling thread sees no IPv4 address but loopback and the test range: a
// namespace made for tests.
bool FencedIn(std::string* why) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    *why = std::string("cannot list the interfaces: ") + strerror(errno);
    return false;
  }
  std::string outside;
  // Entries with no address or not IPv4 are skipped; each remaining address outside the ranges is
  // added as " name=address", and substr(1) below drops the first blank.
  for (ifaddrs* e = list; e; e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr;
    if (TestRange(ntohl(a.s_addr))) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof(text));
    outside += std::string(" ") + e->ifa_name + "=" + text;
  }
  freeifaddrs(list);
  if (outside.empty()) return true;
  *why = "beacons are broadcast: refusing to send them where interfaces outside 127.0.0.0/8 and "
         "198.18.0.0/15 are up (" + outside.substr(1) + "); run inside a test network namespace";
  return false;
}

}  // namespace

// Fields are written little-endian except the address; bytes not written stay zero from the
// value-initialised array.
LinkRecord MakeLinkRecord(int32_t type, uint32_t serial, const std::string& ipAddress,
                          uint32_t port, uint32_t model) {
  LinkRecord r{};
  PutLE32(&r[0], static_cast<uint32_t>(type));
  PutLE32(&r[4], serial);
  PutLE32(&r[20], model);
  const in_addr a = Addr(ipAddress.c_str());
  // s_addr is already in network order, so it is copied as it stands instead of through PutLE32.
  memcpy(&r[24], &a.s_addr, 4);
  PutLE32(&r[28], port);
  return r;
}

std::vector<uint8_t> ClientBeacon() {
  const char* text = "Tessaline2-Discovery";
  return std::vector<uint8_t>(text, text + strlen(text));
}

struct LinkServerAnnouncer::Impl {
  LinkServerAnnouncerConfig config;
  std::vector<int> requestSockets;  // one per pair, same order
  int replySocket = -1;
  int beaconSocket = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<uint32_t> answered{0};
  std::atomic<uint32_t> ignored{0};
  std::atomic<uint32_t> beaconRounds{0};

  // Resets each descriptor to -1 after closing it, so a later call, such as the destructor's Stop
  // after an earlier Stop, closes nothing twice.
  void CloseAll() {
    for (int s : requestSockets) close(s);
    requestSockets.clear();
    for (int* s : {&replySocket, &beaconSocket, &wake[0], &wake[1]}) {
      if (*s >= 0) close(*s);
      *s = -1;
    }
  }

  // Each socket is stored before its next step can fail, so the CloseAll in Start also closes the
  // ones a failed call leaves open.
  bool Open(std::string* error) {
    const in_addr loopback = Addr("127.0.0.1");
    for (const auto& pair : config.pairs) {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) return Fail(error, "socket");
      requestSockets.push_back(s);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      // Only the port is set, so the socket receives on every local address; the membership below
      // adds the group on loopback.
      local.sin_port = htons(static_cast<uint16_t>(kRequestBase + pair.k));
      ip_mreq join{};
      join.imr_multiaddr = Addr(kGroup);
      join.imr_interface = loopback;
      if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        return Fail(error, "bind request port " + std::to_string(kRequestBase + pair.k));
      if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0)
        return Fail(error, "join 224.0.0.7 on 127.0.0.1");
    }
    // One reply socket serves all pairs: bound to loopback on an ephemeral port, sending multicast
    // out through loopback with TTL 1 and loop enabled so listeners on this host receive it.
    if (!config.pairs.empty()) {
      replySocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr = loopback;
      const unsigned char ttl = 1, loop = 1;
      if (replySocket < 0 ||
          bind(replySocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
          setsockopt(replySocket, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) != 0 ||
          setsockopt(replySocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
          setsockopt(replySocket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
        return Fail(error, "reply socket");
    }
    if (!config.beaconAddress.empty()) {
      // Both checks run before the beacon socket is made, so a refused beacon opens nothing.
      if (!BeaconAddressAllowed(config.beaconAddress, error) || !FencedIn(error)) return false;
      beaconSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      const int ttl = 1;
      if (beaconSocket < 0 ||
          setsockopt(beaconSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
          setsockopt(beaconSocket, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0)
        return Fail(error, "beacon socket");
    }
    // Non-blocking, so the wake write in Stop cannot block.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(error, "pipe");
    return true;
  }

  bool Fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
  }

  void Answer(size_t index) {
    uint8_t buffer[64];
    // With no datagram waiting n < 0 and nothing is counted; a datagram over 64 bytes comes back
    // cut to 64 and so counts as ignored.
    const ssize_t n = recv(requestSockets[index], buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) return;
    if (n != static_cast<ssize_t>(sizeof(kRequest)) || memcmp(buffer, kRequest, sizeof(kRequest))) {
      ++ignored;
      return;
    }
    const auto& pair = config.pairs[index];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(kReplyBase + pair.k));
    to.sin_addr = Addr(kGroup);
    // Counted first: the client may act on the reply before sendto returns.
    ++answered;
    sendto(replySocket, pair.record.data(), pair.record.size(), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  void SendBeacons() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(config.beaconPort);
    to.sin_addr = Addr(config.beaconAddress.c_str());
    for (const auto& payload : config.beacons)
      sendto(beaconSocket, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
    // A round counts once every payload was handed to sendto, whatever sendto returned.
    ++beaconRounds;
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(config.beaconIntervalMs > 0 ? config.beaconIntervalMs : 100);
    auto nextBeacon = Clock::now();
    std::vector<pollfd> fds;
    // Slot 0 is the wake pipe; slot i after it holds requestSockets[i - 1], which the loop below
    // relies on.
    fds.push_back({wake[0], POLLIN, 0});
    for (int s : requestSockets) fds.push_back({s, POLLIN, 0});
    for (;;) {
      int timeout = -1;
      if (beaconSocket >= 0) {
        const auto now = Clock::now();
        if (now >= nextBeacon) {
          SendBeacons();
          nextBeacon = now + interval;
        }
        // The extra millisecond keeps poll from waking just before nextBeacon after truncation:
        // 37.4 ms left becomes 37 + 1 = 38. Without a beacon socket the timeout stays -1 and poll
        // waits only for datagrams or the wake byte.
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextBeacon - now).count()) + 1;
      }
      // EINTR goes round again; any other poll error ends the thread.
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      // Any event on the pipe, data or error, ends the thread.
      if (fds[0].revents) return;
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) Answer(i - 1);
    }
  }
};

LinkServerAnnouncer::LinkServerAnnouncer(const LinkServerAnnouncerConfig& config)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
}

LinkServerAnnouncer::~LinkServerAnnouncer() { Stop(); }

// A second Start while the thread runs returns true and changes nothing. The thread captures this,
// and the destructor's Stop joins it before impl_ goes.
bool LinkServerAnnouncer::Start(std::string* error) {
  if (impl_->thread.joinable()) return true;
  if (!impl_->Open(error)) {
    impl_->CloseAll();
    return false;
  }
  impl_->thread = std::thread([this] { impl_->Run(); });
  return true;
}

// Joining before CloseAll keeps the thread from polling closed descriptors; without a running
// thread only the closing happens.
void LinkServerAnnouncer::Stop() {
  if (impl_->thread.joinable()) {
    // The pipe is open and empty while the thread runs, so the byte goes in.
    const char stop = 1;
    const ssize_t written = write(impl_->wake[1], &stop, 1);
    (void)written;
    impl_->thread.join();
  }
  impl_->CloseAll();
}

uint32_t LinkServerAnnouncer::Answered() const { return impl_->answered; }
uint32_t LinkServerAnnouncer::Ignored() const { return impl_->ignored; }
uint32_t LinkServerAnnouncer::BeaconRounds() const { return impl_->beaconRounds; }

}  // namespace sim
