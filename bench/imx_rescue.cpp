// i.MX rescue times on the simulators, medians of interleaved rounds:
//   - the whole rescue (-U -t RECOVER -f, a 20 000-byte RAM loader and
//     30 000 bytes of firmware) through the UART ROM (paced at 115200 bit/s)
//     and through the HID ROM, each in a fresh virtual_imx;
//   - the RAM loader alone over HID (256 KiB, imx_hid_loader_bench);
//   - the RAM loader alone over the paced UART at 115200 and 57600 bit/s
//     against its line time, and Debian's imx_uart on the same line.
//
//   imx_rescue_bench [rounds] [uart loader bytes]
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "sim/sdp/SdpRom.h"
#include "sim/sdp/SdpSerialLine.h"
#include "tests/e2e_builds/LocalServer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  return v;
}

// One rescue in a fresh simulated module; its wall time, or a negative
// value when it failed.
double Rescue(const std::string& dir, bool uart) {
  std::vector<std::string> argv = {VIRTUAL_IMX_PATH};
  if (uart) argv.push_back("--uart");
  const std::vector<std::string> rest = {"--",   UPDATER_PATH, "-i", dir + "/store", "-u", "http://127.0.0.1:9/cgi/u",
                                         "-U",   "-t",         "RECOVER", "-s", uart ? "{port}" : "USB", "-d",
                                         "0F5849A0", "-f", dir + "/imx.bird"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  const auto start = Clock::now();
  const RunResult r = RunProgram(argv, {}, 120000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool ok = r.status == 0 && r.err.find("now in its firmware as 0F5849A0") != std::string::npos;
  if (!ok) fprintf(stderr, "rescue over %s failed:\n%s%s\n", uart ? "UART" : "HID", r.out.c_str(), r.err.c_str());
  return ok ? seconds : -1;
}

// The HID loader bench's time for one write of n bytes.
double HidLoader(size_t n) {
  const RunResult r = RunProgram({HID_LOADER_BENCH_PATH, std::to_string(n), "1"}, {}, 120000);
  const size_t at = r.out.find(" bytes in ");
  if (r.status != 0 || at == std::string::npos) {
    fprintf(stderr, "HID loader bench failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return -1;
  }
  return atof(r.out.c_str() + at + 10);
}

// Our serial SDP client writing n bytes over the paced line at rate.
double SerialLoader(size_t n, uint32_t rate) {
  sim::SdpRom rom;
  sim::SdpSerialLine line{rom};
  std::string error;
  if (!line.Start(&error)) return -1;
  SDPLoader loader;
  auto carrier = std::make_unique<Serial_SDPLoader>(line.Path().c_str(), rate);
  carrier->setSettleMs(0);
  loader.setLoader(std::move(carrier));
  if (loader.init() != 0) return -1;
  const std::vector<uint8_t> image = Pattern(n, 7);
  const auto start = Clock::now();
  const int result = loader.writeLoader(image, 0x20000400);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto images = rom.Images();
  return result == 0 && images.size() == 1 && images[0].data == image ? seconds : -1;
}

// Debian's imx_uart loading an image of n bytes (with the IVT it looks for)
// over the same paced line, until it reports the jump.
double ImxUart(const std::string& dir, size_t n) {
  if (access("/usr/bin/imx_uart", X_OK) != 0) return 0;
  const uint32_t base = 0x20000400;
  std::vector<uint8_t> image = Pattern(n, 9);
  const uint32_t ivt[8] = {0x402000D1, base + 0x100, 0, 0, base + 0x20, base, 0, 0};
  const uint32_t boot[3] = {base, static_cast<uint32_t>(n), 0};
  memcpy(image.data(), ivt, sizeof ivt);
  memcpy(image.data() + sizeof ivt, boot, sizeof boot);
  const std::string imagePath = dir + "/ivt.bin", conf = dir + "/target.conf";
  WriteFile(imagePath, image);
  const std::string confText = "mx6ull\nhid,1024,0x910000,0x80000000,2G,0x00900000,0x20000\n";
  WriteFile(conf, std::vector<uint8_t>(confText.begin(), confText.end()));
  sim::SdpRom rom;
  sim::SdpSerialLine line{rom};
  std::string error;
  if (!line.Start(&error)) return -1;
  int out[2];
  if (pipe(out) != 0) return -1;
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    // Unbuffered, so that its report of the jump arrives when it is made.
    execlp("stdbuf", "stdbuf", "-o0", "-e0", "/usr/bin/imx_uart", "-n", line.Path().c_str(), conf.c_str(),
           imagePath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // imx_uart keeps reading after the jump; it is stopped once it says so.
  std::string text;
  char buffer[512];
  double seconds = -1;
  const auto limit = start + std::chrono::seconds(120);
  while (Clock::now() < limit) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.find("jumping to") != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(out[0]);
  const auto images = rom.Images();
  if (images.empty() || images[0].data.size() != n) seconds = -1;
  if (seconds < 0) fprintf(stderr, "imx_uart failed:\n%s\n", text.c_str());
  return seconds;
}

void Row(const char* name, const std::vector<double>& times, double reference, const char* referenceName) {
  for (double t : times)
    if (t < 0) {
      printf("  %-44s FAILED\n", name);
      return;
    }
  const double m = Median(times);
  printf("  %-44s %7.3f s", name, m);
  if (reference > 0) printf("  (%.2f of %s)", reference / m, referenceName);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 5;
  const size_t uartBytes = argc > 2 ? static_cast<size_t>(atol(argv[2])) : 65536;
  char dirTemplate[] = "/tmp/imx_rescue_bench.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  WriteFile(dir + "/firmware.bin", Pattern(30000, 3));
  const RunResult made = RunProgram({BIRDTOOL_PATH, "-o", dir + "/imx.bird", "--build", "901", "--serial", "0F5849A0",
                                     "--model", "TessLoad1", "--loader", "0x20000400:random:20000", "--firmware",
                                     "0x0:" + dir + "/firmware.bin"});
  if (made.status != 0) {
    fprintf(stderr, "birdtool: %s\n", made.err.c_str());
    return 1;
  }
  std::vector<double> uart, hid, hidLoader;
  for (int r = 0; r < rounds; ++r) {
    uart.push_back(Rescue(dir, true));
    hid.push_back(Rescue(dir, false));
    hidLoader.push_back(HidLoader(256 * 1024));
  }
  printf("i.MX rescue on the simulators, median of %d interleaved rounds\n", rounds);
  // The UART carries the 20 000-byte loader at 11 520 bytes a second.
  Row("rescue over the UART (115200 bit/s), 20+30 KB", uart, 0, "");
  Row("rescue over HID, 20+30 KB", hid, 0, "");
  Row("RAM loader over HID, 256 KiB", hidLoader, 0, "");

  printf("RAM loader of %zu bytes over the paced UART, one round each\n", uartBytes);
  bool ok = true;
  for (uint32_t rate : {115200u, 57600u}) {
    const double lineTime = uartBytes * 10.0 / rate;
    const double t = SerialLoader(uartBytes, rate);
    char name[64];
    snprintf(name, sizeof name, "updater's SDP client at %u bit/s", rate);
    Row(name, {t}, lineTime, "line time");
    ok = ok && t > 0;
  }
  const double tool = ImxUart(dir, uartBytes);
  if (tool == 0)
    printf("  imx_uart                                     not installed\n");
  else
    Row("imx_uart at 115200 bit/s (until its jump)", {tool}, uartBytes * 10.0 / 115200, "line time");
  RunProgram({"rm", "-rf", dir});
  for (double t : uart) ok = ok && t > 0;
  for (double t : hid) ok = ok && t > 0;
  return ok ? 0 : 1;
}
