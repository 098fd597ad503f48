// The updater executable end to end on the LPC ISP simulator: -N and
// -U -t RECOVER over a pseudo-terminal, with the local update server naming
// the module and build for the chip's fingerprint.
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/lpc_isp/LpcChainedImage.h"
#include "sim/lpc_isp/LpcIspSimulator.h"
#include "tests/e2e_builds/LocalServer.h"
#include "tests/foundation/TempDir.h"

namespace {

// The simulated chip differs from the defaults only in its four device ID words, which the
// fingerprint line and the catalog's fingerprints file repeat.
const sim::LpcIspConfig kChip = [] {
  sim::LpcIspConfig c;
  c.deviceId = {0x1A2B3C4D, 0x55AA0001, 0x0BADF00D, 0x12345678};
  return c;
}();
// The line -N must print for kChip: the four ID words in hex between brackets.
const char* const kFingerprintLine = "[ 1A2B3C4D 55AA0001 0BADF00D 12345678 ]";
const char* const kSerial = "0F5849A0";

// Takes bits 16-23 of a linear congruential state advanced once per byte, so a given seed and
// length always yield the same image and different seeds give different ones.
std::vector<uint8_t> Image(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Writes the bytes as a binary file and fails the test if it cannot be opened or fully written.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test starts a fresh simulated chip on a pseudo-terminal and an empty catalog with a devices
// directory. The server runs only after StartServer, and until then Updater passes no -u.
class LpcRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(chip_.Start(&error)) << error;
    catalog_ = dir_ / "catalog";
    store_ = dir_ / "store";
    ASSERT_EQ(mkdir(catalog_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((catalog_ + "/devices").c_str(), 0755), 0);
  }

  // A build of the module in the catalog, its firmware encoded for the chip.
  void CatalogBuild(unsigned build, const std::vector<uint8_t>& plain, const std::vector<std::string>& extra = {}) {
    // A build lives under devices/<serial>/<build>.bird. The fingerprints file, opened with "w",
    // maps the chip's ID words to serial and build, so the last CatalogBuild call decides which
    // build the server names.
    const std::string device = catalog_ + "/devices/" + kSerial;
    mkdir(device.c_str(), 0755);
    const std::string image = dir_ / ("image" + std::to_string(build) + ".bin");
    // The firmware file holds the plain image encoded for this chip's device ID; the updater must
    // recover plain from it for the flash comparison to pass.
    WriteFile(image, sim::LpcChainedImage(plain, kChip.deviceId));
    std::vector<std::string> args = {BIRDTOOL_PATH, "-o", device + "/" + std::to_string(build) + ".bird",
                                     "--build", std::to_string(build), "--version", "2.15.3", "--serial", kSerial,
                                     "--model", "Hub8", "--firmware", "0x0:" + image};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = RunProgram(args);
    ASSERT_EQ(r.status, 0) << r.err;
    FILE* f = fopen((catalog_ + "/fingerprints").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "1A2B3C4D 55AA0001 0BADF00D 12345678 %s %u\n", kSerial, build);
    fclose(f);
  }

  // The run gets 60 seconds by default; cases with a silent chip or a bad port pass 30 seconds.
  RunResult Updater(std::vector<std::string> args, int timeoutMs = 60000) {
    std::vector<std::string> argv = {UPDATER_PATH, "-i", store_};
    if (!url_.empty()) {
      argv.push_back("-u");
      argv.push_back(url_);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {}, timeoutMs);
  }

  void StartServer() {
    // Every request the server receives is logged to requests.log, which lets a test check that
    // nothing was fetched.
    url_ = server_.Start(catalog_, {"--request-log", dir_ / "requests.log"});
    ASSERT_FALSE(url_.empty());
  }

  TempDir dir_;
  sim::LpcIspSimulator chip_{kChip};
  LocalServer server_;
  std::string catalog_, store_, url_;
};

// -N sends only the N command, prints the fingerprint line, fetches nothing and makes no store
// entry.
TEST_F(LpcRecovery, FingerprintPrintsTheFourWordsAndTouchesNothingElse) {
  StartServer();
  const RunResult r = Updater({"-N", "-s", chip_.Path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, std::string(kFingerprintLine) + "\n")) << r.out;
  EXPECT_EQ(ReadFileText(dir_ / "requests.log"), "");
  struct stat st;
  // A failing stat shows that no directory was made for DEADDEAD under the store.
  EXPECT_NE(stat((store_ + "/updater/DEADDEAD").c_str(), &st), 0);
  EXPECT_EQ(chip_.Commands(), std::vector<std::string>{"N"});
}

// Without -s the run ends with status 1 before any command reaches the chip.
TEST_F(LpcRecovery, FingerprintWithoutPortEndsTheRun) {
  const RunResult r = Updater({"-N", "-U", "-t", "RECOVER"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Must specify the serial port used for connecting")) << r.err;
  EXPECT_TRUE(chip_.Commands().empty());
}

// The first block's 10000 bytes are written with the rest of flash left erased at 0xFF, and the
// chip is then started at address 0.
TEST_F(LpcRecovery, RecoverWritesTheDecodedImageWithErasedFlashPastItsEnd) {
  const std::vector<uint8_t> plain = Image(10000, 1);
  // A second block holding only its address and 4 bytes ends the list.
  WriteFile(dir_ / "tail.bin", {1, 2, 3, 4});
  CatalogBuild(1234, plain, {"--firmware", "0x20000:" + (dir_ / "tail.bin")});
  StartServer();
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", chip_.Path(), "-X", "0x1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Recovering firmware with build: 1234")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Transferring firmware block 1 of 1, 10000 bytes")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Transferred 1 blocks, 10000 total bytes")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Rebooting Device")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Update time: ")) << r.out;
  // Pieces of 4096, 4096 and 1808 bytes, each staged at 0x10001000.
  EXPECT_TRUE(Contains(r.err, "Transferring firmware 4096 bytes to address 0x00000000")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Transferring firmware 4096 bytes to address 0x00001000")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Transferring firmware 1808 bytes to address 0x00002000")) << r.err;

