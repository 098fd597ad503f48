/*
 * Maps each SDP client result to a library error code and to the phrase used in a transfer's stop
 * line.
 */
#include "recovery/imx/SdpResult.h"

aErr SdpResult_Err(SdpResult result) {
  switch (result) {
    case kSdpOk:
      return aErrNone;
    case kSdpNoCarrier:
    case kSdpCarrierClosed:
      return aErrNotReady;
    case kSdpNoRegisterWord:
      return aErrRead;
    case kSdpRomSilent:
    case kSdpRomSpoke:
    case kSdpNotCompleted:
      break;
  }
  // The three transfer failures break out of the switch and end here.
  return aErrConnection;
}

const char* SdpResult_TransferText(SdpResult result) {
  if (result == kSdpRomSilent) return "the boot ROM did not answer its status request";
  if (result == kSdpRomSpoke) return "the boot ROM answered in the middle of the data";
  return "the boot ROM did not confirm the data";
}
