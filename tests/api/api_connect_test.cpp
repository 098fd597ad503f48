// Connecting, sharing and disconnecting links and modules, against scripted
// modules behind TCP listeners, and the preconditions every exchange checks.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "api/Entity.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "platform/unix/Log.h"
#include "common/aLink.h"
#include "tests/api/api_peer_fixture.h"

namespace {

using Corvanta::Tessaline::aEtherConfig;
using Corvanta::Tessaline::Link;
using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::SystemClass;
using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since start, truncated; the timing tests compare it with
// bounds, such as the 3900 ms floor for four one-second address queries.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A Link built from a name alone has no specifier, so getLinkSpecifier finds nothing and connect
// fails as a configuration error before any connection is tried, leaving the packet-error status.
TEST(ApiLink, ConnectWithoutSpecifierIsAConfigurationError) {
  Link link("Link");
  linkSpec spec{};
  EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(link.connect(), aErrConfiguration);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.getStatus(), kLinkStatusPacketError);
  EXPECT_STREQ(link.getName(), "Link");
}

TEST(ApiLink, SpecifierKindsThatCannotConnect) {
  struct Case {
    const char* name;
    linkType type;
    bool enabled;
    aErr result;
  };
  // Each case overwrites only the type of the same TCP specifier, so the kind alone decides the
  // result. The aEther kinds need networking on, unknown or absent kinds are mode errors, and a
  // TCP port with no listener fails to connect.
  const Case cases[] = {
      {"aEther kind with networking off", AETHER, false, aErrConfiguration},
      {"announced aEther kind with networking off", AETHER_TCPIP, false, aErrConfiguration},
      {"unknown kind", 9, false, aErrMode},
      {"no kind", LINK_TYPE_NONE, false, aErrMode},
      {"TCP port where nobody listens", TCPIP, false, aErrConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    linkSpec spec = TcpSpec(0x0A9E0100, 1);
    spec.type = c.type;
    Link link(spec, "Link");
    aEtherConfig config = DirectConfig();
    config.enabled = c.enabled;
    // setConfig must come before connect: once a link is connected it is refused with aErrMode, as
    // the busy test below shows.
    ASSERT_EQ(link.setConfig(config), aErrNone);
    EXPECT_EQ(link.connect(), c.result);
    EXPECT_EQ(link.getStatus(), kLinkStatusPacketError) << "a failed connect holds no link";
  }
}

// The default configuration has networking, fallback and local-only on, no assigned port, and a
// fixed interface value; DirectConfig turns networking and fallback off, and getConfig rejects a
// null output pointer.
TEST(ApiLink, ConfigurationCopiesInAndOut) {
  Link link("Link");
  aEtherConfig defaults;
  ASSERT_EQ(link.getConfig(&defaults), aErrNone);
  EXPECT_TRUE(defaults.enabled);
  EXPECT_TRUE(defaults.fallback);
  EXPECT_TRUE(defaults.localOnly);
  EXPECT_EQ(defaults.assignedPort, 0);
  EXPECT_EQ(defaults.networkInterface, 0x0100007Fu);
  EXPECT_EQ(link.getConfig(nullptr), aErrParam);
  ASSERT_EQ(link.setConfig(DirectConfig()), aErrNone);
  aEtherConfig now;
  ASSERT_EQ(link.getConfig(&now), aErrNone);
  EXPECT_FALSE(now.enabled);
  EXPECT_FALSE(now.fallback);
}

TEST(ApiLink, ANameLongerThan1024CharactersIsCut) {
  // 1500 characters go in and only the first 1024 come back from getName.
  const std::string name(1500, 'n');
  Link link(name.c_str());
  EXPECT_EQ(std::string(link.getName()), name.substr(0, 1024));
}

class ApiConnect : public ApiPeerTest {};

// The device link must be accepted on another thread while connect runs, because connect blocks
// until then. Network debug logging goes to a temporary file, and output is reset before the file
// is rewound and read (at most 4096 bytes), so the expected message can be found in it.
TEST_F(ApiConnect, WithLinkServersEnabledTheConnectFailsAndHoldsNoLink) {
  // The default configuration puts every link behind a link server, which
  // this tool does not have: the device link is made, then given up.
  listener = std::make_unique<TcpScriptedPeer>();
  Link link(TcpSpec(kSerial, listener->Port()), "Link");
  auto accepted = std::async(std::launch::async, [this] { return listener->Accept(5000); });
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  Log::SetOutput(log);
  Log::ActivatePackage(DEBUG_Network);
  EXPECT_EQ(link.connect(), aErrConnection);
  Log::DeactivatePackage(DEBUG_Network);
  Log::SetOutput(nullptr);
  std::string text(4096, '\0');
  rewind(log);
  text.resize(fread(&text[0], 1, text.size(), log));
  fclose(log);
  EXPECT_NE(text.find("link servers are not available"), std::string::npos) << text;
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.getStatus(), kLinkStatusPacketError);
  peer = accepted.get();
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->WaitFor(HexBytes("AF 01 00"))) << "the device link is torn down";
}

