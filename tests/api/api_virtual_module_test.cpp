// The device API against the virtual module over TCP on 127.0.0.1 and over a
// pseudo-terminal (COBS-framed serial line): connecting by serial number,
// the system values, a store slot and factory data written and read back, a
// second module reached through the routing module, and a module that stops
// answering, where every call must give up within its bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/Module.h"
#include "api/autoGen_I2CClass_CPP.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "sim/module/PtyModuleLine.h"
#include "sim/module/TcpModuleServer.h"
#include "sim/module/VirtualModule.h"
#include "tests/api/api_peer_fixture.h"

namespace {

using Corvanta::Tessaline::I2CClass;
using Corvanta::Tessaline::Link;
using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::SystemClass;
using Clock = std::chrono::steady_clock;

// The virtual module sits at kAddress; the one on its network sits at kRoutedAddress with serial
// kRoutedSerial.
constexpr uint32_t kSerial = 0x5EED1234;
constexpr uint32_t kRoutedSerial = 0x5EED5678;
constexpr uint8_t kAddress = 6;
constexpr uint8_t kRoutedAddress = 4;

enum class Transport { Tcp, Pty };

// gtest prints the parameter through PrintTo; the instantiation below turns this into the
// test-name suffix, so the Pty case shows as SerialLine.
void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::Tcp ? "Tcp" : "SerialLine"); }

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The virtual module at address 6 carries one routed module at address 4 with model 0x20. Routed
// fields not set here keep VirtualModuleConfig's defaults.
sim::VirtualModuleConfig Config() {
  sim::VirtualModuleConfig c;
  c.serial = kSerial;
  c.model = 0x13;
  c.version = sim::PackVersion(2, 15, 3);
  c.build = 4321;
  c.name = "Bench";
  c.address = kAddress;
  c.heartbeatMs = 200;
  sim::VirtualModuleConfig routed;
  routed.serial = kRoutedSerial;
  routed.address = kRoutedAddress;
  routed.model = 0x20;
  routed.name = "Routed";
  c.network.push_back(routed);
  return c;
}

class ApiVirtualModule : public ::testing::TestWithParam<Transport> {
 protected:
  // Exactly one transport is started, chosen by the parameter; the virtual module starts after it.
  // Port 0 is passed, and Spec later reads the actual port back through Port().
  void SetUp() override {
    vm = std::make_unique<sim::VirtualModule>(Config());
    std::string error;
    if (GetParam() == Transport::Tcp) {
      tcp = std::make_unique<sim::TcpModuleServer>(*vm, "127.0.0.1", 0);
      ASSERT_TRUE(tcp->Start(&error)) << error;
    } else {
      pty = std::make_unique<sim::PtyModuleLine>(*vm);
      ASSERT_TRUE(pty->Start(&error)) << error;
    }
    ASSERT_TRUE(vm->Start());
  }

  // The API Module goes first, while its transport still runs. The null checks cover a SetUp that
  // stopped early and the transport that was never made.
  void TearDown() override {
    module.reset();
    if (vm) vm->Stop();
    if (tcp) tcp->Stop();
    if (pty) pty->Stop();
  }

  // The specifier discovery would give for the module: its serial number and
  // where it is reached.
  linkSpec Spec() const {
    // For TCP, TcpSpec combines the serial number with the chosen port. For the serial line, the
    // path is copied with at most LEN-1 bytes into a zero-initialised spec, so it stays
    // terminated.
    if (tcp) return TcpSpec(kSerial, tcp->Port());
    linkSpec spec{};
    spec.type = SERIAL;
    spec.serial_num = kSerial;
    spec.t.serial.baud_rate = 115200;
    std::strncpy(spec.t.serial.serial_port, pty->Path().c_str(), aLINKSPEC_SERIALPORT_LEN - 1);
    return spec;
  }

  // A module with networking on, constructed with another address than the
  // virtual module's, so that connecting has to learn it.
  void Connect() {
    // Address 2 differs from kAddress (6), so the getModuleAddress check below shows the address
    // was learned. Callers wrap Connect in ASSERT_NO_FATAL_FAILURE because its ASSERTs only leave
    // Connect itself.
    module = std::make_unique<Module>(2, 0);
    ASSERT_EQ(module->setConfig(DirectConfig()), aErrNone);
    ASSERT_EQ(module->connectFromSpec(Spec()), aErrNone);
    ASSERT_TRUE(module->isConnected());
    ASSERT_EQ(module->getModuleAddress(), kAddress);
  }

