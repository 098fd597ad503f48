// An entity of a module: an entity class (the UEI command byte) and an
// index, turning get / set / call requests of its options into UEI
// exchanges on the module's link. Base of SystemClass, I2CClass and the
// firmware-upgrade entity.
//
// Every request returns aErrResource when the entity has no module or the
// module has no link, aErrConnection when the module is not connected,
// aErrTimeout when the reply did not come within 1 s, and the module's own
// code when it answered with an error (the out value is then untouched).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/Module.h"

namespace Corvanta {
namespace Tessaline {

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  void init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI8(uint8_t option, uint8_t subIndex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint8_t subIndex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint8_t subIndex, uint32_t* value);
  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI8(uint8_t option, uint8_t subIndex, uint8_t value);
  aErr setUEI16(uint8_t option, uint8_t subIndex, uint16_t value);
  aErr setUEI32(uint8_t option, uint8_t subIndex, uint32_t value);
  aErr callUEI(uint8_t option);
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
  // Byte-string get into buf (capacity bytes); *received counts the bytes.
  // aErrMemory when the module sends more than capacity.
  aErr getUEIBytes(uint8_t option, uint8_t* buf, size_t capacity, size_t* received);
  // Converts a byte count into units: aErrMemory when it is not a multiple.
  aErr getUEIBytesCheck(size_t* count, size_t unitSize);
  // Waits (1 s) for a value reply of this entity and option, sending nothing.
  aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeoutMs);
  aErr drainUEI(uint8_t option);

  aErr saveEntityToStore();
  aErr loadEntityFromStore();
  aErr resetEntityToFactoryDefaults();

  // Raw command packets to this entity's module.
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* out);
  // Drops the queued inbound packets that begin with match (see
  // Link::dropMatchingPackets).
  aErr dropPackets(const uint8_t* match, uint8_t length, uint32_t* dropped = nullptr);

  // Generic forms the typed ones use: a get fills value (the option and
  // index are set here), a set sends value (with a sub-index when given).
  aErr getUEI(uint8_t option, uei* value, const uint8_t* subIndex = nullptr);
  aErr setUEI(uint8_t option, uei* value, const uint8_t* subIndex = nullptr);

 protected:
  Module* entityModule() const;
  uint8_t entityCommand() const;

 private:
  aErr storeOperation(uint8_t option);
  struct impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace Tessaline
}  // namespace Corvanta
