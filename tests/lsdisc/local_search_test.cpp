// The local multicast search for link servers and its multicast endpoint,
// each socket-opening case inside a network namespace of its own.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/aMulticast.h"
#include "common/discover.h"
#include "common/discover_aether.h"
#include "sim/linkserver/LinkServerAnnouncer.h"
#include "tests/lsdisc/lsdisc_support.h"

namespace {

using lsdisc::Collect;
using lsdisc::Found;
using lsdisc::Clock;
using lsdisc::Ip;
using lsdisc::SecondsSince;

// Copies the first sizeof(linkSpec) bytes of a link record into a linkSpec, so an announced record
// can be compared byte for byte with what the search reports. The record must hold at least that
// many bytes.
linkSpec Spec(const sim::LinkRecord& record) {
  linkSpec spec;
  memcpy(&spec, record.data(), sizeof(spec));
  return spec;
}

// Each endpoint call returns -2 when given a null endpoint, and Destroy does the same both for a
// pointer to a null endpoint and for a null pointer itself.
TEST(MulticastEndpoint, MissingEndpoint) {
  uint8_t buffer[8] = {};
  EXPECT_EQ(aMulticast_Send(nullptr, buffer, sizeof(buffer)), -2);
  EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof(buffer)), -2);
  aMulticast* none = nullptr;
  EXPECT_EQ(aMulticast_Destroy(&none), -2);
  EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
}

// _isNewSpec counts a record as already found only when its type, serial number, IP address and
// port all match a listed one; model and module are ignored. The unrelated record at the head
// makes the match be found past the first item, and an empty list makes every record new.
TEST(LinkSpecDedup, SameTypeSerialAddressAndPortIsNotNew) {
  linkSpec base{};
  base.type = AETHER_USB;
  base.serial_num = 0x1234;
  base.t.ip.ip_address = Ip("127.0.0.1");
  base.t.ip.ip_port = 9000;
  const struct {
    const char* change;
    void (*apply)(linkSpec*);
    bool isNew;
  } cases[] = {
      {"nothing", [](linkSpec*) {}, false},
      {"type", [](linkSpec* s) { s->type = AETHER_TCPIP; }, true},
      {"serial", [](linkSpec* s) { s->serial_num++; }, true},
      {"address", [](linkSpec* s) { s->t.ip.ip_address = Ip("127.0.0.2"); }, true},
      {"port", [](linkSpec* s) { s->t.ip.ip_port++; }, true},
      {"model and module only", [](linkSpec* s) { s->model = 9; s->module = 4; }, false},
  };
  zlist_t* found = zlist_new();
  ASSERT_NE(found, nullptr);
  linkSpec other = base;
  other.serial_num = 0x9999;  // an unrelated earlier record comes first
  zlist_append(found, &other);
  // Before base is appended, only the unrelated record is listed, so base is new.
  EXPECT_TRUE(_isNewSpec(found, &base));
  zlist_append(found, &base);
  // Each case starts from a fresh copy of base and changes one field group; SCOPED_TRACE names
  // that change in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    linkSpec probe = base;
    c.apply(&probe);
    EXPECT_EQ(_isNewSpec(found, &probe), c.isNew);
  }
  zlist_destroy(&found);
  zlist_t* empty = zlist_new();
  EXPECT_TRUE(_isNewSpec(empty, &base));
  zlist_destroy(&empty);
}

// Every LocalSearch case runs behind the Fenced setup, so the sockets it opens live in the test's
// own network namespace.
class LocalSearch : public lsdisc::Fenced {};

