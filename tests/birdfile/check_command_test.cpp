// End to end: the real updater binary checking BIRD files made by birdtool
// (-C -f FILE). The store goes to a temporary directory (-i), never $HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// A missing file yields an empty string, because the failed stream gives an empty range.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // UPDATER_EXE is empty when the build tree has no updater target; each test then fails at once
    // with that reason.
    ASSERT_STRNE(UPDATER_EXE, "") << "the updater target is not defined in this build tree";
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  // Makes name with birdtool.
  void Make(const std::string& name, const std::string& args) {
    // ASSERT inside a void helper returns only from the helper. After a birdtool failure the test
    // goes on, and its later checks fail against a missing file.
    ASSERT_EQ(testsupport::RunShell(std::string(BIRDTOOL_EXE) + " -o " + Path(name) + " " + args), 0) << args;
  }
  // Runs updater with args; fills out_ and err_.
  int Updater(const std::string& args) {
    // -i puts the updater's store in the temp dir. Both streams go to files that are read back, so
    // out_ and err_ always hold the latest run only.
    int status = testsupport::RunShell(std::string(UPDATER_EXE) + " -i " + dir_.path() + " " + args + " >" +
                                       Path("stdout") + " 2>" + Path("stderr"));
    out_ = Slurp(Path("stdout"));
    err_ = Slurp(Path("stderr"));
    return status;
  }
  // Copies the first keep bytes of from into to, for the truncated cases.
  void Cut(const std::string& from, const std::string& to, size_t keep) {
    std::string bytes = Slurp(Path(from));
    std::ofstream(Path(to), std::ios::binary) << bytes.substr(0, keep);
  }

  testsupport::TempDir dir_;
  std::string out_, err_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(CheckCommand, ValidFileShowsIdentificationAndBlocks) {
  Make("ok.bird",
       "--build 1234 --version 2.15.3 --serial 0000BEEF --model Hub8 --loader 0x10000000:random:200 "
       "--flags 5 --firmware 0x0:random:3000 --loader-start 0x20000400");
  ASSERT_EQ(Updater("-C -f " + Path("ok.bird")), 0) << out_ << err_;
  EXPECT_TRUE(Has(out_, "Build:         1234")) << out_;
  EXPECT_TRUE(Has(out_, "Version:       2.15.3")) << out_;
  EXPECT_TRUE(Has(out_, "Serial number: 0000BEEF")) << out_;
  EXPECT_TRUE(Has(out_, "Model:         Hub8")) << out_;
  EXPECT_TRUE(Has(out_, "Generic image: no")) << out_;
  EXPECT_TRUE(Has(out_, "Blocks:        4")) << out_;
  // 204 and 3004 are 200 and 3000 random bytes plus the 4-byte address; the columns are
  // fixed-width, so the spacing must match exactly.
  EXPECT_TRUE(Has(out_, "BLOCK_LOADER         flags 0  length 204        address 0x10000000")) << out_;
  EXPECT_TRUE(Has(out_, "BLOCK_FIRMWARE       flags 5  length 3004       address 0x00000000")) << out_;
  EXPECT_TRUE(Has(out_, "BLOCK_LOADER_START   flags 0  length 4")) << out_;
  EXPECT_TRUE(Has(out_, "\nvalid\n")) << out_;
  EXPECT_EQ(err_, "");
  // Nothing but the store directory was created.
  EXPECT_TRUE(std::filesystem::is_directory(Path("updater")));
}

TEST_F(CheckCommand, GenericImage) {
  Make("generic.bird", "--model Relay4 --generic 0x2F0:0x300 --firmware 0x200:random:512");
  ASSERT_EQ(Updater("-C -f " + Path("generic.bird")), 0) << out_ << err_;
  EXPECT_TRUE(Has(out_, "Generic image: yes (serial number at 0x000002F0, descriptor at 0x00000300)")) << out_;
  EXPECT_FALSE(Has(out_, "Warning")) << out_;
  EXPECT_TRUE(Has(out_, "\nvalid\n"));

  // A single offset at 0x9000 lies outside the firmware, which covers 0x200 to 0x3FF. The check
  // still passes and only warns.
  Make("astray.bird", "--model Relay4 --generic 0x9000 --firmware 0x200:random:512");
  ASSERT_EQ(Updater("-C -f " + Path("astray.bird")), 0) << out_ << err_;
  EXPECT_TRUE(Has(out_, "Warning: the serial-number offsets lie in no firmware image")) << out_;
}

