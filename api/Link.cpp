// Link facade: connection, discovery and the UEI and raw packet exchanges.
#include "api/Link.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "api/Link_impl.h"
#include "api/aLinkServer.h"
#include "common/aLink.h"
#include "common/aPacketDebug.h"
#include "common/aTime.h"
#include "common/discover.h"
#include "platform/unix/Log.h"

namespace Corvanta {
namespace Tessaline {

namespace {

// Serialises the creation of engine links by the device API.
std::mutex linkCreateHelperSerializer;

// Wait for one reply; byte strings over kLargeBytes get kLargeBytesTimeoutMs instead.
constexpr uint32_t kReplyTimeoutMs = 1000;
constexpr uint32_t kLargeBytesTimeoutMs = 4000;
constexpr size_t kLargeBytes = 1000;
// The address query and the poll interval of waitForLink.
constexpr uint32_t kAddressQueryTimeoutMs = 1000;
constexpr uint32_t kLinkPollMs = 10;

// Owns a packet taken from the engine and destroys it when the scope ends, so every return path
// frees the reply.
struct PacketPtr {
  aPacket* p = nullptr;
  explicit PacketPtr(aPacket* packet) : p(packet) {}
  ~PacketPtr() {
    if (p) aPacket_Destroy(&p);
  }
  PacketPtr(const PacketPtr&) = delete;
  PacketPtr& operator=(const PacketPtr&) = delete;
};

// A zero-length packet gets a pointer to a dummy byte rather than a null payload. The packet is
// destroyed when sPut returns, whether or not the put succeeded.
aErr sPut(int32_t linkId, uint8_t address, uint8_t length, const uint8_t* payload) {
  static const uint8_t kNone = 0;
  PacketPtr packet(aPacket_CreateWithData(address, length, length ? payload : &kNone));
  if (!packet.p) return aErrResource;
  return aLink_PutPacket(linkId, packet.p);
}

// The module answers the address query with an empty packet, whose address is its own.
uint8_t sMatchMagic(const aPacket* packet, void*) { return packet->dataSize == 0; }

struct CommandMatch {
  const uint8_t* bytes;
  uint8_t length;
};

// Prefix match of the first length data bytes; a length of 0 matches every packet.
uint8_t sCommandFilter(const aPacket* packet, void* ref) {
  const CommandMatch* m = static_cast<const CommandMatch*>(ref);
  return packet->dataSize >= m->length && std::memcmp(packet->data, m->bytes, m->length) == 0;
}

// Matches the reply that value describes and decodes it into value.
uint8_t sUEIFilter(const aPacket* packet, void* ref) {
  // Decodes by packet size: 3 is void, 4 a byte, 5 a short and 7 an int. Any other size still
  // matches, but the seeded value is left as it was.
  uei* u = static_cast<uei*>(ref);
  if (packet->address != u->module || packet->dataSize <= 2) return 0;
  const uint8_t* d = packet->data;
  if (d[0] != u->command || d[1] != u->option ||
      (d[2] & ueiSPECIFIER_INDEX_MASK) != u->specifier)
    return 0;
  // The error reply keeps the specifier with its error bit for the caller to test; the code byte
  // is copied only when present.
  if (d[2] & ueiSPECIFIER_ERROR) {
    u->specifier = d[2];
    if (packet->dataSize > 3) u->value.byteVal = d[3];
    return 1;
  }
  switch (packet->dataSize) {
    case 3:
      u->type = ueiTypeVoid;
      break;
    case 4:
      u->type = ueiTypeByte;
      u->value.byteVal = d[3];
      break;
    case 5:
      u->type = ueiTypeShort;
      u->value.shortVal = aUEI_RetrieveShort(d + 3);
      break;
    case 7:
      u->type = ueiTypeInt;
      u->value.intVal = aUEI_RetrieveInt(d + 3);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace

// Bits 32-39 hold subIndex, 24-31 the module, 16-23 the command, 8-15 the option and 0-7 the
// index. Module 6, command 0x12, option 1, index 0, sub-index 0 gives 0x06120100.
uint64_t aStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                    uint8_t subIndex) {
  return (static_cast<uint64_t>(subIndex) << 32) | (static_cast<uint64_t>(module) << 24) |
         (static_cast<uint64_t>(command) << 16) | (static_cast<uint64_t>(option) << 8) | index;
}

// --- impl ------------------------------------------------------------------

aErr Link::impl::checkExchange(uint8_t module) const {
  // Module addresses must be nonzero and even, so 3 gives aErrPacket.
  if (!owner->isConnected()) return aErrConnection;
  if (module == 0 || (module & 1)) return aErrPacket;
  return aErrNone;
}

// A serial link carries one data byte fewer per packet.
uint8_t Link::impl::maxPayload() const {
  return spec && spec->type == SERIAL ? aPACKET_MAXDATA - 1 : aPACKET_MAXDATA;
}

// Runs under a process-wide mutex. With config.enabled, a non-AETHER link is wrapped in a server.
// If that wrapping fails, the link is destroyed and linkId left 0 while err stays aErrNone, so
// connectHelper reports aErrConnection.
aErr Link::impl::linkCreateHelper(const linkSpec& s) {
  std::lock_guard<std::mutex> hold(linkCreateHelperSerializer);
  aErr err = aErrNone;
  switch (s.type) {
    case USB:
      linkId = aLink_CreateUSBAt(&s);
      break;
    case TCPIP:
      linkId = aLink_CreateTCPIP(s.serial_num, s.t.ip.ip_address, s.t.ip.ip_port);
      break;
    case SERIAL: {
      // The port field is copied into a buffer one byte longer and terminated there.
      char port[aLINKSPEC_SERIALPORT_LEN + 1];
      std::memcpy(port, s.t.serial.serial_port, aLINKSPEC_SERIALPORT_LEN);
      port[aLINKSPEC_SERIALPORT_LEN] = '\0';
      linkId = aLink_CreateSerial(s.serial_num, port, s.t.serial.baud_rate);
      break;
    }
    default:
      // The client is created with the current linkId, which connectThroughLinkModule has set to
      // the other facade's link.
      if (isAETHER(s.type)) {
        if (config.enabled)
          linkId = aLink_CreateClient(s.t.ip.ip_address, s.t.ip.ip_port, linkId);
        else
          err = aErrConfiguration;
      } else {
        err = aErrMode;
      }
      break;
  }
  if (!err && !isAETHER(s.type) && config.enabled && linkId) {
    const int32_t server = aLink_CreateServer(linkId, &config.assignedPort,
                                              &config.networkInterface, config.localOnly);
    if (!server) {
      aLink_Destroy(&linkId);
      linkId = 0;
    } else {
      linkId = server;
    }
  }
  return err;
}

// tries counts 10 ms polls, so 200 allows 2 s for a starting or syncing link to reach running.
aErr Link::impl::waitForLink(uint32_t tries) {
  switch (aLink_GetStatus(linkId)) {
    case kLinkStatusStopped:
    case kLinkStatusStarting:
    case kLinkStatusSyncing: {
      // Polled every 10 ms up to a deadline on the monotonic clock, so that
      // late wake-ups on a loaded machine do not stretch the wait.
      const uint64_t deadline = aTime_GetMSTicks() + uint64_t{tries} * kLinkPollMs;
      while (aLink_GetStatus(linkId) != kLinkStatusRunning) {
        if (aTime_GetMSTicks() >= deadline) return aErrConnection;
        aTime_MSSleep(kLinkPollMs);
      }
      return aErrNone;
    }
    case kLinkStatusRunning:
      return aErrNone;
    case kLinkStatusStopping:
      return aErrBusy;
    case kLinkStatusInvalidStream:
    case kLinkStatusIOError:
    case kLinkStatusPacketError:
      return aErrConnection;
    // Any status not listed above maps to aErrDuplicate.
    default:
      return aErrDuplicate;
  }
}

aErr Link::impl::connectHelper() {
  // Without a link spec there is nothing to create.
  if (!spec) return aErrConfiguration;
  const aErr err = linkCreateHelper(*spec);
  if (err) return err;
  if (!linkId) return aErrConnection;
  return waitForLink(200);
}

namespace {

struct ModelSearch {
  uint32_t model;
  linkSpec found;
  bool haveOne;
};

// Model 0 takes any module. The callback returns true for a module of another model and false
// after taking the first match.
bool cbModelCallback(const linkSpec* spec, bool* pbCounted, void* ref) {
  ModelSearch* search = static_cast<ModelSearch*>(ref);
  if (search->model != 0 && spec->model != search->model) return true;
  search->found = *spec;
  search->haveOne = true;
  *pbCounted = true;
  return false;
}

}  // namespace

// A nonzero serial selects that one module and ignores model; otherwise the first module of the
// model, or any module when model is 0, is taken.
aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serial, uint8_t model) {
  linkSpec found{};
  bool haveOne = false;
  if (serial) {
    linkSpec* s = aDiscovery_FindModule(type, serial, config.networkInterface);
    if (s) {
      found = *s;
      haveOne = true;
      aLinkSpec_Destroy(&s);
    }
  } else {
    ModelSearch search{model, {}, false};
    aDiscovery_EnumerateModules(type, cbModelCallback, &search, config.networkInterface);
    found = search.found;
    haveOne = search.haveOne;
  }
  if (!haveOne) return aErrNotFound;
  // setLinkSpecifier refuses with aErrBusy while a link exists.
  const aErr err = owner->setLinkSpecifier(found);
  if (err) return err;
  return connectHelper();
}

// Runs on inbound packets once subscribeStream installs it, with ref set to this impl. A
// subscription field of 255 matches any value: a key with index 255 matches a sample for index 2.
uint8_t Link::impl::streamFilter(const aPacket* packet, void* ref) {
  if (!aUEI_isStreamPacket(packet) || packet->dataSize < 4) return 0;
  impl* self = static_cast<impl*>(ref);
  const uint8_t* d = packet->data;
  const uint8_t module = packet->address;
  const uint8_t command = d[0];
  const uint8_t option = d[1] & ueiOPTION_MASK;
  const uint8_t index = d[2] & ueiSPECIFIER_INDEX_MASK;
  // Samples carry the value big-endian after the header; a sub-indexed
  // sample has an odd value length (sub-index byte, then the value).
  const uint8_t valueLength = packet->dataSize - 3;
  uint8_t subIndex = 0;
  const uint8_t* v = d + 3;
  uint8_t n = valueLength;
  if (valueLength & 1) {
    subIndex = d[3];
    ++v;
    --n;
  }
  uint32_t value = 0;
  // At most 4 bytes are used, most significant first: bytes 0x01 0x02 give 0x0102.
  for (uint8_t i = 0; i < n && i < 4; ++i) value = (value << 8) | v[i];
  std::lock_guard<std::mutex> hold(self->streamMutex);
  for (auto& entry : self->streams) {
    const uint64_t k = entry.first;
    auto field = [k](int shift) { return static_cast<uint8_t>(k >> shift); };
    auto fits = [&](int shift, uint8_t actual) {
      return field(shift) == 255 || field(shift) == actual;
    };
    if (fits(24, module) && fits(16, command) && fits(8, option) && fits(0, index) &&
        fits(32, subIndex)) {
      const uint64_t exact = aStreamKey(module, command, option, index, subIndex);
      // The sample is stored under its exact key, creating that entry when a wildcard key matched.
      // The loop returns right after this insert, so it does not go on iterating.
      StreamEntry& cached = self->streams[exact];
      cached.key = exact;
      cached.value = value;
      cached.fresh = true;
      cached.hasValue = true;
      return 1;
    }
  }
  return 0;
}

// Called by the packet logger. With nothing to read it sleeps 5 ms and returns aErrNotFound.
aErr Link::impl::readDebugBuffer(aFileHandle file, uint32_t linkId) {
  uint8_t record[260];
  uint8_t direction = 0;
  uint32_t length = sizeof(record);
  if (aLink_PacketDebug_Read(static_cast<int32_t>(linkId), &direction, &length, record) !=
      aErrNone) {
    aTime_MSSleep(5);
    return aErrNotFound;
  }
  // Records print at most 64 bytes. Direction 1 is marked '>', all others '<', and direction 3
  // prints as text, as with the START marker.
  if (length > 64) length = 64;
  aFile_Printf(file, "%d %s ", static_cast<int>(length), direction == 1 ? ">" : "<");
  for (uint32_t i = 0; i < length; ++i) {
    if (direction == 3)
      aFile_Printf(file, "%c", record[i]);
    else
      aFile_Printf(file, "0x%X ", record[i]);
  }
  aFile_Printf(file, "\r\n");
  return aErrNone;
}

// --- Link ------------------------------------------------------------------

Link::Link(const char* name) : m_impl(std::make_unique<impl>()) {
  m_impl->owner = this;
  // A null name becomes empty, and a name is cut at 1024 characters.
  m_impl->name.assign(name ? name : "", 0, name ? strnlen(name, 1024) : 0);
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
  m_impl->spec = std::make_unique<linkSpec>(spec);
}

// The stream filter is removed before the link goes, because its ref is this impl.
Link::~Link() {
  if (m_impl->filterInstalled && m_impl->linkId)
    aLink_InstallUserPacketFilter(m_impl->linkId, nullptr, nullptr);
  if (m_impl->logger) aLogger_Destroy(&m_impl->logger);
  if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
}

// The spec can change only while no link exists.
aErr Link::setLinkSpecifier(const linkSpec& spec) {
  if (m_impl->linkId) return aErrBusy;
  m_impl->spec = std::make_unique<linkSpec>(spec);
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (!spec) return aErrParam;
  if (!m_impl->spec) return aErrNotFound;
  *spec = *m_impl->spec;
  return aErrNone;
}

const char* Link::getName() const { return m_impl->name.c_str(); }

aErr Link::getConfig(aEtherConfig* config) const {
  if (!config) return aErrParam;
  *config = m_impl->config;
  return aErrNone;
}

// Config is read when a link is created, so it can change only while no link exists.
aErr Link::setConfig(const aEtherConfig& config) {
  if (m_impl->linkId) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

// A failed attempt destroys any half-made link, so linkId is 0 again and connect can be retried.
aErr Link::connect() {
  if (m_impl->linkId) return aErrConnection;
  const aErr err = m_impl->connectHelper();
  if (err && m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  return err;
}

aErr Link::discoverAndConnect(linkType type, uint32_t serial, uint8_t model) {
  if (m_impl->linkId) return aErrConnection;
  aErr err = m_impl->discoveryAndConnectHelper(type, serial, model);
  if (err && m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  // The fallback runs only for these three failures, for USB, TCPIP and AETHER types, and when
  // config.fallback is set. AETHER falls back to USB, and the others fall back to AETHER.
  const bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
  const bool family = type == USB || type == TCPIP || isAETHER(type);
  if (retry && family && m_impl->config.fallback) {
    const linkType other = isAETHER(type) ? USB : AETHER;
    Log::log(DEBUG_Network, "LINK: no module over type %d, trying type %d\n", type, other);
    err = m_impl->discoveryAndConnectHelper(other, serial, model);
    if (err && m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  }
  return err;
}

aErr Link::connectThroughLinkModule(const Link& other) {
  if (!other.m_impl->linkId) return aErrInitialization;
  if (m_impl->linkId) return aErrConnection;
  // The engine finds the entry of the same module and adds a use, so both
  // facades share one engine link. Only a successful creation holds a use.
  if (!m_impl->spec) return aErrConfiguration;
  m_impl->linkId = other.m_impl->linkId;
  aErr err = m_impl->linkCreateHelper(*m_impl->spec);
  if (err) {
    m_impl->linkId = 0;
    return err;
  }
  // With config.enabled a failed server wrap leaves linkId 0.
  if (!m_impl->linkId) return aErrConnection;
  err = m_impl->waitForLink(200);
  if (err) aLink_Destroy(&m_impl->linkId);
  return err;
}

bool Link::isConnected() const {
  return m_impl->linkId != 0 && aLink_GetStatus(m_impl->linkId) == kLinkStatusRunning;
}

int32_t Link::getStatus() const {
  // Without a link the status reads as kLinkStatusPacketError.
  return m_impl->linkId ? aLink_GetStatus(m_impl->linkId) : kLinkStatusPacketError;
}

// The filter and logger go before the link they use. Calling this again without a link does
// nothing and returns aErrNone.
aErr Link::disconnect() {
  if (m_impl->linkId) {
    if (m_impl->filterInstalled) {
      aLink_InstallUserPacketFilter(m_impl->linkId, nullptr, nullptr);
      m_impl->filterInstalled = false;
    }
    if (m_impl->logger) aLogger_Destroy(&m_impl->logger);
    aLink_Destroy(&m_impl->linkId);
    m_impl->linkId = 0;
  }
  return aErrNone;
}

aErr Link::reset() {
  if (m_impl->linkId) aLink_Reset(m_impl->linkId);
  return aErrNone;
}

// *address is 0 after every failure. The query is an empty cmdMAGIC packet, and the reply's
// address is taken as the module's.
aErr Link::getModuleAddress(uint8_t* address) {
  if (!address) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  if (sPut(m_impl->linkId, cmdMAGIC, 0, nullptr) != aErrNone) return aErrNotReady;
  PacketPtr reply(aLink_AwaitFirst(m_impl->linkId, sMatchMagic, nullptr, kAddressQueryTimeoutMs));
  if (!reply.p) return aErrNotReady;
  *address = reply.p->address;
  return aErrNone;
}

// Sizes by type: 3 bytes for void, 4 for a byte, 5 for a short and 7 for an int.
aErr Link::sendUEI(const uei& value) {
  const aErr check = m_impl->checkExchange(value.module);
  if (check) return check;
  uint8_t payload[aPACKET_MAXDATA] = {value.command, value.option, value.specifier};
  switch (value.type) {
    case ueiTypeVoid:
      return sPut(m_impl->linkId, value.module, 3, payload);
    case ueiTypeByte:
      payload[3] = value.value.byteVal;
      return sPut(m_impl->linkId, value.module, 4, payload);
    case ueiTypeShort:
      aUEI_StoreShort(payload + 3, value.value.shortVal);
      return sPut(m_impl->linkId, value.module, 5, payload);
    case ueiTypeInt:
      aUEI_StoreInt(payload + 3, value.value.intVal);
      return sPut(m_impl->linkId, value.module, 7, payload);
    case ueiTypeBytes: {
      if (value.bytesSize && !value.value.bytes) return aErrParam;
      size_t sent = 0;
      uint8_t chunkNumber = 0;
      // Header and trailer take 4 bytes: 24 value bytes a packet, 23 on a
      // serial line.
      const size_t most = m_impl->maxPayload() - 4u;
      // On a non-serial link a 50-byte string goes as chunks of 24, 24 and 2, numbered 0, 1 and 2,
      // with the continue bit on the first two. An empty string sends one 4-byte chunk.
      do {
        size_t chunk = value.bytesSize - sent;
        if (chunk > most) chunk = most;
        if (chunk) std::memcpy(payload + 3, value.value.bytes + sent, chunk);
        sent += chunk;
        const bool more = sent < value.bytesSize;
        payload[3 + chunk] = static_cast<uint8_t>((more ? ueiBYTES_CONTINUE : 0) |
                                                  (chunkNumber & ueiBYTES_SEQUENCE_MASK));
        const aErr err = sPut(m_impl->linkId, value.module, static_cast<uint8_t>(chunk + 4), payload);
        if (err) return err;
        ++chunkNumber;
      } while (sent < value.bytesSize);
      return aErrNone;
    }
    default:
      return aErrParam;
  }
}

// Same layout with the sub-index at byte 3, so every value starts one byte later.
aErr Link::sendUEI(const uei& value, uint8_t subIndex) {
  const aErr check = m_impl->checkExchange(value.module);
  if (check) return check;
  uint8_t payload[aPACKET_MAXDATA] = {value.command, value.option, value.specifier, subIndex};
  switch (value.type) {
    case ueiTypeVoid:
      return sPut(m_impl->linkId, value.module, 4, payload);
    case ueiTypeByte:
      payload[4] = value.value.byteVal;
      return sPut(m_impl->linkId, value.module, 5, payload);
    case ueiTypeShort:
      aUEI_StoreShort(payload + 4, value.value.shortVal);
      return sPut(m_impl->linkId, value.module, 6, payload);
    case ueiTypeInt:
      aUEI_StoreInt(payload + 4, value.value.intVal);
      return sPut(m_impl->linkId, value.module, 8, payload);
    default:
      return aErrParam;  // byte strings carry no sub-index
  }
}

// The command, option and index arguments are not used; matching relies on the fields already
// seeded in value. The filter fills value, so the packet itself is freed unread.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* value, UEIFilter filter) {
  if (!value) return aErrParam;
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  const uint32_t timeout = value->type == ueiTypeBytes && value->bytesSize > kLargeBytes
                               ? kLargeBytesTimeoutMs
                               : kReplyTimeoutMs;
  PacketPtr reply(aLink_AwaitFirst(m_impl->linkId, filter ? filter : sUEIFilter, value, timeout));
  return reply.p ? aErrNone : aErrTimeout;
}

// The error bit is masked off the specifier so it does not break the filter's match.
aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option,
                                  uint8_t specifier) {
  if (!m_impl->linkId) return aErrConnection;
  uei match{};
  match.module = module;
  match.command = command;
  match.option = option;
  match.specifier = specifier & ueiSPECIFIER_INDEX_MASK;
  aLink_DrainPackets(m_impl->linkId, sUEIFilter, &match);
  return aErrNone;
}

// The command byte counts toward the packet, so on a serial link length may be at most 26.
aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  // 27 bytes after the command, 26 on a serial line, whose framing would
  // drop a longer packet unsent.
  if (length > m_impl->maxPayload() - 1) return aErrParam;
  if (length && !data) return aErrParam;
  uint8_t payload[aPACKET_MAXDATA];
  payload[0] = command;
  if (length) std::memcpy(payload + 1, data, length);
  sPut(m_impl->linkId, module, static_cast<uint8_t>(length + 1), payload);
  return aErrNone;
}

// module is only checked, not matched, since the filter compares the prefix alone. out needs room
// for the reply's full dataSize.
aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out) {
  if (!match || !length || !out || *length > aPACKET_MAXDATA) return aErrParam;
  const aErr check = m_impl->checkExchange(module);
  if (check) return check;
  CommandMatch m{match, *length};
  PacketPtr reply(aLink_AwaitFirst(m_impl->linkId, sCommandFilter, &m, kReplyTimeoutMs));
  if (!reply.p) return aErrTimeout;
  *length = reply.p->dataSize;
  std::memcpy(out, reply.p->data, reply.p->dataSize);
  return aErrNone;
}

// The count of drained packets goes to *dropped when it is given.
aErr Link::dropMatchingPackets(const uint8_t* match, uint8_t length, uint32_t* dropped) {
  if (!match || length > aPACKET_MAXDATA) return aErrParam;
  if (!m_impl->linkId) return aErrConnection;
  CommandMatch m{match, length};
  const uint32_t count = aLink_DrainPackets(m_impl->linkId, sCommandFilter, &m);
  if (dropped) *dropped = count;
  return aErrNone;
}

aErr Link::enablePooledPackets(bool on) {
  if (!m_impl->linkId) return aErrConnection;
  return aLink_EnablePooledPackets(m_impl->linkId, on);
}

// The logger is created once and reused. The START marker is written with direction 3, which
// readDebugBuffer prints as text.
aErr Link::enablePacketLog(const char* path) {
  if (!m_impl->linkId) return aErrConfiguration;
  if (!path) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
  if (err) return err;
  if (!m_impl->logger) {
    m_impl->logger = aLogger_Create(static_cast<uint32_t>(m_impl->linkId), impl::readDebugBuffer, path);
    if (!m_impl->logger) return aErrIO;
  }
  err = aLogger_Enable(m_impl->logger);
  if (err) return err;
  static const uint8_t kStart[6] = {'S', 'T', 'A', 'R', 'T', 0};
  return aLink_PacketDebug_Write(m_impl->linkId, 3, sizeof(kStart), kStart);
}

aErr Link::disablePacketLog() {
  if (!m_impl->linkId) return aErrConfiguration;
  if (m_impl->logger) aLogger_Disable(m_impl->logger);
  aLink_PacketDebug_Disable(m_impl->linkId);
  return aErrNone;
}

// A fresh sample returns aErrNone and is then marked read; later calls return the same value with
// aErrStreamStale until a new sample arrives. A subscription with no sample yet gives
// aErrNotFound.
aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subIndex, uint32_t* value) {
  if (!value) return aErrParam;
  std::lock_guard<std::mutex> hold(m_impl->streamMutex);
  auto it = m_impl->streams.find(aStreamKey(module, command, option, index, subIndex));
  if (it == m_impl->streams.end() || !it->second.hasValue) return aErrNotFound;
  *value = it->second.value;
  if (!it->second.fresh) return aErrStreamStale;
  it->second.fresh = false;
  return aErrNone;
}

// Creates an entry with no value, where any field may be 255 to match all. The packet filter is
// installed on the first subscription only.
aErr Link::subscribeStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subIndex) {
  if (!m_impl->linkId) return aErrConnection;
  {
    std::lock_guard<std::mutex> hold(m_impl->streamMutex);
    const uint64_t key = aStreamKey(module, command, option, index, subIndex);
    m_impl->streams[key].key = key;
  }
  if (!m_impl->filterInstalled) {
    const aErr err = aLink_InstallUserPacketFilter(m_impl->linkId, impl::streamFilter, m_impl.get());
    if (err) return err;
    m_impl->filterInstalled = true;
  }
  return aErrNone;
}

// Erases only the exact key given, so entries the filter created for samples stay and keep the map
// non-empty. The filter is removed once the map is empty.
aErr Link::unsubscribeStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                             uint8_t subIndex) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> hold(m_impl->streamMutex);
    if (!m_impl->streams.erase(aStreamKey(module, command, option, index, subIndex)))
      return aErrNotFound;
    empty = m_impl->streams.empty();
  }
  if (empty && m_impl->filterInstalled && m_impl->linkId) {
    aLink_InstallUserPacketFilter(m_impl->linkId, nullptr, nullptr);
    m_impl->filterInstalled = false;
  }
  return aErrNone;
}

}  // namespace Tessaline
}  // namespace Corvanta
