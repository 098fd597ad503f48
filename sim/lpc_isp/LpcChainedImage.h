// Firmware as the update server keeps it for an LPC module: chained with the
// chip's fingerprint, so that only that chip's fingerprint turns it back
// into the plain image. Each byte is XORed with the key byte at its place
// (the four fingerprint words, most significant byte first, repeating every
// 16 bytes) and with the previous plain byte (0 for the first one).
// Tests and benchmarks use it to put images for the ISP simulator into the
// local server's catalog.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

std::vector<uint8_t> LpcChainedImage(const std::vector<uint8_t>& plain, const std::array<uint32_t, 4>& fingerprint);

}  // namespace sim
