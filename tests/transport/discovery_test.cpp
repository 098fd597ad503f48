// Module discovery: reply parsing and address text everywhere; the multicast
// search only inside a pair of network namespaces, with the virtual module at
// the far end of the veth.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/discover.h"
#include "tests/transport/netns.h"
#include "tests/transport/peer_module.h"

namespace {

// Returns the address in network byte order, as inet_pton stores it; text that does not parse
// gives 0.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(DiscoveryReply, FillsTheLinkSpec) {
  // The expected port 9999 is 0x270F, so bytes 2 and 3 carry it low byte first; bytes 4 to 7
  // likewise give the serial 0x12345678, and byte 12 gives the model.
  const uint8_t reply[16] = {0x00, 0x04, 0x0F, 0x27, 0x78, 0x56, 0x34, 0x12,
                             0xAA, 0xBB, 0xCC, 0xDD, 0x13, 0x01, 0x02, 0x03};
  linkSpec spec{};
  spec.type = TCPIP;
  // The link's IP address comes from the source address passed here; the reply bytes AA BB CC DD
  // do not become the address.
  ASSERT_TRUE(aDiscovery_ParseReply(reply, sizeof(reply), Ip("192.168.1.20"), &spec));
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.serial_num, 0x12345678u);
  EXPECT_EQ(spec.module, 4u);
  EXPECT_EQ(spec.router, 4u);
  EXPECT_EQ(spec.router_serial_num, 0x12345678u);
  EXPECT_EQ(spec.model, 0x13u);
  EXPECT_EQ(spec.t.ip.ip_port, 9999u);
  EXPECT_EQ(spec.t.ip.ip_address, Ip("192.168.1.20"));
  // Read as bytes, spec holds the address in network order at offset 24, and every byte from
  // offset 32 on stays zero; this is why FindAndConnect can compare whole specifiers with memcmp.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
  EXPECT_EQ(raw[24], 192);
  EXPECT_EQ(raw[27], 20);
  for (size_t i = 32; i < sizeof(spec); ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;

  linkSpec untouched{};
  // At 15 bytes, one short of a reply, the datagram is refused and the spec is not written.
  EXPECT_FALSE(aDiscovery_ParseReply(reply, 15, Ip("192.168.1.20"), &untouched))
      << "a short datagram is not a reply";
  EXPECT_EQ(untouched.serial_num, 0u);
}

TEST(DiscoveryAddressText, Conversions) {
  const struct {
    const char* address;
    size_t bufferLength;
    size_t expected;
    const char* text;
  } cases[] = {
      {"10.0.0.1", 16, 8, "10.0.0.1"},
      {"10.0.0.1", 15, 0, ""},
      {"255.255.255.255", 16, 15, "255.255.255.255"},
      {"127.0.0.1", 64, 9, "127.0.0.1"},
      {"0.0.0.0", 16, 7, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << " in " << c.bufferLength << " bytes");
    // The buffer is pre-filled with 'x', so the check below proves that the terminator and the
    // rest of the buffer are written as zeros.
    std::vector<char> buffer(c.bufferLength, 'x');
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Ip(c.address), buffer.data(), buffer.size()),
              c.expected);
    if (c.expected) {
      EXPECT_STREQ(buffer.data(), c.text);
      for (size_t i = c.expected; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0);
    }
  }
  // A null buffer is refused even with a nonzero length.
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Ip("10.0.0.1"), nullptr, 16), 0u);
  uint32_t parsed = 0;
  EXPECT_TRUE(aDiscovery_ParseIPv4("198.18.0.1", &parsed));
  EXPECT_EQ(parsed, Ip("198.18.0.1"));
  // A dotted address with three parts does not parse.
  EXPECT_FALSE(aDiscovery_ParseIPv4("198.18.0", &parsed));
}

// Counts its calls in the int at ref; the dispatch test expects it never to run.
bool sNeverCalled(const linkSpec*, bool*, void* ref) {
  ++*static_cast<int*>(ref);
  return true;
}

