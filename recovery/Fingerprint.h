// A chip's fingerprint: four words read from its boot loader (LPC: the
// serial-number query; i.MX: the unique identifier, word 3 - j = value j).
// The update server names the module and build a fingerprint belongs to.
#pragma once

#include <stdint.h>

struct Fingerprint {
  uint32_t word[4] = {0, 0, 0, 0};
};
