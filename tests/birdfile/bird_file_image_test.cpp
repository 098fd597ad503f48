// In-memory edits and queries of firmware images: serial-number insertion,
// vector checksum, fingerprint decoding, pattern search and the block dump.

#include <gtest/gtest.h>
#include <stdio.h>

#include "tests/birdfile/BirdFixtures.h"
#include "updater/BirdFile.h"

using namespace birdtest;

namespace {

BirdFile LoadBytes(const Bytes& file) { return BirdFile(file.data(), file.size()); }

// Loader and firmware block data start with the four-byte load address, and length counts that
// word too. The image is what follows it.
Bytes ImageOf(const BirdBlock& b) { return Bytes(b.data + 4, b.data + b.length); }

uint32_t LE32At(const Bytes& image, size_t at) {
  // A little-endian read, the order the image edits below store words in. The cast keeps the top
  // byte's shift by 24 out of signed int.
  return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | (uint32_t)image[at + 3] << 24;
}

Bytes OffsetsBlock(uint32_t serialOffset, uint32_t descriptorOffset) {
  // A type 2 block: the serial word offset, then the descriptor offset, both big-endian. The load
  // tests show them parsed into serialNumberOffset and descriptorOffset.
  return Block(0x02, Cat({BE32(serialOffset), BE32(descriptorOffset)}));
}

// A generic image: firmware blocks at the given addresses, 64 bytes of 0xEE
// each, then the offsets block.
BirdFile Generic(std::initializer_list<uint32_t> addresses, uint32_t serialOffset, uint32_t descriptorOffset) {
  Bytes blocks;
  for (uint32_t a : addresses) blocks = Cat({blocks, ImageBlock(0x01, a, Filled(64, 0xEE))});
  blocks = Cat({blocks, OffsetsBlock(serialOffset, descriptorOffset)});
  // The declared count is one more than the image count because the offsets block is a block too,
  // so the scan matches.
  return LoadBytes(File(Payload((uint32_t)addresses.size() + 1, blocks)));
}

}  // namespace

TEST(BirdFileImage, ReplaceSerialNumberWritesWordAndDescriptorText) {
  // The offsets are absolute addresses: 0x1010 is image byte 0x10 of the image loaded at 0x1000,
  // and 0x1020 is image byte 0x20.
  BirdFile bird = Generic({0x1000}, 0x1010, 0x1020);
  ASSERT_TRUE(bird.hasSerialBlock);
  EXPECT_TRUE(bird.ReplaceSerialNumber(0x1A2B3C4D));
  Bytes image = ImageOf(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]);
  Bytes expected = Filled(64, 0xEE);
  // The word is expected in little-endian order. The descriptor gets one upper-case hex digit in
  // every other byte, leaving the bytes in between at 0xEE.
  const Bytes word = {0x4D, 0x3C, 0x2B, 0x1A};
  std::copy(word.begin(), word.end(), expected.begin() + 0x10);
  const char* digits = "1A2B3C4D";
  for (int i = 0; i < 8; ++i) expected[0x20 + 2 * i] = (unsigned char)digits[i];
  EXPECT_EQ(image, expected);
  EXPECT_EQ(bird.blocks[0].address, 0x1000u);  // load address word untouched
}

TEST(BirdFileImage, ReplaceSerialNumberChangesOnlyTheBlockHoldingTheOffset) {
  // Images at 0 and 0x100, so 0x104 is byte 4 of the second. The first image stays unchanged even
  // though it starts at address 0, so a descriptor offset of 0 writes nothing.
  BirdFile bird = Generic({0x0, 0x100}, 0x104, 0);
  EXPECT_TRUE(bird.ReplaceSerialNumber(0xCAFEF00D));
  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(fw.size(), 2u);
  EXPECT_EQ(ImageOf(fw[0]), Filled(64, 0xEE));
  Bytes second = ImageOf(fw[1]);
  EXPECT_EQ(LE32At(second, 4), 0xCAFEF00Du);
  // Putting back the four written bytes shows that nothing else in the image changed.
  second[4] = second[5] = second[6] = second[7] = 0xEE;
  EXPECT_EQ(second, Filled(64, 0xEE));
}

