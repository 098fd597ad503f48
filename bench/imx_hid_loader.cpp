// i.MX loader transfer rate over the emulated HID boot ROM: SDP write-file
// of a RAM loader in 1024-byte data reports through hidapi (hidraw back
// end) to the simulated ROM on a umockdev hidraw node.
//
//   imx_hid_loader_bench [image bytes] [rounds]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "recovery/imx/HID_SDPLoader.h"
#include "recovery/imx/SDPLoader.h"
#include "sim/sdp/ImxRecoveryTarget.h"
#include "sim/sdp/SdpRom.h"
#include "sim/usb/EmulatedUsbBus.h"

int main(int argc, char** argv) {
  // An argument that atol cannot read gives a size of 0, so the image is empty; there is no
  // further check on the value.
  const size_t size = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 256 * 1024;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  // The emulated bus needs the umockdev preload library in this process, so the bench stops here
  // before any bus or target is built.
  if (!sim::EmulatedUsbBus::PreloadActive()) {
    fprintf(stderr, "umockdev preload library not active\n");
    return 1;
  }
  sim::EmulatedUsbBus bus;
  sim::ImxRecoveryTarget target(bus);
  std::string error;
  if (!target.Start(&error)) {
    fprintf(stderr, "target: %s\n", error.c_str());
    return 1;
  }
  SDPLoader loader;
  loader.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130));
  if (loader.init() != 0) {
    fprintf(stderr, "cannot open the HID boot ROM\n");
    return 1;
  }
  std::vector<uint8_t> image(size);
  // Each byte is i * 131 + 7 cut to 8 bits; for example, i = 2 gives 269, stored as 13.
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 131 + 7);
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    // Every round writes the whole image to the same address, and the timing covers everything
    // writeLoader does for it.
    const int result = loader.writeLoader(image, 0x20000400);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != 0) {
      fprintf(stderr, "write failed: %d\n", result);
      return 1;
    }
    // For example, 262144 bytes in 0.5 s gives 524288 bytes/s; best keeps the highest rate of all
    // rounds.
    const double rate = size / seconds;
    if (rate > best) best = rate;
    printf("round %d: %zu bytes in %.3f s, %.0f bytes/s (with the status check and the final answer read)\n",
           r + 1, size, seconds, rate);
  }
  const auto images = target.Rom().Images();
  // Only the last image the ROM recorded is compared with the bytes sent, so earlier rounds are
  // not checked; an empty list counts as corrupt.
  const bool intact = !images.empty() && images.back().data == image;
  printf("i.MX loader over emulated HID: best %.0f bytes/s, image %s\n", best, intact ? "intact" : "CORRUPT");
  return intact ? 0 : 1;
}
