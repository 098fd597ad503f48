// The pure parts of the LPC ISP client: UU lines, return codes, sectors,
// copy lengths and wait times.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "recovery/lpc/NXPSerialClass.h"

namespace {

// Three bytes encode to the length character '#' (32 + 3) followed by four characters of six bits
// each, offset by 32.
TEST(LpcUU, EncodesTheManualsExample) {
  const uint8_t cat[3] = {0x43, 0x61, 0x74};
  char text[16];
  EXPECT_EQ(NXPSerialClass::uuencode(text, cat, 3), 3u);
  EXPECT_STREQ(text, "#0V%T");
}

// When the line's count of 3 exceeds the 2 bytes of room, the decode returns 0 and the buffer is
// left as it was.
TEST(LpcUU, DecodesOnlyWithRoom) {
  uint8_t out[3] = {0, 0, 0};
  EXPECT_EQ(NXPSerialClass::uudecode(out, 3, "#0V%T"), 3u);
  EXPECT_EQ(out[0], 0x43);
  EXPECT_EQ(out[1], 0x61);
  EXPECT_EQ(out[2], 0x74);
  uint8_t small[2] = {0xEE, 0xEE};
  EXPECT_EQ(NXPSerialClass::uudecode(small, 2, "#0V%T"), 0u);
  EXPECT_EQ(small[0], 0xEE);
}

// A full 45-byte line starts with 'M' (32 + 45) and has 60 data characters, 61 in all. Six zero
// bits encode as a backtick, so three zero bytes give four backticks.
TEST(LpcUU, ZeroBitsUseBacktickAndRoundTrip) {
  uint8_t bytes[45];
  for (int i = 0; i < 45; ++i) bytes[i] = static_cast<uint8_t>(i * 37);
  bytes[0] = bytes[1] = bytes[2] = 0;
  char text[128];
  NXPSerialClass::uuencode(text, bytes, 45);
  EXPECT_EQ(strlen(text), 61u);
  EXPECT_EQ(text[0], 'M');
  EXPECT_EQ(std::string(text + 1, 4), "````");
  uint8_t back[45];
  EXPECT_EQ(NXPSerialClass::uudecode(back, 45, text), 45u);
  EXPECT_EQ(memcmp(back, bytes, 45), 0);
}

TEST(LpcUU, TruncatedLineStopsDecoding) {
  uint8_t out[45];
  memset(out, 0xEE, sizeof out);
  // Count 9, but only one group of characters.
  EXPECT_EQ(NXPSerialClass::uudecode(out, 45, ")0V%T"), 9u);
  EXPECT_EQ(out[2], 0x74);
  EXPECT_EQ(out[3], 0xEE);
}

struct CodeCase {
  const char* line;
  bool parsed;
  int code;
  const char* text;
};

// The code is taken from the last line as a whole decimal number, so the echoed "P 0 29" line
// before it is skipped. Empty text, a word or a number too large is not parsed, and GetErrorText
// then gives Unknown error. The parsed but unlisted 20 gives Unknown error too.
TEST(LpcReturnCode, WholeCodeCounts) {
  const CodeCase cases[] = {
      {"0\r\n", true, 0, "CMD_SUCCESS"},
      {"10\r\n", true, 10, "COMPARE_ERROR"},
      {"20\r\n", true, 20, "Unknown error"},
      {"19\r\n", true, 19, "CODE_READ_PROTECTION_ENABLED"},
      {"P 0 29\r\n0\r\n", true, 0, "CMD_SUCCESS"},
      {"P 0 29\r\n9\r\n", true, 9, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
      {"", false, 0, "Unknown error"},
      {"OK\r\n", false, 0, "Unknown error"},
      {"14746\r\n", false, 0, "Unknown error"},
  };
  for (const CodeCase& c : cases) {
    int code = -1;
    EXPECT_EQ(NXPSerialClass::ParseReturnCode(c.line, code), c.parsed) << c.line;
    if (c.parsed) EXPECT_EQ(code, c.code) << c.line;
    EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;
  }
}

// Addresses below 0x10000 fall in 4 KiB sectors 0-15, then 32 KiB sectors from 16 (0x18000 gives
// 16 + 0x8000 / 0x8000 = 17) up to 29. Anything from 0x80000 on gives 30. Copy lengths round up to
// 256, 512, 1024 or 4096, and lengths over 4096 pass through unchanged.
TEST(LpcSectors, MapAndCopyLengths) {
  const std::pair<uint32_t, uint32_t> sectors[] = {
      {0x0000, 0}, {0x0FFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x17FFF, 16}, {0x18000, 17},
      {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
  for (const auto& s : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.first), s.second) << s.first;
  const std::pair<uint32_t, uint32_t> lengths[] = {{1, 256},    {256, 256},   {257, 512},   {300, 512},
                                                   {1000, 1024}, {1808, 4096}, {4096, 4096}, {4097, 4097}};
  for (const auto& l : lengths) EXPECT_EQ(NXPSerialClass::CopyLength(l.first), l.second) << l.first;
}

TEST(LpcTiming, WaitTimes) {
  // Short transfers get a 2 ms floor at either rate, while 1000 bytes at 115200 baud need 79 ms.
  EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
  EXPECT_EQ(WAIT_TIME_MS(0, 9600), 2u);
  EXPECT_EQ(WAIT_TIME_MS(1000, 115200), 79u);
}

TEST(LpcChecksum, SumsBytesUnsigned) {
  const uint8_t b[4] = {0xFF, 0xFF, 0x01, 0x00};
  // Bytes add as unsigned values, so 0xFF + 0xFF + 0x01 = 0x1FF.
  EXPECT_EQ(NXPSerialClass::sum(b, 4), 0x1FFu);
}

}  // namespace
