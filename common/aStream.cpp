// Stream framework: dispatch to the kind's operations, the push-back ring,
// and record and C-string reads and writes on top of single bytes.
#include "common/aStream.h"

#include "common/aStreamBackend.h"

#include <stdlib.h>
#include <string.h>

// The push-back ring grows in steps of this size: the first push allocates 512 bytes, and the push
// that would fill the last free slot grows it to 1024.
#define aSTREAM_PUSHBACK_CHUNK 512
// Reads up to this many bytes use a stack scratch area (the link reader
// reads one byte per call and must not allocate).
#define aSTREAM_SMALL_READ 64

// The check value is what aVALIDSTREAM tests. calloc leaves the push-back ring unallocated and
// empty until the first aStreamBufferChar.
aStreamRef aStream_Create(const aStreamOps* ops, void* ref) {
  if (!ops) return NULL;
  aStream* s = static_cast<aStream*>(calloc(1, sizeof(aStream)));
  if (!s) return NULL;
  s->ops = ops;
  s->ref = ref;
  s->check = aSTREAM_CHECK;
  return s;
}

// On failure *pStream is NULL and the backend has already been released through its delete, so the
// caller must not release it again.
aErr aStream_CreateFromBackend(const aStreamBackend* backend, aErr outOfMemory,
                               aStreamRef* pStream) {
  *pStream = aStream_Create(backend->ops, backend->ref);
  if (*pStream) return aErrNone;
  if (backend->ops && backend->ops->del) backend->ops->del(backend->ref);
  return outOfMemory;
}

aErr aStream_Interrupt(aStreamRef stream, bool on) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  if (stream->ops->interrupt) stream->ops->interrupt(stream->ref, on);
  return aErrNone;
}

aErr aStream_Wait(aStreamRef stream, uint32_t timeoutMs) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  // Bytes held in the ring can be read at once, so the kind's wait is skipped rather than blocking
  // on the transport while data is waiting.
  if (stream->pushCount > 0) return aErrNone;
  if (!stream->ops->wait) return aErrUnimplemented;
  return stream->ops->wait(stream->ref, timeoutMs);
}

aErr aStream_Destroy(aStreamRef* pStream) {
  if (!pStream) return aErrParam;
  // *pStream is cleared before validation, so the caller's handle is NULL even when aErrParam is
  // returned.
  aStream* s = *pStream;
  *pStream = NULL;
  if (!aVALIDSTREAM(s)) return aErrParam;
  aErr err = aErrNone;
  if (s->ops->del) err = s->ops->del(s->ref);
  free(s->pushBack);
  s->check = 0;
  free(s);
  return err;
}

aErr aStreamBufferChar(aStreamRef stream, uint8_t byte) {
  if (!stream) return aErrParam;
  if (!stream->pushBack) {
    stream->pushBack = static_cast<uint8_t*>(malloc(aSTREAM_PUSHBACK_CHUNK));
    if (!stream->pushBack) return aErrMemory;
    stream->pushCapacity = aSTREAM_PUSHBACK_CHUNK;
    stream->pushCount = stream->pushHead = stream->pushTail = 0;
  }
  // The ring always keeps one slot free. At capacity 512, holding 511 bytes triggers growth to
  // 1024 before the new byte is stored. When malloc fails, the old ring and its bytes stay as they
  // were.
  if (stream->pushCount >= stream->pushCapacity - 1) {
    const size_t newCapacity = stream->pushCapacity + aSTREAM_PUSHBACK_CHUNK;
    uint8_t* grown = static_cast<uint8_t*>(malloc(newCapacity));
    if (!grown) return aErrMemory;
    // Unwrap the held bytes, oldest first, to the start of the new ring.
    for (size_t i = 0; i < stream->pushCount; i++)
      grown[i] = stream->pushBack[(stream->pushHead + i) % stream->pushCapacity];
    free(stream->pushBack);
    stream->pushBack = grown;
    stream->pushCapacity = newCapacity;
    // After unwrapping, the held bytes fill slots 0 to pushCount-1, so the tail points just past
    // them.
    stream->pushHead = 0;
    stream->pushTail = stream->pushCount;
  }
  stream->pushBack[stream->pushTail] = byte;
  stream->pushTail = (stream->pushTail + 1) % stream->pushCapacity;
  stream->pushCount++;
  return aErrNone;
}

// Takes the oldest pushed-back byte (dropped when dest is NULL); false when
// none is held.
static bool sStreamGetBufferedChar(aStreamRef stream, uint8_t* dest) {
  if (!stream || stream->pushCount == 0) return false;
  if (dest) *dest = stream->pushBack[stream->pushHead];
  stream->pushHead = (stream->pushHead + 1) % stream->pushCapacity;
  stream->pushCount--;
  return true;
}

aErr aStream_Read(aStreamRef stream, uint8_t* dest, uint64_t count) {
  if (!aVALIDSTREAM(stream) || !dest) return aErrParam;
  const aStreamOps* ops = stream->ops;
  if (!ops->get) return aErrMode;
  // A zero count returns before any scratch memory is taken or the kind is called.
  if (count == 0) return aErrNone;

  // Bytes are gathered in scratch rather than dest, so a read cut short by aErrNotReady can give
  // them all back. Counts up to 64 use the stack; a count of 65 allocates.
  uint8_t small[aSTREAM_SMALL_READ];
  uint8_t* scratch = small;
  if (count > sizeof(small)) {
    scratch = static_cast<uint8_t*>(malloc(count));
    if (!scratch) return aErrResource;
  }

  aErr err = aErrNone;
  uint64_t got = 0;
  while (got < count) {
    // Push-back bytes are taken first, oldest first. The kind's get runs only once the ring is
    // empty.
    if (sStreamGetBufferedChar(stream, &scratch[got])) {
      got++;
      continue;
    }
    err = ops->get(&scratch[got], stream->ref);
    if (err != aErrNone) break;
    got++;
  }

  // Get was reached only after the ring was drained, so the ring is empty here. Re-appending the
  // bytes in order puts them ahead of anything read later.
  if (err == aErrNotReady) {
    // Put back what this call consumed so the next read sees it first.
    for (uint64_t i = 0; i < got; i++)
      if (aStreamBufferChar(stream, scratch[i]) != aErrNone) break;
  } else if (err == aErrNone || err == aErrEOF) {
    // With aErrEOF only the bytes before the end are copied, and the rest of dest keeps its old
    // contents. Other failures copy nothing.
    memcpy(dest, scratch, got);
  }
  if (scratch != small) free(scratch);
  return err;
}