// Once connected, a second connect, a connect from another specifier, a new specifier and a new
// configuration are all refused. The specifier and configuration keep their old values, and the
// peer gets no bytes within 100 ms.
TEST_F(ApiConnect, ASecondConnectAndChangesWhileConnectedAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Link* link = module->getLink();
  EXPECT_EQ(link->connect(), aErrConnection);
  EXPECT_TRUE(link->isConnected()) << "a refused connect leaves the link as it was";
  EXPECT_EQ(module->connectFromSpec(TcpSpec(kSerial, 1)), aErrBusy);

  EXPECT_EQ(link->setLinkSpecifier(TcpSpec(0x0BAD0BAD, 1)), aErrBusy);
  linkSpec kept{};
  ASSERT_EQ(link->getLinkSpecifier(&kept), aErrNone);
  EXPECT_EQ(kept.serial_num, kSerial);
  EXPECT_EQ(kept.t.ip.ip_port, listener->Port());

  EXPECT_EQ(link->setConfig(aEtherConfig()), aErrMode);
  aEtherConfig config;
  ASSERT_EQ(link->getConfig(&config), aErrNone);
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(ToHex(peer->Next(1, std::chrono::milliseconds(100))), "") << "nothing was sent";
}

// After disconnect, the route-off bytes reach the peer and every exchange fails with
// aErrConnection before sending. getModuleAddress reports not ready and writes 0 over the 9 it was
// given.
TEST_F(ApiConnect, DisconnectSendsRouteOffAndLeavesTheModuleUnconnected) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(module->disconnect(), aErrNone);
  EXPECT_TRUE(peer->WaitFor(HexBytes("AF 01 00")));
  EXPECT_FALSE(module->isConnected());
  EXPECT_EQ(module->getStatus(), kLinkStatusPacketError);
  EXPECT_EQ(module->disconnect(), aErrNone) << "a second disconnect is harmless";

  // Every request now fails before anything is sent.
  SystemClass system;
  system.init(module.get(), 0);
  uint32_t value = 0;
  size_t size = 0;
  uint8_t buf[8];
  EXPECT_EQ(system.getSerialNumber(&value), aErrConnection);
  EXPECT_EQ(system.setLED(1), aErrConnection);
  EXPECT_EQ(system.getName(buf, sizeof buf, &size), aErrConnection);
  EXPECT_EQ(module->getBuild(&value), aErrConnection);
  EXPECT_EQ(module->getLink()->storeSlotSize(kAddress, 0, 0, &size), aErrConnection);
  EXPECT_EQ(module->getLink()->getFactoryData(kAddress, 0, buf, sizeof buf, &size), aErrConnection);
  uint8_t address = 9;
  EXPECT_EQ(module->getLink()->getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(module->enablePacketLog("/dev/null"), aErrConfiguration);

  // It connects again from the same specifier.
  auto accepted = std::async(std::launch::async, [this] { return listener->Accept(5000); });
  EXPECT_EQ(module->reconnect(), aErrNone);
  EXPECT_TRUE(module->isConnected());
  EXPECT_NE(accepted.get(), nullptr);
}