  const std::vector<uint8_t> flash = chip_.Flash();
  ASSERT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 10000), plain);
  for (size_t i = 10000; i < flash.size(); ++i) ASSERT_EQ(flash[i], 0xFF) << "flash byte " << i;
  const std::vector<sim::LpcIspCopy> copies = chip_.Copies();
  // The three copies cover flash at 0, 4096 and 8192. Each moves 4096 bytes even for the 1808-byte
  // last piece, since CopyLength rounds 1808 up to 4096.
  ASSERT_EQ(copies.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copies[i].flash, 4096u * i);
    EXPECT_EQ(copies[i].ram, 0x10001000u);
    EXPECT_EQ(copies[i].count, 4096u);
  }
  EXPECT_TRUE(chip_.Running());
  EXPECT_EQ(chip_.RunAddress(), 0u);
  // The build was fetched into the store for the module the server named.
  struct stat st;
  EXPECT_EQ(stat((store_ + "/updater/" + kSerial + "/1234.bird").c_str(), &st), 0);
}

// The rate given with -o is the one the chip is synchronised at, as the simulator records it.
TEST_F(LpcRecovery, RecoverAtTheOptionRateSynchronisesAtThatRate) {
  const std::vector<uint8_t> plain = Image(5000, 2);
  CatalogBuild(1300, plain);
  StartServer();
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", chip_.Path(), "-o", "57600"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(chip_.SyncBaud(), 57600u);
  const std::vector<uint8_t> flash = chip_.Flash();
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 5000), plain);
  EXPECT_TRUE(chip_.Running());
}

// A file built with --generic is refused for offline recovery after only the N command, and
// nothing reaches flash.
TEST_F(LpcRecovery, GenericImageIsRefusedBeforeAnythingIsWritten) {
  const std::string generic = dir_ / "generic.bird";
  const RunResult made = RunProgram({BIRDTOOL_PATH, "-o", generic, "--build", "7", "--model", "Hub8", "--generic",
                                     "0x2F0:0x300", "--firmware", "0x0:random:4096"});
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", chip_.Path(), "-d", kSerial, "-f", generic});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Updater does not support offline recovery")) << r.err;
  EXPECT_EQ(chip_.Commands(), std::vector<std::string>{"N"});
  EXPECT_TRUE(chip_.Writes().empty());
}

// With echo on, code 10 used to pass for success (one character at a fixed
// place of the line was tested); the erase must fail the recovery.
TEST_F(LpcRecovery, EraseAnsweredWithCompareErrorFailsTheRecovery) {
  CatalogBuild(1234, Image(4096, 3));
  StartServer();
  sim::LpcIspFaults faults;
  // Only the first E command is answered with code 10, and that alone must stop the run before any
  // write, with the chip not started.
  faults.wrongCodeCommand = 'E';
  faults.wrongCode = 10;
  faults.wrongCodeCount = 1;
  chip_.SetFaults(faults);
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", chip_.Path()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(chip_.Writes().empty());
  EXPECT_FALSE(chip_.Running());
}

