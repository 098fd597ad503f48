// Serial line streams: the framework's stream (plain or COBS-framed) over the
// platform's serial-port backend.
#include "common/aStreamserial.h"

#include "common/aStream_CobsEncoding.h"
#include "common/aStreamBackend.h"

aErr aStream_CreateSerial(const char* portPath, uint32_t baudIndex, uint8_t parity,
                          uint8_t dataBits, uint8_t stopBits, aStreamRef* pStream) {
  // *pStream is cleared before the port is opened, so an open failure leaves it null. Backend
  // errors come back unchanged.
  if (!pStream) return aErrResource;
  *pStream = nullptr;
  aStreamBackend backend = {};
  const aErr err =
      aStreamBackend_OpenSerial(portPath, baudIndex, parity, dataBits, stopBits, &backend);
  if (err != aErrNone) return err;
  return aStream_CreateFromBackend(&backend, aErrResource, pStream);
}

aErr aStream_CreateSerial_Packetized(const char* portPath, uint32_t baudIndex,
                                     uint8_t parity, uint8_t dataBits,
                                     uint8_t stopBits, aStreamRef* pStream) {
  if (!pStream) return aErrResource;
  *pStream = nullptr;
  aStreamRef line = nullptr;
  // The plain line is opened first with the same settings, and its errors pass straight through.
  // If the COBS wrapper cannot be made, the line is destroyed here so that it does not outlive the
  // failed call. On success it is not destroyed here.
  aErr err = aStream_CreateSerial(portPath, baudIndex, parity, dataBits, stopBits, &line);
  if (err != aErrNone) return err;
  err = aStream_CreateCobsEncoding(line, pStream);
  if (err != aErrNone) aStream_Destroy(&line);
  return err;
}
