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

#include "sim/pty/ServeLine.h"
#include "sim/sdp/SdpRom.h"
#include "sim/sdp/SdpSerialLine.h"

namespace {
}  // namespace

int main(int argc, char** argv) {
  sim::ServeLine_BlockStops();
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
  if (!sim::ServeLine_Publish("sdp_serial_sim", line.Path(), link)) return 1;
  sim::ServeLine_AwaitStop();
  line.Stop();
  sim::ServeLine_Unlink(link);
  for (const sim::SdpImage& image : rom.Images())
    fprintf(stderr, "sdp_serial_sim: image of %zu bytes at 0x%08X\n", image.data.size(), image.address);
  if (rom.Jumped()) fprintf(stderr, "sdp_serial_sim: jumped to 0x%08X\n", rom.JumpAddress());
  return 0;
}
