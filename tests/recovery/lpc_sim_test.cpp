// The LPC ISP simulator against this code base's client: it keeps the
// speed of its first sync, paces at the line rate, and its faults.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/lpc/NXPSerialClass.h"
#include "sim/lpc_isp/LpcIspSimulator.h"

namespace {

struct LpcSim : ::testing::Test {
  sim::LpcIspSimulator chip;
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(chip.Start(&error)) << error;
  }
};

TEST_F(LpcSim, KeepsTheSpeedOfItsFirstSync) {
  NXPSerialClass client;
  ASSERT_EQ(client.Connect(chip.Path().c_str(), 115200), aErrNone);
  ASSERT_EQ(client.Sync(), aErrNone);
  EXPECT_EQ(client.Unlock(), aErrNone);
  // A second connection at another speed talks past the synchronised loader.
  ASSERT_EQ(client.Connect(chip.Path().c_str(), 57600), aErrNone);
  EXPECT_EQ(client.Unlock(), aErrParam);
  ASSERT_EQ(client.Connect(chip.Path().c_str(), 115200), aErrNone);
  EXPECT_EQ(client.Unlock(), aErrNone);
  EXPECT_EQ(chip.SyncBaud(), 115200u);
}

// The first table speed not below the request, 9600 above the table; the
// port itself is set to it (the simulator syncs at the line's speed).
TEST_F(LpcSim, ConnectPicksTheLineSpeedFromTheTable) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {115200, 115200}, {100000, 115200}, {1000000, 9600}, {57600, 57600}, {230400, 230400}, {1, 2400}};
  for (const auto& c : cases) {
    chip.Reset();
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(chip.Path().c_str(), c.first), aErrNone) << c.first;
    EXPECT_EQ(client.BaudRate(), c.second) << c.first;
    ASSERT_EQ(client.Sync(), aErrNone) << c.first;
    EXPECT_EQ(chip.SyncBaud(), c.second) << c.first;
  }
}

TEST_F(LpcSim, WriteCopyReadBack) {
  NXPSerialClass client;
  ASSERT_EQ(client.Connect(chip.Path().c_str(), 115200), aErrNone);
  ASSERT_EQ(client.Sync(), aErrNone);
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  ASSERT_EQ(client.Unlock(), aErrNone);
  ASSERT_EQ(client.Prepare(2, 2), aErrNone);
  ASSERT_EQ(client.Erase(2, 2), aErrNone);
  ASSERT_EQ(client.Write(0x10001000, 1024, data.data()), aErrNone);
  // Copying needs the sector prepared again after the erase.
  EXPECT_EQ(client.CopyToFlash(0x2000, 0x10001000, 1024), aErrParam);
  ASSERT_EQ(client.Prepare(2, 2), aErrNone);
  ASSERT_EQ(client.CopyToFlash(0x2000, 0x10001000, 1024), aErrNone);
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(client.Read(0x2000, 1024, back.data()), aErrNone);
  EXPECT_EQ(back, data);
  ASSERT_EQ(client.SetEcho(false), aErrNone);
  ASSERT_EQ(client.Read(0x2000, 1024, back.data()), aErrNone);
  EXPECT_EQ(back, data);
  const std::vector<uint8_t> flash = chip.Flash();
  EXPECT_EQ(std::vector<uint8_t>(flash.begin() + 0x2000, flash.begin() + 0x2400), data);
}

TEST_F(LpcSim, FaultsOnDemand) {
  NXPSerialClass client;
  ASSERT_EQ(client.Connect(chip.Path().c_str(), 115200), aErrNone);
  ASSERT_EQ(client.Sync(), aErrNone);
  std::vector<uint8_t> data(400, 0x5A);
  sim::LpcIspFaults faults;
  faults.resendBlocks = 2;
  chip.SetFaults(faults);
  EXPECT_EQ(client.Write(0x10001000, 400, data.data()), aErrNone);
  faults.resendBlocks = 3;
  chip.SetFaults(faults);
  EXPECT_EQ(client.Write(0x10001000, 400, data.data()), aErrTimeout);
  faults = sim::LpcIspFaults();
  faults.codeReadProtection = true;
  chip.SetFaults(faults);
  std::vector<uint8_t> back(400);
  EXPECT_EQ(client.Read(0, 400, back.data()), aErrParam);
  faults = sim::LpcIspFaults();
  faults.silent = true;
  chip.SetFaults(faults);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Unlock(), aErrParam);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(LpcSimPacing, DeliversNoFasterThanTheLine) {
  sim::LpcIspConfig config;
  config.pacing = true;
  sim::LpcIspSimulator chip(config);
  ASSERT_TRUE(chip.Start());
  NXPSerialClass client;
  ASSERT_EQ(client.Connect(chip.Path().c_str(), 9600), aErrNone);
  ASSERT_EQ(client.Sync(), aErrNone);
  ASSERT_EQ(client.SetEcho(false), aErrNone);
  std::vector<uint8_t> data(900, 0x11);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client.Write(0x10001000, 900, data.data()), aErrNone);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 20 lines of 63 characters plus the command and checksum: about 1300
  // characters, 1.35 s at 9600 bits per second.
  EXPECT_GT(seconds, 1.3);
  EXPECT_LT(seconds, 3.0);
}

}  // namespace
