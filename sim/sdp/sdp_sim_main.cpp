// sdp_serial_sim: the i.MX serial-download ROM on a pseudo-terminal. Prints
// the terminal's path first, serves until SIGTERM or SIGINT, then reports
// the images written and the jump on standard error. The line carries bytes
// at the speed the client sets, as a UART does; --no-pace delivers them at
// once.
//
//   sdp_serial_sim [--no-pace] [--link PATH]
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "sim/sdp/SdpRom.h"
#include "sim/sdp/SdpSerialLine.h"

namespace {
volatile sig_atomic_t gStop = 0;
void sOnSignal(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string link;
  bool pacing = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--link" && i + 1 < argc) {
      link = argv[++i];
    } else if (std::string(argv[i]) == "--no-pace") {
      pacing = false;
    } else {
      fprintf(stderr, "usage: sdp_serial_sim [--no-pace] [--link PATH]\n");
      return 2;
    }
  }
  sim::SdpRom rom;
  sim::SdpSerialLine line(rom);
  line.SetPacing(pacing);
  std::string error;
  if (!line.Start(&error)) {
    fprintf(stderr, "sdp_serial_sim: %s\n", error.c_str());
    return 1;
  }
  if (!link.empty()) {
    unlink(link.c_str());
    if (symlink(line.Path().c_str(), link.c_str()) != 0) {
      fprintf(stderr, "sdp_serial_sim: cannot link %s: %s\n", link.c_str(), strerror(errno));
      return 1;
    }
  }
  printf("%s\n", line.Path().c_str());
  fflush(stdout);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = sOnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  while (!gStop) pause();
  line.Stop();
  if (!link.empty()) unlink(link.c_str());
  for (const sim::SdpImage& image : rom.Images())
    fprintf(stderr, "sdp_serial_sim: image of %zu bytes at 0x%08X\n", image.data.size(), image.address);
  if (rom.Jumped()) fprintf(stderr, "sdp_serial_sim: jumped to 0x%08X\n", rom.JumpAddress());
  return 0;
}
