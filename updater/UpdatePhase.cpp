/*
 * Turns an UpdatePhase into text: Name gives the phase's short name, and FailureLine joins it with
 * the cause and with a fixed sentence about the module's state for that kind. A cause of
 * aErrCancel, or any stop request recorded by UpdateStop, is reported as the signal instead of as
 * an error code, so a user's stop reads the same whatever error the interrupted step returned.
 */
#include "updater/UpdatePhase.h"

#include <stdio.h>

#include "updater/UpdateStop.h"

std::string UpdatePhase::Name() const {
  char text[96];
  switch (kind) {
    case NONE: return "connection";
    case LOADER_TRANSFER: return "loader transfer";
    case LOADER_START: return "loader start";
    case REATTACH: return "reconnection after the loader start";
    case FIRMWARE:
      snprintf(text, sizeof text, "firmware block %u of %u at byte %u", block, blocks, byte);
      return text;
    case REBOOT: return "reboot";
  }
  // Reached only for a kind outside the enum.
  return "update";
}

namespace {

std::string _cause(aErr cause) {
  if (cause == aErrCancel || UpdateStop_Requested()) {
    const int number = UpdateStop_Signal();
    // 15 is SIGTERM's number; any other number, including none when only the cause says cancel, is
    // reported as Ctrl-C.
    if (number == 15) return "stopped by SIGTERM";
    return "stopped by Ctrl-C (SIGINT)";
  }
  char text[160];
  snprintf(text, sizeof text, "%s (%s)", aError_GetErrorDescription(cause), aError_GetErrorText(cause));
  return text;
}

const char* _state(UpdatePhase::Kind kind) {
  switch (kind) {
    case UpdatePhase::NONE:
      return "The module was not changed.";
    case UpdatePhase::LOADER_TRANSFER:
      return "The module still runs its firmware; run the same command again to update it.";
    case UpdatePhase::LOADER_START:
    case UpdatePhase::REATTACH:
      return "The module is starting its loader or waits in it (it may show the serial number "
             "DEADDEAD); run the same command again to finish the update.";
    case UpdatePhase::FIRMWARE:
      return "The module waits in its loader; run the same command again to finish the update.";
    case UpdatePhase::REBOOT:
      return "The firmware was written but the module did not restart cleanly; check it with "
             "updater -D, and if it waits in its loader run the same command again.";
  }
  return "";
}

}  // namespace

std::string UpdatePhase::FailureLine(uint32_t serial, aErr cause) const {
  char head[96];
  snprintf(head, sizeof head, "Update of module %08X stopped in the %s: ", serial, Name().c_str());
  return head + _cause(cause) + ". " + _state(kind);
}