// A receiver refuses to send and a sender refuses to receive, both with -3; the same pair then
// carries one 4-byte datagram through the group on port 9850.
TEST_F(LocalSearch, EndpointRefusesTheWrongKind) {
  const uint32_t group = Ip("224.0.0.7");
  aMulticast* receiver = aMulticast_Create(0, group, 9850, aMULTICAST_RECEIVER);
  aMulticast* sender = aMulticast_Create(Ip("127.0.0.1"), group, 9850, aMULTICAST_SENDER);
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(sender, nullptr);
  uint8_t buffer[16] = {1, 2, 3, 4};
  EXPECT_EQ(aMulticast_Send(receiver, buffer, 4), -3);
  EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof(buffer)), -3);

  // The right kinds carry a datagram through the group over loopback.
  EXPECT_EQ(aMulticast_Send(sender, buffer, 4), 4);
  uint8_t got[16] = {};
  EXPECT_EQ(aMulticast_Receive(receiver, got, sizeof(got)), 4);
  EXPECT_EQ(memcmp(got, buffer, 4), 0);

  // Nothing more arrives: the receive gives up after its time-out.
  const auto start = Clock::now();
  // With nothing queued the receive returns -1, and the 0.9 to 2.0 second bounds pin its time-out
  // near one second.
  EXPECT_EQ(aMulticast_Receive(receiver, got, sizeof(got)), -1);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 2.0);

  // Without address reuse a held port cannot be bound a second time.
  EXPECT_EQ(aMulticast_Create(0, group, 9850, aMULTICAST_RECEIVER), nullptr);
  // Destroy returns 0 and clears the caller's pointer, which is why it takes the endpoint's
  // address.
  EXPECT_EQ(aMulticast_Destroy(&sender), 0);
  EXPECT_EQ(sender, nullptr);
  EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
  // Once both endpoints are destroyed, the same port binds again.
  receiver = aMulticast_Create(0, group, 9850, aMULTICAST_RECEIVER);
  EXPECT_NE(receiver, nullptr) << "destroying released the port";
  aMulticast_Destroy(&receiver);
  // A mode value of 2, which is neither receiver nor sender, yields no endpoint.
  EXPECT_EQ(aMulticast_Create(0, group, 9850, 2), nullptr) << "no third mode";
}

// With no announcer in the namespace, the search returns 0, reports nothing, sends no UDP datagram
// and ends within a second. This holds both for the direct call and through
// aDiscovery_EnumerateModules for AETHER.
TEST_F(LocalSearch, NoServerSendsNothingAndFindsNothing) {
  // The counter belongs to the namespace this thread entered, so traffic from other tests cannot
  // shift it.
  const uint64_t sentBefore = lsdisc::UdpDatagramsSent();
  const auto start = Clock::now();
  Found found;
  EXPECT_EQ(_findLinkSpecs_multicast(true, Collect, &found), 0);
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, Collect, &found, 0), 0);
  EXPECT_TRUE(found.specs.empty());
  EXPECT_LT(SecondsSince(start), 1.0) << "no port pair was waited on";
  EXPECT_EQ(lsdisc::UdpDatagramsSent(), sentBefore) << "a request went out with no server";
  // Every probe receiver was destroyed again: all fifty request ports are free.
  for (uint16_t k = 0; k < aETHER_PORT_PAIRS; ++k) {
    // A receiver binds on each of the aETHER_PORT_PAIRS ports from aETHER_REQUEST_PORT up only if
    // the search left that port unbound.
    aMulticast* probe =
        aMulticast_Create(0, Ip(aETHER_MULTICAST_GROUP), aETHER_REQUEST_PORT + k, aMULTICAST_RECEIVER);
    ASSERT_NE(probe, nullptr) << "request port " << aETHER_REQUEST_PORT + k << " left held";
    aMulticast_Destroy(&probe);
  }
}

// Each case makes the announcer answer on every listed pair index with a USB record for the
// matching serial, at the given address and port 9000; expected is the count the search must
// return.
struct ServerCase {
  const char* name;
  std::vector<uint16_t> pairs;
  std::vector<uint32_t> serials;  // per pair; equal serials are the same record
  const char* address;            // the records' ip_address
  // Passed as the search's first argument. A non-loopback address is skipped when it is true and
  // reported when it is false.
  bool localOnly;
  size_t expected;                // records reported
};

// Lets gtest print a case by its name rather than its raw bytes.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class LocalSearchServers : public lsdisc::Fenced,
                           public ::testing::WithParamInterface<ServerCase> {};

