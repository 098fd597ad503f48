// The beacon search for link servers and the beacon interface lock. Beacons
// are broadcast: every beacon case runs with the search in one namespace
// (198.18.0.2) and the announcer in its peer (198.18.0.1), joined only by the
// test veth.
#include <gtest/gtest.h>

#include <czmq.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/discover.h"
#include "common/discover_aether.h"
#include "common/zBeaconInterface.h"
#include "sim/linkserver/LinkServerAnnouncer.h"
#include "tests/lsdisc/actor_fault.h"
#include "tests/lsdisc/lsdisc_support.h"

namespace {

using lsdisc::Collect;
using lsdisc::Found;
using lsdisc::Clock;
using lsdisc::Ip;
using lsdisc::SecondsSince;

// Takes the lock and gives it back, the setting unchanged: fails (after the
// lock time-out) when someone still holds it.
bool LockIsFree() {
  const auto start = Clock::now();
  if (!zBeaconInterface_backupSetAndLock("*")) return false;
  zBeaconInterface_restoreAndUnlock();
  return SecondsSince(start) < 1.0;
}

void SetInterface(const char* text) {
  ASSERT_TRUE(zBeaconInterface_setAndLock(text));
  zBeaconInterface_unlock();
}

TEST(BeaconInterface, AcceptsAddressesEmptyAndStarOnly) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"*", true},          {"", true},          {"198.18.0.2", true}, {"127.0.0.1", true},
      {"eth0", false},      {"lo", false},       {"1.2.3", false},     {"256.1.1.1", false},
      {" 10.0.0.1", false}, {"10.0.0.1 ", false}, {"**", false},       {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    SetInterface("127.0.0.1");
    EXPECT_EQ(zBeaconInterface_setAndLock(c.text), c.accepted);
    if (c.accepted) {
      EXPECT_STREQ(zBeaconInterface_get(), c.text);
      zBeaconInterface_unlock();
    } else {
      EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1") << "a refused text changes nothing";
    }
    EXPECT_TRUE(LockIsFree());
    SetInterface("127.0.0.1");
    EXPECT_EQ(zBeaconInterface_backupSetAndLock(c.text), c.accepted);
    if (c.accepted) zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");
    EXPECT_TRUE(LockIsFree());
  }
}

TEST(BeaconInterface, BackupAndRestore) {
  SetInterface("");
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("198.18.0.2"));
  EXPECT_STREQ(zBeaconInterface_get(), "198.18.0.2");
  EXPECT_STREQ(zBeaconInterface_getBackup(), "");
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ(zBeaconInterface_get(), "");

  // A setting longer than the reserved backup comes back whole.
  const std::string longName(300, 'x');
  zsys_set_interface(longName.c_str());
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("*"));
  EXPECT_EQ(std::string(zBeaconInterface_getBackup()), longName);
  zBeaconInterface_restoreAndUnlock();
  EXPECT_EQ(std::string(zBeaconInterface_get()), longName);
  const char* backup = zBeaconInterface_getBackupAndLock();
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(std::string(backup), longName);
  zBeaconInterface_unlock();

  // Without the lock a restore or unlock does nothing.
  SetInterface("127.0.0.1");
  zBeaconInterface_restoreAndUnlock();
  zBeaconInterface_unlock();
  EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");
  EXPECT_TRUE(LockIsFree());

  const char* held = zBeaconInterface_getAndLock();
  ASSERT_NE(held, nullptr);
  EXPECT_STREQ(held, "127.0.0.1");
  zBeaconInterface_unlock();
  SetInterface("");
}

