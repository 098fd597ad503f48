// The SDP loader as transcripts over a scripted carrier (the vectors sent,
// the answers read), the carriers' answer shapes, and the serial carrier
// against the ROM simulator.
#include <pty.h>
#include <stdint.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "sim/sdp/SdpRom.h"
#include "sim/sdp/SdpSerialLine.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Serial-shaped answers: HAB word then the status word.
const Bytes kHab = {0x12, 0x34, 0x34, 0x12};
const Bytes kAck = Cat({kHab, {0xF0, 0xF0, 0xF0, 0xF0}});
const Bytes kDone = Cat({kHab, {0x88, 0x88, 0x88, 0x88}});

// A carrier that records every vector and hands out scripted answers, one
// per read (an empty one when the script has run out).
// With a byte budget it takes only that many bytes in all, like a device
// that went away mid-transfer.
class ScriptedCarrier : public SDPLoader_Interface {
 public:
  ScriptedCarrier(std::vector<Bytes>* sent, std::deque<Bytes> answers, size_t budget = SIZE_MAX)
      : sent_(sent), answers_(std::move(answers)), budget_(budget) {}
  bool init() override { return true; }
  ssize_t writeData(const Bytes& bytes) override {
    sent_->push_back(bytes);
    const size_t taken = bytes.size() < budget_ ? bytes.size() : budget_;
    budget_ -= taken;
    return static_cast<ssize_t>(taken);
  }
  ssize_t readData(Bytes& bytes, int) override {
    if (answers_.empty()) return 0;
    const Bytes a = answers_.front();
    answers_.pop_front();
    bytes.insert(bytes.end(), a.begin(), a.end());
    return static_cast<ssize_t>(a.size());
  }
  bool getDataFromBuffer(const Bytes& bytes, size_t offset, uint32_t& value) const override {
    Serial_SDPLoader shape("");
    return shape.getDataFromBuffer(bytes, offset, value);
  }

 private:
  std::vector<Bytes>* sent_;
  std::deque<Bytes> answers_;
  size_t budget_;
};

struct SdpTranscript {
  const char* name;
  std::deque<Bytes> answers;
  std::function<int(SDPLoader&)> action;
  std::vector<Bytes> sent;
  int result;
};

const Bytes kStatus = Cat({{0x01, 0x05, 0x05}, Zeros(14)});
Bytes Image(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 1);
  return b;
}
Bytes DataBlock(const Bytes& image, size_t from, size_t n) {
  Bytes b = {0x02};
  b.insert(b.end(), image.begin() + from, image.begin() + from + n);
  return b;
}
const Bytes k2500 = Image(2500);

const SdpTranscript kTranscripts[] = {
    {"WriteFile2500InThreeBlocks", {kAck, {}, {}, {}, kDone},
     [](SDPLoader& l) { return l.writeLoader(k2500, 0x20000400); },
     {kStatus,
      Cat({{0x01, 0x04, 0x04, 0x20, 0x00, 0x04, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}, Zeros(5)}),
      DataBlock(k2500, 0, 1024), DataBlock(k2500, 1024, 1024), DataBlock(k2500, 2048, 452)},
     0},
    {"NoAnswerAfterFiveStatusRequests", {}, [](SDPLoader& l) { return l.writeLoader(k2500, 0x20000400); },
     {kStatus, kStatus, kStatus, kStatus, kStatus}, 2},
    {"DeviceTalksDuringTheTransfer", {kAck, {}, kHab}, [](SDPLoader& l) { return l.writeLoader(k2500, 0x20000400); },
     {kStatus, Cat({{0x01, 0x04, 0x04, 0x20, 0x00, 0x04, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}, Zeros(5)}),
      DataBlock(k2500, 0, 1024)},
     3},
    {"FinalStatusNotComplete", {kAck, {}, {}, {}, Cat({kHab, {0x33, 0x33, 0x33, 0x33}})},
     [](SDPLoader& l) { return l.writeLoader(k2500, 0x20000400); },
     {kStatus, Cat({{0x01, 0x04, 0x04, 0x20, 0x00, 0x04, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}, Zeros(5)}),
      DataBlock(k2500, 0, 1024), DataBlock(k2500, 1024, 1024), DataBlock(k2500, 2048, 452)},
     4},
    {"Jump", {kHab}, [](SDPLoader& l) { l.startLoader(0x20000400); return 0; },
     {Cat({{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0x00}, Zeros(9)})}, 0},
    {"FingerprintRegisters", {kAck, Cat({kHab, {0x10, 0x32, 0x54, 0x76}}), Cat({kHab, {0x98, 0xBA, 0xDC, 0xFE}})},
     [](SDPLoader& l) {
       uint64_t v = 0;
       const int r = l.getFingerprint(v);
       return r == 0 && v != 0xFEDCBA9876543210ull ? 99 : r;
     },
     {kStatus, Cat({{0x01, 0x01, 0x01, 0x40, 0x1F, 0x48, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}, Zeros(5)}),
      Cat({{0x01, 0x01, 0x01, 0x40, 0x1F, 0x48, 0x20, 0x20, 0x00, 0x00, 0x00, 0x04}, Zeros(5)})},
     0},
    {"FingerprintRegisterWithoutWord", {kAck, kHab},
     [](SDPLoader& l) {
       uint64_t v = 0;
       return l.getFingerprint(v);
     },
     {kStatus, Cat({{0x01, 0x01, 0x01, 0x40, 0x1F, 0x48, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}, Zeros(5)})}, 7},
};

