// birdtool against the reader, and birdtool's bytes against hand-built
// payloads, so that a layout fault shared by writer and reader is caught.

#include <gtest/gtest.h>

#include "tests/birdfile/BirdFixtures.h"
#include "tests/support/process.h"
#include "updater/BirdFile.h"

using namespace birdtest;

namespace {

// Each test gets a fresh TempDir, so out.bird and err never carry over between tests; every Make
// call overwrites both.
class BirdTool : public ::testing::Test {
 protected:
  // Runs birdtool with args, writing out.bird; returns its exit status.
  int Make(const std::string& args) {
    // birdtool's standard error goes to a file in the temp dir, so a failing assertion can show it
    // with << Err(). The result is RunShell's status, which the tests compare with 0 or 1.
    return testsupport::RunShell(std::string(BIRDTOOL_EXE) + " -o " + Out() + " " + args + " 2>" + dir.path() + "/err");
  }
  std::string Out() const { return dir.path() + "/out.bird"; }
  std::string Err() const {
    Bytes b = ReadFile(dir.path() + "/err");
    return std::string(b.begin(), b.end());
  }
  // Skips the 6-byte header that BytesMatchTheHandBuiltLayout checks, and inflates the rest with a
  // 1 MiB cap (1 << 20). A file shorter than the header yields an empty payload, so a comparison
  // fails instead of reading past the end.
  Bytes PayloadOf(const std::string& path) {
    Bytes file = ReadFile(path);
    if (file.size() < 6) return {};
    return Inflate(file.data() + 6, file.size() - 6, 1 << 20);
  }
  TempDir dir;
};

// Plain byte sum with unsigned 32-bit wraparound; the expected payload ends with this sum of the
// count and blocks, so birdtool's trailing checksum must equal it exactly.
uint32_t Sum(const Bytes& b) {
  uint32_t s = 0;
  for (unsigned char c : b) s += c;
  return s;
}

}  // namespace

// The expected bytes come only from fixture helpers (Block, ImageBlock, InfoRecord, BE32), not
// from the reader, so a layout mistake the reader shares with birdtool still fails here.
TEST_F(BirdTool, BytesMatchTheHandBuiltLayout) {
  const std::string image = dir.Write("fw.bin", Counting(30, 9));
  ASSERT_EQ(Make("--build 4711 --version 1.2.3 --serial 1a2b --model Relay4 --flags 6 --firmware 0x08000000:" +
                 image + " --generic 0x2F0:0x300 --loader-start 0x20000400 --block 9:" + image),
            0)
      << Err();
  Bytes file = ReadFile(Out());
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'b', 'i', 'r', 'd', 1, 1}));
  // Blocks follow the argument order after the info block. The serial 1a2b is expected padded to
  // eight upper-case hex digits. 0xC1 is flags 6 shifted past the five type bits (0xC0) plus the
  // image type; the other blocks carry flags 0, so their type bytes are the bare types.
  const Bytes blocks = Cat({Block(0x04, InfoRecord("4711", "1.2.3", "00001A2B", "Relay4")),
                            ImageBlock(0xC1, 0x08000000, Counting(30, 9)),
                            Block(0x02, Cat({BE32(0x2F0), BE32(0x300)})), Block(0x05, BE32(0x20000400)),
                            Block(0x09, Counting(30, 9))});
  // The count 5 covers info, image, generic, loader-start and block 9; the trailing sum covers the
  // count and the blocks.
  const Bytes body = Cat({BE32(5), blocks});
  EXPECT_EQ(PayloadOf(Out()), Cat({body, BE32(Sum(body))}));
}

TEST_F(BirdTool, ReaderUnderstandsWhatTheToolWrites) {
  ASSERT_EQ(Make("--build 99 --version 3.0.0-rc1 --serial DEADBEEF --model Hub8Plus "
                 "--loader 0x10000000:random:300 --flags 7 --firmware 0:random:5000:42 "
                 "--firmware 0x8000:random:100:7"),
            0)
      << Err();
  ASSERT_TRUE(BirdFile::VerifyFile(Out().c_str()));
  BirdFile bird(Out().c_str());
  EXPECT_TRUE(bird.ScanMatched());
  EXPECT_EQ(bird.GetBuild(), 99u);
  EXPECT_EQ(bird.GetVersion(), "3.0.0-rc1");
  EXPECT_EQ(bird.GetSerialNumber(), 0xDEADBEEFu);
  EXPECT_TRUE(bird.ValidateModel("Hub8Plus"));
  EXPECT_FALSE(bird.hasSerialBlock);
  // Four blocks: info, loader and the two firmware images.
  ASSERT_EQ(bird.blockCount, 4u);
  auto loaders = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  ASSERT_EQ(loaders.size(), 1u);
  EXPECT_EQ(loaders[0].address, 0x10000000u);
  // The reader's length includes the 4-byte address ahead of the data: 300 random bytes give 304.
  EXPECT_EQ(loaders[0].length, 304u);
  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(fw.size(), 2u);
  // --flags attaches to the image argument that follows it, here the first --firmware.
  EXPECT_EQ(fw[0].flags, 7);
  EXPECT_EQ(fw[0].length, 5004u);
  EXPECT_EQ(fw[1].flags, 0);  // --flags applies to one block only
  EXPECT_EQ(fw[1].address, 0x8000u);
  // The same seed gives the same bytes; another seed differs.
  Bytes first = ReadFile(Out());
  ASSERT_EQ(Make("--build 99 --version 3.0.0-rc1 --serial DEADBEEF --model Hub8Plus "
                 "--loader 0x10000000:random:300 --flags 7 --firmware 0:random:5000:42 "
                 "--firmware 0x8000:random:100:7"),
            0);
  // Whole-file equality also requires the compressed bytes and the checksum to come out the same
  // on both runs.
  EXPECT_EQ(ReadFile(Out()), first);
}

