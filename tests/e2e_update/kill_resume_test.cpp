// A killed update is finished by running the same command again: the updater
// is killed with SIGKILL the moment a phase of the update begins (its line
// appears on the output), over TCP/IP and over the emulated USB bus, with the
// module's loader under its own serial number and under DEADDEAD. The same
// command then runs again at once and must exit 0, also when the module is
// still restarting; the module's flash must hold the image, and the other
// module present must not have been written. Needs root (network namespaces).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tools/killtrial/KillTrial.h"

using namespace killtrial;

namespace {

struct Case {
  const char* name;
  Transport transport;
  const char* variant;
  const char* phase;
  int delayMs;
};

// Each phase boundary once on each transport: killed the moment the phase's
// line appears. The loader start and the firmware with the module's loader
// under DEADDEAD (where a re-run must find it again without its serial
// number); the loader start 150 ms in, when the module surely restarts into
// its loader (300 ms off the link). Last, a module killed 100 ms into its
// reboot into the new firmware (off the link) while another module waits in
// its loader under DEADDEAD at the same address, and on USB one killed while
// it restarts into its loader beside another waiting: the re-run must not
// take that one for it.
const Case kCases[] = {
    {"tcp_own_loader", Transport::Tcp, "own", "loader", 0},
    {"tcp_dead_loader_restarting", Transport::Tcp, "dead", "loader-start", 150},
    {"tcp_dead_firmware", Transport::Tcp, "dead", "firmware", 0},
    {"tcp_own_reboot", Transport::Tcp, "own", "reboot", 0},
    {"usb_own_loader", Transport::Usb, "own", "loader", 0},
    {"usb_dead_loader_restarting", Transport::Usb, "dead", "loader-start", 150},
    {"usb_dead_firmware", Transport::Usb, "dead", "firmware", 0},
    {"usb_own_reboot", Transport::Usb, "own", "reboot", 0},
    {"tcp_dead_peer_rebooting", Transport::Tcp, "dead-peer", "reboot", 100},
    {"usb_dead_peer_loader_restarting", Transport::Usb, "dead-peer", "loader-start", 150},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class KillResumeTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    char work[] = "/tmp/kill_resume.XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    work_ = work;
    rig_ = new Rig;
    rig_->updater = KILLTRIAL_UPDATER;
    rig_->virtualModule = KILLTRIAL_VIRTUAL_MODULE;
    rig_->virtualUsb = KILLTRIAL_VIRTUAL_USB;
    rig_->killTrials = KILLTRIAL_PROGRAM;
    rig_->runTimeoutMs = 30000;
    std::string error;
    // Small, so that a trial takes a few seconds on the emulated USB bus.
    ASSERT_TRUE(MakeImage(KILLTRIAL_BIRDTOOL, work_, 2000, 300, 7, rig_, &error)) << error;
    namespaces_ = new Namespaces;
    ASSERT_TRUE(namespaces_->Up(KILLTRIAL_NETNS_SCRIPT, "kr" + std::to_string(getpid()), &error)) << error;
    rig_->netns = namespaces_->name();
  }
  static void TearDownTestSuite() {
    delete namespaces_;
    namespaces_ = nullptr;
    delete rig_;
    rig_ = nullptr;
    if (!work_.empty() && !keep_) RemoveTree(work_);
  }

  static Rig* rig_;
  static Namespaces* namespaces_;
  static std::string work_;
  static bool keep_;  // a failed case keeps the folder for its outputs
};

Rig* KillResumeTest::rig_ = nullptr;
Namespaces* KillResumeTest::namespaces_ = nullptr;
std::string KillResumeTest::work_;
bool KillResumeTest::keep_ = false;

TEST_P(KillResumeTest, RunningTheCommandAgainFinishesTheUpdate) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the updater searches over TCP/IP, which runs only inside network namespaces";
  ASSERT_NE(rig_, nullptr);
  ASSERT_FALSE(rig_->netns.empty());
  const Case& c = GetParam();
  const Variant* variant = FindVariant(c.variant);
  ASSERT_NE(variant, nullptr);
  KillPlan plan;
  plan.phase = FindPhase(c.phase);
  ASSERT_GE(plan.phase, 0);
  plan.delayMs = c.delayMs;
  const std::string dir = work_ + "/" + c.name;
  const TrialResult t = RunTrial(*rig_, c.transport, *variant, plan, dir);
  const std::string outputs = "\n--- killed run:\n" + ReadText(dir + "/run1.txt") + "--- re-run:\n" +
                              ReadText(dir + "/run2.txt") + "--- second re-run:\n" + ReadText(dir + "/run3.txt") +
                              "(outputs in " + dir + ")";
  ASSERT_NE(t.kind, TrialResult::NoRun) << t.detail << "\n" << ReadText(dir + "/virtual_usb.txt");
  EXPECT_TRUE(t.record.anchorSeen) << "the phase line never appeared" << outputs;
  EXPECT_TRUE(t.record.killed) << "the update ended before the kill" << outputs;
  ASSERT_FALSE(t.record.reruns.empty());
  EXPECT_EQ(t.record.reruns.front(), 0) << "the first re-run did not finish the update" << outputs;
  EXPECT_TRUE(t.flashOk) << "the module's flash differs from the image" << outputs;
  EXPECT_FALSE(t.wrong) << "the other module was written" << outputs;
  if (HasFailure()) keep_ = true;
  else RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(Phases, KillResumeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
