// The serial-port backend of the serial line streams (common/aStreamserial.h):
// a raw 8-bit termios line, read without waiting.
#pragma once

#include <stdint.h>

#include "common/aStream.h"
#include "common/aStreamserial.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens and configures the port as aStream_CreateSerial describes and fills
// *pBackend with its operations; the backend's delete restores the port's
// settings and closes it. Same errors as aStream_CreateSerial.
aErr aStreamBackend_OpenSerial(const char* portPath, uint32_t baudIndex, uint8_t parity,
                               uint8_t dataBits, uint8_t stopBits, aStreamBackend* pBackend);

#ifdef __cplusplus
}
#endif
