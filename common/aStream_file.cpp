// File streams: a file read byte by byte, or written by byte and by block,
// through the platform file services.
#include "common/aFile.h"
#include "common/aStream.h"

// Reads exactly one byte into pData. A null handle gives aErrIO; otherwise the result is whatever
// aFile_Read reports.
static aErr sFileGet(uint8_t* pData, void* ref) {
  aFileHandle file = static_cast<aFileHandle>(ref);
  if (!file) return aErrIO;
  return aFile_Read(file, pData, 1, NULL);
}

static aErr sFilePut(uint8_t data, void* ref) {
  aFileHandle file = static_cast<aFileHandle>(ref);
  if (!file) return aErrIO;
  return aFile_Write(file, &data, 1, NULL);
}

// Writes the whole block in one call. A write that succeeds but stores fewer than length bytes is
// reported as aErrIO, so the caller never gets a silent short write.
static aErr sFileWrite(const uint8_t* pData, uint64_t length, void* ref) {
  aFileHandle file = static_cast<aFileHandle>(ref);
  if (!file) return aErrIO;
  size_t written = 0;
  aErr err = aFile_Write(file, pData, length, &written);
  if (err == aErrNone && written != length) err = aErrIO;
  return err;
}

static aErr sFileDelete(void* ref) {
  aFileHandle file = static_cast<aFileHandle>(ref);
  return aFile_Close(&file);
}

// Input streams can only get, and output streams can only put or write. Both tables close the file
// through sFileDelete.
static const aStreamOps kFileInputOps = {sFileGet, NULL, NULL, sFileDelete, NULL, NULL};
static const aStreamOps kFileOutputOps = {NULL, sFilePut, sFileWrite, sFileDelete, NULL, NULL};

static aErr sCreateFileStream(const char* path, aStreamRef* pStream, aFileMode mode) {
  if (!path || !pStream) return aErrResource;
  *pStream = NULL;
  aFileHandle file = aFile_Open(path, mode);
  if (!file) return aErrResource;
  // aFileModeReadOnly picks the input table, and any other mode picks the output table.
  aStreamRef s =
      aStream_Create(mode == aFileModeReadOnly ? &kFileInputOps : &kFileOutputOps, file);
  // The new stream takes the file only once creation succeeds. If aStream_Create fails, the file
  // is closed here and *pStream stays null.
  if (!s) {
    aFile_Close(&file);
    return aErrResource;
  }
  *pStream = s;
  return aErrNone;
}

aErr aStream_CreateFileInput(const char* path, aStreamRef* pStream) {
  return sCreateFileStream(path, pStream, aFileModeReadOnly);
}

aErr aStream_CreateFileOutput(const char* path, aStreamRef* pStream) {
  return sCreateFileStream(path, pStream, aFileModeWriteOnly);
}