// Where the offsets lie relative to one 64-byte image at 0x1000 (image bytes
// 0x1000..0x103F).
TEST(BirdFileImage, ReplaceSerialNumberBounds) {
  const struct {
    const char* name;
    uint32_t serialOffset;
    uint32_t descriptorOffset;
    bool result;
    int serialAt;      // image offset of the written word, -1 for none
    int descriptorAt;  // image offset of the written text, -1 for none
  } cases[] = {
      {"first word", 0x1000, 0, true, 0, -1},
      {"last whole word", 0x103C, 0, true, 0x3C, -1},
      {"word crosses the end", 0x103D, 0, false, -1, -1},
      {"word before the image", 0x0FFE, 0, false, -1, -1},
      {"far beyond", 0xFFFFFFFE, 0, false, -1, -1},
      {"last whole text", 0, 0x1030, true, -1, 0x30},
      {"text crosses the end", 0, 0x1031, false, -1, -1},
      {"text beyond, word inside", 0x1000, 0xFFFFFFF8, true, 0, -1},
      {"word beyond, text inside", 0xFFFFFFFC, 0x1000, true, -1, 0},
      {"no offsets", 0, 0, false, -1, -1},
  };
  // The word takes 4 bytes and the text 16, so the last offsets that fit are 0x103C and 0x1030.
  // The result is true when either one is written. For 0xFFFFFFFE, adding 4 wraps to 2 in 32 bits,
  // and that must not pass as inside.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BirdFile bird = Generic({0x1000}, c.serialOffset, c.descriptorOffset);
    EXPECT_EQ(bird.ReplaceSerialNumber(0x01234567), c.result);
    Bytes expected = Filled(64, 0xEE);
    if (c.serialAt >= 0) {
      const Bytes word = {0x67, 0x45, 0x23, 0x01};
      std::copy(word.begin(), word.end(), expected.begin() + c.serialAt);
    }
    if (c.descriptorAt >= 0) {
      for (int i = 0; i < 8; ++i) expected[c.descriptorAt + 2 * i] = (unsigned char)"01234567"[i];
    }
    EXPECT_EQ(ImageOf(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), expected);
  }
}

TEST(BirdFileImage, ReplaceSerialNumberIgnoresBlocksWithoutImage) {
  // Firmware blocks shorter than their address word, and a loader block
  // holding the offset: nothing is written anywhere.
  Bytes payload = Payload(4, Cat({Block(0x01, {}), Block(0x01, {0, 0}), ImageBlock(0x00, 0x0, Filled(32, 0xEE)),
                                  OffsetsBlock(0x4, 0x8)}));
  BirdFile bird = LoadBytes(File(payload));
  // Snapshots the whole payload, so a write anywhere, including the loader block holding offset 4,
  // would show.
  const Bytes before = bird.payload;
  EXPECT_FALSE(bird.ReplaceSerialNumber(0xFFFFFFFF));
  EXPECT_EQ(bird.payload, before);
}

TEST(BirdFileImage, DecodeFirmwareBlocksUndoesTheChainedKey) {
  const unsigned int fingerprint[4] = {0x01020304, 0xA0B0C0D0, 0xDEADBEEF, 0x00FF00FF};
  // The key is the fingerprint words' bytes, most significant first: 0x01020304 gives 01 02 03 04.
  const unsigned char key[16] = {0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0,
                                 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF, 0x00, 0xFF};
  // Encode as the chip's tool would: each byte XOR the key XOR the previous
  // plain byte, restarting for every block.
  auto encode = [&](const Bytes& plain) {
    Bytes out(plain.size());
    unsigned char previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
      // i counts from the start of each image, so the key position restarts in every block and
      // repeats every 16 bytes. previous is the plain byte, not the encoded one.
      out[i] = plain[i] ^ key[i % 16] ^ previous;
      previous = plain[i];
    }
    return out;
  };
  const Bytes plainA = Counting(37, 5), plainB = Counting(20, 200);
  const Bytes loaderImage = Counting(8);
  BirdFile bird = LoadBytes(File(Payload(3, Cat({ImageBlock(0x01, 0x11223344, encode(plainA)),
                                                  ImageBlock(0x00, 0x0, loaderImage),
                                                  ImageBlock(0x01, 0x55667788, encode(plainB))}))));
  EXPECT_TRUE(bird.DecodeFirmwareBlocks(fingerprint));
  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  EXPECT_EQ(ImageOf(fw[0]), plainA);
  EXPECT_EQ(ImageOf(fw[1]), plainB);
  // The load address word is left as it was, and only the bytes after it are decoded.
  EXPECT_EQ(Bytes(fw[0].data, fw[0].data + 4), BE32(0x11223344));
  EXPECT_EQ(ImageOf(bird.FindBlocks(BirdFile::BLOCK_LOADER)[0]), loaderImage);

  // A literal check of the first bytes: 11 22 33 with key 01 02 03 decode to
  // 10, 20^10=30 ... chained through the decoded byte.
  BirdFile small = LoadBytes(File(Payload(1, ImageBlock(0x01, 0, {0x11, 0x22, 0x33}))));
  small.DecodeFirmwareBlocks(fingerprint);
  // The third byte follows the same chain: 33^03^30 = 00.
  EXPECT_EQ(ImageOf(small.blocks[0]), (Bytes{0x10, 0x30, 0x00}));
  // A null fingerprint is refused with false.
  EXPECT_FALSE(small.DecodeFirmwareBlocks(nullptr));
}