// The offsets are absolute addresses. The firmware starts at 0x200, so inside the image they fall
// at 0x2F0 - 0x200 = 0xF0 and 0x300 - 0x200 = 0x100; the + 4 skips the address word.
TEST_F(BirdTool, GenericImageReceivesTheSerialNumber) {
  ASSERT_EQ(Make("--model Relay4 --generic 0x2F0:0x300 --firmware 0x200:random:512"), 0) << Err();
  BirdFile bird(Out().c_str());
  ASSERT_TRUE(bird.hasSerialBlock);
  EXPECT_EQ(bird.serialNumberOffset, 0x2F0u);
  EXPECT_EQ(bird.descriptorOffset, 0x300u);
  ASSERT_TRUE(bird.ReplaceSerialNumber(0x00C0FFEE));
  const unsigned char* image = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].data + 4;
  // The serial number is written little-endian at the serial offset.
  EXPECT_EQ(Bytes(image + 0xF0, image + 0xF4), (Bytes{0xEE, 0xFF, 0xC0, 0x00}));
  // At the descriptor offset the serial appears as eight upper-case hex characters, one in every
  // second byte.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(image[0x100 + 2 * i], "00C0FFEE"[i]);
}

TEST_F(BirdTool, FormatOverridesMakeDamagedFiles) {
  // One firmware plus the info block makes two real blocks against the declared three. The scan
  // mismatch is recorded but reading still succeeds, and the overridden checksum is read back as
  // given.
  ASSERT_EQ(Make("--declare-count 3 --checksum 0badf00d --firmware 0:random:64"), 0) << Err();
  BirdFile counted(Out().c_str());
  EXPECT_EQ(counted.blockCount, 2u);
  EXPECT_FALSE(counted.ScanMatched());
  EXPECT_EQ(counted.checksum, 0x0BADF00Du);

  // A changed format version makes VerifyFile fail, yet the constructor still parses the file.
  // Without the info block only the firmware block remains, and the build reads as 0.
  ASSERT_EQ(Make("--format-version 0100 --no-info --firmware 0:random:64"), 0) << Err();
  EXPECT_FALSE(BirdFile::VerifyFile(Out().c_str()));
  BirdFile noInfo(Out().c_str());
  EXPECT_EQ(noInfo.blockCount, 1u);
  EXPECT_EQ(noInfo.GetBuild(), 0u);
}

TEST_F(BirdTool, RefusesFilesTheReaderCannotInflate) {
  const std::string zeros = dir.Write("zeros.bin", Filled(100000, 0));
  // 100000 zeros compress far past the reader's eight-times inflation bound, so birdtool refuses
  // with status 1 unless --force is given.
  EXPECT_EQ(Make("--firmware 0:" + zeros), 1);
  EXPECT_NE(Err().find("eight times"), std::string::npos) << Err();
  ASSERT_EQ(Make("--force --firmware 0:" + zeros), 0) << Err();
  EXPECT_TRUE(BirdFile::VerifyFile(Out().c_str()));
  // The forced file passes VerifyFile, yet the constructor throws when it inflates the payload.
  EXPECT_THROW(BirdFile(Out().c_str()), std::runtime_error);
  // Stored (level 0) compression keeps any image loadable.
  ASSERT_EQ(Make("--level 0 --firmware 0:" + zeros), 0) << Err();
  BirdFile stored(Out().c_str());
  // 100004 is the 100000 stored bytes plus the 4-byte address.
  EXPECT_EQ(stored.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].length, 100004u);
}

TEST_F(BirdTool, RejectsBadArguments) {
  const char* cases[] = {
      "--firmware 0x0",                     // no file
      "--firmware 0:/nonexistent/fw.bin",   // missing file
      "--version \"has space\"",            // would be cut by readers
      "--version 1234567890123456",         // 16 characters
      "--model ABCDEFGHIJKLMNOPQ",          // 17 characters
      "--serial 123456789",                 // 9 digits
      "--flags 8 --firmware 0:random:4",    // flags are three bits
      "--block 32:random:4",                // types are five bits
      "--build -1",
      "--firmware 0x100000000:random:4",    // address beyond 32 bits
      "--flags 1",                          // flags for no block
      "--bogus",
  };
  // Every case must exit 1 and leave a message on standard error.
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Make(args), 1);
    EXPECT_FALSE(Err().empty());
  }
  EXPECT_EQ(testsupport::RunShell(std::string(BIRDTOOL_EXE) + " --build 1 2>/dev/null"), 1);  // no output named
  // Besides the run without -o, none of the failing runs above may have written out.bird.
  EXPECT_FALSE(ReadFile(Out()).size() > 0);
}
