// i.MX recovery over the emulated HID boot ROM: the recovery loader goes in
// through hidapi, the ROM hands over and the RAM loader enumerates on the
// emulated USB bus under the default serial number, where this code base's
// USB discovery finds it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/CLI_Display.h"
#include "updater/UpdaterDisplayInterface.h"
#include "common/discover.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "sim/sdp/ImxRecoveryTarget.h"
#include "sim/sdp/SdpRom.h"
#include "sim/usb/EmulatedUsbBus.h"
#include "sim/usb/UsbDescriptors.h"
#include "tests/e2e_builds/LocalServer.h"
#include "tests/foundation/TempDir.h"
#include "updater/BirdFile.h"
#include "updater/Updater_recovery_imx.h"

namespace {

// Pushes each found module's serial number into the vector behind ref, marks it counted and never
// asks the enumeration to stop.
bool _collect(const linkSpec* spec, bool* counted, void* ref) {
  static_cast<std::vector<uint32_t>*>(ref)->push_back(spec->serial_num);
  *counted = true;
  return true;
}

// Each test gets a fresh emulated bus with the recovery target started on it.
class ImxHid : public ::testing::Test {
 protected:
  // The preload check makes a testbed of its own, so it runs before the
  // bus makes the one that counts.
  void SetUp() override {
    // Without the preload library no emulated bus can exist, so the test is skipped rather than
    // failed.
    if (!sim::EmulatedUsbBus::PreloadActive()) GTEST_SKIP() << "umockdev preload library not active";
    bus_ = std::make_unique<sim::EmulatedUsbBus>();
    target_ = std::make_unique<sim::ImxRecoveryTarget>(*bus_);
    std::string error;
    ASSERT_TRUE(target_->Start(&error)) << error;
  }
  void TearDown() override {
    // The target was built on *bus_, so it is removed before the bus.
    target_.reset();
    bus_.reset();
  }
  std::unique_ptr<sim::EmulatedUsbBus> bus_;
  std::unique_ptr<sim::ImxRecoveryTarget> target_;
};

// A 20000-byte loader goes in at 0x20000400 and the ROM jumps to the given start, 0x20000500. The
// RAM loader must then enumerate on the emulated bus with serial DEADDEAD.
TEST_F(ImxHid, RecoveryLoaderGoesInOverHidAndTheRamLoaderEnumerates) {
  TempDir dir;
  const std::string bird = dir / "loader.bird";
  const RunResult made = RunProgram({BIRDTOOL_PATH, "-o", bird, "--build", "900", "--serial", "DEADDEAD", "--loader",
                                     "0x20000400:random:20000", "--loader-start", "0x20000500"});
  ASSERT_EQ(made.status, 0) << made.err;
  BirdFile file(bird.c_str());
  const std::vector<BirdBlock> loaders = file.FindBlocks(BirdFile::BLOCK_LOADER);
  ASSERT_EQ(loaders.size(), 1u);
  CLI_Display display;
  ASSERT_EQ(_transfer_recovery_loader(display, file, "USB"), aErrNone);

  const std::vector<sim::SdpImage> images = target_->Rom().Images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].address, 0x20000400u);
  // The ROM must hold the loader block's bytes from offset 4 to its length; the block's first 4
  // bytes are not part of the image.
  EXPECT_EQ(images[0].data, std::vector<uint8_t>(loaders[0].data + 4, loaders[0].data + loaders[0].length));
  const std::vector<size_t> blocks = target_->Rom().DataBlocks();
  // 20000 bytes in 1024-byte blocks take 20 blocks: 19 full ones and a last of 20000 - 19 * 1024 =
  // 544 bytes.
  ASSERT_EQ(blocks.size(), 20u);
  EXPECT_EQ(blocks.front(), 1024u);
  EXPECT_EQ(blocks.back(), 20000u - 19 * 1024);
  EXPECT_EQ(target_->Rom().JumpAddress(), 0x20000500u);

  ASSERT_TRUE(target_->WaitForLoader(5000));
  ASSERT_NE(target_->LoaderDevice(), nullptr);
  EXPECT_EQ(target_->LoaderDevice()->Spec().serial, "DEADDEAD");
  std::vector<uint32_t> found;
  // The loader may not be visible on the first pass, so enumeration is retried for up to 5
  // seconds. found is cleared each round so only the last pass counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    found.clear();
    aDiscovery_EnumerateUSB(USB, _collect, &found);
    if (!found.empty()) break;
  }
  // The enumerated serial number 0xDEADDEAD is the serial text DEADDEAD read as hex.
  EXPECT_EQ(found, std::vector<uint32_t>{0xDEADDEAD});
}

