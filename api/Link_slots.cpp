// Store slots (cmdSLOT) and the factory data block (cmdFACTORY): byte
// strings larger than one packet, each with its own small protocol.
#include <cstring>

#include "api/Link.h"
#include "api/Link_impl.h"
#include "common/aLink.h"

namespace Corvanta {
namespace Tessaline {

namespace {

constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
// sOpenSlot returns this instead of a handle when the open is refused, unanswered or too short to
// hold one. Callers turn it into aErrMedia.
constexpr uint8_t kNoHandle = 255;

// These flags are ORed into the low nibble of the command byte: 0x10 marks a write chunk, 0x20 the
// closing request and 0x40 the first request of a transfer. The command byte and this flags byte
// come before the data, which is why COMMAND_OVERHEAD is 2.
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr size_t COMMAND_OVERHEAD = 2;

constexpr uint32_t kReplyMs = 1000;
// Opening a slot may take up to 3 s; every other slot or factory reply gets 1 s.
constexpr uint32_t kOpenMs = 3000;

// Owns the awaited reply packet and destroys it on every return path, so the early returns in the
// callers leave no packet behind.
struct Reply {
  aPacket* p = nullptr;
  ~Reply() {
    if (p) aPacket_Destroy(&p);
  }
};

// Brace-initialising with fewer bytes zeroes the rest of the array; only the first `length` bytes
// are sent.
struct Request {
  uint8_t bytes[aPACKET_MAXDATA];
  uint8_t length;
};

// For capacity, size and the two opens (sub-commands 1 to 4), a reply matches on the store and
// slot bytes. For read, write and close it matches on the handle in byte 2. Replies of 3 bytes or
// fewer never match, so callers may read data[3] without a size check.
uint8_t sSlotFilter(const aPacket* packet, void* ref) {
  const Request* r = static_cast<const Request*>(ref);
  if (packet->dataSize <= 3 || packet->data[0] != cmdSLOT) return 0;
  const uint8_t sub = r->bytes[1];
  if ((packet->data[1] & 0x7F) != sub) return 0;
  if (sub >= 1 && sub <= 4)
    return packet->data[2] == r->bytes[2] && packet->data[3] == r->bytes[3];
  return packet->data[2] == r->bytes[2];
}

// The reply echoes only the command nibble, not the first, write or close flags. Any match has at
// least 2 bytes, so subtracting COMMAND_OVERHEAD from its size cannot wrap.
uint8_t sFactoryFilter(const aPacket* packet, void* ref) {
  const Request* r = static_cast<const Request*>(ref);
  return packet->dataSize > 1 && packet->data[0] == cmdFACTORY &&
         (packet->data[1] & 0x7F) == (r->bytes[1] & 0x0F);
}

// Sends the request and waits for its reply.
aErr sExchange(int32_t linkId, uint8_t module, const Request& request, aPacketFilter filter,
               uint32_t timeoutMs, Reply* reply) {
  aPacket* packet = aPacket_CreateWithData(module, request.length, request.bytes);
  if (!packet) return aErrResource;
  const aErr err = aLink_PutPacket(linkId, packet);
  // The request packet is destroyed right after queuing, whether or not the put succeeded; only
  // the reply is kept.
  aPacket_Destroy(&packet);
  if (err) return err;
  // The request itself is the filter's reference, so the filter can compare the reply with the
  // bytes just sent. The const_cast only fits the void* parameter; the filters only read it.
  reply->p = aLink_AwaitFirst(linkId, filter, const_cast<Request*>(&request), timeoutMs);
  return reply->p ? aErrNone : aErrTimeout;
}

// Capacity or size of a slot: a 6-byte reply with the value big-endian.
aErr sSlotValue(int32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                size_t* value) {
  const Request request{{cmdSLOT, sub, store, slot}, 4};
  Reply reply;
  const aErr err = sExchange(linkId, module, request, sSlotFilter, kReplyMs, &reply);
  if (err) return err;
  const uint8_t* d = reply.p->data;
  // An error reply carries the module's code in byte 4. A value reply echoes command, sub-command,
  // store and slot, then the value big-endian: bytes 0x01 0x2C give 300.
  if (d[1] & 0x80) return reply.p->dataSize > 4 ? d[4] : aErrUnknown;
  if (reply.p->dataSize != 6) return aErrUnknown;
  *value = (static_cast<size_t>(d[4]) << 8) | d[5];
  return aErrNone;
}

uint8_t sOpenSlot(int32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot) {
  const Request request{{cmdSLOT, sub, store, slot}, 4};
  Reply reply;
  if (sExchange(linkId, module, request, sSlotFilter, kOpenMs, &reply) != aErrNone)
    return kNoHandle;
  // The handle is byte 4 of a non-error reply.
  if (reply.p->dataSize <= 4 || (reply.p->data[1] & 0x80)) return kNoHandle;
  return reply.p->data[4];
}

aErr sCloseSlot(int32_t linkId, uint8_t module, uint8_t handle) {
  const Request request{{cmdSLOT, kSlotClose, handle}, 3};
  Reply reply;
  const aErr err = sExchange(linkId, module, request, sSlotFilter, kReplyMs, &reply);
  if (err) return err;
  // A close reply is exactly 4 bytes: command, sub-command, handle, status. When bit 7 is set,
  // byte 3 is the module's error code.
  if (reply.p->dataSize != 4) return aErrIO;
  if (reply.p->data[1] & 0x80) return reply.p->data[3];
  return aErrNone;
}

}  // namespace

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (!capacity) return aErrParam;
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  return sSlotValue(m_impl->linkId, module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (!size) return aErrParam;
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  return sSlotValue(m_impl->linkId, module, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  if (!data) return aErrParam;
  const int32_t id = m_impl->linkId;
  const uint8_t handle = sOpenSlot(id, module, kSlotOpenWrite, store, slot);
  // Nothing was opened, so no close is sent on this path.
  if (handle == kNoHandle) return aErrMedia;
  aErr err = aErrNone;
  // 25 data bytes after the 3-byte header, 24 on a serial line.
  const size_t most = m_impl->maxPayload() - 3u;
  // With length 0 no chunk is sent, but the slot is still opened and closed. Each chunk waits for
  // its acknowledgement before the next one goes out.
  for (size_t sent = 0; sent < length && !err;) {
    const size_t chunk = length - sent < most ? length - sent : most;
    Request request{{cmdSLOT, kSlotWrite, handle}, static_cast<uint8_t>(3 + chunk)};
    std::memcpy(request.bytes + 3, data + sent, chunk);
    // The checksum is the byte sum modulo 256: chunk bytes 0x80 0x90 give 0x10. The module must
    // echo it in byte 3 of a 4-byte reply; any other non-error reply is aErrIO.
    uint8_t sum = 0;
    for (size_t i = 0; i < chunk; ++i) sum = static_cast<uint8_t>(sum + data[sent + i]);
    Reply reply;
    err = sExchange(id, module, request, sSlotFilter, kReplyMs, &reply);
    if (err) break;
    if (reply.p->dataSize == 4 && (reply.p->data[1] & 0x80))
      err = reply.p->data[3];
    else if (reply.p->dataSize != 4 || reply.p->data[3] != sum)
      err = aErrIO;
    sent += chunk;
  }
  // The slot is closed even after a failed chunk. The chunk's error takes precedence over the
  // close result.
  const aErr closed = sCloseSlot(id, module, handle);
  return err ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buf,
                           size_t capacity, size_t* unloaded) {
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  if (!buf || !unloaded) return aErrParam;
  const int32_t id = m_impl->linkId;
  size_t size = 0;
  // The size is read first so the reads stop at the smaller of capacity and size. With capacity
  // 100 and size 300, 100 bytes are read.
  aErr err = sSlotValue(id, module, kSlotSize, store, slot, &size);
  if (err) return err;
  const uint8_t handle = sOpenSlot(id, module, kSlotOpenRead, store, slot);
  if (handle == kNoHandle) return aErrMedia;
  const size_t wanted = capacity < size ? capacity : size;
  size_t got = 0;
  while (got < wanted && !err) {
    const Request request{{cmdSLOT, kSlotRead, handle}, 3};
    Reply reply;
    err = sExchange(id, module, request, sSlotFilter, kReplyMs, &reply);
    if (err) break;
    // Read replies are a 3-byte header and then data. Bytes beyond what is still wanted are
    // dropped.
    if (reply.p->dataSize <= 3) {
      err = aErrUnknown;
    } else if (reply.p->data[1] & 0x80) {
      err = reply.p->data[3];
    } else {
      size_t n = reply.p->dataSize - 3u;
      if (n > wanted - got) n = wanted - got;
      std::memcpy(buf + got, reply.p->data + 3, n);
      got += n;
    }
  }
  // The slot is closed after any read outcome; a read error is reported ahead of the close result.
  const aErr closed = sCloseSlot(id, module, handle);
  if (!err) err = closed;
  if (err) return err;
  *unloaded = got;
  // When the slot is larger than buf, *unloaded holds the truncated count and aErrOverrun is
  // returned with it.
  return capacity < size ? aErrOverrun : aErrNone;
}

namespace {

// Closing request of a factory transfer with its total length.
aErr sFactoryClose(int32_t id, uint8_t module, size_t total) {
  // The total length goes big-endian in bytes 2 and 3, so only its low 16 bits are sent. Only a
  // 3-byte reply with bit 7 set counts as failure, with the code in byte 2.
  const Request request{{cmdFACTORY, kFactoryClose, static_cast<uint8_t>(total >> 8),
                         static_cast<uint8_t>(total)},
                        4};
  Reply reply;
  const aErr err = sExchange(id, module, request, sFactoryFilter, kReplyMs, &reply);
  if (err) return err;
  if (reply.p->dataSize == 3 && (reply.p->data[1] & 0x80)) return reply.p->data[2];
  return aErrNone;
}

}  // namespace

aErr Link::getFactoryData(uint8_t module, uint8_t command, uint8_t* buf, size_t capacity,
                          size_t* length) {
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  if (!buf || !length) return aErrParam;
  const int32_t id = m_impl->linkId;
  aErr err = aErrNone;
  size_t got = 0;
  bool full = true;
  bool first = true;
  // Reading continues until a reply is shorter than maxPayload. On a 28-byte link, a 28-byte reply
  // brings 26 data bytes and asks for more, while a 10-byte reply brings 8 and ends the read.
  while (!err && full) {
    const Request request{
        {cmdFACTORY, static_cast<uint8_t>((command & 0x0F) | (first ? kFactoryFirst : 0))}, 2};
    first = false;
    Reply reply;
    err = sExchange(id, module, request, sFactoryFilter, kReplyMs, &reply);
    if (err) break;
    const size_t n = reply.p->dataSize - COMMAND_OVERHEAD;
    if (reply.p->data[1] & 0x80) {
      err = reply.p->dataSize > 2 ? reply.p->data[2] : aErrUnknown;
      break;
    }
    // A chunk that does not leave room below capacity stops the read with aErrOverrun, before any
    // close request is sent and with *length unset.
    if (got + n >= capacity) {
      err = aErrOverrun;
      break;
    }
    std::memcpy(buf + got, reply.p->data + COMMAND_OVERHEAD, n);
    got += n;
    full = reply.p->dataSize >= m_impl->maxPayload();
  }
  if (err) return err;
  // The close request reports the total number of bytes read and is sent only after a clean read.
  err = sFactoryClose(id, module, got);
  if (err) return err;
  *length = got;
  return aErrNone;
}

aErr Link::setFactoryData(uint8_t module, uint8_t command, const uint8_t* data, size_t length) {
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  if (!data && length) return aErrParam;
  const int32_t id = m_impl->linkId;
  aErr err = aErrNone;
  // Each chunk carries 26 data bytes, or 25 on a serial line. On a 28-byte link, 60 bytes go as
  // 26, 26 and 8.
  const size_t most = m_impl->maxPayload() - COMMAND_OVERHEAD;
  for (size_t sent = 0; sent < length && !err;) {
    const size_t chunk = length - sent < most ? length - sent : most;
    // Every chunk carries the write flag; the first-flag marks only the chunk at offset 0.
    Request request{{cmdFACTORY, static_cast<uint8_t>((command & 0x0F) | kFactoryWrite |
                                                       (sent == 0 ? kFactoryFirst : 0))},
                    static_cast<uint8_t>(COMMAND_OVERHEAD + chunk)};
    std::memcpy(request.bytes + COMMAND_OVERHEAD, data + sent, chunk);
    Reply reply;
    err = sExchange(id, module, request, sFactoryFilter, kReplyMs, &reply);
    if (err) break;
    if (reply.p->data[1] & 0x80)
      err = reply.p->dataSize > 2 ? reply.p->data[2] : aErrUnknown;
    // An acknowledgement must be exactly the 2 echoed bytes.
    if (reply.p->dataSize != 2) err = aErrSize;
    sent += chunk;
  }
  if (err) return err;
  // The close is sent only after every chunk was acknowledged. With length 0 the close alone is
  // sent, with total 0.
  return sFactoryClose(id, module, length);
}

}  // namespace Tessaline
}  // namespace Corvanta
