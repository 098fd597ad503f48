// Mistakes a user makes, end to end: for each command line the exit status
// and the words the reason on standard error must hold (and words that must
// not appear), run against the updater executable; and the reasons that
// follow a failed load of a BIRD file or a stored build.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/aDirectory.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "updater/BirdFileReason.h"

using testsupport::ProcessResult;
using testsupport::RunProgram;

namespace {

// The ofstream is a temporary that is closed at the end of this statement, so the bytes are on
// disk before the next step reads the file; open or write failures are not checked here.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Puts a newline after every line, the last one included, so the expected texts below end in "\n";
// an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A header that passes the signature check, then bytes that do not inflate.
const std::string kDamaged = std::string("bird\x01\x01", 6) + std::string(40, '\x55');

// Builds one directory of bad inputs per test: a directory named like a BIRD file, empty, text,
// too short, damaged, pseudo-random and unreadable files, a plain file to use as a store, and a
// read-only directory.
class Mistakes : public testing::Test {
 protected:
  void SetUp() override {
    // The runs marked unprivileged lose their rights, yet they still create their store under this
    // directory, so everyone needs write access here.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);  // the unprivileged runs write their store here
    // A directory with a .bird name, so a check has to tell it apart from a regular file instead
    // of failing at open.
    ASSERT_EQ(mkdir((dir_ + "/folder.bird").c_str(), 0755), 0);
    write_file(dir_ + "/empty.bird", "");
    write_file(dir_ + "/text.bird", "this is a text file, not firmware\n");
    // Three bytes, fewer than the six-byte header that kDamaged starts with, so this file is
    // reported as too short rather than as having a wrong signature.
    write_file(dir_ + "/short.bird", "bir");
    write_file(dir_ + "/damaged.bird", kDamaged);
    std::string noise;
    // A fixed, repeatable 300-byte pattern; the tests expect it to fail the signature check, not
    // the decompression.
    for (int i = 0; i < 300; ++i) noise += static_cast<char>((i * 131 + 7) & 0xFF);
    write_file(dir_ + "/random.bird", noise);
    write_file(dir_ + "/secret.bird", kDamaged);
    // Mode 0 makes the file unreadable for an ordinary user. A superuser can still read it, which
    // is why the table test drops its rights or skips.
    ASSERT_EQ(chmod((dir_ + "/secret.bird").c_str(), 0), 0);
    write_file(dir_ + "/plain-file", "x");
    // Mode 0555 means the updater cannot create its "updater" subdirectory here, which produces
    // the "Permission denied" reason.
    ASSERT_EQ(mkdir((dir_ + "/readonly").c_str(), 0555), 0);
  }
  void TearDown() override {
    // Gives back the write bit taken away in SetUp, so that the entries of the temporary directory
    // can be removed again.
    chmod((dir_ + "/readonly").c_str(), 0755);
  }

  // Replaces every "{DIR}" with dir_ and then searches on from the end of the inserted text, so a
  // path that itself contains "{DIR}" is not expanded again. Example: with dir_ "/tmp/x", "{DIR}/a
  // {DIR}/b" becomes "/tmp/x/a /tmp/x/b".
  std::string expand(std::string text) const {
    for (size_t at = text.find("{DIR}"); at != std::string::npos; at = text.find("{DIR}", at)) {
      text.replace(at, 5, dir_);
      at += dir_.size();
    }
    return text;
  }