TEST(BirdFileImage, ReplaceVectorChecksum) {
  Bytes vectors;
  const uint32_t words[8] = {0x20001000, 0x00000101, 0x00000111, 0x00000121,
                             0x00000131, 0x55555555, 0xFFFFFFF0, 0x12345678};
  // The words are stored little-endian to form an eight-word vector table.
  for (uint32_t w : words) vectors = Cat({vectors, {(unsigned char)w, (unsigned char)(w >> 8),
                                                    (unsigned char)(w >> 16), (unsigned char)(w >> 24)}});
  const Bytes image = Cat({vectors, Counting(16)});
  // Only the first block qualifies. The second is not at address 0, the third is a loader, and the
  // fourth image is 31 bytes, one short of the eight words.
  BirdFile bird = LoadBytes(File(Payload(4, Cat({ImageBlock(0x01, 0x0, image), ImageBlock(0x01, 0x4000, image),
                                                  ImageBlock(0x00, 0x0, image),
                                                  ImageBlock(0x01, 0x0, Bytes(vectors.begin(), vectors.end() - 1))}))));
  const Bytes before = bird.payload;
  EXPECT_TRUE(bird.ReplaceVectorChecksum());
  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  Bytes fixed = ImageOf(fw[0]);
  uint32_t sum = 0;
  // w5 and w7 are left out. Here the sum is 0x20001454 mod 2^32, and w7 becomes its negation,
  // 0xDFFFEBAC, so the seven summed words total zero.
  for (int i : {0, 1, 2, 3, 4, 6}) sum += words[i];
  EXPECT_EQ(LE32At(fixed, 28), 0u - sum);
  EXPECT_EQ(LE32At(fixed, 28), 0xDFFFEBACu);
  Bytes rest = fixed;
  std::copy(image.begin() + 28, image.begin() + 32, rest.begin() + 28);
  EXPECT_EQ(rest, image);  // only w7 changed
  EXPECT_EQ(ImageOf(fw[1]), image);  // not at address 0
  EXPECT_EQ(ImageOf(bird.FindBlocks(BirdFile::BLOCK_LOADER)[0]), image);
  EXPECT_EQ(ImageOf(fw[2]), Bytes(vectors.begin(), vectors.end() - 1));  // too short
}

TEST(BirdFileImage, ValidateDataSearchesFirmwareBlocksOnly) {
  // The block data is A1 B2 C3 D4 followed by 30..39. The search covers the address word too,
  // which is why D4 30 is found.
  BirdFile bird = LoadBytes(File(Payload(2, Cat({ImageBlock(0x01, 0xA1B2C3D4, Counting(10, 0x30)),
                                                  ImageBlock(0x00, 0, {'L', 'O', 'A', 'D'})}))));
  const struct {
    const char* name;
    Bytes pattern;
    bool found;
  } cases[] = {
      {"inside the image", {0x33, 0x34, 0x35}, true},
      {"spans address and image", {0xD4, 0x30}, true},
      {"whole block", Cat({BE32(0xA1B2C3D4), Counting(10, 0x30)}), true},
      {"last byte", {0x39}, true},
      {"longer than the block", Cat({BE32(0xA1B2C3D4), Counting(11, 0x30)}), false},
      {"only in the loader", {'L', 'O', 'A', 'D'}, false},
      {"absent", {0x35, 0x34}, false},
      {"empty", {}, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // An empty pattern gives false, not a match at every position.
    EXPECT_EQ(bird.ValidateData(c.pattern.data(), (unsigned)c.pattern.size()), c.found);
  }
}

TEST(BirdFileImage, DumpBlocksFormat) {
  // Blocks of type 5, 3 and 5, the last one empty, so the LOADER_START dump covers two blocks and
  // the type-3 dump covers one.
  BirdFile bird = LoadBytes(File(Payload(3, Cat({Block(0x05, {'A', 'B', 0x01}), Block(0x03, Counting(52, 0x41)),
                                                  Block(0x05, {})}))));
  bird.path = "x.bird";
  auto dump = [&](BirdFile::BLOCK_TYPE type) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects the output in a malloc'ed buffer. fclose sets text and size, and
    // free releases the buffer.
    FILE* out = open_memstream(&text, &size);
    bird.DumpBlocks(type, out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
  };
  EXPECT_EQ(dump(BirdFile::BLOCK_LOADER_START),
            "BIRDFILE: BLOCK DUMP [x.bird]\n \r\n000000: 41 42 01  AB \n \n\n");
  std::string row1, text1;
  // Rows hold up to 50 bytes and the next row's offset prints as 000050, so offsets count in
  // decimal. Bytes that are not printable show as a space in the text column, as 01 does in the
  // first dump.
  for (int i = 0; i < 50; ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02X ", 0x41 + i);
    row1 += hex;
    text1 += isprint(0x41 + i) ? (char)(0x41 + i) : ' ';
  }
  // No enumerator is used for type 3, hence the cast.
  EXPECT_EQ(dump(static_cast<BirdFile::BLOCK_TYPE>(3)),
            "BIRDFILE: BLOCK DUMP [x.bird]\n \r\n000000: " + row1 + " " + text1 + "\r\n000050: 73 74  st\n\n");
  // With no matching blocks only the header line and a blank line are printed.
  EXPECT_EQ(dump(BirdFile::BLOCK_FIRMWARE), "BIRDFILE: BLOCK DUMP [x.bird]\n\n");
}