TEST(BeaconInterface, SecondUserWaitsForTheUnlock) {
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("198.18.0.2"));
  std::atomic<bool> released{false};
  std::atomic<bool> tookItEarly{false};
  std::string seen;
  std::thread second([&] {
    if (!zBeaconInterface_setAndLock("*")) return;
    tookItEarly = !released;
    seen = zBeaconInterface_getBackup();
    zBeaconInterface_unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_STREQ(zBeaconInterface_get(), "198.18.0.2") << "the second user waited";
  released = true;
  zBeaconInterface_restoreAndUnlock();
  second.join();
  EXPECT_FALSE(tookItEarly);
  EXPECT_STREQ(zBeaconInterface_get(), "*");
  SetInterface("");
}

// The announcer broadcasts from the peer namespace.
class BeaconSearch : public lsdisc::Fenced {
 protected:
  bool StartAnnouncer(const std::vector<std::vector<uint8_t>>& beacons, std::string* error) {
    sim::LinkServerAnnouncerConfig config;
    config.beaconAddress = "198.18.0.255";
    config.beacons = beacons;
    testns::InNamespace peer(pair->peer());
    if (!peer.ok()) {
      *error = "cannot enter " + pair->peer();
      return false;
    }
    announcer = std::make_unique<sim::LinkServerAnnouncer>(config);
    return announcer->Start(error);
  }
  void TearDown() override {
    announcer.reset();
    lsdisc::Fenced::TearDown();
  }

  std::unique_ptr<sim::LinkServerAnnouncer> announcer;
};

std::vector<uint8_t> Payload(const sim::LinkRecord& record) {
  return std::vector<uint8_t>(record.begin(), record.end());
}

TEST_F(BeaconSearch, FindsTheAnnouncedRecordOnce) {
  const sim::LinkRecord record = sim::MakeLinkRecord(AETHER_USB, 0x5EED0042, "198.18.0.1", 9000, 7);
  std::string error;
  ASSERT_TRUE(StartAnnouncer({Payload(record)}, &error)) << error;
  SetInterface("127.0.0.1");

  // Through the dispatch: a non-local interface selects the beacon search.
  Found found;
  const auto start = Clock::now();
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, Collect, &found, Ip("198.18.0.2")), 1);
  const double took = SecondsSince(start);
  ASSERT_EQ(found.specs.size(), 1u) << "about twenty beacons, one record";
  EXPECT_EQ(memcmp(&found.specs[0], record.data(), sizeof(linkSpec)), 0);
  EXPECT_LT(took, 3.0) << "a beacon search lasts at most about 2.2 s";
  EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1") << "the setting is restored";
  EXPECT_TRUE(LockIsFree());
  // CZMQ was kept from taking over Ctrl-C and SIGTERM.
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction action = {};
    ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "signal " << signal;
  }

  // CZMQ's own choice of interface ("") is the veth here too.
  Found any;
  EXPECT_EQ(_findLinkSpecs_beaconHelper("", false, Collect, &any), 1);
  EXPECT_EQ(any.specs.size(), 1u);
  EXPECT_EQ(_findLinkSpecs_beaconHelper("eth0", false, Collect, &any), 0) << "not acceptable";
  EXPECT_EQ(any.specs.size(), 1u);
  SetInterface("");
}

TEST_F(BeaconSearch, IgnoresAnythingButAWholeRecord) {
  const sim::LinkRecord record = sim::MakeLinkRecord(AETHER_USB, 0x5EED0042, "198.18.0.1", 9000);
  std::vector<uint8_t> longer = Payload(record);
  longer.push_back(0);
  std::vector<uint8_t> shorter = Payload(record);
  shorter.pop_back();
  std::vector<uint8_t> otherClient = sim::ClientBeacon();
  otherClient.back() = 'X';  // a 20-byte beacon unlike this client's own
  std::string error;
  ASSERT_TRUE(StartAnnouncer({sim::ClientBeacon(), otherClient, shorter, longer}, &error)) << error;
  Found found;
  EXPECT_EQ(_findLinkSpecs_beaconHelper("198.18.0.2", false, Collect, &found), 0);
  EXPECT_TRUE(found.specs.empty());
  EXPECT_GT(announcer->BeaconRounds(), 3u) << "the search heard several rounds";
  SetInterface("");
}

TEST_F(BeaconSearch, LocalOnlyKeepsLoopbackAndThisHost) {
  const sim::LinkRecord loopback = sim::MakeLinkRecord(AETHER_USB, 1, "127.0.0.1", 9001);
  const sim::LinkRecord thisHost = sim::MakeLinkRecord(AETHER_USB, 2, "198.18.0.2", 9002);
  const sim::LinkRecord elsewhere = sim::MakeLinkRecord(AETHER_USB, 3, "198.18.0.1", 9003);
  std::string error;
  ASSERT_TRUE(StartAnnouncer({Payload(loopback), Payload(thisHost), Payload(elsewhere)}, &error))
      << error;
  const struct {
    bool localOnly;
    std::vector<uint32_t> serials;
  } cases[] = {{true, {1, 2}}, {false, {1, 2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.localOnly ? "local only" : "every record");
    Found found;
    EXPECT_EQ(_findLinkSpecs_beaconHelper("198.18.0.2", c.localOnly, Collect, &found),
              c.serials.size());
    std::vector<uint32_t> serials;
    for (const linkSpec& s : found.specs) serials.push_back(s.serial_num);
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, c.serials);
  }

  Found stop;
  stop.stopAfter = 1;
  EXPECT_EQ(_findLinkSpecs_beaconHelper("198.18.0.2", false, Collect, &stop), 1);
  EXPECT_EQ(stop.specs.size(), 1u) << "the callback's stop ends the search";
  SetInterface("");
}