  std::unique_ptr<sim::VirtualModule> vm;
  std::unique_ptr<sim::TcpModuleServer> tcp;
  std::unique_ptr<sim::PtyModuleLine> pty;
  std::unique_ptr<Module> module;
};

TEST_P(ApiVirtualModule, ConnectsBySerialNumberAndReadsTheSystemValues) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SystemClass system;
  system.init(module.get(), 0);
  uint32_t serial = 0, version = 0, build = 0, infoBuild = 0, uptime = 0;
  uint8_t model = 0, address = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 0x13);
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_EQ(version, sim::PackVersion(2, 15, 3));
  EXPECT_EQ(system.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4321u);
  EXPECT_EQ(module->getBuild(&infoBuild), aErrNone);
  EXPECT_EQ(infoBuild, 4321u);
  EXPECT_EQ(system.getModule(&address), aErrNone);
  EXPECT_EQ(address, kAddress);
  EXPECT_EQ(system.getUptime(&uptime), aErrNone);

  uint8_t name[64] = {};
  size_t length = 0;
  EXPECT_EQ(system.getName(name, sizeof name, &length), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "Bench");

  // Word 0 must equal the serial and word 3 its bitwise complement; words 1 and 2 only need to
  // read without error.
  for (uint8_t word = 0; word < 4; ++word) {
    uint32_t id = 0;
    EXPECT_EQ(system.getUniqueIdentifier(word, &id), aErrNone) << int(word);
    if (word == 0) EXPECT_EQ(id, kSerial);
    if (word == 3) EXPECT_EQ(id, ~kSerial);
  }

  // Longer than one packet's 24 value bytes (23 on a serial line).
  const std::string longer = "A name that takes two packets";
  // The 29-byte name exceeds one packet on either line, so it must be set and read back across two
  // packets.
  ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()),
            aErrNone);
  EXPECT_EQ(system.getName(name, sizeof name, &length), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), longer);

  const uint8_t echo[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(module->debug(echo, sizeof echo), aErrNone);
  EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40), aErrNone);
}

TEST_P(ApiVirtualModule, AStoreSlotAndFactoryDataReadBack) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Link* link = module->getLink();
  const Bytes data = ByteRun(0x21, 60);
  size_t capacity = 0, size = 0, unloaded = 0;
  // The capacity is fixed at 4096 for this slot; the size then reports exactly the 60 bytes
  // loaded.
  EXPECT_EQ(link->storeSlotCapacity(kAddress, 1, 2, &capacity), aErrNone);
  EXPECT_EQ(capacity, 4096u);
  ASSERT_EQ(link->loadStoreSlot(kAddress, 1, 2, data.data(), data.size()), aErrNone);
  EXPECT_EQ(link->storeSlotSize(kAddress, 1, 2, &size), aErrNone);
  EXPECT_EQ(size, data.size());
  Bytes back(100, 0);
  ASSERT_EQ(link->unloadStoreSlot(kAddress, 1, 2, back.data(), back.size(), &unloaded), aErrNone);
  ASSERT_EQ(unloaded, data.size());
  EXPECT_EQ(ToHex(Bytes(back.begin(), back.begin() + 60)), ToHex(data));
  // With room for only 10 of the 60 bytes, the unload reports aErrOverrun and still gives the 10
  // bytes copied.
  EXPECT_EQ(link->unloadStoreSlot(kAddress, 1, 2, back.data(), 10, &unloaded), aErrOverrun);
  EXPECT_EQ(unloaded, 10u);
  // Store index 7 is outside the module's range, so the size query reports aErrIndexRange.
  EXPECT_EQ(link->storeSlotSize(kAddress, 7, 0, &size), aErrIndexRange);

  // More than one packet carries on either line (26 bytes a packet, 25 on
  // a serial line): the read must go on past a serial line's full reply.
  const Bytes factory = ByteRun(0x90, 59);
  ASSERT_EQ(link->setFactoryData(kAddress, 2, factory.data(), factory.size()), aErrNone);
  Bytes got(100, 0);
  size_t length = 0;
  ASSERT_EQ(link->getFactoryData(kAddress, 2, got.data(), got.size(), &length), aErrNone);
  ASSERT_EQ(length, factory.size());
  EXPECT_EQ(ToHex(Bytes(got.begin(), got.begin() + long(length))), ToHex(factory));
  // A buffer exactly the size of the 59 bytes written is expected to give aErrOverrun.
  EXPECT_EQ(link->getFactoryData(kAddress, 2, got.data(), factory.size(), &length), aErrOverrun);
}