TEST_F(LpcRecovery, ChipThatResendsEveryBlockFailsTheRecovery) {
  CatalogBuild(1234, Image(4096, 4));
  StartServer();
  sim::LpcIspFaults faults;
  // The chip asks for every block again more often than the updater retries, so no copy to flash
  // is ever made.
  faults.resendBlocks = 1000;
  chip_.SetFaults(faults);
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", chip_.Path()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(chip_.Copies().empty());
  EXPECT_FALSE(chip_.Running());
}

TEST_F(LpcRecovery, SilentChipEndsInBoundedTime) {
  StartServer();
  sim::LpcIspFaults faults;
  faults.silent = true;
  chip_.SetFaults(faults);
  // A chip that never answers must end the run with status 1 in under 15 seconds, half of the
  // 30-second limit.
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", chip_.Path()}, 30000);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Could not get Device Identifier")) << r.err;
  EXPECT_LT(seconds, 15);
}

// The catalog has no fingerprints file, so the server cannot name the chip and the run stops after
// the N command.
TEST_F(LpcRecovery, ServerThatDoesNotKnowTheChip) {
  StartServer();
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", chip_.Path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Failed to retrieve recovery information from Corvanta server")) << r.err;
  EXPECT_EQ(chip_.Commands(), std::vector<std::string>{"N"});
}

}  // namespace

// A port that cannot be used is named as the cause after the specified
// failure line, for -N and for -U -t RECOVER, so that a wrong name is not
// taken for a silent chip.
TEST_F(LpcRecovery, UnusablePortIsNamedAsTheCause) {
  StartServer();
  // Two unusable -s values: a path that does not exist and a regular file.
  const std::string missing = dir_ / "no-such-port";
  const std::string plainFile = dir_ / "plain-file";
  FILE* f = fopen(plainFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string failure;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"fingerprint, missing port", {"-N", "-s", missing}, "Got no response from chip",
       "Serial port " + missing + " cannot be used: No such file or directory. Check the name given with -s."},
      {"fingerprint, plain file", {"-N", "-s", plainFile}, "Got no response from chip",
       plainFile + " is not a serial port (not a character device). Check the name given with -s."},
      {"recovery, missing port", {"-U", "-t", "RECOVER", "-s", missing}, "Could not get Device Identifier",
       "Serial port " + missing + " cannot be used: No such file or directory. Check the name given with -s."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Updater(c.args, 30000);
    EXPECT_EQ(r.status, 1);
    // The cause line must follow the flow's failure line directly.
    EXPECT_TRUE(Contains(r.err, c.failure + "\n" + c.cause + "\n")) << r.err;
  }
  // A working port gets no such line when the chip is the problem.
  sim::LpcIspFaults faults;
  // A silent chip on a working pty gives the same failure line but no cause line.
  faults.silent = true;
  chip_.SetFaults(faults);
  const RunResult r = Updater({"-N", "-s", chip_.Path()}, 30000);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Got no response from chip")) << r.err;
  EXPECT_FALSE(Contains(r.err, "cannot be used")) << r.err;
}

