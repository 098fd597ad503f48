// Link creation for modules on USB: the stream is opened by serial number
// and the link must reach byte alignment before it is handed out.
#include <stdio.h>

#include <mutex>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aStreamusb.h"

namespace {

aErr sOpenUSB(int32_t serial, int32_t, int32_t, aStreamRef* out) {
  return aStream_CreateUSB(static_cast<uint32_t>(serial), out);
}

}  // namespace

int32_t aLink_CreateUSB(uint32_t serialNumber) {
  static std::once_flag registered;
  std::call_once(registered, [] { aLink_SetStreamOpener(USB, sOpenUSB); });

  aLinkCreateRules rules;
  rules.identity.ident0 = static_cast<int32_t>(serialNumber);
  rules.identity.type = USB;
  rules.shared = true;
  rules.refuseServed = true;
  rules.sync = true;
  char what[32];
  snprintf(what, sizeof(what), "%08X on USB", serialNumber);
  return aLinkManager_CreateLink(
      rules, [serialNumber](aStreamRef* out) { return aStream_CreateUSB(serialNumber, out); },
      what);
}