TEST_P(ApiVirtualModule, ASecondModuleThroughTheRouterAndDisconnectingItLeavesTheRouter) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // This Module is built for the routed module's address with networking on, and reaches it only
  // through the router's link.
  Module routed(kRoutedAddress, true, 0);
  ASSERT_EQ(routed.connectThroughLinkModule(module.get()), aErrNone);
  EXPECT_TRUE(routed.isConnected());
  EXPECT_EQ(routed.getModuleAddress(), kRoutedAddress);

  SystemClass routedSystem, routerSystem;
  routedSystem.init(&routed, 0);
  routerSystem.init(module.get(), 0);
  uint32_t serial = 0;
  uint8_t model = 0, router = 0;
  EXPECT_EQ(routedSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kRoutedSerial);
  EXPECT_EQ(routedSystem.getModel(&model), aErrNone);
  EXPECT_EQ(model, 0x20);
  // The routed module reports its router as the virtual module's own address.
  EXPECT_EQ(routedSystem.getRouter(&router), aErrNone);
  EXPECT_EQ(router, kAddress);

  EXPECT_EQ(routed.disconnect(), aErrNone);
  EXPECT_FALSE(routed.isConnected());
  EXPECT_TRUE(module->isConnected());
  EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  // After disconnecting, calls through the routed Module fail with aErrConnection, while the
  // router keeps answering.
  EXPECT_EQ(routedSystem.getSerialNumber(&serial), aErrConnection);
}

TEST_P(ApiVirtualModule, RawPacketsTooLongForTheLineAreRefusedNotLost) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // A serial line's frames carry 27 payload bytes: the command and 26.
  const uint8_t longest = GetParam() == Transport::Tcp ? 27 : 26;
  const Bytes data = ByteRun(1, 27);
  EXPECT_EQ(module->getLink()->sendPacket(kAddress, cmdDEBUG, longest + 1, data.data()),
            aErrParam);
  EXPECT_EQ(module->getLink()->sendPacket(kAddress, cmdDEBUG, longest, data.data()), aErrNone);
  uint8_t reply[aPACKET_MAXDATA];
  uint8_t length = 1;
  const uint8_t match[1] = {cmdDEBUG};
  ASSERT_EQ(module->getLink()->receivePacket(kAddress, match, &length, reply), aErrNone)
      << "the longest packet the line carries reaches the module";
  // The reply is one byte longer than the data sent: 28 on TCP, 27 on the serial line.
  EXPECT_EQ(length, longest + 1);
  I2CClass i2c;
  i2c.init(module.get(), 0);
  // A 23-byte I2C write exceeds what a serial-line packet holds alongside its other fields, so it
  // is refused there; TCP is not checked.
  if (GetParam() == Transport::Pty) EXPECT_EQ(i2c.write(0x50, 23, data.data()), aErrParam);
}

// Every call against a module that no longer answers: its result and the
// bound it must keep (the waits it makes, one after the other).
struct SilentCase {
  // Names the case in SCOPED_TRACE output.
  const char* name;
  std::function<aErr(Module&, SystemClass&, I2CClass&)> call;
  aErr result;
  // The call must take at least boundMs minus 50 and less than three times boundMs; for slot load,
  // that is between 2950 and 8999 ms.
  long long boundMs;
};

