// The USB backend of the USB streams (common/aStreamusb.h): a module's link
// through the kernel driver's node or libusb, by way of the tlusb layer.
#pragma once

#include <stdint.h>

#include "common/aLinkSpec.h"
#include "common/aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens the module with that serial number as aStream_CreateUSB describes and
// fills *pBackend with its operations; the backend's delete releases the
// module. aErrParam for serial 0 or no pBackend; aErrMemory, aErrResource
// when a record cannot be made; else the result of opening the device (see
// aStream_CreateUSB), with nothing left open.
aErr aStreamBackend_OpenUSB(uint32_t serialNumber, aStreamBackend* pBackend);
// The same, for the module at the bus and port path of place (a USB linkSpec
// from discovery); a place without a port path opens by serial number alone.
aErr aStreamBackend_OpenUSBAt(uint32_t serialNumber, const linkSpec* place, aStreamBackend* pBackend);

#ifdef __cplusplus
}
#endif