// With no module, exchanges are resource errors, but a null output pointer is a parameter error
// even so. getUEIBytesCheck needs a count that is a whole number of 4-byte elements: 6 is a memory
// error, while 8 passes and becomes 2.
TEST_F(ApiConnect, AnEntityWithoutAModuleIsAResourceError) {
  SystemClass system;
  uint32_t value = 0;
  EXPECT_EQ(system.getSerialNumber(&value), aErrResource);
  EXPECT_EQ(system.callUEI(10), aErrResource);
  EXPECT_EQ(system.saveEntityToStore(), aErrResource);
  EXPECT_EQ(system.getUEI32(9, static_cast<uint32_t*>(nullptr)), aErrParam);
  size_t count = 6;
  EXPECT_EQ(system.getUEIBytesCheck(&count, 4), aErrMemory);
  count = 8;
  EXPECT_EQ(system.getUEIBytesCheck(&count, 4), aErrNone);
  EXPECT_EQ(count, 2u);
}

// A serial number of 0 is refused as a parameter before any specifier is stored, so none is found
// afterwards.
TEST_F(ApiConnect, ConnectBySerialZeroIsAParameterErrorAndLeavesTheLinkAlone) {
  Module m(2, 0);
  EXPECT_EQ(m.connect(USB, 0), aErrParam);
  linkSpec spec{};
  EXPECT_EQ(m.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(m.getStatus(), kLinkStatusPacketError);
}

// With networking on, connect asks the module for its address and blocks for the reply, so it runs
// on another thread. The peer answers the query with 6, and the module takes that over the address
// it was built with.
TEST_F(ApiConnect, NetworkingModeLearnsTheAddressFromTheModule) {
  listener = std::make_unique<TcpScriptedPeer>();
  module = std::make_unique<Module>(kAddress, 0);  // networking on
  ASSERT_EQ(module->setConfig(DirectConfig()), aErrNone);
  auto connected = std::async(std::launch::async, [this] {
    return module->connectFromSpec(TcpSpec(kSerial, listener->Port()));
  });
  peer = listener->Accept(5000);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->WaitFor(HexBytes("AF 01 01 AD 00")));
  peer->Send(HexBytes("06 00"));
  EXPECT_EQ(connected.get(), aErrNone);
  EXPECT_EQ(module->getModuleAddress(), 6);
}

// With no reply, the address query is sent four times at one-second intervals before connect gives
// up as not ready. The upper bound is loose to allow for slow machines, and the module keeps the
// address it was built with.
TEST_F(ApiConnect, AModuleThatNeverAnswersTheAddressQueryFailsTheConnect) {
  listener = std::make_unique<TcpScriptedPeer>();
  module = std::make_unique<Module>(kAddress, 0);
  ASSERT_EQ(module->setConfig(DirectConfig()), aErrNone);
  const auto start = Clock::now();
  auto connected = std::async(std::launch::async, [this] {
    return module->connectFromSpec(TcpSpec(kSerial, listener->Port()));
  });
  peer = listener->Accept(5000);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(connected.get(), aErrNotReady);
  const long long ms = MsSince(start);
  EXPECT_GE(ms, 3900) << "four queries of 1 s each";
  EXPECT_LT(ms, 12000);
  EXPECT_EQ(peer->CountOf(HexBytes("AD 00")), 4u);
  EXPECT_EQ(module->getModuleAddress(), kAddress);
}