TEST_F(ImxHid, FingerprintRegistersOverHid) {
  SDPLoader loader;
  // Opens the ROM through HID by vendor and product ID 0x1FC9:0x0130 before init and the
  // fingerprint read.
  ASSERT_TRUE(loader.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130)));
  ASSERT_EQ(loader.init(), 0);
  uint64_t value = 0;
  ASSERT_EQ(loader.getFingerprint(value), 0);
  EXPECT_EQ(value, 0x00B0CA110C0FFEE0ull);
}

// With the ROM silent, writing a 3000-byte loader must return 2, and within three seconds.
TEST_F(ImxHid, SilentRomGivesUpInBoundedTime) {
  sim::SdpRomFaults faults;
  faults.silent = true;
  target_->Rom().SetFaults(faults);
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130)));
  ASSERT_EQ(loader.init(), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loader.writeLoader(std::vector<uint8_t>(3000, 1), 0x20000400), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Collects the messages meant for the user.
struct RecordingDisplay : UpdaterDisplayInterface {
  // Messages are kept in arrival order, so a test can compare the whole list.
  std::vector<std::string> errors, infos;
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { infos.push_back(text); }
  void error_message(const char* text) override { errors.push_back(text); }
};

// The ROM is there but no RAM loader ever comes up on USB: after its 15
// rounds the transfer names only the missing device, and the stop line
// says where the module was left.
TEST_F(ImxHid, RamLoaderThatNeverAppearsIsReportedOnce) {
  BirdFile file;
  RecordingDisplay display;
  std::string stop;
  const auto start = std::chrono::steady_clock::now();
  // Recovery for module 0x0F5849A0 must fail and write its stop line into stop. The 40-second
  // bound covers the 15 rounds of looking for the loader.
  EXPECT_FALSE(_recover_firmware_imx(display, file, 0x0F5849A0, true, stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  EXPECT_EQ(display.errors, std::vector<std::string>{"Could not connect to device"});
  // rfind at position 0 checks that stop begins with this sentence.
  EXPECT_EQ(stop.rfind("Rescue stopped at firmware transfer: the RAM loader was not found on USB as DEADDEAD or "
                       "0F5849A0.", 0),
            0u)
      << stop;
  EXPECT_NE(stop.find("power-cycle it into serial download mode"), std::string::npos) << stop;
}

// A start block counts only when it is exactly 4 bytes, read big-endian, so 20 00 06 00 gives
// 0x20000600. No block or a 3-byte block gives 0x20000400. When a 3-byte block comes first, the
// 4-byte one after it is not used.
TEST(ImxLoaderStart, StartBlockOfFourBytesOrDefault) {
  uint8_t start[4] = {0x20, 0x00, 0x06, 0x00};
  struct Case {
    std::vector<BirdBlock> blocks;
    uint32_t expected;
  };
  BirdBlock four{BirdFile::BLOCK_LOADER_START, 0, 4, 0, start};
  BirdBlock three{BirdFile::BLOCK_LOADER_START, 0, 3, 0, start};
  const Case cases[] = {{{}, 0x20000400u}, {{four}, 0x20000600u}, {{three}, 0x20000400u}, {{three, four}, 0x20000400u}};
  for (const Case& c : cases) {
    BirdFile file;
    file.blocks = c.blocks;
    EXPECT_EQ(_recovery_loader_start(file), c.expected);
  }
}

}  // namespace
