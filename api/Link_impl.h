// Private state of a Link, shared by the facade's source files.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "api/Link.h"
#include "common/aLogger.h"

namespace Corvanta {
namespace Tessaline {

// A stream subscription and its cached sample.
struct StreamEntry {
  uint64_t key = 0;
  uint32_t value = 0;
  bool fresh = false;
  bool hasValue = false;
};

struct Link::impl {
  Link* owner = nullptr;
  int32_t linkId = 0;
  aLoggerHandle logger = nullptr;
  aEtherConfig config;
  std::map<uint64_t, StreamEntry> streams;
  std::mutex streamMutex;
  bool filterInstalled = false;
  std::string name;
  std::unique_ptr<linkSpec> spec;

  // Exchange preconditions: connected, module address even and non-zero.
  aErr checkExchange(uint8_t module) const;
  // Largest payload a packet on this link carries: 28, but 27 on a serial
  // line, whose COBS frames hold 32 bytes and drop a 28-byte packet unsent.
  // Byte strings are cut to fit, and a factory read ends on a reply shorter
  // than this.
  uint8_t maxPayload() const;
  // Creates the engine link for spec (under linkCreateHelperSerializer).
  aErr linkCreateHelper(const linkSpec& s);
  // connect() steps 1 to 4 on the current specifier.
  aErr connectHelper();
  // Polls the engine status every 10 ms until it runs aligned, for at most
  // tries x 10 ms on the monotonic clock.
  aErr waitForLink(uint32_t tries);
  aErr discoveryAndConnectHelper(linkType type, uint32_t serial, uint8_t model);
  // Reply filter that updates the stream cache (reader thread).
  static uint8_t streamFilter(const aPacket* packet, void* ref);
  // Logger callback: one packet-log record as a text line.
  static aErr readDebugBuffer(aFileHandle file, uint32_t linkId);
};

// Stream keys: module << 24 | command << 16 | option << 8 | index, plus
// sub-index << 32; 255 in a field of a subscription matches any value.
uint64_t aStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                    uint8_t subIndex);

}  // namespace Tessaline
}  // namespace Corvanta
