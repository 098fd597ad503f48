// The record of an update under way, kept in the device's folder of the
// store as ".update" (key=value lines, replaced in one step like every store
// file). It is written before the module's loader starts and removed when
// the update has finished, so a record that is still there after a run says
// that the module was left in its loader, and where that module sits: the
// next update of the same serial number may then finish the module waiting
// in its loader under the default serial number at that place, and no other.
#pragma once

#include <string>

#include "common/aError.h"

struct UpdateJournal {
  static const char* const FILENAME;  // ".update"

  std::string serial;     // "%08X"
  std::string build;      // the build written, when taken from the store
  std::string file;       // the BIRD file's path
  std::string imageSha256;
  std::string transport;  // "USB" or "TCPIP"
  std::string place;      // USB bus and port path, or IPv4 address
  std::string started;    // local time the update began

  // Reads the record of the device folder; false when there is none (or it
  // cannot be read).
  bool Load(const std::string& deviceFolder);
  // Writes the record into the device folder in one step; the reason is in
  // *error when it fails.
  aErr Save(const std::string& deviceFolder, std::string* error) const;
  // Removes the record; aErrNone also when there was none.
  static aErr Clear(const std::string& deviceFolder);
};
