// The TCP socket backend of the socket streams (common/aStreamsocket.h): a
// non-blocking IPv4 connection that is made again after a reset.
#pragma once

#include <stdint.h>

#include "common/aStream.h"
#include "common/aStreamsocket.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connects as aStream_CreateSocket describes and fills *pBackend with the
// connection's operations; the backend's delete resets the connection.
// aErrResource when pBackend is null, memory runs out or the connection fails.
aErr aStreamBackend_OpenSocket(uint32_t address, uint16_t port, aStreamBackend* pBackend);

#ifdef __cplusplus
}
#endif