aErr aStream_Write(aStreamRef stream, const uint8_t* src, uint64_t count) {
  if (!aVALIDSTREAM(stream) || !src) return aErrParam;
  const aStreamOps* ops = stream->ops;
  if (!ops->write && !ops->put) return aErrMode;
  // Counts of 0 or 1 prefer put and use write only when put is missing. A zero count with put
  // writes nothing and succeeds.
  if (ops->write && count > 1) return ops->write(src, count, stream->ref);
  if (!ops->put) return ops->write(src, count, stream->ref);
  for (uint64_t i = 0; i < count; i++) {
    aErr err = ops->put(src[i], stream->ref);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* dest, uint64_t* pLength,
                        uint64_t maxLength, const uint8_t* terminator,
                        uint64_t terminatorLength) {
  if (!aVALIDSTREAM(stream) || !dest || !terminator || terminatorLength == 0 ||
      maxLength == 0)
    return aErrParam;
  // The record is built in its own buffer, so dest is written only when the call succeeds or ends
  // at EOF.
  uint8_t* record = static_cast<uint8_t*>(malloc(maxLength));
  if (!record) return aErrResource;

  uint64_t length = 0;
  uint64_t matched = 0;
  aErr err = aErrNone;
  bool finished = false;
  while (!finished) {
    uint8_t b;
    if (!sStreamGetBufferedChar(stream, &b)) {
      err = aStream_Read(stream, &b, 1);
      if (err == aErrNotReady) {
        // Only the stored record bytes go back. Terminator bytes matched so far are not kept in
        // record.
        for (uint64_t i = 0; i < length; i++)
          if (aStreamBufferChar(stream, record[i]) != aErrNone) break;
        break;
      }
      if (err == aErrEOF) {
        if (length > 0) err = aErrNone;
        break;
      }
      if (err != aErrNone) break;
    }
    // matched is never reset by a mismatch. With terminator "\r\n" and input a, \r, b, \n, the
    // record is "ab".
    if (b == terminator[matched]) {
      if (++matched == terminatorLength) finished = true;
    } else {
      record[length++] = b;
      if (length == maxLength) finished = true;
    }
  }

  if (err == aErrNone || err == aErrEOF) {
    // An empty record at the end of input reports aErrEOF and sets the length to 0.
    if (err == aErrEOF) length = 0;
    memcpy(dest, record, length);
    if (pLength) *pLength = length;
  }
  free(record);
  return err;
}

aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* data, uint64_t length,
                         const uint8_t* terminator, uint64_t terminatorLength) {
  if (!data || !terminator || terminatorLength == 0) return aErrParam;
  aErr err = aStream_Write(stream, data, length);
  if (err == aErrNone) err = aStream_Write(stream, terminator, terminatorLength);
  return err;
}

aErr aStream_ReadCString(aStreamRef stream, char* dest, uint64_t capacity) {
  static const uint8_t nul = 0;
  // Passing capacity - 1 leaves room for the NUL. With capacity 8, at most 7 characters are read
  // and dest[7] can hold the NUL.
  if (!dest || capacity < 2) return aErrParam;
  uint64_t length = 0;
  aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(dest), &length,
                                capacity - 1, &nul, 1);
  if (err == aErrNone) dest[length] = 0;
  return err;
}

aErr aStream_WriteCString(aStreamRef stream, const char* string) {
  if (!string) return aErrParam;
  // strlen + 1 also sends the NUL, which aStream_ReadCString matches as its terminator.
  return aStream_Write(stream, reinterpret_cast<const uint8_t*>(string), strlen(string) + 1);
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* dest, uint64_t capacity,
                               const char* terminator) {
  if (!dest || !terminator || capacity < 2) return aErrParam;
  uint64_t length = 0;
  aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(dest), &length,
                                capacity - 1, reinterpret_cast<const uint8_t*>(terminator),
                                strlen(terminator));
  if (err == aErrNone) dest[length] = 0;
  return err;
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* string,
                                const char* terminator) {
  if (!string || !terminator) return aErrParam;
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(string), strlen(string),
                             reinterpret_cast<const uint8_t*>(terminator),
                             strlen(terminator) + 1);
}

aErr aStream_Flush(aStreamRef source, aStreamRef dest) {
  if (!aVALIDSTREAM(source) || !aVALIDSTREAM(dest)) return aErrParam;
  // Bytes move straight from get to put, skipping the source's ring and the destination's write.
  // An aErrNotReady from the source ends the copy and is returned like a failure.
  if (!source->ops->get || !dest->ops->put) return aErrMode;
  for (;;) {
    uint8_t b;
    aErr err = source->ops->get(&b, source->ref);
    if (err == aErrEOF) return aErrNone;
    if (err != aErrNone) return err;
    err = dest->ops->put(b, dest->ref);
    if (err != aErrNone) return err;
  }
}