TEST_F(BeaconSearch, NoUsableInterfaceFindsNothingAtOnce) {
  std::string error;
  ASSERT_TRUE(
      StartAnnouncer({Payload(sim::MakeLinkRecord(AETHER_USB, 1, "127.0.0.1", 9001))}, &error))
      << error;
  SetInterface("127.0.0.1");
  Found found;
  const auto start = Clock::now();
  // No interface of this host has that address: the actor reports none.
  EXPECT_EQ(_findLinkSpecs_beaconHelper("198.18.0.77", false, Collect, &found), 0);
  EXPECT_LT(SecondsSince(start), 1.5);
  EXPECT_TRUE(found.specs.empty());
  EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");
  EXPECT_TRUE(LockIsFree());
  SetInterface("");
}

// The announcer itself broadcasts only where it is fenced in: with an address
// outside the test range on an interface it sees (here one put on loopback
// inside the test namespace, so that even a broadcast would stay there), it
// refuses to start its beacons.
TEST_F(BeaconSearch, AnnouncerRefusesBeaconsWhereItIsNotFencedIn) {
  ASSERT_EQ(system(("ip -n " + pair->inside() + " addr add 203.0.113.7/32 dev lo").c_str()), 0);
  sim::LinkServerAnnouncerConfig config;
  config.beaconAddress = "198.18.0.255";
  config.beacons = {Payload(sim::MakeLinkRecord(AETHER_USB, 1, "198.18.0.2", 9001))};
  sim::LinkServerAnnouncer refused(config);
  std::string error;
  EXPECT_FALSE(refused.Start(&error));
  EXPECT_NE(error.find("lo=203.0.113.7"), std::string::npos) << error;
  EXPECT_EQ(refused.BeaconRounds(), 0u);

  // Its local port pairs need no fence: they stay on loopback.
  config.beaconAddress.clear();
  config.beacons.clear();
  config.pairs.push_back({0, sim::MakeLinkRecord(AETHER_USB, 1, "127.0.0.1", 9001)});
  sim::LinkServerAnnouncer local(config);
  EXPECT_TRUE(local.Start(&error)) << error;
}

// A beacon actor that does not come up, or comes up and never answers its
// configuration, ends the search with nothing found within its bounds, while
// a record is being announced that a working search would find.
TEST_F(BeaconSearch, ActorThatFailsFindsNothingAndDoesNotHang) {
  std::string error;
  ASSERT_TRUE(StartAnnouncer(
      {Payload(sim::MakeLinkRecord(AETHER_USB, 0x5EED0042, "198.18.0.1", 9000))}, &error))
      << error;
  const struct {
    const char* name;
    lsdisc::ActorFault fault;
    double atLeast, below;  // seconds
  } cases[] = {
      {"no actor", lsdisc::ActorFault::kNoActor, 0.0, 0.5},
      {"actor never answers", lsdisc::ActorFault::kSilent, 0.9, 2.0},
  };
  SetInterface("127.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int startsBefore = lsdisc::ActorStarts();
    lsdisc::SetActorFault(c.fault);
    Found found;
    const auto start = Clock::now();
    const uint8_t count = _findLinkSpecs_beaconHelper("198.18.0.2", false, Collect, &found);
    const double took = SecondsSince(start);
    lsdisc::SetActorFault(lsdisc::ActorFault::kNone);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(found.specs.empty());
    EXPECT_GT(lsdisc::ActorStarts(), startsBefore) << "the search went through the stand-in";
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1") << "the setting is restored";
    EXPECT_TRUE(LockIsFree());
  }
  // The same search with a working actor hears the record.
  Found found;
  EXPECT_EQ(_findLinkSpecs_beaconHelper("198.18.0.2", false, Collect, &found), 1);
  SetInterface("");
}

}  // namespace
