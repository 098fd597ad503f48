// Where an update stands, kept by the update flow as it goes, so that a
// failed or stopped update can say in one line where it stopped, why, what
// state that leaves the module in and what to do next.
#pragma once

#include <stdint.h>

#include <string>

#include "common/aError.h"

struct UpdatePhase {
  enum Kind {
    NONE,             // nothing sent to the module yet
    LOADER_TRANSFER,  // the loader blocks (the module still runs its firmware)
    LOADER_START,     // the module restarts into its loader
    REATTACH,         // finding the module again after its loader started
    FIRMWARE,         // firmware block `block` of `blocks`, `byte` bytes in
    REBOOT,           // the module restarts into its new firmware
  };
  Kind kind = NONE;
  unsigned block = 0;
  unsigned blocks = 0;
  uint32_t byte = 0;

  // Short name of the phase: "loader transfer", "firmware block 2 of 3 at
  // byte 4096", ...
  std::string Name() const;
  // The line reported when the update of `serial` failed here with `cause`
  // (aErrCancel: stopped by the user). It names the phase, the cause, the
  // state of the module and the next step.
  std::string FailureLine(uint32_t serial, aErr cause) const;
};