class SdpTranscriptTest : public ::testing::TestWithParam<SdpTranscript> {};

TEST_P(SdpTranscriptTest, VectorsAndResult) {
  const SdpTranscript& t = GetParam();
  std::vector<Bytes> sent;
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(std::make_unique<ScriptedCarrier>(&sent, t.answers)));
  ASSERT_EQ(loader.init(), 0);
  EXPECT_EQ(t.action(loader), t.result);
  EXPECT_EQ(sent, t.sent);
}

INSTANTIATE_TEST_SUITE_P(Sdp, SdpTranscriptTest, ::testing::ValuesIn(kTranscripts),
                         [](const ::testing::TestParamInfo<SdpTranscript>& i) { return std::string(i.param.name); });

// A block the carrier could not send whole ends the write at once: the
// device is gone, and every further block would wait out the carrier's
// stall limit again.
TEST(SdpLoaderObject, BlockNotTakenWholeEndsTheWrite) {
  std::vector<Bytes> sent;
  SDPLoader loader;
  const size_t budget = 17 + 17 + 1025 + 100;
  ASSERT_TRUE(loader.setLoader(std::make_unique<ScriptedCarrier>(&sent, std::deque<Bytes>{kAck}, budget)));
  ASSERT_EQ(loader.init(), 0);
  EXPECT_EQ(loader.writeLoader(k2500, 0x20000400), 4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], DataBlock(k2500, 1024, 1024));
}

TEST(SdpCommands, VectorsOfTheCommandTable) {
  EXPECT_EQ(SDPLoader::_createStatusPacket(), kStatus);
  EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000400, 0x1234),
            Cat({{0x01, 0x04, 0x04, 0x20, 0x00, 0x04, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34}, Zeros(5)}));
  EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4810),
            Cat({{0x01, 0x01, 0x01, 0x40, 0x1F, 0x48, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}, Zeros(5)}));
  Bytes short_ = {1, 2};
  SDPLoader::_fillCommand(short_);
  EXPECT_EQ(short_, Cat({{1, 2}, Zeros(15)}));
}

TEST(SdpCarriers, AnswerShapes) {
  HID_SDPLoader hid(0x1FC9, 0x0130);
  Bytes report3 = {0x03, 0x12, 0x34, 0x34, 0x12};
  Bytes report4 = Cat({{0x04, 0x88, 0x88, 0x88, 0x88}, Zeros(60)});
  uint32_t v = 0;
  EXPECT_TRUE(hid.getDataFromBuffer(Cat({report3, report4}), 0, v));
  EXPECT_EQ(v, 0x88888888u);
  v = 0;
  report4.pop_back();
  EXPECT_FALSE(hid.getDataFromBuffer(Cat({report3, report4}), 0, v));

  Serial_SDPLoader serial("");
  v = 0;
  EXPECT_TRUE(serial.getDataFromBuffer(kDone, 0, v));
  EXPECT_EQ(v, 0x88888888u);
  EXPECT_FALSE(serial.getDataFromBuffer(Bytes(kDone.begin(), kDone.begin() + 7), 0, v));
  EXPECT_FALSE(serial.getDataFromBuffer(Zeros(200), 16, v));
}

TEST(SdpLoaderObject, KeepsItsFirstCarrier) {
  std::vector<Bytes> first, second;
  SDPLoader loader;
  EXPECT_EQ(loader.init(), 1);
  EXPECT_FALSE(loader.setLoader(nullptr));
  EXPECT_TRUE(loader.setLoader(std::make_unique<ScriptedCarrier>(&first, std::deque<Bytes>{})));
  EXPECT_FALSE(loader.setLoader(std::make_unique<ScriptedCarrier>(&second, std::deque<Bytes>{})));
  loader.startLoader(0);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(second.empty());
}

