// Module::awaitReturn on the emulated USB bus: which searches start with a
// fresh USB context, the bounds of the wait (count, time, stop), a module
// that appears while it is awaited, and a routed module, whose router's link
// must keep the context it runs on.
#include <memory>
#include <string>
#include <vector>

#include "api/Module.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "common/aTime.h"
#include "tests/api/api_usb_bus_fixture.h"

namespace {

using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::Reenumeration;
using Corvanta::Tessaline::SystemClass;

constexpr uint32_t kSerial = 0x5EA1AB1E;
constexpr uint32_t kRoutedSerial = 0x5EA10004;
constexpr uint32_t kAbsentSerial = 0x0BADF00D;

sim::VirtualModuleConfig Config(uint32_t serial, uint8_t address) {
  sim::VirtualModuleConfig c;
  c.serial = serial;
  c.model = 0x13;
  c.address = address;
  c.heartbeatMs = 200;
  return c;
}

uint32_t AskSerial(Module& module) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
}

class Reenumerate : public ApiUsbBusTest {
 protected:
  // Records the wait as text: the index of each search, "R" before it when
  // the USB context was replaced for it.
  void Trace(Reenumeration& plan) {
    plan.onRefresh = [this] { trace_ += "R"; };
    plan.beforeSearch = [this](int index) { trace_ += std::to_string(index) + " "; };
    plan.afterMiss = [this](int) { ++misses_; };
  }
  std::string trace_;
  int misses_ = 0;
};

// The schedule and the count and stop bounds, for searches that never find
// the module.
TEST_F(Reenumerate, FreshContextBeforeEveryThirdSearchOnUsbOnly) {
  struct Case {
    const char* name;
    bool usbLinkGone;  // the module had a USB link, and its device left the bus
    unsigned ways;
    int tries;
    int stopAfterMisses;  // -1: never
    aErr result;
    const char* trace;
  };
  const Case cases[] = {
      {"by serial number on USB", false, Reenumeration::kSerial, 7, -1, aErrNotFound, "0 1 R2 3 4 R5 6 "},
      {"under the loader serial at a place", false, Reenumeration::kLoaderAtPlace, 4, -1, aErrNotFound,
       "0 1 R2 3 "},
      {"the USB link again, its device gone", true, Reenumeration::kReconnect, 4, -1, aErrNotFound,
       "0 1 R2 3 "},
      // A link never made is not on USB: reconnecting it needs no context.
      {"a link that is not on USB", false, Reenumeration::kReconnect, 4, -1, aErrNotFound, "0 1 2 3 "},
      {"stopped after the second miss", false, Reenumeration::kSerial, 7, 2, aErrCancel, "0 1 "},
      {"stopped before the first search", false, Reenumeration::kSerial, 7, 0, aErrCancel, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.clear();
    misses_ = 0;
    auto module = NewModule();
    if (c.usbLinkGone) {
      Add(Config(kSerial, 2));
      ASSERT_EQ(module->connect(USB, kSerial), aErrNone);
      module->disconnect();
      ports_.clear();
      modules_.clear();
    }
    Reenumeration plan;
    plan.serial = kAbsentSerial;
    plan.place = "1-9.9";
    plan.ways = c.ways;
    plan.tries = c.tries;
    plan.firstPauseMs = 5;
    Trace(plan);
    if (c.stopAfterMisses >= 0) plan.stopRequested = [this, &c] { return misses_ >= c.stopAfterMisses; };
    const aErr err = module->awaitReturn(plan);
    if (c.result == aErrNotFound)
      EXPECT_NE(err, aErrNone);
    else
      EXPECT_EQ(err, c.result);
    EXPECT_EQ(trace_, c.trace);
    EXPECT_FALSE(module->isConnected());
  }
}

TEST_F(Reenumerate, PlanWithoutBoundIsRefused) {
  auto module = NewModule();
  Reenumeration plan;
  plan.serial = kAbsentSerial;
  Trace(plan);
  EXPECT_EQ(module->awaitReturn(plan), aErrParam);
  EXPECT_EQ(trace_, "");
}

// Pauses grow from 20 ms and are cut at the time limit: the wait ends soon
// after it, having searched a few times.
TEST_F(Reenumerate, TimeLimitEndsTheWait) {
  auto module = NewModule();
  Reenumeration plan;
  plan.serial = kAbsentSerial;
  plan.timeLimitMs = 400;
  plan.firstPauseMs = 20;
  plan.longestPauseMs = 1000;
  Trace(plan);
  const uint64_t start = aTime_GetMSTicks();
  EXPECT_NE(module->awaitReturn(plan), aErrNone);
  const uint64_t elapsed = aTime_GetMSTicks() - start;
  EXPECT_GE(elapsed, 400u);
  EXPECT_LT(elapsed, 2000u);
  // 20, 40, 80, 160 ms, then what is left: at least five searches, the
  // third with a fresh context.
  EXPECT_GE(misses_, 5);
  EXPECT_EQ(trace_.rfind("0 1 R2 3 4 ", 0), 0u) << trace_;
}

// The module appears on the bus only as the fourth search begins; it is
// found, answers, and the plan's accept is asked before the wait ends.
TEST_F(Reenumerate, ModuleThatAppearsLaterIsFoundAndAccepted) {
  auto module = NewModule();
  Reenumeration plan;
  plan.serial = kSerial;
  plan.tries = 15;
  plan.firstPauseMs = 50;
  Trace(plan);
  plan.beforeSearch = [this](int index) {
    trace_ += std::to_string(index) + " ";
    if (index == 3) Add(Config(kSerial, 2));
  };
  int accepted = 0;
  plan.accept = [&accepted](Module& back) {
    ++accepted;
    return AskSerial(back) == kSerial;
  };
  ASSERT_EQ(module->awaitReturn(plan), aErrNone) << trace_;
  EXPECT_TRUE(module->isConnected());
  EXPECT_GE(accepted, 1);
  // Found by the search that saw it plugged, or at the latest by the next
  // one with a fresh context.
  EXPECT_GE(misses_, 3) << trace_;
  EXPECT_LE(misses_, 5) << trace_;
  EXPECT_EQ(trace_.rfind("0 1 R2 3 ", 0), 0u) << trace_;
  EXPECT_EQ(AskSerial(*module), kSerial);
}

// A module reached through a router shares the router's open link: however
// long it is searched for, the USB context under that link is kept, and the
// router still answers afterwards.
TEST_F(Reenumerate, RoutedModuleKeepsItsRoutersContext) {
  Module behind(4, true, 0);
  Module& router = ConnectRouted(Config(kSerial, 2), Config(kRoutedSerial, 4), behind);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(AskSerial(behind), kRoutedSerial);
  ASSERT_EQ(behind.disconnect(), aErrNone);

  Reenumeration plan;
  plan.serial = kAbsentSerial;
  plan.ways = Reenumeration::kSerial;
  plan.tries = 7;
  plan.firstPauseMs = 5;
  Trace(plan);
  EXPECT_NE(behind.awaitReturn(plan), aErrNone);
  EXPECT_EQ(trace_, "0 1 2 3 4 5 6 ");
  EXPECT_TRUE(router.isConnected());
  EXPECT_EQ(AskSerial(router), kSerial);
  EXPECT_TRUE(ports_.back()->Device()->Claimed());
}

}  // namespace
