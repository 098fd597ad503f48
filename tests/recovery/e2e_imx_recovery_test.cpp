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

}  // namespace
