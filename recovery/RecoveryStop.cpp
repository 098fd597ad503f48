/*
 * Builds the shared rescue-failure line and holds its prefix and the advice for when no boot
 * loader answered.
 */
#include "recovery/RecoveryStop.h"

const char* const kRecoveryStopPrefix = "Rescue stopped at ";

const char* const kRecoveryNextNoBootLoader =
    "Check that the module is in its boot loader and connected to the port given with -s, then run the same "
    "command again.";

// Example: phase "sync" and cause "no answer" give "Rescue stopped at sync: no answer. " followed
// by next.
std::string Recovery_StopLine(const char* phase, const std::string& cause, const char* next) {
  return std::string(kRecoveryStopPrefix) + phase + ": " + cause + ". " + next;
}
