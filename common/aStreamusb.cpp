// USB streams: the framework's stream over the platform's USB backend.
#include "common/aStreamusb.h"

#include "common/aLog.h"
#include "common/aStreamBackend.h"

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* pStream) {
  return aStream_CreateUSBAt(serialNumber, nullptr, pStream);
}

aErr aStream_CreateUSBAt(uint32_t serialNumber, const linkSpec* place, aStreamRef* pStream) {
  if (pStream) *pStream = nullptr;
  aStreamBackend backend = {};
  const aErr err = aStreamBackend_OpenUSBAt(serialNumber, place, pStream ? &backend : nullptr);
  if (err != aErrNone) {
    // The checks of the arguments and the records are not worth a line; a
    // device that cannot be opened is.
    if (err != aErrParam && err != aErrMemory)
      Log::log(DEBUG_Network, "USB stream %08X: %s\n", serialNumber, aError_GetErrorText(err));
    return err;
  }
  return aStream_CreateFromBackend(&backend, aErrMemory, pStream);
}