// connectThroughLinkModule needs the router to have a specifier (otherwise not found) and a live
// link (otherwise an initialization error). When it succeeds the router's connection is shared, so
// no second connection is accepted within 200 ms.
TEST_F(ApiConnect, ASecondModuleSharesTheRoutersLinkAndLeavesItConnected) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Module behind(4, true, 0);
  Module unconnected(6, false, 0);
  EXPECT_EQ(behind.connectThroughLinkModule(&unconnected), aErrNotFound) << "no specifier";
  ASSERT_EQ(unconnected.setConfig(DirectConfig()), aErrNone);
  ASSERT_EQ(unconnected.getLink()->setLinkSpecifier(TcpSpec(kSerial, 1)), aErrNone);
  EXPECT_EQ(behind.connectThroughLinkModule(&unconnected), aErrInitialization) << "no link";

  ASSERT_EQ(behind.connectThroughLinkModule(module.get()), aErrNone);
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(behind.getModuleAddress(), 4) << "a module behind a router keeps its address";
  EXPECT_EQ(behind.connectThroughLinkModule(module.get()), aErrNone) << "already connected";
  auto second = listener->Accept(200);
  EXPECT_EQ(second, nullptr) << "the link is shared, not opened again";

  // Both modules' requests travel over the one connection.
  SystemClass system;
  system.init(&behind, 0);
  uint32_t serial = 0;
  auto asked = std::async(std::launch::async, [&] { return system.getSerialNumber(&serial); });
  // The request from the module behind the router starts with its address 4. The last four reply
  // bytes 0A 9E 00 04 give the serial 0x0A9E0004.
  ASSERT_TRUE(peer->WaitFor(HexBytes("04 03 03 49 20")));
  peer->Send(HexBytes("04 07 03 09 00 0A 9E 00 04"));
  EXPECT_EQ(asked.get(), aErrNone);
  EXPECT_EQ(serial, 0x0A9E0004u);

  // Disconnecting the module behind the router sends no route-off, and the router's own request on
  // the same connection still gets its answer (build 7 from the last reply bytes).
  EXPECT_EQ(behind.disconnect(), aErrNone);
  EXPECT_FALSE(behind.isConnected());
  EXPECT_TRUE(module->isConnected()) << "the router keeps its link";
  EXPECT_EQ(peer->CountOf(HexBytes("AF 01 00")), 0u) << "the link was not torn down";
  uint32_t build = 0;
  auto asked2 = std::async(std::launch::async, [&] { return module->getBuild(&build); });
  ASSERT_TRUE(peer->WaitFor(HexBytes("02 02 49 FF")));
  peer->Send(HexBytes("02 06 49 FF 00 00 00 07"));
  EXPECT_EQ(asked2.get(), aErrNone);
  EXPECT_EQ(build, 7u);
}

// The link is torn down only when its last user disconnects, whichever of the two modules goes
// first.
TEST_F(ApiConnect, TheRouterDisconnectingFirstLeavesTheSecondModuleItsUse) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Module behind(4, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(module.get()), aErrNone);
  EXPECT_EQ(module->disconnect(), aErrNone);
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(behind.disconnect(), aErrNone);
  EXPECT_TRUE(peer->WaitFor(HexBytes("AF 01 00"))) << "the last use tears the link down";
}

