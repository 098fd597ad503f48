// Plays the announcing side of link servers for tests and manual tries.
//
// Local multicast: for each port pair k it holds UDP port 9850+k (joined to
// 224.0.0.7 on 127.0.0.1) and answers the 4-byte request BA DC CD AB with its
// 128-byte record, sent to 224.0.0.7 port 9950+k over 127.0.0.1.
// Beacons: every interval it sends each configured payload as a UDP
// broadcast to the beacon address on port 8585, as CZMQ's zbeacon does.
//
// Beacons are broadcast: run them only inside a network namespace. Start
// refuses a beacon address outside 127.0.0.0/8 and the test range
// 198.18.0.0/15, and refuses beacons altogether when the calling thread sees
// an IPv4 address outside those ranges (the machine's own network). Sockets
// belong to the network namespace of the thread that calls Start.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// A link specifier as announced: 128 bytes, little-endian fields, the IPv4
// address at offset 24 in network byte order and the port at offset 28.
using LinkRecord = std::array<uint8_t, 128>;
LinkRecord MakeLinkRecord(int32_t type, uint32_t serial, const std::string& ipAddress,
                          uint32_t port, uint32_t model = 0);

// The 20-byte beacon a searching client publishes.
std::vector<uint8_t> ClientBeacon();

struct LinkServerAnnouncerConfig {
  struct Pair {
    uint16_t k;         // request port 9850+k, reply port 9950+k
    LinkRecord record;  // the answer
  };
  std::vector<Pair> pairs;
  std::string beaconAddress;  // broadcast destination; empty: no beacons
  uint16_t beaconPort = 8585;
  int beaconIntervalMs = 100;
  std::vector<std::vector<uint8_t>> beacons;  // payloads sent every interval
};

class LinkServerAnnouncer {
 public:
  explicit LinkServerAnnouncer(const LinkServerAnnouncerConfig& config);
  ~LinkServerAnnouncer();
  LinkServerAnnouncer(const LinkServerAnnouncer&) = delete;
  LinkServerAnnouncer& operator=(const LinkServerAnnouncer&) = delete;

  // Opens every socket and starts answering; false with the reason when a
  // port cannot be held or a socket step fails.
  bool Start(std::string* error);
  void Stop();

  uint32_t Answered() const;  // requests answered, all pairs
  uint32_t Ignored() const;   // datagrams on a request port that were not a request
  uint32_t BeaconRounds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
