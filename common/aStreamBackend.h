// The operating-system stream kinds: serial port, TCP socket and USB device.
// platform/ implements these openers, as it implements the file, time and
// thread services that common/ declares; each hands over its kind's constant
// operations table and the opened state, and common/ makes the stream
// (aStreamserial.h, aStreamsocket.h, aStreamusb.h).
#pragma once

#include <stdint.h>

#include "common/aLinkSpec.h"
#include "common/aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

// An opened kind: its table and its state. ops->del releases ref.
typedef struct aStreamBackend {
  const aStreamOps* ops;
  void* ref;
} aStreamBackend;

// Sets *pStream to a new stream over an opened backend and returns aErrNone.
// When memory runs out the backend is released through its delete operation
// and outOfMemory is returned (the kind's own code for it).
aErr aStream_CreateFromBackend(const aStreamBackend* backend, aErr outOfMemory,
                               aStreamRef* pStream);

// Serial port: a raw 8-bit termios line, read without waiting. Opens and
// configures the port as aStream_CreateSerial describes and fills *pBackend;
// the backend's delete restores the port's settings and closes it. Same
// errors as aStream_CreateSerial.
aErr aStreamBackend_OpenSerial(const char* portPath, uint32_t baudIndex, uint8_t parity,
                               uint8_t dataBits, uint8_t stopBits, aStreamBackend* pBackend);

// TCP socket: a non-blocking IPv4 connection that is made again after a
// reset. Connects as aStream_CreateSocket describes and fills *pBackend; the
// backend's delete resets the connection. aErrResource when pBackend is null,
// memory runs out or the connection fails.
aErr aStreamBackend_OpenSocket(uint32_t address, uint16_t port, aStreamBackend* pBackend);

// USB device: a module's link through the kernel driver's node or libusb.
// Opens the module with that serial number as aStream_CreateUSB describes and
// fills *pBackend; the backend's delete releases the module. aErrParam for
// serial 0 or no pBackend; aErrMemory, aErrResource when a record cannot be
// made; else the result of opening the device (see aStream_CreateUSB), with
// nothing left open.
aErr aStreamBackend_OpenUSB(uint32_t serialNumber, aStreamBackend* pBackend);
// The same, for the module at the bus and port path of place (a USB linkSpec
// from discovery); a place without a port path opens by serial number alone.
aErr aStreamBackend_OpenUSBAt(uint32_t serialNumber, const linkSpec* place,
                              aStreamBackend* pBackend);

#ifdef __cplusplus
}
#endif
