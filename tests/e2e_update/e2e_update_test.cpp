// The updater executable end to end against virtual modules on the emulated
// USB bus: -D (direct and behind a router) and -U (from a file, from the
// store, generic images, validation, both data paths, faults, an update
// interrupted and finished by a second run).
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/e2e_update/UpdateRig.h"
#include "tests/support/temp_dir.h"

using testsupport::TempDir;

namespace {

// The same serial in text and as a number; it matches ImageSpec's default serial, so default
// images fit the virtual module.
const char* const kSerial = "1A2B3C4D";
constexpr uint32_t kSerialValue = 0x1A2B3C4D;

// Each test gets a scratch folder holding the updater store and the folder where virtual modules
// dump what they flash.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_ / "store";
    dump_ = dir_ / "dump";
    // The dump folder is created up front because it is handed to virtual_usb through --dump-dir.
    // The store folder is left for the updater or StoreBuild to create.
    mkdir(dump_.c_str(), 0755);
  }
  // Always one virtual module with kSerial; extra virtual_usb arguments such as fault switches are
  // appended after it.
  std::vector<std::string> Module(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--module", std::string(kSerial) + ":13", "--dump-dir", dump_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  Bytes Flashed(const std::string& sub = "") const {
    // With sub, the flash dump of a module behind a router is read from its own subfolder; a
    // module that flashed nothing yields empty bytes.
    return ReadBytes(dump_ + (sub.empty() ? "" : "/" + sub) + "/firmware.bin");
  }
  // The per-device settings file in the store, where the updater records transfers and downloads.
  std::string Settings() const { return ReadText(store_ + "/updater/" + kSerial + "/.settings"); }
  // Places the image as store/updater/SERIAL/BUILD.bird, where a -b BUILD run or the latest-build
  // choice looks for it; the mkdir -p creates the folder.
  void StoreBuild(const Image& image, unsigned build) const {
    const std::string folder = store_ + "/updater/" + kSerial;
    RunProgram({"mkdir", "-p", folder});
    RunProgram({"cp", image.path, folder + "/" + std::to_string(build) + ".bird"});
  }

  TempDir dir_;
  std::string store_;
  std::string dump_;
};

TEST_F(UpdateTest, FromFileWritesTheImageAndRecordsTheTransfer) {
  const Image image = MakeImage(dir_.path(), "fw", {});
  // Both runs share one virtual_usb session. The -D after a successful update lists the module
  // with the version and build that --version-after and --build-after give it, as the last
  // expectation checks.
  const RunResult r = RunScript(store_, Module({"--version-after", "2.12.3", "--build-after", "2000"}),
                                "$UPDATER -U -d 1A2B3C4D -f " + image.path + " && $UPDATER -D");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Updating from Birdfile: " + image.path));
  // The defaults are 600 loader bytes and 10000 firmware bytes; each block is reported as 4 bytes
  // larger, at 604 and 10004.
  EXPECT_TRUE(Contains(r.out, "Transferring loader block 1 of 1, 604 bytes"));
  EXPECT_TRUE(Contains(r.out, "Transferring firmware block 1 of 1, 10004 bytes"));
  // The throughput has its own line, after the update time, and counts the
  // firmware bytes (not the loader's).
  const size_t timeAt = r.out.find("\nUpdate time: ");
  const size_t throughputAt = r.out.find("\nThroughput: ");
  ASSERT_NE(timeAt, std::string::npos) << r.out;
  ASSERT_NE(throughputAt, std::string::npos) << r.out;
  EXPECT_LT(timeAt, throughputAt);
  // The search starts at the throughput line, so the byte count has to be on that line and not
  // somewhere earlier.
  EXPECT_NE(r.out.find(" bytes/sec (10000 bytes of firmware in ", throughputAt), std::string::npos) << r.out;
  EXPECT_TRUE(Contains(r.out, "1A2B3C4D  02       02      TessLoad1      2.12.3 (      2000)"));
  EXPECT_EQ(Flashed(), image.firmware);
  // The loader dump must match too, so the test checks both blocks of the image.
  EXPECT_EQ(ReadBytes(dump_ + "/loader.bin"), image.loader);
  EXPECT_TRUE(Contains(Settings(), "LATEST_TRANSFER=" + image.path));
  EXPECT_TRUE(Contains(Settings(), "LAST_TRANSFER_DATE="));
}

