// Entity requests: UEI gets, sets and calls, byte strings and store operations.
#include "api/Entity.h"

#include <cstring>

#include "common/aLink.h"

namespace Corvanta {
namespace Tessaline {

namespace {

// Command byte of the store entity that storeOperation addresses with index 0; the option then
// selects save, factory reset or load.
constexpr uint8_t kStoreClass = 92;

// Byte-string reception: accepts the next chunk in sequence (or an error
// reply) of the value described by u and appends its data.
uint8_t sUEIBytesFilter(const aPacket* packet, void* ref) {
  // ref is the reply uei that getUEIBytes prepares. value.bytes is the caller's buffer and
  // bytesSize its capacity. bytesUnloaded points at the running count, and sequence holds the
  // chunk number expected next.
  uei* u = static_cast<uei*>(ref);
  // A reply needs at least the command, option and specifier bytes. Returning 0 leaves a packet
  // from another address, or a shorter one, in the queue.
  if (packet->address != u->module || packet->dataSize <= 2) return 0;
  const uint8_t* d = packet->data;
  // Only the index bits of the specifier are compared, so a reply whose error bit the module has
  // set still matches.
  if (d[0] != u->command || d[1] != u->option ||
      (d[2] & ueiSPECIFIER_INDEX_MASK) != u->specifier)
    return 0;
  // An error reply ends the transfer. The specifier keeps its error bit for getUEIBytes to test,
  // and the code byte becomes its return value, or aErrUnknown when the packet carries no code.
  if (d[2] & ueiSPECIFIER_ERROR) {
    u->specifier = d[2];
    u->value.byteVal = packet->dataSize > 3 ? d[3] : aErrUnknown;
    u->type = ueiTypeByte;
    return 1;
  }
  // A data chunk is the 3-byte header, the value bytes and a trailer byte, so anything shorter
  // than 4 bytes is left queued.
  if (packet->dataSize < 4) return 0;
  const uint8_t trailer = d[packet->dataSize - 1];
  // The low bits of the trailer number the chunk. A chunk out of order, such as chunk 2 while
  // sequence is 1, is not consumed.
  if ((trailer & ueiBYTES_SEQUENCE_MASK) != (u->sequence & ueiBYTES_SEQUENCE_MASK)) return 0;
  // n counts the bytes between header and trailer: a 28-byte packet carries 24, a 4-byte packet
  // none.
  const size_t n = packet->dataSize - 4;
  // Overflow copies nothing and turns the reply into aErrMemory through the error bit. The packet
  // still counts as matched, so the wait ends at once.
  if (*u->bytesUnloaded + n > u->bytesSize) {
    u->specifier |= ueiSPECIFIER_ERROR;
    u->value.byteVal = aErrMemory;
    u->type = ueiTypeByte;
    return 1;
  }
  std::memcpy(u->value.bytes + *u->bytesUnloaded, d + 3, n);
  *u->bytesUnloaded += n;
  // getUEIBytes waits for another chunk only while this flag is 1.
  u->continues = (trailer & ueiBYTES_CONTINUE) ? 1 : 0;
  return 1;
}

}  // namespace

// The entity's module, command byte and index, all set by init. Until init runs the module is
// null, so every request returns aErrResource.
struct EntityClass::impl {
  EntityClass* owner = nullptr;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;

  // Each request calls this first; a null result means the entity has no module or the module has
  // no link.
  Link* link() const { return module ? module->getLink() : nullptr; }
};

EntityClass::EntityClass() : m_impl(std::make_unique<impl>()) { m_impl->owner = this; }

EntityClass::~EntityClass() = default;

// Can be called again to re-point the entity; storeOperation builds a temporary entity this way.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_impl->module = module;
  m_impl->command = command;
  m_impl->index = index;
}

uint8_t EntityClass::getIndex() const { return m_impl->index; }

Module* EntityClass::entityModule() const { return m_impl->module; }

uint8_t EntityClass::entityCommand() const { return m_impl->command; }

// A subscribed stream value answers without any traffic. The cache gives aErrNone for a fresh
// sample and aErrStreamStale for one already read, and only aErrNotFound goes on to send a
// request.
aErr EntityClass::getUEI(uint8_t option, uei* value, const uint8_t* subIndex) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  const uint8_t sub = subIndex ? *subIndex : 0;
  uint32_t cached = 0;
  const aErr cache =
      link->getStreamValue(address, m_impl->command, option, m_impl->index, sub, &cached);
  if (cache != aErrNotFound) {
    // A cached sample is always reported as an int, whatever width the module sent.
    value->value.intVal = cached;
    value->type = ueiTypeInt;
    return cache;
  }
  uei request{};
  request.module = address;
  request.command = m_impl->command;
  // The request carries option | ueiOPTION_GET, while the reply is matched on the plain option set
  // further down.
  request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
  request.specifier = static_cast<uint8_t>(m_impl->index | ueiSPECIFIER_REQUEST);
  // The sub-index travels as the request's one-byte value.
  if (subIndex) {
    request.type = ueiTypeByte;
    request.value.byteVal = *subIndex;
  } else {
    request.type = ueiTypeVoid;
  }
  aErr err = link->sendUEI(request);
  if (err) return err;
  // The reply is seeded with module, command, option and index so that the link's filter takes
  // only this entity's answer.
  uei reply{};
  reply.module = address;
  reply.command = m_impl->command;
  reply.option = option;
  reply.specifier = m_impl->index;
  err = link->receiveUEI(address, m_impl->command, option, m_impl->index, &reply);
  if (err) return err;
  if (reply.specifier & ueiSPECIFIER_ERROR) return reply.value.byteVal;
  value->type = reply.type;
  value->value = reply.value;
  return aErrNone;
}

