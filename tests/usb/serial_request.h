// Asks the module at address 2 for its serial number over a link: a system
// request for the serial-number value, and the reply to it.
#pragma once

#include <stdint.h>

#include "common/aLink.h"
#include "common/aPacket.h"

namespace usbtest {

constexpr uint8_t kModuleAddress = 2;

// The module's answer; 0 when none came within timeoutMs.
inline uint32_t AskSerial(int32_t id, uint32_t timeoutMs) {
  constexpr uint8_t kSystemCmd = 3;
  constexpr uint8_t kSerialOption = 9;
  const uint8_t request[] = {kSystemCmd, static_cast<uint8_t>(0x40 | kSerialOption), 0x20};
  aPacket* p = aPacket_CreateWithData(kModuleAddress, sizeof request, request);
  const aErr put = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  if (put != aErrNone) return 0;
  aPacket* reply = aLink_AwaitFirst(
      id,
      [](const aPacket* r, void*) -> uint8_t {
        return r->address == kModuleAddress && r->dataSize >= 7 && r->data[0] == kSystemCmd &&
               (r->data[1] & 0x3F) == kSerialOption;
      },
      nullptr, timeoutMs);
  if (!reply) return 0;
  const uint32_t serial = static_cast<uint32_t>(reply->data[3]) << 24 |
                          static_cast<uint32_t>(reply->data[4]) << 16 |
                          static_cast<uint32_t>(reply->data[5]) << 8 | reply->data[6];
  aPacket_Destroy(&reply);
  return serial;
}

}  // namespace usbtest
