/*
 * Builds BIRD file bytes piece by piece for the reader's tests. BE32 and Cat are the primitives.
 * Block and ImageBlock frame data behind a type byte and a big-endian length, Payload puts the
 * blocks between a count word and a checksum word, and File zlib-compresses a payload behind the
 * six header bytes. Tests nest the calls inside out, as in File(Payload(n, Cat({Block(...),
 * ...}))). ReadFile and Inflate go the other way and read back bytes that were written.
 */
#include "tests/birdfile/BirdFixtures.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace birdtest {

Bytes BE32(uint32_t v) {
  // The most significant byte comes first, so 0x01020304 gives 01 02 03 04.
  return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes BlockClaiming(uint8_t typeByte, uint32_t declaredLength, const Bytes& data) {
  // The length field is never checked against data, so a test can declare a length that runs past
  // the real bytes.
  return Cat({{typeByte}, BE32(declaredLength), data});
}

Bytes Block(uint8_t typeByte, const Bytes& data) {
  return BlockClaiming(typeByte, (uint32_t)data.size(), data);
}

Bytes ImageBlock(uint8_t typeByte, uint32_t address, const Bytes& image) {
  return Block(typeByte, Cat({BE32(address), image}));
}

Bytes InfoRecord(const std::string& build, const std::string& version, const std::string& serial,
                 const std::string& model) {
  Bytes out;
  // Each field is taken by value, so resize pads or cuts a copy to exactly 16 bytes. Four fields
  // then always give 64 bytes.
  for (std::string field : {build, version, serial, model}) {
    field.resize(16, ' ');
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

Bytes Payload(uint32_t declaredCount, const Bytes& blocks, uint32_t checksum) {
  return Cat({BE32(declaredCount), blocks, BE32(checksum)});
}

Bytes File(const Bytes& payload, uint8_t v0, uint8_t v1) {
  // compressBound is zlib's worst-case output size. compress2 writes the real size back into size,
  // and the resize below trims to it.
  uLongf size = compressBound(payload.size());
  Bytes compressed(size);
  if (compress2(compressed.data(), &size, payload.data(), payload.size(), 6) != Z_OK) {
    throw std::runtime_error("compress failed");
  }
  compressed.resize(size);
  return Cat({{'b', 'i', 'r', 'd', v0, v1}, compressed});
}

Bytes Filled(size_t count, unsigned char value) { return Bytes(count, value); }

Bytes Counting(size_t count, unsigned char start) {
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = (unsigned char)(start + i);
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes Inflate(const unsigned char* data, size_t size, size_t maxSize) {
  // uncompress fails rather than truncating when the stream inflates past maxSize, and that
  // failure throws. On success outSize holds the real length.
  Bytes out(maxSize);
  uLongf outSize = maxSize;
  if (uncompress(out.data(), &outSize, data, size) != Z_OK) throw std::runtime_error("inflate failed");
  out.resize(outSize);
  return out;
}

}  // namespace birdtest