TEST_P(ApiVirtualModule, AModuleThatStopsAnsweringGivesTimeOutsWithinTheirBounds) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // It is static so the capture-free lambdas below can name it; the first three bytes are set and
  // the rest are zero.
  static const uint8_t kData[60] = {1, 2, 3};
  const SilentCase cases[] = {
      {"getUEI32", [](Module&, SystemClass& s, I2CClass&) {
         uint32_t v = 0;
         return s.getSerialNumber(&v);
       }, aErrTimeout, 1000},
      {"setUEI8", [](Module&, SystemClass& s, I2CClass&) { return s.setLED(1); }, aErrTimeout,
       1000},
      {"call", [](Module&, SystemClass& s, I2CClass&) { return s.save(); }, aErrTimeout, 1000},
      {"getName", [](Module&, SystemClass& s, I2CClass&) {
         uint8_t b[32];
         size_t n = 0;
         return s.getName(b, sizeof b, &n);
       }, aErrTimeout, 1000},
      {"setName", [](Module&, SystemClass& s, I2CClass&) { return s.setName(kData, 30); },
       aErrTimeout, 1000},
      {"getBuild", [](Module& m, SystemClass&, I2CClass&) {
         uint32_t v = 0;
         return m.getBuild(&v);
       }, aErrTimeout, 1000},
      {"debug", [](Module& m, SystemClass&, I2CClass&) { return m.debug(kData, 3); },
       aErrTimeout, 1000},
      {"I2C write", [](Module&, SystemClass&, I2CClass& i) { return i.write(0x50, 2, kData); },
       aErrTimeout, 1000},
      {"slot capacity", [](Module& m, SystemClass&, I2CClass&) {
         size_t c = 0;
         return m.getLink()->storeSlotCapacity(m.getModuleAddress(), 0, 0, &c);
       }, aErrTimeout, 1000},
      // The open waits 3 s and, unanswered, gives no handle.
      {"slot load", [](Module& m, SystemClass&, I2CClass&) {
         return m.getLink()->loadStoreSlot(m.getModuleAddress(), 0, 0, kData, sizeof kData);
       }, aErrMedia, 3000},
      {"slot unload", [](Module& m, SystemClass&, I2CClass&) {
         uint8_t b[8];
         size_t n = 0;
         return m.getLink()->unloadStoreSlot(m.getModuleAddress(), 0, 0, b, sizeof b, &n);
       }, aErrTimeout, 1000},
      {"factory read", [](Module& m, SystemClass&, I2CClass&) {
         uint8_t b[64];
         size_t n = 0;
         return m.getLink()->getFactoryData(m.getModuleAddress(), 0, b, sizeof b, &n);
       }, aErrTimeout, 1000},
      {"factory write", [](Module& m, SystemClass&, I2CClass&) {
         return m.getLink()->setFactoryData(m.getModuleAddress(), 0, kData, 40);
       }, aErrTimeout, 1000},
  };
  SystemClass system;
  system.init(module.get(), 0);
  I2CClass i2c;
  i2c.init(module.get(), 0);
  // Replies stay dropped for every case, so each case meets a silent module; replies are restored
  // after the loop.
  vm->DropReplies(1000000);
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(c.call(*module, system, i2c), c.result);
    const long long ms = MsSince(start);
    // The 50 ms slack allows for timer granularity at the lower edge.
    EXPECT_GE(ms, c.boundMs - 50) << "gave up before its bound";
    EXPECT_LT(ms, 3 * c.boundMs) << "waited past its bound";
  }
  vm->DropReplies(0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone) << "the link still works";
  EXPECT_EQ(serial, kSerial);
}

TEST_P(ApiVirtualModule, RepliesLaterThanTheBoundAreTimeOutsAndDoNotAnswerTheNextCall) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SystemClass system;
  system.init(module.get(), 0);
  // The 1300 ms delay exceeds the time-out, so getModel gives up while its reply is still pending.
  vm->DelayReplies(1300);
  uint8_t model = 0;
  const auto start = Clock::now();
  EXPECT_EQ(system.getModel(&model), aErrTimeout);
  EXPECT_LT(MsSince(start), 3000);
  vm->DelayReplies(0);
  // The late reply to the first request now arrives too; the get of another
  // option must take only its own reply.
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
}

// A TCP connection can drop under a transfer; a serial line cannot.
class ApiVirtualModuleTcp : public ApiVirtualModule {};

TEST_P(ApiVirtualModuleTcp, ALinkThatDropsMidTransferFailsTheCallInTimeAndThenCarriesOn) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Bytes data = ByteRun(0, 200);
  // The TCP link drops after 40 bytes, partway through the 200-byte load.
  vm->DropLinkAfterBytes(40);
  const auto start = Clock::now();
  // A time-out, or the module's complaint when a chunk reaches the fresh
  // session, which knows no open slot: a failure either way.
  EXPECT_NE(module->getLink()->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()),
            aErrNone);
  EXPECT_LT(MsSince(start), 3 * 1000);
  // The socket stream connects again under the link, which carries on.
  uint32_t serial = 0;
  SystemClass system;
  system.init(module.get(), 0);
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  // The count includes the first connection and the one made after the drop.
  EXPECT_EQ(tcp->Connections(), 2u);
}

// Both transports run every ApiVirtualModule test; the name lambda uses PrintTo for the suffix.
INSTANTIATE_TEST_SUITE_P(Transports, ApiVirtualModule,
                         ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                           return ::testing::PrintToString(i.param);
                         });
// The drop test needs a TCP server to drop, so this suite runs only on TCP and is named directly.
INSTANTIATE_TEST_SUITE_P(Transports, ApiVirtualModuleTcp, ::testing::Values(Transport::Tcp),
                         [](const ::testing::TestParamInfo<Transport>&) { return "Tcp"; });

}  // namespace
