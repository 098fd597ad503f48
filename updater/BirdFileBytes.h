// Byte-order helpers shared by the BirdFile sources. The file stores its
// numbers big-endian; the module's memory images are little-endian.
#pragma once

#include <stdint.h>

#include "common/aBytes.h"

namespace bird_bytes {

inline uint32_t GetInt(const unsigned char* p) { return aBytes_GetBE32(p); }
inline uint16_t GetShort(const unsigned char* p) { return aBytes_GetBE16(p); }
inline uint32_t GetLE32(const unsigned char* p) { return aBytes_GetLE32(p); }
inline void PutLE32(unsigned char* p, uint32_t v) { aBytes_PutLE32(p, v); }

}  // namespace bird_bytes
