/*
 * Turns SIGINT and SIGTERM into a recorded stop request for the lifetime of an UpdateStopScope,
 * saving the previous handlers and putting them back when the scope ends.
 */
#include "updater/UpdateStop.h"

#include <signal.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<int> sSignal{0};
struct sigaction sOldInt;
struct sigaction sOldTerm;

// The handler does nothing but an atomic store; the last signal's number wins.
void sOnSignal(int number) { sSignal.store(number); }

}  // namespace

UpdateStopScope::UpdateStopScope() {
  UpdateStop_Reset();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = sOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // blocking calls go on; their waits are bounded
  sigaction(SIGINT, &action, &sOldInt);
  sigaction(SIGTERM, &action, &sOldTerm);
}

UpdateStopScope::~UpdateStopScope() {
  sigaction(SIGINT, &sOldInt, nullptr);
  sigaction(SIGTERM, &sOldTerm, nullptr);
}

bool UpdateStop_Requested() { return sSignal.load() != 0; }
int UpdateStop_Signal() { return sSignal.load(); }
void UpdateStop_Reset() { sSignal.store(0); }
