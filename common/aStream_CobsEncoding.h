// Framing stream for links over serial lines: every link packet travels as
// one frame, the COBS encoding of the packet bytes and their CRC-8, ended by
// a 0 byte. Upward it is a plain byte stream of packet bytes.
//
// A frame holds at most 32 bytes with its delimiter, so a packet sent over
// this stream carries at most 27 payload bytes; a longer one is dropped.
// Frames that fail their checks (length, CRC, COBS, size) are discarded and
// reported as aErrPacket by get; while a frame is being collected, and when
// the transport has nothing, get answers aErrNotReady.
#pragma once

#include "common/aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aCOBS_FRAME_MAX 32  // encoded bytes plus the delimiter

// Creates a framing stream over next, the transport stream: the framing
// stream's operations call next's (its get, put, write and wait). On success
// *pStream holds the new stream (the caller destroys it with aStream_Destroy)
// and the framing stream owns next: destroying it destroys next. A reader
// blocks on next's wait operation when next has one. On failure next stays
// with the caller.
// aErrParam (pStream null or next invalid), aErrMemory, aErrResource.
aErr aStream_CreateCobsEncoding(aStreamRef next, aStreamRef* pStream);

#ifdef __cplusplus
}
#endif