TEST_F(ApiConnect, PacketLogRecordsTheExchangeInAFile) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // mkstemp makes a unique file that is closed at once; the packet log writes to it by path.
  char path[] = "/tmp/api_packet_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(module->enablePacketLog(path), aErrNone);
  SystemClass system;
  system.init(module.get(), 0);
  uint32_t serial = 0;
  auto asked = std::async(std::launch::async, [&] { return system.getSerialNumber(&serial); });
  ASSERT_TRUE(peer->WaitFor(HexBytes("02 03 03 49 20")));
  peer->Send(HexBytes("02 07 03 09 00 00 00 00 2A"));
  ASSERT_EQ(asked.get(), aErrNone);
  std::string text;
  // The log is written after the reply is handled, so the file is re-read every 10 ms for up to 2
  // s until the reply byte appears.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
    if (text.find("0x2A") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(module->disablePacketLog(), aErrNone);
  unlink(path);
  EXPECT_NE(text.find("START"), std::string::npos) << text;
  // Each line is the byte count, then > for sent or < for received, then each byte in hex without
  // leading zeros, ending in CRLF.
  EXPECT_NE(text.find("5 > 0x2 0x3 0x3 0x49 0x20 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("9 < 0x2 0x7 0x3 0x9 0x0 0x0 0x0 0x0 0x2A \r\n"), std::string::npos) << text;
}

TEST_F(ApiConnect, AByteStringReplyAbove1000BytesIsAwaitedFourSeconds) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  struct Case {
    size_t bytes;
    long long waitMs;
  };
  // No reply is sent, so each receive times out. The wait depends on the expected size: 1000 bytes
  // waits about 1 s, and 2000 bytes about 4 s, within -50 ms to +1 s.
  for (const Case c : {Case{1000, 1000}, Case{2000, 4000}}) {
    SCOPED_TRACE(c.bytes);
    Bytes buf(c.bytes);
    uei reply{};
    reply.module = kAddress;
    reply.command = 3;
    reply.option = 0xE0;
    reply.type = ueiTypeBytes;
    reply.value.bytes = buf.data();
    reply.bytesSize = c.bytes;
    const auto start = Clock::now();
    EXPECT_EQ(module->getLink()->receiveUEI(kAddress, 3, 0xE0, 0, &reply), aErrTimeout);
    const long long ms = MsSince(start);
    EXPECT_GE(ms, c.waitMs - 50);
    EXPECT_LT(ms, c.waitMs + 1000);
  }
}

// Without a subscription nothing is cached, and the output keeps its 7.
TEST_F(ApiConnect, StreamValuesAreUnknownWithoutASubscription) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint32_t value = 7;
  EXPECT_EQ(module->getLink()->getStreamValue(kAddress, 3, 9, 0, 0, &value), aErrNotFound);
  EXPECT_EQ(value, 7u);
}

TEST_F(ApiConnect, ASubscribedStreamSampleAnswersTheNextGetFromTheCache) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Link* link = module->getLink();
  ASSERT_EQ(link->subscribeStream(kAddress, 3, 22, 0, 0), aErrNone);
  // Option 22 is 0x16, and the last four bytes 00 00 01 00 give the value 0x100.
  peer->Send(HexBytes("02 07 03 16 40 00 00 01 00"));  // a stream sample of option 22
  uint32_t value = 0;
  aErr err = aErrNotFound;
  // The sample is cached by the receiving side at some later point, so the cache is polled for up
  // to 2 s.
  for (int i = 0; i < 200 && err == aErrNotFound; ++i) {
    err = link->getStreamValue(kAddress, 3, 22, 0, 0, &value);
    if (err == aErrNotFound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(err, aErrNone);
  EXPECT_EQ(value, 0x100u);
  SystemClass system;
  system.init(module.get(), 0);
  value = 0;
  // getUptime reads the same cached sample without sending a request. Because that sample was
  // already read, it reports it as stale but still returns the value.
  EXPECT_EQ(system.getUptime(&value), aErrStreamStale) << "read once already";
  EXPECT_EQ(value, 0x100u);
  EXPECT_EQ(ToHex(peer->Next(1, std::chrono::milliseconds(100))), "") << "no request sent";
  // Unsubscribing drops the cached sample, so the value is unknown again.
  EXPECT_EQ(link->unsubscribeStream(kAddress, 3, 22, 0, 0), aErrNone);
  EXPECT_EQ(link->getStreamValue(kAddress, 3, 22, 0, 0, &value), aErrNotFound);
}

}  // namespace
