// The device API's view of one link to one module: a link specifier (which
// module, over which transport), connection and disconnection, discovery,
// and request/reply exchanges over the link engine (UEI values, raw command
// packets, the address query, store slots and factory data).
//
// Link servers are not part of this tool: aLink_CreateServer
// (api/aLinkServer.h) always returns 0 with a line in the diagnostic log.
// So with `enabled` set (the default) connect() makes the device link,
// cannot put it behind a server, destroys it again and returns
// aErrConnection. An aEther specifier gives aErrConfiguration with `enabled`
// off; with it on, the link is a client stream to the specifier's address
// and port, which connects only where something serves that port. The
// update engine always connects with `enabled` and `fallback` off.
//
// Every exchange first requires a connected link (status 2, running and
// aligned; else aErrConnection) and an even, non-zero module address (else
// aErrPacket). Every wait is bounded; the bounds are given per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/aError.h"
#include "common/aLinkSpec.h"
#include "common/aPacket.h"
#include "common/aUEI.h"
#include "common/packetfifo.h"

namespace Corvanta {
namespace Tessaline {

// Networking configuration of a link.
struct aEtherConfig {
  bool enabled = true;        // share links through a link server, allow aEther kinds
  bool fallback = true;       // retry a failed discovery over the other transport family
  bool localOnly = true;      // a link server serves local clients only
  uint16_t assignedPort = 0;  // link-server port, filled in when a server is made
  uint32_t networkInterface = 0x0100007F;  // 127.0.0.1 in network byte order
};

// Packet filters take the packet and the caller's reference; 1 matches.
using UEIFilter = uint8_t (*)(const aPacket* packet, void* ref);

class Link {
 public:
  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // aErrBusy while connected (the old specifier stays).
  aErr setLinkSpecifier(const linkSpec& spec);
  // aErrNotFound when none is set.
  aErr getLinkSpecifier(linkSpec* spec) const;
  const char* getName() const;
  aErr getConfig(aEtherConfig* config) const;  // aErrParam for NULL
  aErr setConfig(const aEtherConfig& config);  // aErrMode while connected

  // Creates the engine link for the specifier and waits up to 2 s for it to
  // run aligned. aErrConfiguration without a specifier, aErrConnection when
  // a link is already held or none could be made, aErrMode for an unknown
  // kind, aErrBusy when the link is stopping.
  aErr connect();
  // Finds the module (serial 0: the first of that model, model 0: any) and
  // connects; aErrNotFound when discovery finds none. With `fallback` set,
  // a failure is retried once over the other transport family.
  aErr discoverAndConnect(linkType type, uint32_t serial, uint8_t model = 0);
  // Shares other's engine link (one more use); aErrInitialization when other
  // holds none.
  aErr connectThroughLinkModule(const Link& other);
  bool isConnected() const;
  int32_t getStatus() const;  // engine status, 8 without an engine link
  aErr disconnect();          // drops one use; always aErrNone
  aErr reset();               // resets the engine link; always aErrNone

  // Asks the module for its address (0xAD query, 1 s); aErrNotReady when
  // not connected or unanswered.
  aErr getModuleAddress(uint8_t* address);

  // Sends a UEI request as it stands (the caller sets the request bits).
  // Byte strings go in chunks of 24 with a sequence trailer.
  aErr sendUEI(const uei& value);
  // Header, the sub-index byte, then the value (void, byte, short or int).
  aErr sendUEI(const uei& value, uint8_t subIndex);
  // Waits (1 s; 4 s for byte strings above 1000 bytes) for the first reply
  // matching value's module, command, option and specifier and decodes it
  // into value. aErrTimeout when none came.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                  uei* value, UEIFilter filter = nullptr);
  // Removes queued inbound replies that match.
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option,
                              uint8_t specifier);
  // Raw command packet: command then length bytes (at most 27, 26 on a
  // serial line: aErrParam).
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // Waits 1 s for the first inbound packet whose first *length payload bytes
  // equal match; copies its whole payload to out (28 bytes) and sets *length.
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out);
  // Removes the queued inbound packets whose first `length` payload bytes
  // equal match (whatever their address), so that a reply that was waiting
  // before a request is never taken as its answer. *dropped (when given)
  // counts them. aErrConnection without a link.
  aErr dropMatchingPackets(const uint8_t* match, uint8_t length, uint32_t* dropped = nullptr);
  aErr enablePooledPackets(bool on);

  // Packet log written to a text file by a background writer.
  // aErrConfiguration when no engine link is held.
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Cached stream value: aErrNone with a fresh value, aErrStreamStale with
  // the last one when it was already read, aErrNotFound without a
  // subscription covering the value.
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subIndex, uint32_t* value);
  // Subscribes to stream samples of one value (255 in a field: any), so that
  // samples update the cache instead of reaching the inbound queue.
  aErr subscribeStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subIndex);
  aErr unsubscribeStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subIndex);

  // Store slots of a module's stores.
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     size_t length);
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buf,
                       size_t capacity, size_t* unloaded);
  // Factory data block.
  aErr getFactoryData(uint8_t module, uint8_t command, uint8_t* buf, size_t capacity,
                      size_t* length);
  aErr setFactoryData(uint8_t module, uint8_t command, const uint8_t* data, size_t length);

  struct impl;

 private:
  std::unique_ptr<impl> m_impl;
};

}  // namespace Tessaline
}  // namespace Corvanta
