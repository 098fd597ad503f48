/*
 * Stands in for CZMQ's zactor_new, counting every start and, by the fault set, failing it,
 * starting a silent actor, or passing the call to CZMQ's own.
 */
#include "tests/lsdisc/actor_fault.h"

#include <czmq.h>
#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<lsdisc::ActorFault> gFault{lsdisc::ActorFault::kNone};
std::atomic<int> gStarts{0};

// Signals the pipe so the start returns, then drops commands until $TERM or a closed pipe.
void SilentActor(zsock_t* pipe, void*) {
  zsock_signal(pipe, 0);
  for (;;) {
    zmsg_t* message = zmsg_recv(pipe);  // no time-out: the pipe's end ends it
    if (!message) return;
    char* command = zmsg_popstr(message);
    const bool term = command && streq(command, "$TERM");
    zstr_free(&command);
    zmsg_destroy(&message);
    if (term) return;
  }
}

}  // namespace

namespace lsdisc {

void SetActorFault(ActorFault fault) { gFault = fault; }
int ActorStarts() { return gStarts; }

}  // namespace lsdisc

// Takes the place of CZMQ's zactor_new for every caller in this program.
extern "C" zactor_t* zactor_new(zactor_fn task, void* args) {
  using Start = zactor_t* (*)(zactor_fn*, void*);
  // Looked up once: RTLD_NEXT finds the next definition after this one, CZMQ's.
  static const Start czmqStart = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "zactor_new"));
  ++gStarts;
  switch (gFault.load()) {
    case lsdisc::ActorFault::kNoActor:
      return nullptr;
    case lsdisc::ActorFault::kSilent:
      return czmqStart(SilentActor, nullptr);
    case lsdisc::ActorFault::kNone:
      break;
  }
  return czmqStart(task, args);
}
