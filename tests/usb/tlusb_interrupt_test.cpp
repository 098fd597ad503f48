// Interrupting the reader of a USB record: a read or wait that blocks on a
// quiet module returns as soon as another thread interrupts it (on the libusb
// path the pending transfer is cancelled), nothing blocks while the interrupt
// is on, and reading goes on normally once it is off. A link to a quiet
// module therefore stops without waiting out the one-second read.
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/aLink.h"
#include "common/aStreamusb.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbModulePort.h"
#include "tests/usb/usb_bus_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Far below the 1000 ms read time-out, far above any scheduling delay.
constexpr long long kPromptMs = 400;

class UsbInterrupt : public UsbBusTest {};

TEST_F(UsbInterrupt, BlockedReadEndsAtOnceAndReadingResumesAfterwards) {
  sim::EmulatedUsbDevice* device = Plug(sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13));
  ASSERT_NE(device, nullptr);
  OpenedDevice d("1234ABCD");
  ASSERT_EQ(d.opened, aErrNone);

  uint8_t b = 0;
  const Clock::time_point start = Clock::now();
  std::future<aErr> read =
      std::async(std::launch::async, [&] { return tlusb_get_from_device(d.device, &b); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the read is waiting now
  ASSERT_EQ(tlusb_interrupt(d.device, true), aErrNone);
  EXPECT_EQ(read.get(), aErrNotReady);
  EXPECT_LT(MsSince(start), 100 + kPromptMs);

  // While interrupted nothing blocks: neither a read nor the reader's pause.
  const Clock::time_point quick = Clock::now();
  EXPECT_EQ(tlusb_get_from_device(d.device, &b), aErrNotReady);
  tlusb_wait_for_input(d.device, 1000);
  EXPECT_LT(MsSince(quick), kPromptMs);

  // Once it is off, bytes sent afterwards arrive in order; the cancelled
  // transfer lost nothing and the record is still ready.
  ASSERT_EQ(tlusb_interrupt(d.device, false), aErrNone);
  const uint8_t bytes[3] = {0x11, 0x22, 0x33};
  device->ToHost(bytes, sizeof bytes);
  for (uint8_t want : bytes) {
    ASSERT_EQ(tlusb_get_from_device(d.device, &b), aErrNone);
    EXPECT_EQ(b, want);
  }
  EXPECT_EQ(d.device->state, static_cast<uint32_t>(TLUSB_STATE_READY));
}

// An interrupt that comes before the read has submitted its transfer still
// counts: the read does not block afterwards.
TEST_F(UsbInterrupt, InterruptBeforeTheReadKeepsItFromBlocking) {
  ASSERT_NE(Plug(sim::UsbDeviceSpec::Module(0x1234ABCD, 0x13)), nullptr);
  OpenedDevice d("1234ABCD");
  ASSERT_EQ(d.opened, aErrNone);
  ASSERT_EQ(tlusb_interrupt(d.device, true), aErrNone);
  uint8_t b = 0;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(tlusb_get_from_device(d.device, &b), aErrNotReady);
  EXPECT_LT(MsSince(start), kPromptMs);
  EXPECT_EQ(tlusb_interrupt(nullptr, true), aErrParam);
}

// A module that never sends: stopping the link joins its reader at once.
TEST_F(UsbInterrupt, LinkToAQuietModuleStopsPromptly) {
  sim::VirtualModuleConfig config;
  config.serial = 0x5EA1AB1E;
  config.address = 2;
  config.heartbeatMs = 0;
  sim::VirtualModule module(config);
  sim::UsbModulePort port(*bus_, module, 64);
  std::string error;
  ASSERT_TRUE(port.Start(&error)) << error;
  ASSERT_TRUE(module.Start());
  int32_t id = aLink_CreateUSB(config.serial);
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // reader deep in its read
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_LT(MsSince(start), kPromptMs);
}

// The kernel path: a pseudo-terminal stands in for the driver's node (see
// tlusb_kernel_test.cpp); the reader's wait on it ends at the interrupt.
class KernelInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tlusb_interrupt_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    tlusb_set_kernel_node_prefix((dir_ + "/tessaline.").c_str());
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    node_ = dir_ + "/tessaline.1234ABCD";
    ASSERT_EQ(symlink(ttyname(slave_), node_.c_str()), 0);
  }
  void TearDown() override {
    tlusb_set_kernel_node_prefix(nullptr);
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    unlink(node_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, node_;
  int master_ = -1, slave_ = -1;
};

TEST_F(KernelInterrupt, WaitEndsAtOnceAndWaitingResumesAfterwards) {
  tlusb_device* device = tlusb_create_usb(&tlusb_kernel_path);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(tlusb_open_tessaline_device(device, "1234ABCD"), aErrNone);

  const Clock::time_point start = Clock::now();
  std::future<aErr> wait =
      std::async(std::launch::async, [&] { return tlusb_wait_for_input(device, 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(tlusb_interrupt(device, true), aErrNone);
  EXPECT_EQ(wait.get(), aErrTimeout);
  EXPECT_LT(MsSince(start), 100 + kPromptMs);
  EXPECT_EQ(tlusb_wait_for_input(device, 5000), aErrTimeout);  // still on: no wait

  ASSERT_EQ(tlusb_interrupt(device, false), aErrNone);
  EXPECT_EQ(tlusb_wait_for_input(device, 50), aErrTimeout);  // off: a real wait, no input
  const uint8_t x = 0x7E;
  ASSERT_EQ(write(master_, &x, 1), 1);
  EXPECT_EQ(tlusb_wait_for_input(device, 5000), aErrNone);
  uint8_t b = 0;
  EXPECT_EQ(tlusb_get_from_device(device, &b), aErrNone);
  EXPECT_EQ(b, x);

  EXPECT_EQ(tlusb_close_tessaline_device(device), aErrNone);
  EXPECT_EQ(device->wakeFd, -1);
  tlusb_destroy(&device);
}

}  // namespace
