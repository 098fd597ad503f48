/*
 * Decodes base64 text with the "+/" alphabet and "=" padding into bytes, and encodes bytes back
 * into such text. Both decoders first work out the output length with _decoded_size, then
 * _decode_groups turns each four characters into a 24-bit group and writes up to three bytes of
 * it. base64_decode_in_place writes those bytes over its own input. Buffers returned by
 * base64_decode and base64_encode come from malloc, end in an extra zero byte, and must be freed
 * by the caller.
 */
#include "updater/base64.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of a base64 character; "=" counts as 0; -1 outside the alphabet.
int _sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

// The decoded length of base64 text, or false when it cannot be decoded.
bool _decoded_size(const char* text, unsigned long length, unsigned long* size) {
  // The length must be a whole number of four-character groups; with at least four characters,
  // both padding checks below stay inside the text. Example: "TWE=" gives 4 / 4 * 3 = 3 bytes,
  // less one for the final "=", so 2.
  if (text == nullptr || length == 0 || length % 4 != 0) return false;
  *size = length / 4 * 3;
  if (text[length - 1] == '=') (*size)--;
  if (text[length - 2] == '=') (*size)--;
  return true;
}

// Decodes text into size bytes at out. Each group of four characters is read
// before its three bytes are written, and byte i/4*3 never lies past
// character i, so out may be text itself.
bool _decode_groups(const char* text, unsigned long length, unsigned char* out, unsigned long size) {
  unsigned long pos = 0;
  for (unsigned long i = 0; i < length; i += 4) {
    uint32_t group = 0;
    for (unsigned long k = 0; k < 4; k++) {
      int value = _sextet(static_cast<unsigned char>(text[i + k]));
      if (value < 0) return false;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    // The pos < size test drops the bytes that stand for padding. For example, "TQ==" yields the
    // group 0x4D0000, and with a size of 1 only 0x4D is written.
    for (int shift = 16; shift >= 0 && pos < size; shift -= 8) {
      out[pos++] = static_cast<unsigned char>(group >> shift);
    }
  }
  return true;
}

}  // namespace

unsigned char* base64_decode(const char* text, unsigned long length, unsigned long* outLength) {
  unsigned long size = 0;
  if (outLength == nullptr || !_decoded_size(text, length, &size)) return nullptr;
  // One byte more than the decoded length, so that the result can also be read as zero-terminated
  // text.
  unsigned char* out = static_cast<unsigned char*>(malloc(size + 1));
  if (out == nullptr) return nullptr;
  // On a character outside the alphabet, the partly written buffer is freed and *outLength is left
  // as it was.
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
  // The bytes overwrite the start of text and are not followed by a zero byte, so the caller must
  // rely on *outLength.
  if (!_decode_groups(text, length, reinterpret_cast<unsigned char*>(text), size)) return false;
  *outLength = size;
  return true;
}

char* base64_encode(const char* data, unsigned long length, unsigned long* outLength) {
  if ((data == nullptr && length != 0) || outLength == nullptr) return nullptr;

  // Four characters for each started group of three bytes. Input of 4 bytes gives (4 + 2) / 3 * 4
  // = 8; input of 0 bytes gives 0, and the result is then just the zero byte.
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
    // With one byte left, such as 77, the group is 0x4D0000 and the output ends in "TQ==".
    out[pos++] = left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[pos++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  out[size] = 0;
  *outLength = size;
  return out;
}
