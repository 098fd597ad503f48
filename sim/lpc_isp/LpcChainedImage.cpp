/*
 * Builds the 16-byte key from the fingerprint and runs one pass over the image. The output is the
 * same size as the input, and an empty image gives an empty result.
 */
#include "sim/lpc_isp/LpcChainedImage.h"

#include <stddef.h>

namespace sim {

std::vector<uint8_t> LpcChainedImage(const std::vector<uint8_t>& plain, const std::array<uint32_t, 4>& fingerprint) {
  uint8_t key[16];
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) key[4 * i + k] = static_cast<uint8_t>(fingerprint[i] >> (24 - 8 * k));
  std::vector<uint8_t> out(plain.size());
  uint8_t previous = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    out[i] = plain[i] ^ key[i % 16] ^ previous;
    // The chain carries the plain byte, not the output byte, so decoding needs each previously
    // decoded byte.
    previous = plain[i];
  }
  return out;
}

}  // namespace sim
