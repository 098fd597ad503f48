// Which module an update may write when the one named does not answer
// under its own serial number, what a failed or stopped update says, and the
// files refused before any module is touched. The updater runs against
// virtual modules on the emulated USB bus; since a module missing from USB
// is also searched for over TCP/IP (a multicast), every run happens inside a
// network namespace of its own, where nothing leaves the machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e_update/UpdateRig.h"
#include "tests/support/temp_dir.h"
#include "tests/transport/netns.h"

using testsupport::TempDir;

namespace {

const char* const kAbsent = "11111111";

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testns::WhyUnavailable();
    if (!why.empty()) GTEST_SKIP() << "needs network namespaces: " << why;
    pair_ = std::make_unique<testns::NamespacePair>();
    ASSERT_TRUE(pair_->ok()) << pair_->error();
    inside_ = std::make_unique<testns::InNamespace>(pair_->inside());
    ASSERT_TRUE(inside_->ok());
    std::string seen;
    ASSERT_TRUE(testns::FencedIn(&seen)) << seen;
    store_ = dir_ / "store";
    dump_ = dir_ / "dump";
    mkdir(dump_.c_str(), 0755);
  }
  void TearDown() override {
    inside_.reset();
    pair_.reset();
  }
  // A module waiting in its loader under DEADDEAD, dumping into dump/<name>.
  std::vector<std::string> Waiting(const std::string& serial, const std::string& name) const {
    mkdir((dump_ + "/" + name).c_str(), 0755);
    return {"--module", serial + ":13", "--start-in-loader", "--loader-serial", "DEADDEAD",
            "--dump-dir", dump_ + "/" + name};
  }
  void Journal(const std::string& serial, const std::string& place) const {
    const std::string folder = store_ + "/updater/" + serial;
    RunProgram({"mkdir", "-p", folder});
    std::ofstream(folder + "/.update") << "SERIAL=" << serial << "\nTRANSPORT=USB\nPLACE=" << place << "\n";
  }
  bool Written(const std::string& name) const { return access((dump_ + "/" + name + "/firmware.bin").c_str(), F_OK) == 0; }

  TempDir dir_;
  std::string store_;
  std::string dump_;
  std::unique_ptr<testns::NamespacePair> pair_;
  std::unique_ptr<testns::InNamespace> inside_;
};

// A module waiting in its loader is written only when the store records an
// interrupted update of the module named at the place where it waits, or
// when -OVERRIDE confirms the only one waiting; otherwise the run names the
// waiting modules and their places, writes nothing and exits 1.
TEST_F(ResumeTest, ModuleWaitingInItsLoader) {
  struct Case {
    const char* name;
    int waiting;              // modules waiting in their loader, ports 1, 2
    const char* journalPlace;  // "" for no record
    bool override;
    int status;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"no record", 1, "", false, 1,
       {"Failed to connect to module [11111111]", "1 module waits in its loader", "USB 1-1",
        "No interrupted update of 11111111 is recorded", "-OVERRIDE"}},
      {"record at another place", 1, "1-7", false, 1,
       {"Failed to connect to module [11111111]", "was recorded at USB 1-7"}},
      {"two waiting, record at one of them", 2, "1-1", false, 0,
       {"waits in its loader as DEADDEAD at USB 1-1; finishing its interrupted update"}},
      {"two waiting, record at neither", 2, "1-5", false, 1,
       {"2 modules wait in their loader", "USB 1-1", "USB 1-2", "was recorded at USB 1-5"}},
      {"two waiting, override", 2, "", true, 1, {"More than one module waits"}},
      {"record at its place", 1, "1-1", false, 0,
       {"waits in its loader as DEADDEAD at USB 1-1; finishing its interrupted update"}},
      {"no record, override", 1, "", true, 0, {"writing it as -OVERRIDE asks"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunProgram({"rm", "-rf", store_, dump_ + "/a", dump_ + "/b"});
    const Image image = MakeImage(dir_.path(), "fw", {.serial = 0x11111111, .firmwareBytes = 3000});
    std::vector<std::string> bus = Waiting("0000BEEF", "a");
    if (c.waiting == 2) {
      const std::vector<std::string> second = Waiting("0000CAFE", "b");
      bus.insert(bus.end(), second.begin(), second.end());
    }
    if (*c.journalPlace) Journal(kAbsent, c.journalPlace);
    std::vector<std::string> args = {"-U", "-d", kAbsent, "-f", image.path};
    if (c.override) args.push_back("-OVERRIDE");
    const RunResult r = RunUpdater(store_, bus, args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& w : c.words) EXPECT_TRUE(Contains(r.out + r.err, w)) << w << "\n" << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(ReadBytes(dump_ + "/a/firmware.bin"), image.firmware);
      EXPECT_FALSE(Written("b")) << "the other waiting module was written";
      EXPECT_NE(access((store_ + "/updater/" + kAbsent + "/.update").c_str(), F_OK), 0)
          << "the record of the finished update was left";
    } else {
      EXPECT_FALSE(Written("a")) << "a module that was not named was written";
      EXPECT_FALSE(Written("b")) << "a module that was not named was written";
    }
  }
}