// Kinds without a search of their own return at once and send nothing, so
// this runs anywhere.
TEST(DiscoveryDispatch, KindsWithoutSearchFindNothing) {
  // The list mixes named kinds with the raw values 8 and 9; none has a search, so each call finds
  // nothing and never calls back.
  for (linkType type : std::vector<linkType>{LINK_TYPE_NONE, SERIAL, 8, 9}) {
    SCOPED_TRACE(type);
    int calls = 0;
    EXPECT_EQ(aDiscovery_EnumerateModules(type, sNeverCalled, &calls, 0), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(aDiscovery_FindModule(type, 0x1234, 0), nullptr);
    EXPECT_EQ(aDiscovery_FindFirstModule(type, 0), nullptr);
  }
  int calls = 0;
  // TCPIP has a search, but with no callback it returns 0.
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, nullptr, &calls, 0), 0) << "no callback";
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0u);
}

constexpr uint32_t kSerial = 0x5EED1234;
constexpr uint8_t kModel = 0x13;
constexpr uint8_t kAddress = 4;

struct Found {
  std::vector<linkSpec> specs;
};

// Marks each reply as counted, and the enumeration's return value counts it, so one module gives 1
// below.
bool sCollect(const linkSpec* spec, bool* counted, void* ref) {
  static_cast<Found*>(ref)->specs.push_back(*spec);
  *counted = true;
  return true;
}

// Matches only the 3-byte echo of the cmdDEBUG request that FindAndConnect sends to kAddress, with
// 0x5A as its second byte.
uint8_t sMatchEcho(const aPacket* p, void*) {
  return p->address == kAddress && p->dataSize == 3 && p->data[0] == cmdDEBUG && p->data[1] == 0x5A;
}

// The multicast search, fenced in: the module in NAME-peer answers on
// 198.18.0.1, the search runs in NAME whose only interfaces are loopback and
// 198.18.0.2.
class NetworkDiscovery : public testns::PeerModuleTest {
 protected:
  // Before each test, starts the module and its responder in the peer namespace;
  // NoModuleFindsNothing stops the responder again.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartPeer(kSerial, kModel, kAddress)); }
};

// This is a macro, not a function, so a failed ASSERT returns from the test body itself and no
// multicast goes out; the do-while makes it one statement.
#define ASSERT_FENCED_IN()                                            \
  do {                                                                \
    std::string seen;                                                 \
    ASSERT_TRUE(testns::FencedIn(&seen)) << "refusing to multicast: " \
                                         << seen;                     \
  } while (0)

TEST_F(NetworkDiscovery, EnumerationReportsTheModule) {
  testns::InNamespace inside(pair->inside());
  ASSERT_TRUE(inside.ok());
  ASSERT_FENCED_IN();
  // Zero and both local addresses are tried as the search interface, and each must find the
  // module.
  for (uint32_t networkInterface : {0u, Ip("127.0.0.1"), Ip("198.18.0.2")}) {
    SCOPED_TRACE(testing::Message() << "interface " << std::hex << networkInterface);
    Found found;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &found, networkInterface), 1);
    ASSERT_EQ(found.specs.size(), 1u);
    const linkSpec& s = found.specs[0];
    EXPECT_EQ(s.type, TCPIP);
    EXPECT_EQ(s.serial_num, kSerial);
    EXPECT_EQ(s.module, kAddress);
    EXPECT_EQ(s.router, kAddress);
    EXPECT_EQ(s.router_serial_num, kSerial);
    EXPECT_EQ(s.model, kModel);
    EXPECT_EQ(s.t.ip.ip_address, Ip("198.18.0.1"));
    EXPECT_EQ(s.t.ip.ip_port, peer->server->Port());
  }
  // Each of the three searches asked the responder, so it answered at least three times.
  EXPECT_GE(peer->responder->Answered(), 3u);
}