TEST_F(UpdateTest, StoredBuildByNumber) {
  const Image image = MakeImage(dir_.path(), "fw", {});
  StoreBuild(image, 2000);
  // The build comes from the store copy placed by StoreBuild, even though an update URL is given.
  const RunResult r = RunUpdater(store_, Module(), {"-U", "-d", kSerial, "-b", "2000", "-u", "http://127.0.0.1:9/cgi/u"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Updating firmware with build: 2000"));
  EXPECT_EQ(Flashed(), image.firmware);
  EXPECT_TRUE(Contains(Settings(), "LATEST_TRANSFER=2000.bird"));
}

TEST_F(UpdateTest, BuildThatIsNotStoredIsNotFetched) {
  // Same URL, but build 4242 is not stored: the run must fail to load it rather than fetch it, and
  // nothing is flashed.
  const RunResult r = RunUpdater(store_, Module(), {"-U", "-d", kSerial, "-b", "4242", "-u", "http://127.0.0.1:9/cgi/u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Failed to load bird file")) << r.err;
  EXPECT_TRUE(Flashed().empty());
}

// Choice of the build without -b: the server's latest when it is stored,
// else the last download, else nothing.
TEST_F(UpdateTest, LatestBuildChoice) {
  TempDir catalog;
  // The catalog offers builds 2000 and 3000 for the device, with 3000 marked as the latest.
  ASSERT_TRUE(MakeCatalogDevice(catalog.path(), kSerial, {{2000, "2.12.3", "TessLoad1"}, {3000, "2.12.4", "TessLoad1"}}, "", "3000"));
  LocalServer server;
  const std::string url = server.Start(catalog.path());
  ASSERT_FALSE(url.empty());

  // Nothing is stored yet, so the server's latest cannot be used and there is no last download:
  // the run fails.
  RunResult r = RunUpdater(store_, Module(), {"-U", "-d", kSerial, "-u", url});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "New firmware is available.  Updater will proceed if valid firmware is found locally."));
  EXPECT_TRUE(Contains(r.err, "Could not find valid build for this device.")) << r.err;

  const Image image = MakeImage(dir_.path(), "fw", {});
  StoreBuild(image, 2000);
  {
    // Names build 2000 as the last download; the device folder already exists from StoreBuild.
    std::ofstream settings(store_ + "/updater/" + kSerial + "/.settings");
    settings << "LATEST_DOWNLOAD=2000.bird\n";
  }
  r = RunUpdater(store_, Module(), {"-U", "-d", kSerial, "-u", url});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Updating with the Latest Download"));
  EXPECT_EQ(Flashed(), image.firmware);

  // Seed 9 gives firmware different from the first image's, so the flash comparison shows which
  // build was written.
  const Image latest = MakeImage(dir_.path(), "latest", {.seed = 9});
  StoreBuild(latest, 3000);
  // Once the server's latest build 3000 is stored, it is chosen over the last download.
  r = RunUpdater(store_, Module(), {"-U", "-d", kSerial, "-u", url});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Updating firmware with build: 3000"));
  EXPECT_EQ(Flashed(), latest.firmware);
}

TEST_F(UpdateTest, GenericImageGetsTheModulesSerialNumber) {
  ImageSpec spec;
  spec.serial = 0;
  // Serial field at 0x2F0 and descriptor at 0x300; serial 0 leaves the serial number out of the
  // image.
  spec.generic = "0x2F0:0x300";
  const Image image = MakeImage(dir_.path(), "generic", spec);
  const RunResult r = RunUpdater(store_, Module(), {"-U", "-d", kSerial, "-f", image.path});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Bytes expected = image.firmware;
  // The serial 0x1A2B3C4D goes in low byte first: 0x2F0=0x4D, 0x2F1=0x3C, 0x2F2=0x2B, 0x2F3=0x1A.
  for (int i = 0; i < 4; ++i) expected[0x2F0 + i] = static_cast<uint8_t>(kSerialValue >> (8 * i));
  // The eight serial characters "1A2B3C4D" go in every other byte from 0x300 to 0x30E; the bytes
  // between keep the firmware pattern.
  for (int i = 0; i < 8; ++i) expected[0x300 + 2 * i] = static_cast<uint8_t>(kSerial[i]);
  EXPECT_EQ(Flashed(), expected);
}

