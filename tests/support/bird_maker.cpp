/*
 * Builds BIRD files for tests by running birdtool with arguments taken from a BirdBuild, adding
 * each optional flag only when its field is set, and reports success by birdtool's exit status.
 */
#include "tests/support/bird_maker.h"

#include <stdio.h>

#include <vector>

#include "tests/support/process.h"

namespace testsupport {

const char* BirdtoolPath() { return SUPPORT_BIRDTOOL_PATH; }

bool MakeBird(const std::string& path, const BirdBuild& build) {
  std::vector<std::string> argv = {BirdtoolPath(), "-o", path, "--build", std::to_string(build.build),
                                   "--version", build.version, "--model", build.model};
  if (build.serial != 0) {
    char text[16];
    // The serial goes to birdtool as eight upper-case hex digits, so 0x1A2B becomes "00001A2B"; a
    // serial of 0 leaves the flag out.
    snprintf(text, sizeof text, "%08X", build.serial);
    argv.insert(argv.end(), {"--serial", text});
  }
  if (!build.loader.empty()) argv.insert(argv.end(), {"--loader", build.loader});
  if (!build.firmware.empty()) argv.insert(argv.end(), {"--firmware", build.firmware});
  if (!build.generic.empty()) argv.insert(argv.end(), {"--generic", build.generic});
  const ProcessResult r = RunProgram(argv);
  if (r.status != 0) fprintf(stderr, "birdtool failed for %s: %s\n", path.c_str(), r.err.c_str());
  return r.status == 0;
}

}  // namespace testsupport
