// LPC recovery throughput: a 64 KiB image into the ISP simulator paced at
// 115200 bits per second, written by the updater (-U -t RECOVER -f) and by
// Debian's lpc21isp on the same simulator in the same run, against the
// line-rate ceiling of UU-encoded data.
//
//   lpc_recovery_bench [image bytes]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "sim/lpc_isp/LpcChainedImage.h"
#include "sim/lpc_isp/LpcIspSimulator.h"
#include "tests/e2e_builds/LocalServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns true only when every byte was written and the file closed without error.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The default is 64 KiB; an argument that atol cannot read gives 0.
  const size_t size = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 65536;
  char dirTemplate[] = "/tmp/lpc_bench.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  std::vector<uint8_t> plain(size);
  uint32_t x = 12345;
  // The generator is seeded with 12345 and keeps bits 16 to 23 of each state, so every run
  // produces the same data.
  for (auto& b : plain) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);

  sim::LpcIspConfig config;
  // Pacing makes the simulator run at the line rate, which the ceiling below assumes.
  config.pacing = true;
  sim::LpcIspSimulator chip(config);
  std::string error;
  if (!chip.Start(&error)) {
    fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  WriteFile(dir + "/plain.bin", plain);
  // The updater gets the chained image built for this device id, wrapped in the bird file, while
  // lpc21isp gets the plain bytes; both results are judged against plain.
  WriteFile(dir + "/encoded.bin", sim::LpcChainedImage(plain, config.deviceId));
  RunResult made = RunProgram({BIRDTOOL_PATH, "-o", dir + "/image.bird", "--build", "1", "--serial", "0F5849A0",
                               "--model", "Hub8", "--firmware", "0x0:" + dir + "/encoded.bin"});
  if (made.status != 0) {
    fprintf(stderr, "birdtool: %s\n", made.err.c_str());
    return 1;
  }

  // Line-rate ceiling: 45 data bytes travel as 61 characters plus CR LF,
  // ten bits per character.
  const double ceiling = 115200.0 / 10.0 * 45.0 / 63.0;

  auto t0 = Clock::now();
  // The run may take up to 300000 before RunProgram gives up, which leaves room for a paced 64 KiB
  // transfer.
  RunResult tool = RunProgram({UPDATER_PATH, "-i", dir + "/store", "-U", "-t", "RECOVER", "-s", chip.Path(), "-d",
                               "0F5849A0", "-f", dir + "/image.bird"},
                              {}, 300000);
  const double toolWall = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::vector<uint8_t> flash = chip.Flash();
  // Compares the plain image with the first size bytes of the simulator's flash.
  const bool toolOk = tool.status == 0 && std::equal(plain.begin(), plain.end(), flash.begin());
  double toolSeconds = toolWall;
  const size_t at = tool.out.find("Update time: ");
  // When the updater reports its own update time, that figure is used; the 13 skipped characters
  // are the label. Otherwise the wall time, including start and sync, stands.
  if (at != std::string::npos) toolSeconds = atof(tool.out.c_str() + at + 13);

  // The simulator is reset before lpc21isp runs on it.
  chip.Reset();
  double lpcSeconds = 0;
  bool lpcOk = false;
  // When lpc21isp is absent, lpcSeconds stays 0 and the report says it is not installed.
  if (access("/usr/bin/lpc21isp", X_OK) == 0) {
    t0 = Clock::now();
    RunResult lpc = RunProgram({"/usr/bin/lpc21isp", "-bin", dir + "/plain.bin", chip.Path(), "115200", "14746"}, {},
                               300000);
    lpcSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // lpc21isp counts as successful on exit status 0 plus "Download Finished" in its output; its
    // flash contents are not checked.
    lpcOk = lpc.status == 0 && lpc.out.find("Download Finished") != std::string::npos;
  }

  printf("LPC recovery of %zu bytes, simulator paced at 115200 bit/s\n", size);
  printf("  line-rate ceiling (UU lines)   %8.0f bytes/s\n", ceiling);
  // For example, 65536 bytes in 10 s is 6554 bytes/s, against a ceiling of 115200 / 10 * 45 / 63,
  // about 8229 bytes/s.
  printf("  updater -U -t RECOVER          %8.0f bytes/s  (%.2f s recovery, %.2f s with start and sync)%s\n",
         size / toolSeconds, toolSeconds, toolWall, toolOk ? "" : "  FAILED");
  if (lpcSeconds > 0)
    printf("  lpc21isp                       %8.0f bytes/s  (%.2f s, with its sync)%s\n", size / lpcSeconds, lpcSeconds,
           lpcOk ? "" : "  FAILED");
  else
    printf("  lpc21isp                       not installed\n");
  RunProgram({"rm", "-rf", dir});
  // The exit status depends only on the updater's result, not on lpc21isp's.
  return toolOk ? 0 : 1;
}