TEST(SdpSerialCarrier, RefusesWhatIsNotATerminal) {
  Serial_SDPLoader carrier("/dev/null");
  EXPECT_FALSE(carrier.init());
  Serial_SDPLoader missing("/nonexistent/tty");
  EXPECT_FALSE(missing.init());
}

struct SerialRom : ::testing::Test {
  sim::SdpRom rom;
  sim::SdpSerialLine line{rom};
  SDPLoader loader;
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(line.Start(&error)) << error;
    auto carrier = std::make_unique<Serial_SDPLoader>(line.Path().c_str());
    carrier->setSettleMs(0);
    ASSERT_TRUE(loader.setLoader(std::move(carrier)));
    ASSERT_EQ(loader.init(), 0);
  }
};

TEST_F(SerialRom, WritesAnImageInBlocksAndJumps) {
  const Bytes image = Image(2500);
  ASSERT_EQ(loader.writeLoader(image, 0x20000400), 0);
  loader.startLoader(0x20000400);
  const auto images = rom.Images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].address, 0x20000400u);
  EXPECT_EQ(images[0].data, image);
  EXPECT_TRUE(rom.Jumped());
  EXPECT_EQ(rom.JumpAddress(), 0x20000400u);
  uint64_t fingerprint = 0;
  ASSERT_EQ(loader.getFingerprint(fingerprint), 0);
  EXPECT_EQ(fingerprint, 0x00B0CA110C0FFEE0ull);
}

TEST_F(SerialRom, DeviceThatTalksDuringTheTransfer) {
  sim::SdpRomFaults faults;
  faults.talkDuringData = true;
  rom.SetFaults(faults);
  // Whether the stray word is seen before a block (3) or only in the final
  // answer (4) depends on timing; either way the write must not pass.
  const int result = loader.writeLoader(Image(3000), 0x20000400);
  EXPECT_TRUE(result == 3 || result == 4) << result;
}

TEST_F(SerialRom, WriteThatDoesNotComplete) {
  sim::SdpRomFaults faults;
  faults.failWrites = true;
  rom.SetFaults(faults);
  EXPECT_EQ(loader.writeLoader(Image(1000), 0x20000400), 4);
}

TEST_F(SerialRom, SilentDeviceGivesUpAfterFiveStatusRequests) {
  sim::SdpRomFaults faults;
  faults.silent = true;
  rom.SetFaults(faults);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loader.writeLoader(Image(1000), 0x20000400), 2);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(rom.Commands().size(), 0u);
}

// A UART carries 11 520 characters a second at 115200 bits per second:
// write() returns long before the ROM has the image. The answer wait starts
// once the line has sent it, so loaders of every size go in at the ROM's
// rate and at a slower one. (64 KiB runs in the benchmark: 11 s at 57600.)
TEST(SdpSerialLineSpeed, LoadersGoInAtLineRate) {
  struct Case {
    size_t bytes;
    uint32_t bitsPerSecond;
  };
  const Case cases[] = {{1024, 115200}, {1025, 115200}, {8 * 1024, 115200}, {20000, 115200},
                        {1024, 57600},  {4 * 1024, 57600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes at " + std::to_string(c.bitsPerSecond));
    sim::SdpRom rom;
    sim::SdpSerialLine line{rom};
    std::string error;
    ASSERT_TRUE(line.Start(&error)) << error;
    SDPLoader loader;
    auto carrier = std::make_unique<Serial_SDPLoader>(line.Path().c_str(), c.bitsPerSecond);
    carrier->setSettleMs(0);
    ASSERT_TRUE(loader.setLoader(std::move(carrier)));
    ASSERT_EQ(loader.init(), 0);
    EXPECT_EQ(line.LineBaud(), c.bitsPerSecond);
    const Bytes image = Image(c.bytes);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.writeLoader(image, 0x20000400), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto images = rom.Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].data, image);
    // The simulated line kept its rate: the image took its line time.
    EXPECT_GE(seconds, 0.95 * c.bytes * 10.0 / c.bitsPerSecond);
  }
}

// A port whose far end takes nothing (the device is gone) used to keep the
// write retrying without end; it now gives up after the stall limit.
TEST(SdpSerialCarrier, WriteToAGoneDeviceEndsInBoundedTime) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  Serial_SDPLoader carrier(name);
  carrier.setSettleMs(0);
  ASSERT_TRUE(carrier.init());
  const Bytes big(1 << 20, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  const ssize_t sent = carrier.writeData(big);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(sent, static_cast<ssize_t>(big.size() - 1));
  EXPECT_GE(took, std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_LIMIT_MS - 100));
  EXPECT_LT(took, std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_LIMIT_MS + 2000));
  close(slave);
  close(master);
}

}  // namespace