// A record heard on two pairs counts once. Each pair is asked exactly once, and the search takes
// under a second per pair plus half a second.
TEST_P(LocalSearchServers, ReportsEachNewRecordOnce) {
  const ServerCase& c = GetParam();
  sim::LinkServerAnnouncerConfig config;
  for (size_t i = 0; i < c.pairs.size(); ++i)
    config.pairs.push_back(
        {c.pairs[i], sim::MakeLinkRecord(AETHER_USB, c.serials[i], c.address, 9000)});
  sim::LinkServerAnnouncer announcer(config);
  std::string error;
  ASSERT_TRUE(announcer.Start(&error)) << error;

  Found found;
  const auto start = Clock::now();
  EXPECT_EQ(_findLinkSpecs_multicast(c.localOnly, Collect, &found), c.expected);
  // For the two-pair cases the bound is 2.5 seconds.
  EXPECT_LT(SecondsSince(start), 1.0 * c.pairs.size() + 0.5) << "at most a second per pair";
  ASSERT_EQ(found.specs.size(), c.expected);
  EXPECT_EQ(announcer.Answered(), c.pairs.size()) << "each pair is asked once";
  EXPECT_EQ(announcer.Ignored(), 0u) << "every request is the 4-byte request";
  // distinct keeps the serials in first-seen order, the order the search reports records in, so
  // record i is compared with the i-th new serial. For example, {0x5EED0001, 0x5EED0001} gives one
  // entry.
  std::vector<uint32_t> distinct;
  for (uint32_t s : c.serials)
    if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
  // When expected is 0 the loop body never runs, so the skipped non-local case checks only the
  // count.
  for (size_t i = 0; i < found.specs.size(); ++i) {
    const linkSpec want = Spec(sim::MakeLinkRecord(AETHER_USB, distinct[i], c.address, 9000));
    EXPECT_EQ(memcmp(&found.specs[i], &want, sizeof(want)), 0) << "record " << i;
  }
}

// The last argument names each instance after its case, e.g.
// Cases/LocalSearchServers.TwoPairsSameRecord.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSearchServers,
    ::testing::Values(
        ServerCase{"OneServerFirstPair", {0}, {0x5EED0001}, "127.0.0.1", true, 1},
        ServerCase{"OneServerLastPair", {49}, {0x5EED0001}, "127.0.0.1", true, 1},
        ServerCase{"TwoPairsSameRecord", {3, 17}, {0x5EED0001, 0x5EED0001}, "127.0.0.1", true, 1},
        ServerCase{"TwoPairsTwoRecords", {3, 17}, {0x5EED0001, 0x5EED0002}, "127.0.0.1", true, 2},
        ServerCase{"NonLocalSkippedWhenLocalOnly", {5}, {0x5EED0001}, "198.18.0.1", true, 0},
        ServerCase{"NonLocalReportedOtherwise", {5}, {0x5EED0001}, "198.18.0.1", false, 1}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// The search stops as soon as Collect returns false, and its result counts only the records whose
// counted flag was set.
TEST_F(LocalSearch, CallbackStopsAndCounts) {
  sim::LinkServerAnnouncerConfig config;
  config.pairs.push_back({1, sim::MakeLinkRecord(AETHER_TCPIP, 0x11, "127.0.0.1", 9001)});
  config.pairs.push_back({2, sim::MakeLinkRecord(AETHER_TCPIP, 0x22, "127.0.0.1", 9002)});
  sim::LinkServerAnnouncer announcer(config);
  std::string error;
  ASSERT_TRUE(announcer.Start(&error)) << error;

  // With stopAfter 1, Collect returns false once one record is held, so the second pair is never
  // asked.
  Found stop;
  stop.stopAfter = 1;
  EXPECT_EQ(_findLinkSpecs_multicast(true, Collect, &stop), 1);
  EXPECT_EQ(stop.specs.size(), 1u);
  EXPECT_EQ(announcer.Answered(), 1u) << "the second pair is not asked after a stop";

  // With count false the counted flag stays clear, so both records are reported but the search
  // returns 0.
  Found uncounted;
  uncounted.count = false;
  EXPECT_EQ(_findLinkSpecs_multicast(true, Collect, &uncounted), 0);
  EXPECT_EQ(uncounted.specs.size(), 2u) << "reported, just not counted";

  // Through the dispatch, for every link-server kind and both local forms.
  for (linkType type : {AETHER, AETHER_USB, AETHER_TCPIP, AETHER_SERIAL}) {
    for (uint32_t networkInterface : {0u, Ip("127.0.0.1")}) {
      SCOPED_TRACE(testing::Message() << "kind " << type << " interface " << networkInterface);
      Found found;
      // Both records set the counted flag, so each dispatch returns 2 whatever the kind and
      // interface.
      EXPECT_EQ(aDiscovery_EnumerateModules(type, Collect, &found, networkInterface), 2);
    }
  }
  // Looking up serial 0x22 under AETHER returns the record exactly as announced, TCP/IP on port
  // 9002; the caller releases it with aLinkSpec_Destroy.
  linkSpec* spec = aDiscovery_FindModule(AETHER, 0x22, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->t.ip.ip_port, 9002u);
  EXPECT_EQ(spec->type, AETHER_TCPIP) << "the record as announced";
  aLinkSpec_Destroy(&spec);
}

}  // namespace
