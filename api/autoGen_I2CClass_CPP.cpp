// I2C entity requests.
#include "api/autoGen_I2CClass_CPP.h"

#include <cstring>

#include "common/aPacket.h"

namespace Corvanta {
namespace Tessaline {

namespace {
// Largest data payload of one request; write's request buffer is sized from it, 4 header bytes
// plus 23.
constexpr uint8_t kMaxTransfer = 23;
}

void I2CClass::init(Module* module, uint8_t index) { EntityClass::init(module, cmdI2C, index); }

aErr I2CClass::replyStatus(const uint8_t* reply, uint8_t length) {
  // Replies are read with the status in byte 4 and data from byte 5, so a reply of 4 bytes or
  // fewer carries no status.
  if (length <= 4) return aErrPacket;
  // Bit 7 marks a failure and the low seven bits are returned as the error code, e.g. a status of
  // 0x85 gives 5.
  if (reply[4] & 0x80) return reply[4] & 0x7F;
  return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buf) {
  if (length > kMaxTransfer) return aErrSize;
  if (!buf && length) return aErrParam;
  // Setting bit 0 makes the 8-bit I2C address a read address, e.g. 0xA0 goes out as 0xA1; write
  // sends the address unchanged.
  const uint8_t target = static_cast<uint8_t>(address | 1);
  const uint8_t request[4] = {getIndex(), target, length, speed};
  aErr err = sendPacket(cmdI2C, sizeof(request), request);
  if (err) return err;
  const uint8_t match[3] = {cmdI2C, getIndex(), target};
  uint8_t reply[aPACKET_MAXDATA];
  // replyLength goes in as the number of match bytes and is read afterwards as the length of the
  // reply.
  uint8_t replyLength = sizeof(match);
  err = receivePacket(match, &replyLength, reply);
  if (err) return err;
  err = replyStatus(reply, replyLength);
  if (err) return err;
  // The copy is the smallest of the count in byte 3, the length asked for and the bytes after the
  // status; e.g. a count of 30 for a length of 10 copies 10.
  uint8_t count = reply[3];
  if (count > length) count = length;
  if (count > replyLength - 5) count = static_cast<uint8_t>(replyLength - 5);
  std::memcpy(buf, reply + 5, count);
  return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > kMaxTransfer) return aErrSize;
  if (!data && length) return aErrParam;
  uint8_t request[4 + kMaxTransfer] = {getIndex(), address, length, speed};
  if (length) std::memcpy(request + 4, data, length);
  aErr err = sendPacket(cmdI2C, static_cast<uint8_t>(4 + length), request);
  if (err) return err;
  const uint8_t match[4] = {cmdI2C, getIndex(), address, 0};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t replyLength = sizeof(match);
  err = receivePacket(match, &replyLength, reply);
  if (err) return err;
  return replyStatus(reply, replyLength);
}

aErr I2CClass::setPullup(bool on) {
  const uint8_t request[3] = {getIndex(), 1, static_cast<uint8_t>(on ? 1 : 0)};
  aErr err = sendPacket(cmdI2C, sizeof(request), request);
  if (err) return err;
  const uint8_t match[3] = {cmdI2C, getIndex(), 1};
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t replyLength = sizeof(match);
  err = receivePacket(match, &replyLength, reply);
  if (err) return err;
  return replyStatus(reply, replyLength);
}

aErr I2CClass::setSpeed(uint8_t s) {
  // The speed is only stored here and goes out as byte 3 of every later read and write request;
  // nothing is sent now.
  if (s > 3) return aErrParam;
  speed = s;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* s) {
  if (!s) return aErrParam;
  *s = speed;
  return aErrNone;
}

}  // namespace Tessaline
}  // namespace Corvanta