// Writes the header into the caller's uei, so value comes back changed. It then waits for the
// reply whose option is option | ueiOPTION_SETREPLY.
aErr EntityClass::setUEI(uint8_t option, uei* value, const uint8_t* subIndex) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  value->module = address;
  value->command = m_impl->command;
  value->option = static_cast<uint8_t>(option | ueiOPTION_SET);
  value->specifier = static_cast<uint8_t>(m_impl->index | ueiSPECIFIER_REQUEST);
  aErr err = subIndex ? link->sendUEI(*value, *subIndex) : link->sendUEI(*value);
  if (err) return err;
  uei reply{};
  reply.module = address;
  reply.command = m_impl->command;
  reply.option = static_cast<uint8_t>(option | ueiOPTION_SETREPLY);
  reply.specifier = m_impl->index;
  // The link picks the reply time-out from bytesSize: above 1000 bytes it waits 4 s instead of 1
  // s.
  if (value->type == ueiTypeBytes) {
    reply.type = ueiTypeBytes;
    reply.bytesSize = value->bytesSize;
  }
  err = link->receiveUEI(address, m_impl->command, reply.option, m_impl->index, &reply);
  if (err) return err;
  if (reply.specifier & ueiSPECIFIER_ERROR) return reply.value.byteVal;
  return aErrNone;
}

namespace {

// Converts to T by the reply's type. A short reply of 0x1234 read through getUEI8 stores 0x34, and
// int-typed cache values take the default branch.
template <typename T>
aErr sStore(const uei& reply, T* out) {
  switch (reply.type) {
    case ueiTypeByte:
      *out = static_cast<T>(reply.value.byteVal);
      break;
    case ueiTypeShort:
      *out = static_cast<T>(reply.value.shortVal);
      break;
    default:
      *out = static_cast<T>(reply.value.intVal);
      break;
  }
  return aErrNone;
}

// A stale stream value is still written out, and aErrStreamStale is returned so the caller can
// tell it is not new.
template <typename T>
aErr sGet(EntityClass& entity, uint8_t option, const uint8_t* subIndex, T* value) {
  if (!value) return aErrParam;
  uei reply{};
  const aErr err = entity.getUEI(option, &reply, subIndex);
  if (err == aErrNone || err == aErrStreamStale) sStore(reply, value);
  return err;
}

// For ueiTypeVoid no value field is set and the uei stays zeroed, which callUEI relies on.
uei sValue(int32_t type, uint32_t v) {
  uei u{};
  u.type = type;
  if (type == ueiTypeByte) u.value.byteVal = static_cast<uint8_t>(v);
  if (type == ueiTypeShort) u.value.shortVal = static_cast<uint16_t>(v);
  if (type == ueiTypeInt) u.value.intVal = v;
  return u;
}

}  // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* v) { return sGet(*this, option, nullptr, v); }
aErr EntityClass::getUEI16(uint8_t option, uint16_t* v) { return sGet(*this, option, nullptr, v); }
aErr EntityClass::getUEI32(uint8_t option, uint32_t* v) { return sGet(*this, option, nullptr, v); }
aErr EntityClass::getUEI8(uint8_t option, uint8_t subIndex, uint8_t* v) {
  return sGet(*this, option, &subIndex, v);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subIndex, uint16_t* v) {
  return sGet(*this, option, &subIndex, v);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subIndex, uint32_t* v) {
  return sGet(*this, option, &subIndex, v);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t v) {
  uei u = sValue(ueiTypeByte, v);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t v) {
  uei u = sValue(ueiTypeShort, v);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t v) {
  uei u = sValue(ueiTypeInt, v);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subIndex, uint8_t v) {
  uei u = sValue(ueiTypeByte, v);
  return setUEI(option, &u, &subIndex);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subIndex, uint16_t v) {
  uei u = sValue(ueiTypeShort, v);
  return setUEI(option, &u, &subIndex);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subIndex, uint32_t v) {
  uei u = sValue(ueiTypeInt, v);
  return setUEI(option, &u, &subIndex);
}