  // tmp_ has to be declared before dir_: members are initialised in declaration order, and dir_
  // copies tmp_.path().
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// One row of the table below. stderrHas entries go through expand before they are matched;
// stdoutLacks entries are matched exactly as written.
struct Mistake {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> stderrHas;
  std::vector<std::string> stdoutLacks;
  bool unprivileged;  // run as an ordinary user, so that permissions count
};

// Makes gtest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

// A URL that should refuse connections straight away, so the server failures show up without
// waiting on a timeout.
const char* const kNoServer = "http://127.0.0.1:1/cgi/u";  // nothing listens on port 1

// A row with exit status 0 stands for a warning that does not stop the run, such as the cluster
// and attached-value rows. stdoutLacks rules out output that would mislead, for example "valid"
// after a failed check, or "Retrieving" after a build number that was refused.
std::vector<Mistake> mistakes() {
  return {
      {"CheckDirectory", {"-C", "-f", "{DIR}/folder.bird", "-i", "{DIR}"}, 1,
       {"{DIR}/folder.bird cannot be used: it is a directory, not a regular file."}, {"valid"}, false},
      {"CheckUnreadable", {"-C", "-f", "{DIR}/secret.bird", "-i", "{DIR}"}, 1,
       {"{DIR}/secret.bird cannot be used: it cannot be opened: Permission denied."}, {"valid"}, true},
      {"CheckEmpty", {"-C", "-f", "{DIR}/empty.bird", "-i", "{DIR}"}, 1,
       {"{DIR}/empty.bird is not a BIRD file: it is empty."}, {"valid"}, false},
      {"CheckTooShort", {"-C", "-f", "{DIR}/short.bird", "-i", "{DIR}"}, 1,
       {"{DIR}/short.bird is not a BIRD file: it is too short"}, {"valid"}, false},
      {"CheckText", {"-C", "-f", "{DIR}/text.bird", "-i", "{DIR}"}, 1,
       {"{DIR}/text.bird is not a BIRD file: its signature or format version is wrong."}, {"valid"}, false},
      {"CheckMissing", {"-C", "-f", "{DIR}/none.bird", "-i", "{DIR}"}, 1,
       {"{DIR}/none.bird cannot be used: there is no such file."}, {"valid"}, false},
      {"StoreIsAFile", {"-L", "-d", "40F5849A", "-i", "{DIR}/plain-file"}, 1,
       {"Could not find updater directory at {DIR}/plain-file/updater\n",
        "The reason: {DIR}/plain-file is not a directory.\n", "Choose another store directory with -i <directory>."},
       {}, false},
      {"StoreNotWritable", {"-L", "-d", "40F5849A", "-i", "{DIR}/readonly"}, 1,
       {"Could not find updater directory at {DIR}/readonly/updater\n",
        "The reason: cannot create {DIR}/readonly/updater: Permission denied.\n", "-i <directory>"},
       {}, true},
      {"BuildsWithoutServer", {"-B", "-d", "40F5849A", "-u", kNoServer, "-i", "{DIR}"}, 1,
       {"Server request failed for http://127.0.0.1:1/cgi/u\n"}, {"No builds found"}, false},
      {"TokenWithoutServer", {"-J", "-d", "40F5849A", "-u", kNoServer, "-i", "{DIR}"}, 1,
       {"Server request failed for http://127.0.0.1:1/cgi/u\n"}, {"\n\n"}, false},
      {"RecoverWithoutPort", {"-U", "-t", "RECOVER", "-i", "{DIR}"}, 1,
       {"No serial port was named: give the boot loader's port with -s PORT"}, {}, false},
      {"ClusteredOptionsNamed", {"-LB", "-d", "40F5849A", "-i", "{DIR}"}, 0,
       {"Warning: ignored option [-LB]: options are given one per word"}, {}, false},
      {"AttachedBuildNamed", {"-b1234", "-L", "-d", "40F5849A", "-i", "{DIR}"}, 0,
       {"Warning: ignored option [-b1234]: a value is given after a space or \"=\""}, {}, false},
      {"BuildNotANumber", {"-G", "-d", "40F5849A", "-b", "latest", "-i", "{DIR}"}, 1,
       {"Invalid build number [latest]"}, {"Retrieving"}, false},
      {"UpdateMissingFile", {"-U", "-d", "40F5849A", "-f", "{DIR}/none.bird", "-i", "{DIR}"}, 1,
       {"Failed to load bird file\n", "{DIR}/none.bird cannot be used: there is no such file."}, {}, false},
      {"UpdateBuildNotStored", {"-U", "-d", "40F5849A", "-b", "1999", "-i", "{DIR}"}, 1,
       {"Failed to load bird file\n", "Build 1999 of device 40F5849A is not stored", "-G -d 40F5849A -b 1999"},
       {}, false},
  };
}

// Adds the Mistake parameter to the Mistakes fixture, so every row gets its own fresh set of
// files.
class MistakeTable : public Mistakes, public testing::WithParamInterface<Mistake> {};

TEST_P(MistakeTable, ExitStatusAndReason) {
  const Mistake& m = GetParam();
  // If this user is not the superuser and can still read the mode-0 file, the permission rows
  // cannot fail the way the table expects, so they are skipped.
  if (m.unprivileged && geteuid() != 0 && access(expand("{DIR}/secret.bird").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "permissions do not hold for this user";
  }
  std::vector<std::string> argv = {UPDATER_BINARY};
  for (const std::string& a : m.args) argv.push_back(expand(a));
  std::function<void()> setup;
  // A superuser ignores file modes, so the child process drops its rights before it runs the
  // updater.
  if (m.unprivileged && geteuid() == 0) {
    setup = [] {
      // The group has to be dropped before the user: once the user id is gone, the process may no
      // longer change its group. If either call fails, the child ends with status 126, and the
      // status check then reports it; the updater never runs with full rights.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    };
  }
  ProcessResult r = RunProgram(argv, {}, 30000, setup);
  // A run that hangs has no exit status worth comparing, so the test stops at this point.
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, m.status) << r.err;
  for (const std::string& words : m.stderrHas) {
    EXPECT_NE(r.err.find(expand(words)), std::string::npos) << "missing [" << expand(words) << "] in\n" << r.err;
  }
  // Only standard output is searched here, so these words may still appear on standard error.
  for (const std::string& words : m.stdoutLacks) {
    EXPECT_EQ(r.out.find(words), std::string::npos) << "unexpected [" << words << "] in\n" << r.out;
  }
}

// The test names come from Mistake::name, so every name has to be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Updater, MistakeTable, testing::ValuesIn(mistakes()),
                         [](const testing::TestParamInfo<Mistake>& info) { return info.param.name; });

// What an update prints after "Failed to load bird file".
TEST_F(Mistakes, UpdateReasonForAFileGivenWithF) {
  // Each reason should start with the full path of the file. None of them suggests fetching with
  // -G, because the file belongs to the user and does not come from the store.
  const struct {
    const char* file;
    const char* words;
  } cases[] = {
      {"none.bird", "none.bird cannot be used: there is no such file."},
      {"folder.bird", "folder.bird cannot be used: it is a directory, not a regular file."},
      {"empty.bird", "empty.bird is not a BIRD file: it is empty."},
      {"text.bird", "text.bird is not a BIRD file: its signature or format version is wrong."},
      {"random.bird", "random.bird is not a BIRD file: its signature or format version is wrong."},
      {"damaged.bird", "damaged.bird cannot be used: its firmware data cannot be decompressed"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.file;
    // With a path given, the store, serial and build arguments are present, but the expected text
    // is about the named file only.
    const std::string text = joined(BirdFile_UpdateReason(path, dir_ + "/updater", 0x40F5849A, 1999));
    EXPECT_NE(text.find(dir_ + "/" + c.words), std::string::npos) << text;
    EXPECT_EQ(text.find("-G -d"), std::string::npos) << text;  // a file of the user's, not the store's
  }
  // The damaged file also says what the decompression found.
  const std::string damaged = joined(BirdFile_UpdateReason(dir_ + "/damaged.bird", dir_, 1, 1));
  EXPECT_NE(damaged.find("\nThe reason: "), std::string::npos) << damaged;
}

TEST_F(Mistakes, UpdateReasonForAStoredBuild) {
  const std::string store = dir_ + "/updater";
  // An empty path makes BirdFile_UpdateReason look in the store. The serial 0x40F5849A shows up as
  // "40F5849A", and the file it looks for is store/40F5849A/1999.bird.
  const std::string text = joined(BirdFile_UpdateReason("", store, 0x40F5849A, 1999));
  EXPECT_EQ(text, "Build 1999 of device 40F5849A is not stored (no " + store +
                      "/40F5849A/1999.bird).\nFetch it with -G -d 40F5849A -b 1999, or name a BIRD file with -f.\n");

  // A stored file that is damaged: its own reason, then fetching it again.
  ASSERT_EQ(aDirectory_Ensure((store + "/40F5849A").c_str(), 0755), aErrNone);
  write_file(store + "/40F5849A/1999.bird", kDamaged);
  const std::string damaged = joined(BirdFile_UpdateReason("", store, 0x40F5849A, 1999));
  EXPECT_NE(damaged.find(store + "/40F5849A/1999.bird cannot be used: its firmware data cannot be decompressed"),
            std::string::npos)
      << damaged;
  // A stored file that is damaged gets the advice "Fetch it again", where a build missing from the
  // store gets "Fetch it".
  EXPECT_NE(damaged.find("Fetch it again with -G -d 40F5849A -b 1999.\n"), std::string::npos) << damaged;
}

}  // namespace
