// Image bytes for update tests: a xorshift sequence from a seed, so that
// images of different seeds differ and a run with the same seed writes the
// same bytes again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace testsupport {

inline std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace testsupport
