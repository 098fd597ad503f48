// Link creation for modules on USB: the stream is opened by serial number
// and the link must reach byte alignment before it is handed out.
#include <stdio.h>

#include <mutex>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aStreamusb.h"

namespace {

// Opens the stream again from a link's identity (see aLink_CreateUSBAt).
aErr sOpenUSB(int32_t serial, int32_t ident1, int32_t ident2, aStreamRef* out) {
  linkSpec place = {};
  place.type = USB;
  place.serial_num = static_cast<uint32_t>(serial);
  const uint32_t a = static_cast<uint32_t>(ident1);
  const uint32_t b = static_cast<uint32_t>(ident2);
  place.t.usb.bus = static_cast<uint8_t>(a >> 24);
  place.t.usb.port_count = static_cast<uint8_t>(a >> 16);
  const uint8_t ports[6] = {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a),       static_cast<uint8_t>(b >> 24),
                            static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
  for (int i = 0; i < 6; ++i) place.t.usb.ports[i] = ports[i];
  return aStream_CreateUSBAt(place.serial_num, &place, out);
}

}  // namespace

int32_t aLink_CreateUSB(uint32_t serialNumber) {
  linkSpec spec = {};
  spec.type = USB;
  spec.serial_num = serialNumber;
  return aLink_CreateUSBAt(&spec);
}

int32_t aLink_CreateUSBAt(const linkSpec* spec) {
  static std::once_flag registered;
  std::call_once(registered, [] { aLink_SetStreamOpener(USB, sOpenUSB); });
  if (!spec) return 0;
  // The place is part of the link's identity (bus, port count and the first
  // two ports in ident1, the next four in ident2), so that loaders sharing a
  // serial number get links of their own and a stream opened again finds
  // the same device. Deeper paths than six ports open by serial alone.
  linkSpec place = *spec;
  if (place.t.usb.port_count > 6) place.t.usb.port_count = 0;
  const uint8_t* p = place.t.usb.ports;
  const uint32_t n = place.t.usb.port_count;
  aLinkCreateRules rules;
  rules.identity.ident0 = static_cast<int32_t>(spec->serial_num);
  if (n > 0) {
    rules.identity.ident1 = static_cast<int32_t>(static_cast<uint32_t>(place.t.usb.bus) << 24 | n << 16 |
                                                 static_cast<uint32_t>(p[0]) << 8 | p[1]);
    rules.identity.ident2 = static_cast<int32_t>(static_cast<uint32_t>(p[2]) << 24 |
                                                 static_cast<uint32_t>(p[3]) << 16 |
                                                 static_cast<uint32_t>(p[4]) << 8 | p[5]);
  }
  rules.identity.type = USB;
  rules.shared = true;
  rules.refuseServed = true;
  rules.sync = true;
  char what[48];
  snprintf(what, sizeof(what), "%08X on USB", spec->serial_num);
  return aLinkManager_CreateLink(
      rules, [place](aStreamRef* out) { return aStream_CreateUSBAt(place.serial_num, &place, out); }, what);
}
