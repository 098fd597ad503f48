// One chip family's rescue as the update engine drives it: probe the
// fingerprint on a port, then rewrite the firmware from a loaded BIRD file.
// The protocol clients and the flows that need only a port and an image
// are in recovery/lpc and recovery/imx; a family here adds what needs the
// engine (the store, the update server, the display, the device API), so
// the dependencies point down: updater -> recovery -> common.
//
// The engine (Updater_recovery.cpp) probes the families in turn: the first
// whose boot loader answers decides, found or failed.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "common/aError.h"
#include "recovery/Fingerprint.h"
#include "recovery/RecoveryImage.h"
#include "updater/BirdFile.h"

class Updater;

enum class RecoveryProbe {
  Absent,  // no boot loader of this family answered; try the next one
  Failed,  // this family's boot loader answered, but the fingerprint failed
  Found,   // the fingerprint was read
};

// What the rescue works on: the port ("USB" for the i.MX HID ROM, else a
// serial device), the module's serial number (0: the default), the BIRD file
// given on the command line (empty: none), the line speed, and whether the
// chip is reset once its fingerprint is read.
struct RecoveryTarget {
  std::string port;
  uint32_t serial = 0;
  std::string birdFile;
  uint32_t baud = 0;
  bool resetAfter = false;
};

class RecoveryFamily {
 public:
  virtual ~RecoveryFamily() = default;
  // The family's number for Updater::ChipKind(): 2 LPC, 1 i.MX.
  virtual uint8_t Kind() const = 0;
  // What the user can do when the rescue stopped before the chip changed.
  virtual const char* NextWhenUnchanged() const = 0;
  // The words that say, in a later family's stop line, that this family's
  // boot loader did not answer on port; empty when the port is not one the
  // family uses.
  virtual std::string AbsenceNote(const std::string& port) const = 0;
  // Reads the fingerprint; fills `stop` when it fails (not when Absent).
  virtual RecoveryProbe Probe(const RecoveryTarget& target, Fingerprint& fingerprint, std::string& stop) = 0;
  // Moves the BIRD file that Probe loaded from target.birdFile into `bird`;
  // false when Probe loaded none.
  virtual bool TakeProbedBird(BirdFile& bird) {
    (void)bird;
    return false;
  }
  // Writes the firmware of bird into the chip Probe found; serial is the
  // module the file is for. Fills `stop` when it fails.
  virtual aErr Recover(BirdFile& bird, const Fingerprint& fingerprint, const RecoveryTarget& target,
                       uint32_t serial, std::string& stop) = 0;
};

typedef std::vector<std::unique_ptr<RecoveryFamily>> RecoveryFamilyList;

// The families in the order they are probed: LPC, then i.MX (whose probe
// sends a RAM loader, so it goes last).
RecoveryFamilyList RecoveryFamily_All(Updater& updater);
std::unique_ptr<RecoveryFamily> RecoveryFamily_Lpc(Updater& updater);
std::unique_ptr<RecoveryFamily> RecoveryFamily_Imx(Updater& updater);

// The blocks of one type of bird, borrowed from it.
RecoveryBlocks RecoveryFamily_Blocks(const BirdFile& bird, BirdFile::BLOCK_TYPE type);