// Every failed update ends with one line naming the phase it stopped in,
// the cause and where that leaves the module.
TEST_F(ResumeTest, FailedUpdateSaysWhereItStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> module;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"link lost in the firmware", {"--drop-after-bytes", "6000"},
       {"Update of module 1A2B3C4D stopped in the firmware block 1 of 1 at byte",
        "The module waits in its loader; run the same command again to finish the update."}},
      {"loader never comes back", {"--never-return"},
       {"stopped in the reconnection after the loader start",
        "run the same command again to finish the update"}},
      {"bad loader checksum", {"--wrong-checksums", "1"},
       {"stopped in the loader transfer", "The module still runs its firmware"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = MakeImage(dir_.path(), "fw", {.firmwareBytes = 20000});
    std::vector<std::string> bus = {"--module", "1A2B3C4D:13"};
    bus.insert(bus.end(), c.module.begin(), c.module.end());
    const RunResult r = RunUpdater(store_, bus, {"-U", "-d", "1A2B3C4D", "-f", image.path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& w : c.words) EXPECT_TRUE(Contains(r.err, w)) << w << "\n" << r.out << r.err;
  }
}

// Ctrl-C in the middle of the firmware ends the update at a packet boundary
// with the same line, exit 1; the same command run again finishes it.
TEST_F(ResumeTest, InterruptedByCtrlCAndFinishedByTheNextRun) {
  const Image image = MakeImage(dir_.path(), "fw", {.firmwareBytes = 60000});
  mkdir((dump_ + "/m").c_str(), 0755);
  const std::string update = "$UPDATER -m 0 -U -d 1A2B3C4D -f " + image.path;
  const std::string script = update + " >out1 2>err1 & P=$!; " +
                             "i=0; while ! grep -q 'Transferring firmware block' out1 && [ $i -lt 100 ]; do "
                             "sleep 0.1; i=$((i+1)); done; sleep 0.3; kill -INT $P; wait $P; echo first=$?; "
                             "cat err1 >&2; " + update + "; echo second=$?";
  const std::string cwd = dir_.path();
  const RunResult r = RunScript(store_, {"--module", "1A2B3C4D:13", "--delay-ms", "1", "--dump-dir", dump_ + "/m"},
                                "cd " + cwd + " || exit 9; " + script);
  EXPECT_TRUE(Contains(r.out, "first=1")) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "stopped by Ctrl-C (SIGINT)")) << r.err;
  EXPECT_TRUE(Contains(r.out, "second=0")) << r.out << r.err;
  EXPECT_EQ(ReadBytes(dump_ + "/m/firmware.bin"), image.firmware);
}

