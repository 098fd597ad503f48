// The I2C entity (class 8) of a module: reads and writes on the module's
// I2C bus as raw command packets, at the speed set locally (0 to 3).
#pragma once

#include <cstdint>

#include "api/Entity.h"

namespace Corvanta {
namespace Tessaline {

class I2CClass : public EntityClass {
 public:
  void init(Module* module, uint8_t index);
  // length at most 23 (aErrSize); buf receives the bytes the module read.
  aErr read(uint8_t address, uint8_t length, uint8_t* buf);
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  aErr setPullup(bool on);
  aErr setSpeed(uint8_t speed);  // aErrParam above 3
  aErr getSpeed(uint8_t* speed);

 private:
  // The status of an I2C reply: aErrPacket when too short, the module's code
  // when bit 7 of the status byte is set.
  static aErr replyStatus(const uint8_t* reply, uint8_t length);
  uint8_t speed = 0;
};

}  // namespace Tessaline
}  // namespace Corvanta
