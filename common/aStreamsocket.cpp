// TCP socket streams: the framework's stream over the platform's socket
// backend.
#include "common/aStreamsocket.h"

#include "common/aStreamBackend.h"

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* pStream) {
  // *pStream is cleared before the socket is opened, so an open failure leaves it null.
  if (!pStream) return aErrResource;
  *pStream = nullptr;
  aStreamBackend backend = {};
  const aErr err = aStreamBackend_OpenSocket(address, port, &backend);
  if (err != aErrNone) return err;
  return aStream_CreateFromBackend(&backend, aErrResource, pStream);
}

aErr aStream_CreateClient(uint32_t address, uint32_t port, aStreamRef* pStream) {
  // The port is narrowed to 16 bits without a range check: 65616 (65536 + 80) opens port 80.
  return aStream_CreateSocket(address, static_cast<uint16_t>(port), pStream);
}