// A set without a value sends a 3-byte packet and waits for the set reply, like any set.
aErr EntityClass::callUEI(uint8_t option) {
  uei u = sValue(ueiTypeVoid, 0);
  return setUEI(option, &u);
}

// Zero length with null data is accepted; sendUEI then sends a single chunk made of the header and
// trailer only.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  if (length && !data) return aErrParam;
  uei u{};
  u.type = ueiTypeBytes;
  u.value.bytes = const_cast<uint8_t*>(data);  // sent, never written
  u.bytesSize = length;
  return setUEI(option, &u);
}

// *received is zeroed before any other step, so it reads 0 after every early failure.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buf, size_t capacity, size_t* received) {
  if (!buf || !received || capacity == 0) return aErrParam;
  *received = 0;
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  uei request{};
  request.module = address;
  request.command = m_impl->command;
  request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
  request.specifier = static_cast<uint8_t>(m_impl->index | ueiSPECIFIER_REQUEST);
  request.type = ueiTypeVoid;
  aErr err = link->sendUEI(request);
  if (err) return err;
  uei reply{};
  reply.module = address;
  reply.command = m_impl->command;
  reply.option = option;
  reply.specifier = m_impl->index;
  reply.type = ueiTypeBytes;
  reply.value.bytes = buf;
  reply.bytesSize = capacity;
  reply.bytesUnloaded = received;
  // The sequence starts at 0 and steps after each chunk that announces more.
  reply.sequence = 0;
  // Every chunk but the last carries at least one byte, so a transfer that
  // fits takes at most capacity + 1 chunks; a module that keeps announcing
  // more without filling the buffer ends it here rather than never.
  for (size_t chunks = 1; chunks <= capacity + 1; ++chunks) {
    // Cleared each round so that only the chunk just received decides whether the loop goes on.
    reply.continues = 0;
    err = link->receiveUEI(address, m_impl->command, option, m_impl->index, &reply,
                           sUEIBytesFilter);
    if (err) return err;
    if (reply.specifier & ueiSPECIFIER_ERROR) return reply.value.byteVal;
    if (reply.continues != 1) return aErrNone;
    ++reply.sequence;
  }
  // Reached only when capacity + 1 chunks all announced more.
  return aErrIO;
}

// For example, 12 bytes with unitSize 4 gives 3. With 10 bytes it returns aErrMemory and leaves
// count unchanged.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
  if (!count || unitSize == 0) return aErrParam;
  if (*count % unitSize) return aErrMemory;
  *count /= unitSize;
  return aErrNone;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
  if (!value) return aErrParam;
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  // The reply wait is the link's own (1 s); the caller's time-out is not used.
  const uint8_t address = m_impl->module->getModuleAddress();
  uei reply{};
  reply.module = address;
  reply.command = m_impl->command;
  reply.option = option;
  reply.specifier = m_impl->index;
  // The reply is matched on the plain option, so this takes any queued or arriving packet shaped
  // like a get reply of this entity.
  const aErr err = link->receiveUEI(address, m_impl->command, option, m_impl->index, &reply);
  if (err) return err;
  if (reply.specifier & ueiSPECIFIER_ERROR) return reply.value.byteVal;
  return sStore(reply, value);
}

// Drops both the queued get replies and the set replies of this option, so a later request does
// not pick up an old answer.
aErr EntityClass::drainUEI(uint8_t option) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  link->dropMatchingUEIPackets(address, m_impl->command, option, m_impl->index);
  link->dropMatchingUEIPackets(address, m_impl->command,
                               static_cast<uint8_t>(option | ueiOPTION_SETREPLY), m_impl->index);
  return aErrNone;
}

// The value packs the entity's command into bits 8-15 and its index into bits 0-7: command 0x12
// with index 3 sends 0x1203.
aErr EntityClass::storeOperation(uint8_t option) {
  if (!m_impl->link()) return aErrResource;
  EntityClass store;
  store.init(m_impl->module, kStoreClass, 0);
  return store.setUEI32(option, (static_cast<uint32_t>(m_impl->command) << 8) | m_impl->index);
}

aErr EntityClass::saveEntityToStore() { return storeOperation(0); }
aErr EntityClass::resetEntityToFactoryDefaults() { return storeOperation(1); }
aErr EntityClass::loadEntityFromStore() { return storeOperation(2); }

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  return link->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

// Packets are matched by their leading bytes only, not by this entity's module address.
aErr EntityClass::dropPackets(const uint8_t* match, uint8_t length, uint32_t* dropped) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  return link->dropMatchingPackets(match, length, dropped);
}

// On entry *length is the length of the match prefix; on success it holds the size of the received
// packet.
aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* out) {
  Link* link = m_impl->link();
  if (!link) return aErrResource;
  return link->receivePacket(m_impl->module->getModuleAddress(), match, length, out);
}

}  // namespace Tessaline
}  // namespace Corvanta