// Files that cannot be written whole are refused with the reason before any
// module is touched.
TEST_F(ResumeTest, UnwritableFilesAreRefusedFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;  // birdtool block options
    std::string words;
  };
  const std::string two = dir_ / "two";
  std::ofstream(two) << "ab";
  const Case cases[] = {
      {"only an info block", {}, "it holds no firmware block"},
      {"firmware block with no image", {"--firmware", "0x0:random:0"}, "firmware block 1 holds 4 bytes"},
      {"block shorter than its address", {"--firmware", "0x0:random:100", "--block", "1:" + two},
       "firmware block 2 holds 2 bytes"},
      {"generic image with its serial offset outside the firmware",
       {"--firmware", "0x0:random:100", "--generic", "0x9000"}, "lies in no firmware block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "bad.bird";
    std::vector<std::string> argv = {BIRDTOOL_PATH, "-o", path, "--serial", "1A2B3C4D", "--model", "TessLoad1"};
    argv.insert(argv.end(), c.blocks.begin(), c.blocks.end());
    ASSERT_EQ(RunProgram(argv).status, 0);
    mkdir((dump_ + "/x").c_str(), 0755);
    const RunResult r = RunUpdater(store_, {"--module", "1A2B3C4D:13", "--dump-dir", dump_ + "/x"},
                                   {"-X", "0x400", "-U", "-d", "1A2B3C4D", "-f", path, "-OVERRIDE"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.words)) << r.out << r.err;
    EXPECT_FALSE(Contains(r.err, "val_UPGRADE_INIT")) << "the module was asked to prepare an upgrade";
    EXPECT_FALSE(Written("x"));
  }
}

// -U says what it replaces and what it wrote, warns when the file is not
// newer, and says what does not fit when validation refuses the file.
TEST_F(ResumeTest, SaysWhatChangesAndWhatDoesNotFit) {
  struct Case {
    const char* name;
    ImageSpec image;
    int status;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"newer build", {.build = 2000, .version = "2.12.3"}, 0,
       {"Module 1A2B3C4D runs firmware 2.12.2 (build 1000); writing 2.12.3 (build 2000)",
        "Module 1A2B3C4D now runs firmware 2.12.3 (build 2000)"}},
      {"older build", {.build = 900, .version = "2.12.1"}, 0,
       {"Warning: build 900 is older than the build the module runs (1000)"}},
      {"same build", {.build = 1000, .version = "2.12.2"}, 0, {"Warning: build 1000 is already the build"}},
      {"file for another module", {.serial = 0x0BADF00D}, 1,
       {"Birdfile failed validation", "The file is for module 0BADF00D, not for module 1A2B3C4D."}},
      {"file for another model", {.model = "TessHub4"}, 1,
       {"Birdfile failed validation", "The file is for a TessHub4; the connected module is a TessLoad1 (model 19)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = MakeImage(dir_.path(), "fw", c.image);
    const RunResult r = RunUpdater(
        store_, {"--module", "1A2B3C4D:13", "--version-after", "2.12.3", "--build-after", "2000"},
        {"-U", "-d", "1A2B3C4D", "-f", image.path});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& w : c.words) EXPECT_TRUE(Contains(r.out + r.err, w)) << w << "\n" << r.out << r.err;
  }
}

// -I shows the record of an update that did not finish, with the place of
// the module, until the update is finished.
TEST_F(ResumeTest, InfoShowsAnUnfinishedUpdate) {
  const Image image = MakeImage(dir_.path(), "fw", {.firmwareBytes = 20000});
  const std::string update = "$UPDATER -U -d 1A2B3C4D -f " + image.path + " >/dev/null 2>&1";
  const RunResult r = RunScript(store_, {"--module", "1A2B3C4D:13", "--drop-after-bytes", "9000"},
                                update + "; echo first=$?; $UPDATER -I -d 1A2B3C4D; echo ===; " + update +
                                    "; echo second=$?; $UPDATER -I -d 1A2B3C4D");
  const std::string before = r.out.substr(0, r.out.find("==="));
  const std::string after = r.out.substr(r.out.find("===") + 3);
  EXPECT_TRUE(Contains(before, "first=1")) << r.out << r.err;
  EXPECT_TRUE(Contains(before, "Update under way since")) << r.out;
  EXPECT_TRUE(Contains(before, "PLACE=1-1")) << r.out;
  EXPECT_TRUE(Contains(before, "TRANSPORT=USB")) << r.out;
  EXPECT_TRUE(Contains(before, "FILE=" + image.path)) << r.out;
  EXPECT_TRUE(Contains(after, "second=0")) << r.out << r.err;
  EXPECT_FALSE(Contains(after, "Update under way")) << r.out;
}

