// The updater executable against the i.MX ROM simulator's UART carrier:
// the LPC probe does not disturb the ROM, the fingerprint command refuses a
// BIRD file without a serial number, and the loader goes in over serial.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sdp/SdpRom.h"
#include "sim/sdp/SdpSerialLine.h"
#include "tests/e2e_builds/LocalServer.h"
#include "tests/foundation/TempDir.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ImxSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(line_.Start(&error)) << error;
    bird_ = dir_ / "loader.bird";
    const RunResult made = RunProgram({BIRDTOOL_PATH, "-o", bird_, "--build", "900", "--serial", "0F5849A0",
                                       "--loader", "0x20000400:random:3000"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  RunResult Updater(std::vector<std::string> args) {
    std::vector<std::string> argv = {UPDATER_PATH, "-i", dir_ / "store", "-u", "http://127.0.0.1:9/cgi/u"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {}, 60000);
  }
  TempDir dir_;
  sim::SdpRom rom_;
  sim::SdpSerialLine line_{rom_};
  std::string bird_;
};

TEST_F(ImxSerial, FingerprintWithBirdFileNeedsASerialNumber) {
  const RunResult r = Updater({"-N", "-s", line_.Path(), "-f", bird_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Add serial number or remove the bird filename to use a default recovery image."))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "Got no response from chip")) << r.err;
  EXPECT_TRUE(rom_.Images().empty());
}

// Recovery with a file and a serial number sends the loader over the UART
// after the LPC probe found no ISP boot loader, and starts it.
TEST_F(ImxSerial, RecoveryLoaderGoesInOverTheUart) {
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", line_.Path(), "-d", "0F5849A0", "-f", bird_});
  const std::vector<sim::SdpImage> images = rom_.Images();
  ASSERT_EQ(images.size(), 1u) << r.err;
  EXPECT_EQ(images[0].address, 0x20000400u);
  EXPECT_EQ(images[0].data.size(), 3000u);
  EXPECT_TRUE(rom_.Jumped());
  EXPECT_EQ(rom_.JumpAddress(), 0x20000400u);
  // The serial simulator has no USB side: no RAM loader appears after the jump.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Could not get Device Identifier")) << r.err;
}

// A failed i.MX rescue over the UART ends with one line, after the flow's
// own messages, naming the phase, the cause and the next step.
TEST_F(ImxSerial, FailureLineNamesPhaseCauseAndNextStep) {
  struct Case {
    const char* name;
    sim::SdpRomFaults faults;
    bool fingerprintOnly;            // -N (the loader is fetched), else -U -t RECOVER -d -f
    std::string flowMessage;
    std::vector<std::string> words;  // what the last stderr line holds
  };
  sim::SdpRomFaults none, silent, failing;
  silent.silent = true;
  failing.failWrites = true;
  const std::vector<Case> cases = {
      {"loader not fetched", none, true, "Got no response from chip",
       {"Rescue stopped at RAM loader fetch", "no LPC ISP boot loader answered on " + line_.Path(),
        "RAM loader build for DEADDEAD could not be fetched from http://127.0.0.1:9/cgi/u: ",
        "Nothing was sent to the chip", "run the same command again"}},
      {"silent ROM", silent, false, "Could not get Device Identifier",
       {"Rescue stopped at RAM loader transfer", "the boot ROM did not answer its status request",
        "loader block 1 of 1, 3000 bytes at 0x20000400", "Check that the module is in its boot loader"}},
      {"ROM refuses the loader", failing, false, "Could not get Device Identifier",
       {"Rescue stopped at RAM loader transfer", "the boot ROM did not confirm the data",
        "stays in its boot ROM (serial download mode)", "run the same command again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rom_.SetFaults(c.faults);
    const RunResult r =
        c.fingerprintOnly ? Updater({"-N", "-s", line_.Path()})
                          : Updater({"-U", "-t", "RECOVER", "-s", line_.Path(), "-d", "0F5849A0", "-f", bird_});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, c.flowMessage + "\n")) << r.err;
    std::string last = r.err;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    for (const std::string& word : c.words) EXPECT_TRUE(Contains(last, word)) << word << "\n" << last;
    EXPECT_FALSE(rom_.Jumped());
  }
}

// Without an i.MX ROM on USB the HID carrier cannot be opened: the line
// says so and does not speak of a serial port.
TEST_F(ImxSerial, NoHidRomIsNamed) {
  const RunResult r = Updater({"-U", "-t", "RECOVER", "-s", "USB", "-d", "0F5849A0", "-f", bird_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Could not get Device Identifier\nRescue stopped at RAM loader transfer: no i.MX boot "
                              "ROM (USB HID 1FC9:0130) could be opened. Check that the module is in its boot loader"))
      << r.err;
}

}  // namespace
