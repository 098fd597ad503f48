#include "updater/server/base64.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding tables, one per place of a character in its group of four: the
// character's 6-bit value already shifted to its place in the 24-bit group
// ("=" counts as 0). A character outside the alphabet carries kBad, a bit
// above the group, so one test per group finds it.
constexpr uint32_t kBad = 1u << 24;

struct DecodeTables {
  uint32_t place[4][256];
};

constexpr DecodeTables _make_tables() {
  DecodeTables t{};
  for (int c = 0; c < 256; c++) {
    uint32_t value = kBad;
    if (c >= 'A' && c <= 'Z') value = static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') value = static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') value = static_cast<uint32_t>(c - '0' + 52);
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (c == '=') value = 0;
    for (int k = 0; k < 4; k++)
      t.place[k][c] = value == kBad ? kBad : value << (18 - 6 * k);
  }
  return t;
}

constexpr DecodeTables kTables = _make_tables();

// The 24-bit value of the group of four characters at p, or a value with
// kBad set when one of them is outside the alphabet.
inline uint32_t _group(const unsigned char* p) {
  return kTables.place[0][p[0]] | kTables.place[1][p[1]] | kTables.place[2][p[2]] |
         kTables.place[3][p[3]];
}

// The decoded length of base64 text, or false when it cannot be decoded.
bool _decoded_size(const char* text, unsigned long length, unsigned long* size) {
  if (text == nullptr || length == 0 || length % 4 != 0) return false;
  *size = length / 4 * 3;
  if (text[length - 1] == '=') (*size)--;
  if (text[length - 2] == '=') (*size)--;
  return true;
}

// Decodes text into size bytes at out. Each group of four characters is read
// before its three bytes are written, and byte i/4*3 never lies past
// character i, so out may be text itself. Every group but the last yields
// three whole bytes; the last yields what is left of size.
bool _decode_groups(const char* text, unsigned long length, unsigned char* out, unsigned long size) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  const unsigned long groups = length / 4;
  for (unsigned long g = 0; g + 1 < groups; g++) {
    const uint32_t group = _group(in + 4 * g);
    if (group & kBad) return false;
    unsigned char* o = out + 3 * g;
    o[0] = static_cast<unsigned char>(group >> 16);
    o[1] = static_cast<unsigned char>(group >> 8);
    o[2] = static_cast<unsigned char>(group);
  }
  if (groups == 0) return true;
  const uint32_t last = _group(in + 4 * (groups - 1));
  if (last & kBad) return false;
  unsigned long pos = 3 * (groups - 1);
  for (int shift = 16; shift >= 0 && pos < size; shift -= 8)
    out[pos++] = static_cast<unsigned char>(last >> shift);
  return true;
}

}  // namespace

unsigned char* base64_decode(const char* text, unsigned long length, unsigned long* outLength) {
  unsigned long size = 0;
  if (outLength == nullptr || !_decoded_size(text, length, &size)) return nullptr;
  unsigned char* out = static_cast<unsigned char*>(malloc(size + 1));
  if (out == nullptr) return nullptr;
  if (!_decode_groups(text, length, out, size)) {
    free(out);
    return nullptr;
  }
  out[size] = 0;
  *outLength = size;
  return out;
}

bool base64_decode_in_place(char* text, unsigned long length, unsigned long* outLength) {
  unsigned long size = 0;
  if (outLength == nullptr || !_decoded_size(text, length, &size)) return false;
  if (!_decode_groups(text, length, reinterpret_cast<unsigned char*>(text), size)) return false;
  *outLength = size;
  return true;
}

char* base64_encode(const char* data, unsigned long length, unsigned long* outLength) {
  if ((data == nullptr && length != 0) || outLength == nullptr) return nullptr;

  unsigned long size = (length + 2) / 3 * 4;
  char* out = static_cast<char*>(malloc(size + 1));
  if (out == nullptr) return nullptr;

  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  unsigned long pos = 0;
  for (unsigned long i = 0; i < length; i += 3) {
    unsigned long left = length - i;
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) group |= in[i + 2];
    out[pos++] = kAlphabet[(group >> 18) & 0x3F];
    out[pos++] = kAlphabet[(group >> 12) & 0x3F];
    out[pos++] = left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[pos++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  out[size] = 0;
  *outLength = size;
  return out;
}