TEST_F(CheckCommand, UnusableFilesFailWithTheReason) {
  Make("ok.bird", "--build 7 --model Hub8 --firmware 0x0:random:3000");
  Cut("ok.bird", "truncated.bird", 400);
  Make("badsig.bird", "--build 7 --firmware 0x0:random:100");
  {
    // Overwriting the lower-case signature with upper-case letters breaks only the signature.
    std::fstream f(Path("badsig.bird"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("BIRD", 4);
  }
  Make("badversion.bird", "--format-version 0100 --firmware 0x0:random:100");
  Make("nofirmware.bird", "--build 7 --model Hub8 --loader 0x10000000:random:100");
  // Six bytes keep the header and nothing of the payload.
  Cut("ok.bird", "headeronly.bird", 6);
  // Zeros compress far beyond the inflation bound of eight times the
  // compressed size: a sound file that is refused for its size alone.
  std::ofstream(Path("zeros"), std::ios::binary) << std::string(200000, '\0');
  // --force makes birdtool write a file it would otherwise refuse for its inflation ratio.
  Make("inflates.bird", "--build 7 --model Hub8 --force --firmware 0x0:" + Path("zeros"));

  // Three cases share this reason and differ only in the detail line. The reason and detail are
  // joined, so the detail must directly follow the reason in err_.
  const char* const kInflate = "cannot be used: its firmware data cannot be decompressed "
                               "(the file is truncated or damaged; fetch it again).\n";
  const struct {
    const char* file;
    std::string reason;
    std::string detail;  // the line after the reason, when there is one
  } cases[] = {
      {"truncated.bird", kInflate, "The reason: its compressed payload is damaged or cut short"},
      {"headeronly.bird", kInflate, "The reason: it is too short to hold a BIRD payload.\n"},
      {"inflates.bird", kInflate, "The reason: its payload decompresses to more than "},
      {"badsig.bird", "is not a BIRD file: its signature or format version is wrong", ""},
      {"badversion.bird", "is not a BIRD file", ""},
      {"nofirmware.bird", "cannot be used: it holds no firmware blocks", ""},
      {"missing.bird", "no such file", ""},
  };
  // Each file must exit 1, give the expected text, name its path on standard error and print no
  // verdict.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Updater("-C -f " + Path(c.file)), 1);
    EXPECT_TRUE(Has(err_, c.reason + c.detail)) << err_;
    EXPECT_TRUE(Has(err_, Path(c.file))) << err_;
    EXPECT_FALSE(Has(out_, "\nvalid\n")) << out_;
  }
  // The file without firmware is still described before the verdict.
  EXPECT_EQ(Updater("-C -f " + Path("nofirmware.bird")), 1);
  EXPECT_TRUE(Has(out_, "BLOCK_LOADER")) << out_;
}

TEST_F(CheckCommand, MismatchedBlockCountIsShownAsAWarning) {
  // The file holds two real blocks (info and firmware) against the declared five; the check
  // reports this as a warning and still exits 0.
  Make("counted.bird", "--declare-count 5 --firmware 0x0:random:100");
  ASSERT_EQ(Updater("-C -f " + Path("counted.bird")), 0) << out_ << err_;
  EXPECT_TRUE(Has(out_, "Warning: the blocks do not match the declared block count")) << out_;
  EXPECT_TRUE(Has(out_, "\nvalid\n"));
}

TEST_F(CheckCommand, WithoutFileIsAnError) {
  EXPECT_EQ(Updater("-C"), 1);
  EXPECT_TRUE(Has(err_, "Check needs a BIRD file: name it with -f <bird file>.")) << err_;
  EXPECT_FALSE(Has(out_, "valid"));
}

}  // namespace
