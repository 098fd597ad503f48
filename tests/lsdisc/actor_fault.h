// Fault injection for CZMQ's actor start in the link-server discovery tests.
// This test program supplies its own zactor_new, which passes every call on to
// CZMQ's unless a fault is set.
#pragma once

namespace lsdisc {

enum class ActorFault {
  kNone,     // CZMQ's own actor start
  kNoActor,  // the start fails: no actor
  kSilent,   // an actor comes up but never answers a command (it ends on $TERM)
};

void SetActorFault(ActorFault fault);
// zactor_new calls seen so far, to show that the stand-in was used.
int ActorStarts();

}  // namespace lsdisc
