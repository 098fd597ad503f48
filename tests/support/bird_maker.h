// BIRD firmware files for tests, made with birdtool.
#pragma once

#include <stdint.h>

#include <string>

namespace testsupport {

// One build. Blocks use birdtool's notation: "ADDRESS:random:SIZE[:SEED]"
// for deterministic filler, "ADDRESS:FILE" for a file's bytes.
struct BirdBuild {
  unsigned build = 1;
  std::string version = "1.0.0";
  std::string model = "Hub8";
  uint32_t serial = 0;   // 0: no serial number in the file
  std::string loader;    // "": no loader block
  std::string firmware;  // "": no firmware block
  std::string generic;   // "SERIAL_OFF[:DESC_OFF]" for a generic image, "" otherwise
};

// The path of the birdtool program.
const char* BirdtoolPath();

// Writes path with birdtool; false, with birdtool's complaint on standard
// error, when it failed.
bool MakeBird(const std::string& path, const BirdBuild& build);

}  // namespace testsupport