// A spec that fails validation against the default module, with an optional extra error line to
// look for.
struct RefusalCase {
  const char* name;
  ImageSpec spec;
  std::string errorLine;  // besides "Birdfile failed validation"
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public UpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, IsRefusedThenAcceptedWithOverride) {
  const Image image = MakeImage(dir_.path(), "other", GetParam().spec);
  RunResult r = RunUpdater(store_, Module(), {"-U", "-d", kSerial, "-f", image.path});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Birdfile failed validation")) << r.err;
  // An empty errorLine means only the general validation message is checked.
  if (!GetParam().errorLine.empty()) EXPECT_TRUE(Contains(r.err, GetParam().errorLine)) << r.err;
  EXPECT_TRUE(Flashed().empty());

  // The same image, now with -OVERRIDE, must go through and be flashed unchanged.
  r = RunUpdater(store_, Module(), {"-U", "-d", kSerial, "-f", image.path, "-OVERRIDE"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Flashed(), image.firmware);
}

// The first case changes only the model and the second only the serial; the lambda names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Validation, Refusal,
    ::testing::Values(
        RefusalCase{"OtherModel", {.model = "TessHub4"},
                    "Connected device model and Bird file model do not match [TessLoad1] (0)"},
        RefusalCase{"OtherSerial", {.serial = 0x11111111}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Both data paths write the same bytes; the default uses UEI byte values.
TEST_F(UpdateTest, PacketPathAndUEIBytesPath) {
  const Image image = MakeImage(dir_.path(), "fw", {});
  // Mode "1" and mode "0" must flash the same bytes; only mode "1" mentions val_UPGRADE_DATA_UEI
  // on standard error.
  for (const char* mode : {"1", "0"}) {
    // Labels failures with the mode, since both modes run in one test.
    SCOPED_TRACE(mode);
    const RunResult r =
        RunUpdater(store_, Module(), {"-X", "0x400", "-U", "-d", kSerial, "-f", image.path, "-m", mode});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Flashed(), image.firmware);
    EXPECT_EQ(Contains(r.err, "val_UPGRADE_DATA_UEI"), std::string(mode) == "1");
  }
}

// One injected fault: the virtual_usb switches that cause it, the expected exit status and
// messages, and a time limit.
struct FaultCase {
  const char* name;
  std::vector<std::string> moduleArgs;
  std::vector<std::string> updaterArgs;  // besides -X 0x10501 -U -d SERIAL -f FILE
  int status;
  std::vector<std::string> lines;  // in standard output or standard error
  size_t loaderBytes;  // 0: the image has no loader block, so that a fault
                       // counted from the start hits the firmware
  int maxSeconds;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Fault : public UpdateTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, EndsAsExpectedInBoundedTime) {
  const FaultCase& c = GetParam();
  const Image image = MakeImage(dir_.path(), "fw", {.loaderBytes = c.loaderBytes});
  std::vector<std::string> args = {"-X", "0x10501", "-U", "-d", kSerial, "-f", image.path};
  args.insert(args.end(), c.updaterArgs.begin(), c.updaterArgs.end());
  // A steady clock is used so that clock adjustments cannot distort the measured duration.
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = RunUpdater(store_, Module(c.moduleArgs), args);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // A run killed by RunUpdater's timeout would not show how the updater itself ends, so it fails
  // here before the status check.
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  for (const std::string& line : c.lines) EXPECT_TRUE(Contains(r.out + r.err, line)) << line;
  EXPECT_LE(seconds, c.maxSeconds);
  // A successful run must have flashed the whole firmware; a failed run must not have recorded a
  // transfer in the settings.
  if (c.status == 0)
    EXPECT_EQ(Flashed(), image.firmware);
  else
    EXPECT_FALSE(Contains(Settings(), "LATEST_TRANSFER"));
}

// Cases with loaderBytes 0 make the fault hit the firmware, and counts such as 3 short
// acknowledgements or 2 wrong checksums stay under the retry limit and succeed, while 100000 or
// 100 exceed it and fail. The limits are 30 or 60 seconds.
INSTANTIATE_TEST_SUITE_P(
    Injected, Fault,
    ::testing::Values(
        FaultCase{"ShortAcknowledgementsResent", {"--short-acks", "3"}, {"-m", "0"}, 0,
                  {"Invalid upgrade transfer response [25 != 26]"}, 0, 60},
        FaultCase{"EndlessShortAcknowledgements", {"--short-acks", "100000"}, {"-m", "0"}, 1,
                  {"giving up on this chunk", "Error firmware transfer block failed."}, 0, 60},
        FaultCase{"WrongChecksumRetried", {"--wrong-checksums", "2"}, {}, 0,
                  {"  Retry 1", "  Retry 2", "Unable to validate transfer"}, 0, 60},
        FaultCase{"WrongChecksumFiveTimes", {"--wrong-checksums", "100"}, {}, 1,
                  {"  Retry 4", "Error firmware transfer block failed."}, 0, 60},
        FaultCase{"BadLoaderChecksumStopsBeforeTheLoaderStarts", {"--wrong-checksums", "1"}, {}, 1,
                  {"Error loader transfer", "Transferred 0 blocks, 0 total bytes"}, 600, 30},
        FaultCase{"RefusedPrepare", {"--refuse-prepares", "1"}, {}, 1,
                  {"Error Preparing transfer [29, aErrInvalidOption]"}, 600, 30},
        FaultCase{"NeverComesBack", {"--never-return"}, {}, 1,
                  {"Attempting to reconnect DEFAULT sn. Attempt: 5 of 5", "Failed _transfer_firmware()"},
                  600, 60},
        FaultCase{"SilentModule", {"--drop-replies", "100000"}, {}, 1, {"Birdfile failed validation"}, 600, 30},
        FaultCase{"SilentAfterTheLoader", {"--silent-after-bytes", "2000"}, {}, 1,
                  {"Failed _transfer_firmware()"}, 600, 60},
        FaultCase{"RebootKeepsLinkAndAnswers", {"--reboot-keeps-link"}, {}, 0,
                  {"The module kept its link through the reboot and answers"}, 600, 60},
        FaultCase{"RebootKeepsLinkButNeverAnswers", {"--reboot-keeps-link", "--never-return-after-reboot"}, {},
                  1, {"The module kept its link after the reboot but does not answer"}, 600, 60},
        FaultCase{"ComesBackUnderDefaultSerial", {"--loader-serial", "DEADDEAD"}, {}, 0,
                  {"Attempting to reconnect DEFAULT sn. Attempt: 1 of 5"}, 600, 60},
        // The loader outlasts the ten reconnection tries (about 5 s): the
        // loader start counts as done, and the module is searched for again
        // once a second with a fresh USB context before the third search.
        FaultCase{"ReturnsOnlyAfterTheReconnectionTries", {"--restart-ms", "12000"}, {}, 0,
                  {"Timeout on LoaderStart", "Failed enumeration after 3 tries, refreshing libusb context."},
                  600, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// A transfer cut in the middle of the firmware leaves the module in its
// loader; the same command run again finishes the update from there.
TEST_F(UpdateTest, InterruptedUpdateIsFinishedByTheNextRun) {
  // 20000 firmware bytes with the link dropped after 9000, so the cut lands inside the firmware.
  const Image image = MakeImage(dir_.path(), "fw", {.firmwareBytes = 20000});
  const std::string update = "$UPDATER -U -d 1A2B3C4D -f " + image.path;
  // ";" rather than "&&" lets the second run happen after the first fails; the echoes record each
  // exit status in the output.
  const RunResult r = RunScript(store_, Module({"--drop-after-bytes", "9000"}),
                                update + "; echo first=$?; " + update + "; echo second=$?");
  EXPECT_TRUE(Contains(r.out, "first=1")) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "second=0")) << r.out << r.err;
  EXPECT_EQ(Flashed(), image.firmware);
}

// A module behind a routing module: found by a scan of the router's network,
// updated through the router's link without waiting for a link drop.
TEST_F(UpdateTest, ThroughARoutingModule) {
  const std::string routed = "0A0B0C0D";
  // The routed module's dump goes to its own subfolder, created here and read with
  // Flashed(routed).
  mkdir((dump_ + "/" + routed).c_str(), 0755);
  const Image image = MakeImage(dir_.path(), "routed", {.serial = 0x0A0B0C0D});
  // Two modules sit behind the router at addresses 4 and 8. Discovery runs first, then the update
  // of the one at 4 through the router.
  const RunResult r = RunScript(store_, Module({"--behind", "4:" + routed, "--behind", "8:0A0B0C0E"}),
                                "$UPDATER -X 0x1 -D -r 1A2B3C4D && $UPDATER -U -d 0A0B0C0D -r 1A2B3C4D -f " +
                                    image.path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The scan probes every even address from 2 to 252 except the router's
  // own (2 here): 125 addresses, the first 0x04 and the last 0xfc.
  size_t probes = 0;
  bool oddOrOutside = false;
  for (size_t at = r.err.find("Searching Address 0x"); at != std::string::npos;
       at = r.err.find("Searching Address 0x", at + 1)) {
    // 20 is the length of "Searching Address 0x", so the two hex digits that follow are parsed.
    const unsigned address = std::stoul(r.err.substr(at + 20, 2), nullptr, 16);
    if (address % 2 || address < 4 || address > 252) oddOrOutside = true;
    ++probes;
  }
  // Even addresses 2 to 252 are 126 values; leaving out the router's own 2 gives 125.
  EXPECT_EQ(probes, 125u);
  EXPECT_FALSE(oddOrOutside);
  EXPECT_TRUE(Contains(r.err, "Searching Address 0x04"));
  EXPECT_TRUE(Contains(r.err, "Searching Address 0xfc"));
  EXPECT_TRUE(Contains(r.out, "Searching for Tessaline Network devices connected to 1A2B3C4D"));
  EXPECT_TRUE(Contains(r.out, "Discovered Devices: (Unknown)"));
  EXPECT_TRUE(Contains(r.out, "    0A0B0C0D  04       02      TessLoad1"));
  EXPECT_TRUE(Contains(r.out, "    0A0B0C0E  08       02      TessLoad1"));
  EXPECT_EQ(Flashed(routed), image.firmware);
  // The router itself must not have been flashed.
  EXPECT_TRUE(Flashed().empty());
}

TEST_F(UpdateTest, RoutedTargetNotOnTheNetwork) {
  const Image image = MakeImage(dir_.path(), "routed", {.serial = 0x0A0B0C0F});
  // Only 0A0B0C0D sits behind the router, so the target 0A0B0C0F cannot be found on the scan.
  const RunResult r = RunUpdater(store_, Module({"--behind", "4:0A0B0C0D"}),
                                 {"-U", "-d", "0A0B0C0F", "-r", kSerial, "-f", image.path});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err,
                       "Module address required for indirect firmware update, could not find serial number "
                       "[0x0A0B0C0F] on network"))
      << r.err;
}

TEST_F(UpdateTest, DiscoveryListsNamesFromVersion2_10_4) {
  // Two directly attached modules at versions 2.10.3 and 2.10.4; only the newer one shows its
  // name, and the older's name column stays blank.
  const RunResult r = RunUpdater(
      store_, {"--module", "00000A03:13", "--version", "2.10.3", "--name", "Old", "--module", "00000A04:04",
               "--version", "2.10.4", "--name", "Bench"},
      {"-D"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Discovered Devices: (USB)"));
  EXPECT_TRUE(Contains(r.out, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name"));
  EXPECT_TRUE(Contains(r.out, "    00000A03  02       02      TessLoad1      2.10.3 (      1000)         \n"));
  EXPECT_TRUE(Contains(r.out, "    00000A04  02       02      TessHub4       2.10.4 (      1000)         Bench\n"));
}

// A module another process holds open keeps its row, with the error; a
// build reply of the wrong length shows build 0 and is no error.
TEST_F(UpdateTest, DiscoveryOfAHeldModuleAndABadBuildReply) {
  const RunResult r = RunUpdater(
      store_, {"--module", "00000B01:13", "--held", "--module", "00000B02:13", "--bad-build-reply"}, {"-D"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "    00000B01  [Error (25): Is someone else connected to this device?]")) << r.out;
  EXPECT_TRUE(Contains(r.out, "    00000B02  02       02      TessLoad1      2.12.2 (         0)         VirtualUSB"))
      << r.out;
}

// The router is searched for over TCP/IP too (a multicast): the run gets a
// network namespace of its own, with nothing but a loopback that is down.
TEST_F(UpdateTest, DiscoveryWithoutModules) {
  // Creating a network namespace needs root, so the test is skipped for other users instead of
  // failing.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  // exec replaces the shell with unshare, so the updater runs with no network but a loopback that
  // is down, and its status becomes the script's.
  const RunResult r = RunScript(store_, {"--module", "00000A03:13", "--start-in-loader"},
                                "exec unshare --net $UPDATER -D -r 0BADF00D");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Contains(r.out, "Discovered Devices: (Unknown)\n    No devices found.")) << r.out;
}

}  // namespace