// A module whose loader shows the default serial number is found again at
// its own place after the loader start, also while another module waits in
// its loader under the same serial number; that one is never written.
TEST_F(ResumeTest, LoaderUnderTheDefaultSerialBesideAnotherWaiting) {
  const Image image = MakeImage(dir_.path(), "fw", {.firmwareBytes = 3000});
  std::vector<std::string> bus = Waiting("0000BEEF", "a");
  mkdir((dump_ + "/m").c_str(), 0755);
  const std::vector<std::string> mine = {"--module", "1A2B3C4D:13", "--loader-serial", "DEADDEAD",
                                         "--dump-dir", dump_ + "/m"};
  bus.insert(bus.end(), mine.begin(), mine.end());
  const RunResult r = RunUpdater(store_, bus, {"-U", "-d", "1A2B3C4D", "-f", image.path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadBytes(dump_ + "/m/firmware.bin"), image.firmware);
  EXPECT_FALSE(Written("a")) << "the other waiting module was written";
}

// A module that this user may not open is named with its place and the
// way to get access, by -D and by an update that does not find its module.
TEST_F(ResumeTest, ModuleThatCannotBeOpenedIsReported) {
  const std::vector<std::string> bus = {"--module", "1234ABCD:13", "--module", "0000BEEF:13", "--denied"};
  const std::string place = "A module on USB at 1-2 could not be opened (serial number 0000BEEF): permission denied";
  const RunResult d = RunUpdater(store_, bus, {"-D"});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_TRUE(Contains(d.out, "1234ABCD")) << d.out;
  EXPECT_TRUE(Contains(d.err, place)) << d.err;
  EXPECT_TRUE(Contains(d.err, "plugdev")) << d.err;
  const RunResult j = RunUpdater(store_, bus, {"-D", "--json"});
  EXPECT_TRUE(Contains(j.out, "\"place\":\"error\"")) << j.out;
  const Image image = MakeImage(dir_.path(), "fw", {.serial = 0x0000BEEF});
  const RunResult u = RunUpdater(store_, bus, {"-U", "-d", "0000BEEF", "-f", image.path});
  EXPECT_EQ(u.status, 1) << u.out << u.err;
  EXPECT_TRUE(Contains(u.err, "Failed to connect to module [0000BEEF]")) << u.err;
  EXPECT_TRUE(Contains(u.err, place)) << u.err;
}

// The README's recipe: every module -D lists, updated side by side by
// xargs -P from the JSON lines, with one generic image.
TEST_F(ResumeTest, EveryModuleOfTheHostUpdatedSideBySide) {
  const Image image = MakeImage(dir_.path(), "fw", {.serial = 0, .firmwareBytes = 4000, .generic = "0x10"});
  std::vector<std::string> bus;
  for (const char* serial : {"5A000001", "5A000002", "5A000003"}) {
    mkdir((dump_ + "/" + serial).c_str(), 0755);
    bus.insert(bus.end(), {"--module", std::string(serial) + ":13", "--dump-dir", dump_ + "/" + serial});
  }
  const RunResult r = RunScript(
      store_, bus,
      "$UPDATER -D --json | sed -n 's/.*\"type\":\"module\".*\"serial\":\"\\([0-9A-F]\\{8\\}\\)\".*/\\1/p' | "
      "xargs -P 3 -I{} $UPDATER -U -d {} -f " + image.path + "; echo rc=$?");
  EXPECT_TRUE(Contains(r.out, "rc=0")) << r.out << r.err;
  for (const char* serial : {"5A000001", "5A000002", "5A000003"}) {
    const Bytes flashed = ReadBytes(dump_ + "/" + serial + "/firmware.bin");
    EXPECT_EQ(flashed.size(), image.firmware.size()) << serial;
    // The generic image got this module's serial number at 0x10.
    ASSERT_GE(flashed.size(), 0x14u);
    EXPECT_EQ(flashed[0x10] | flashed[0x11] << 8 | flashed[0x12] << 16 | static_cast<uint32_t>(flashed[0x13]) << 24,
              strtoul(serial, nullptr, 16))
        << serial;
  }
}

}  // namespace
