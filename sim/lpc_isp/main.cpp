// lpc_isp_sim: an LPC17xx ISP boot loader on a pseudo-terminal, for manual
// tries and for clients in other processes. Prints the terminal's path on
// the first line of standard output, serves until SIGTERM or SIGINT, then
// writes the flash to the --flash-out file. --code C:N answers every
// command of letter C (N part identification, G go, A echo, ...) with the
// return code N, after the first SKIP of them have passed.
//
//   lpc_isp_sim [--pace] [--device-id W0,W1,W2,W3] [--part-id N]
//               [--resend N] [--silent] [--code C:N[:SKIP]] [--crp]
//               [--flash-out FILE] [--link PATH]
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "sim/lpc_isp/LpcIspSimulator.h"
#include "sim/pty/ServeLine.h"

namespace {


int sUsage() {
  fprintf(stderr,
          "usage: lpc_isp_sim [--pace] [--device-id W0,W1,W2,W3] [--part-id N] [--resend N]\n"
          "                   [--silent] [--code C:N[:SKIP]] [--crp] [--flash-out FILE] [--link PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::ServeLine_BlockStops();
  sim::LpcIspConfig config;
  sim::LpcIspFaults faults;
  std::string flashOut, link;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--pace") {
      config.pacing = true;
    } else if (a == "--device-id" && more) {
      unsigned w[4];
      if (sscanf(argv[++i], "%x,%x,%x,%x", &w[0], &w[1], &w[2], &w[3]) != 4) return sUsage();
      for (int k = 0; k < 4; ++k) config.deviceId[k] = w[k];
    } else if (a == "--part-id" && more) {
      config.partId = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else if (a == "--resend" && more) {
      faults.resendBlocks = atoi(argv[++i]);
    } else if (a == "--silent") {
      faults.silent = true;
    } else if (a == "--code" && more) {
      char letter = 0;
      int code = 0, skip = 0;
      if (sscanf(argv[++i], "%c:%d:%d", &letter, &code, &skip) < 2) return sUsage();
      faults.wrongCodeCommand = letter;
      faults.wrongCode = code;
      faults.wrongCodeSkip = skip;
      faults.wrongCodeCount = 1000000;
    } else if (a == "--crp") {
      faults.codeReadProtection = true;
    } else if (a == "--flash-out" && more) {
      flashOut = argv[++i];
    } else if (a == "--link" && more) {
      link = argv[++i];
    } else {
      return sUsage();
    }
  }
  sim::LpcIspSimulator simulator(config);
  simulator.SetFaults(faults);
  std::string error;
  if (!simulator.Start(&error)) {
    fprintf(stderr, "lpc_isp_sim: %s\n", error.c_str());
    return 1;
  }
  if (!sim::ServeLine_Publish("lpc_isp_sim", simulator.Path(), link)) return 1;
  sim::ServeLine_AwaitStop();
  simulator.Stop();
  sim::ServeLine_Unlink(link);
  if (!flashOut.empty()) {
    const std::vector<uint8_t> flash = simulator.Flash();
    const std::string temp = flashOut + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f || fwrite(flash.data(), 1, flash.size(), f) != flash.size() || fclose(f) != 0 ||
        rename(temp.c_str(), flashOut.c_str()) != 0) {
      fprintf(stderr, "lpc_isp_sim: cannot write %s\n", flashOut.c_str());
      return 1;
    }
  }
  fprintf(stderr, "lpc_isp_sim: %llu bytes in, %llu bytes out, %zu commands\n",
          static_cast<unsigned long long>(simulator.BytesIn()), static_cast<unsigned long long>(simulator.BytesOut()),
          simulator.Commands().size());
  return 0;
}