TEST_F(NetworkDiscovery, FindAndConnect) {
  testns::InNamespace inside(pair->inside());
  ASSERT_TRUE(inside.ok());
  ASSERT_FENCED_IN();
  // The caller owns the returned specifier and frees it with aLinkSpec_Destroy at the end.
  linkSpec* spec = aDiscovery_FindModule(TCPIP, kSerial, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->serial_num, kSerial);
  EXPECT_EQ(spec->t.ip.ip_port, peer->server->Port());
  linkSpec* first = aDiscovery_FindFirstModule(TCPIP, 0);
  ASSERT_NE(first, nullptr);
  // Comparing the whole struct relies on its unused bytes being zero, which the reply parsing test
  // checks.
  EXPECT_EQ(memcmp(first, spec, sizeof(linkSpec)), 0);
  aLinkSpec_Destroy(&first);
  // A serial that no module has gives no specifier.
  EXPECT_EQ(aDiscovery_FindModule(TCPIP, kSerial + 1, 0), nullptr);

  // The found specifier leads to a working link.
  int32_t id = aLink_CreateTCPIP(spec->serial_num, spec->t.ip.ip_address, spec->t.ip.ip_port);
  ASSERT_NE(id, 0);
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  const uint8_t echo[] = {cmdDEBUG, 0x5A, 0x01};
  aPacket* request = aPacket_CreateWithData(kAddress, sizeof(echo), echo);
  EXPECT_EQ(aLink_PutPacket(id, request), aErrNone);
  aPacket_Destroy(&request);
  aPacket* reply = aLink_AwaitFirst(id, sMatchEcho, nullptr, 2000);
  EXPECT_NE(reply, nullptr);
  if (reply) aPacket_Destroy(&reply);
  aLink_Destroy(&id);
  aLinkSpec_Destroy(&spec);
}

TEST_F(NetworkDiscovery, NoModuleFindsNothing) {
  // The responder stops before the test enters the namespace, so the module still runs but nothing
  // answers the search.
  peer->responder->Stop();
  testns::InNamespace inside(pair->inside());
  ASSERT_TRUE(inside.ok());
  ASSERT_FENCED_IN();
  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &found, 0), 0);
  EXPECT_TRUE(found.specs.empty());
  EXPECT_EQ(aDiscovery_FindFirstModule(TCPIP, 0), nullptr);
}

TEST_F(NetworkDiscovery, InterfaceListSeesOnlyTheTestVeth) {
  testns::InNamespace inside(pair->inside());
  ASSERT_TRUE(inside.ok());
  uint32_t list[8] = {};
  // Returns how many addresses were written to list, at most 8.
  const uint32_t n = aDiscovery_GetIPv4Interfaces(list, 8);
  std::vector<uint32_t> got(list, list + n);
  EXPECT_NE(std::find(got.begin(), got.end(), Ip("198.18.0.2")), got.end());
  for (uint32_t a : got)
    EXPECT_TRUE(a == Ip("198.18.0.2") || a == Ip("127.0.0.1")) << std::hex << a;
  // A capacity of zero writes nothing and returns 0.
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(list, 0), 0u);
}

// Searches at once, as several processes (here threads) start together: the
// replies all arrive on the one reply port, yet every search reports the
// module. Searches take turns, and those that waited take the replies of the
// search that ended meanwhile instead of asking again.
TEST_F(NetworkDiscovery, SearchesAtOnceEachSeeTheModule) {
  testns::InNamespace inside(pair->inside());
  ASSERT_TRUE(inside.ok());
  ASSERT_FENCED_IN();
  constexpr int kSearches = 4;
  std::vector<Found> found(kSearches);
  // -1 marks a search that never returned a count.
  std::vector<int> counts(kSearches, -1);
  std::vector<std::thread> searches;
  for (int i = 0; i < kSearches; ++i)
    searches.emplace_back([&, i] {  // threads start in this thread's namespace
      counts[i] = aDiscovery_EnumerateModules(TCPIP, sCollect, &found[i], 0);
    });
  for (std::thread& t : searches) t.join();
  for (int i = 0; i < kSearches; ++i) {
    SCOPED_TRACE(testing::Message() << "search " << i);
    EXPECT_EQ(counts[i], 1);
    ASSERT_EQ(found[i].specs.size(), 1u);
    EXPECT_EQ(found[i].specs[0].serial_num, kSerial);
    EXPECT_EQ(found[i].specs[0].t.ip.ip_port, peer->server->Port());
  }
  // Fewer answers than searches shows that at least one search took another search's replies
  // instead of asking.
  EXPECT_LT(peer->responder->Answered(), static_cast<uint32_t>(kSearches))
      << "every search asked the network itself";
}

}  // namespace
