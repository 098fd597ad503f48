// The pure parts of the LPC ISP client: return codes, UU lines, checksums,
// the flash sector map and copy lengths.
#include <stdlib.h>
#include <string.h>

#include "platform/unix/Log.h"
#include "recovery/lpc/NXPSerialClass.h"

namespace {

// Indexed by the ISP return code; the entry at MAX_ERROR is the text that an unparsable line or a
// code outside 0..MAX_ERROR gets.
const char* const kErrorText[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

struct Sector {
  uint32_t start;
  uint32_t size;
  uint32_t number;
};

// LPC17xx: sixteen 4 KB sectors, then fourteen 32 KB sectors (512 KB).
Sector sSectorAt(uint32_t index) {
  // Index 16 starts at 0x10000 and index 29 at 0x78000, so the last sector ends at 0x80000; index
  // 30 and above give the zero-size entry that ends the map.
  if (index < 16) return {index * 0x1000u, 0x1000u, index};
  if (index < 30) return {0x10000u + (index - 16) * 0x8000u, 0x8000u, index};
  return {0xFFFFFFFFu, 0, 30};
}

}  // namespace

// Counts 9 bit-times per byte at 1000 ms per second, adds 18000 for two more bytes' worth,
// divides, then adds one: 10 bytes at 9600 give 108000 / 9600 = 11, so 12 ms. A zero rate gives 1.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t bitsPerSecond) {
  if (bitsPerSecond == 0) return 1;
  return (bytes * 9000u + 18000u) / bitsPerSecond + 1u;
}

// Takes the last run of up to three digits left after trailing CR, LF and blanks are dropped:
// "C\r\n19\r\n" gives 19, while "1234" (four digits) and "A12" (a letter before the digits) give
// false and leave code untouched.
bool NXPSerialClass::ParseReturnCode(const char* line, int& code) {
  if (!line) return false;
  size_t end = strlen(line);
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) --end;
  size_t begin = end;
  while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') --begin;
  // Digits of the code itself, not of an echoed number glued to it: the
  // code follows a line end, a blank, or starts the line.
  if (begin == end || end - begin > 3) return false;
  if (begin > 0 && line[begin - 1] != '\n' && line[begin - 1] != '\r' && line[begin - 1] != ' ') return false;
  code = 0;
  for (size_t i = begin; i < end; ++i) code = code * 10 + (line[i] - '0');
  return true;
}

const char* NXPSerialClass::ErrorTextOfCode(int code) {
  if (code < 0 || code > MAX_ERROR) return kErrorText[MAX_ERROR];
  return kErrorText[code];
}

const char* NXPSerialClass::GetErrorText(const char* line) {
  int code = -1;
  if (!ParseReturnCode(line, code)) return kErrorText[MAX_ERROR];
  return ErrorTextOfCode(code);
}

uint32_t NXPSerialClass::sum(const uint8_t* bytes, uint32_t length) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < length; ++i) total += bytes[i];
  return total;
}

// Value 0 maps to a backquote instead of a blank, so no encoded character is a space; 1 to 63
// become '!' to '_'.
char NXPSerialClass::uuchar(uint32_t value) {
  value &= 0x3F;
  return value == 0 ? '`' : static_cast<char>(value + 32);
}

// Writes one length character, then four characters per started group of three bytes, zero-padded,
// then a NUL: 5 bytes take 1 + 8 characters plus the NUL, and text must have that room.
uint32_t NXPSerialClass::uuencode(char* text, const uint8_t* bytes, uint32_t count) {
  size_t pos = 0;
  text[pos++] = uuchar(count);
  for (uint32_t i = 0; i < count; i += 3) {
    const uint32_t b0 = bytes[i];
    const uint32_t b1 = i + 1 < count ? bytes[i + 1] : 0;
    const uint32_t b2 = i + 2 < count ? bytes[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    text[pos++] = uuchar(v >> 18);
    text[pos++] = uuchar(v >> 12);
    text[pos++] = uuchar(v >> 6);
    text[pos++] = uuchar(v);
  }
  text[pos] = 0;
  return count;
}

// The first character gives the byte count (a backquote gives 0), and nothing is decoded when
// capacity is below it; each four characters yield up to three bytes until that count is reached.
uint32_t NXPSerialClass::uudecode(uint8_t* bytes, uint32_t capacity, const char* text) {
  if (!text || !text[0]) return 0;
  const uint32_t n = static_cast<uint32_t>(text[0] - 32) & 63u;
  if (capacity < n) return 0;
  const size_t length = strlen(text);
  uint32_t decoded = 0;
  for (size_t pos = 1; decoded < n; pos += 4) {
    if (pos + 4 > length) {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      break;
    }
    const uint32_t c0 = static_cast<uint32_t>(text[pos] - 32) & 63u;
    const uint32_t c1 = static_cast<uint32_t>(text[pos + 1] - 32) & 63u;
    const uint32_t c2 = static_cast<uint32_t>(text[pos + 2] - 32) & 63u;
    const uint32_t c3 = static_cast<uint32_t>(text[pos + 3] - 32) & 63u;
    const uint8_t out[3] = {static_cast<uint8_t>((c0 << 2) | ((c1 >> 4) & 3)),
                            static_cast<uint8_t>((c1 << 4) | ((c2 >> 2) & 15)),
                            static_cast<uint8_t>((c2 << 6) | (c3 & 63))};
    for (int k = 0; k < 3 && decoded < n; ++k) bytes[decoded++] = out[k];
  }
  return n;
}

// Rounds up to the first listed copy size that holds length: 300 gives 512 and 4096 stays 4096,
// while a length above 4096 is logged and returned unchanged.
uint32_t NXPSerialClass::CopyLength(uint32_t length) {
  static const uint32_t kSizes[] = {256, 512, 1024, 4096};
  for (uint32_t size : kSizes)
    if (length <= size) return size;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(length));
  return length;
}

// Walks the map until the address falls inside a sector: 0x1234 gives 1, 0x18000 gives 17, and any
// address at or past 0x80000 reaches the end entry and gives 30.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  for (uint32_t index = 0;; ++index) {
    const Sector s = sSectorAt(index);
    if (s.size == 0) return s.number;
    if (address >= s.start && address - s.start < s.size) return s.number;
  }
}