namespace {

// Every failed rescue ends with one line on standard error, after the
// failure messages of the flow, that names the phase it stopped in, the
// cause (the chip's return code when it sent one) and the next step. A
// boot loader that refuses the part identification, the closing echo
// command or the start fails the command.
TEST_F(LpcRecovery, FailureLineNamesPhaseCauseAndNextStep) {
  CatalogBuild(1234, Image(10000, 5));
  StartServer();
  struct Case {
    const char* name;
    sim::LpcIspFaults faults;
    bool recover;                    // -U -t RECOVER, else -N
    std::string flowMessage;         // the flow's own failure text, on stderr
    std::vector<std::string> words;  // what the last stderr line holds
    bool flashWritten;
  };
  // The fault answers every command with the given letter with code, after letting the first skip
  // of them pass. wrongCodeCount 1000 keeps it active for the whole run, so with skip 1 the second
  // C, or the closing A, is refused.
  auto fault = [](char letter, int code, int skip) {
    sim::LpcIspFaults f;
    f.wrongCodeCommand = letter;
    f.wrongCode = code;
    f.wrongCodeCount = 1000;
    f.wrongCodeSkip = skip;
    return f;
  };
  sim::LpcIspFaults resend;
  resend.resendBlocks = 1000;
  sim::LpcIspFaults silent;
  silent.silent = true;
  // Each case names where the run stopped. Refusals of N or U leave the firmware unchanged, and a
  // refused E leaves flash erased. A refused second C, echo or G comes after data was written.
  const std::vector<Case> cases = {
      {"part id refused, -N", fault('N', 19, 0), false, "Got no response from chip",
       {"Rescue stopped at fingerprint (part identification, N)", "19 (CODE_READ_PROTECTION_ENABLED)",
        "firmware unchanged", "run the same command again"},
       false},
      {"part id refused, recovery", fault('N', 11, 0), true, "Could not get Device Identifier",
       {"fingerprint (part identification, N)", "11 (BUSY)"}, false},
      {"unlock refused", fault('U', 16, 0), true, "Update time: ",
       {"Rescue stopped at unlock", "16 (INVALID_CODE)", "firmware unchanged"}, false},
      {"erase refused", fault('E', 10, 0), true, "Update time: ",
       {"Rescue stopped at erase", "10 (COMPARE_ERROR)", "flash erased", "run the same command again"}, false},
      {"second copy refused", fault('C', 9, 1), true, "Update time: ",
       {"copy to flash for block 1 of 1, flash sector 1 of 0-29 (bytes 4096-8191 of 10000)",
        "9 (SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION)", "flash erased or partly written"},
       true},
      {"every block resent", resend, true, "Update time: ",
       {"RAM write for block 1 of 1, flash sector 0 of 0-29 (bytes 0-4095 of 10000)",
        "same block again 3 times"},
       false},
      {"closing echo refused", fault('A', 1, 1), true, "Recovery Error transfering data to device ==> [",
       {"echo command after the flash was written", "1 (INVALID_COMMAND)", "holds the new firmware",
        "reset the module"},
       true},
      {"echo off refused", fault('A', 12, 0), true, "Recovery Error transfering data to device ==> [",
       {"echo command before the write (A 0)", "12 (PARAM_ERROR)", "holds the new firmware"}, true},
      {"start refused", fault('G', 13, 0), true, "Update time: ",
       {"start of the new firmware (G 0 T)", "13 (ADDR_ERROR)", "holds the new firmware"}, true},
      {"no chip, -N", silent, false, "Got no response from chip",
       {"Rescue stopped at RAM loader fetch", "no LPC ISP boot loader answered on " + chip_.Path(),
        "RAM loader build for DEADDEAD could not be fetched from " + url_},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reset chip with its 0x80000 bytes of flash all set to 0xFF gives every case the same
    // start, so flashWritten shows only this run's writes.
    chip_.Reset();
    chip_.SetFlash(0, std::vector<uint8_t>(0x80000, 0xFF));
    chip_.SetFaults(c.faults);
    std::vector<std::string> args = {"-N", "-s", chip_.Path()};
    if (c.recover) args = {"-U", "-t", "RECOVER", "-s", chip_.Path()};
    const RunResult r = Updater(args, 60000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err + r.out, c.flowMessage)) << r.err;
    // The -N cases also fail before any fingerprint line is printed.
    EXPECT_FALSE(Contains(r.out, "[ ")) << "no fingerprint is printed: " << r.out;
    // The stop line is the last line on standard error.
    std::string last = r.err;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    // Trailing newlines are removed first, so this takes the last non-empty line; it is the whole
    // text when there is only one line.
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(last.rfind("Rescue stopped at ", 0), 0u) << r.err;
    for (const std::string& word : c.words) EXPECT_TRUE(Contains(last, word)) << word << "\n" << last;
    const std::vector<uint8_t> flash = chip_.Flash();
    // Flash counts as written when either of its first two bytes is no longer 0xFF.
    EXPECT_EQ(flash[0] != 0xFF || flash[1] != 0xFF, c.flashWritten);
    EXPECT_FALSE(chip_.Running());
  }
}

// The closing echo's own failure line stays where it was, and the
// boot loader is not told to start the firmware after it.
TEST_F(LpcRecovery, EchoRefusedAfterTheFlashWasWrittenIsNotStarted) {
  // The second A command, the closing echo, is refused. The run must fail without "Rebooting
  // Device", and that echo, A 1, must be the last command the chip received, with no G after it.
  CatalogBuild(1234, Image(4096, 6));
  StartServer();
  sim::LpcIspFaults faults;
  faults.wrongCodeCommand = 'A';
  faults.wrongCode = 1;
  faults.wrongCodeCount = 1;
  faults.wrongCodeSkip = 1;
  chip_.SetFaults(faults);
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", chip_.Path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Contains(r.out, "Rebooting Device")) << r.out;
  const std::vector<std::string> commands = chip_.Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "A 1");
}

}  // namespace
