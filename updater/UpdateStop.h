// Ctrl-C and SIGTERM during an update: the handler only records the
// request; the transfer loops look at it between packets and end the update
// there, so the module is never left with half a request on its link.
#pragma once

// While an UpdateStopScope lives, SIGINT and SIGTERM set the stop request
// instead of ending the process; the previous handlers come back after it.
class UpdateStopScope {
 public:
  UpdateStopScope();
  ~UpdateStopScope();
  UpdateStopScope(const UpdateStopScope&) = delete;
  UpdateStopScope& operator=(const UpdateStopScope&) = delete;
};

// True once SIGINT or SIGTERM arrived inside a scope; the signal number.
bool UpdateStop_Requested();
int UpdateStop_Signal();
// Forgets a request (a new scope starts with none).
void UpdateStop_Reset();
