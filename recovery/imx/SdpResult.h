// What an operation of the i.MX Serial Download Protocol client came to.
// The numbers are part of the rescue's stop line ("result 2"), so each
// keeps its value.
#pragma once

#include "common/aError.h"

enum SdpResult {
  kSdpOk = 0,
  kSdpNoCarrier = 1,       // no carrier was set
  kSdpRomSilent = 2,       // no answer to the status request
  kSdpRomSpoke = 3,        // the device spoke in the middle of the data
  kSdpNotCompleted = 4,    // a data block not taken whole, or no WRITE_COMPLETE
  kSdpCarrierClosed = 6,   // the carrier could not be opened
  kSdpNoRegisterWord = 7,  // a register answer without a word
};

// The result as a library code: aErrNone; aErrNotReady when there is no
// usable carrier (1, 6); aErrConnection when the device did not take or
// answer a transfer (2, 3, 4); aErrRead for a register without a word (7).
aErr SdpResult_Err(SdpResult result);

// What a failed transfer means, for the rescue's stop line: the silent
// ROM, the ROM that spoke in the middle of the data, or the data that was
// not confirmed (any other result).
const char* SdpResult_TransferText(SdpResult result);
