// The device API against virtual modules on the emulated USB bus: a module
// found by its serial number, its system values, a store slot and factory
// data read back, a second module reached through it as router, discovery by
// model, no second attempt with fallback off, and a module that goes silent.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "api/Module.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "common/aLink.h"
#include "platform/unix/Log.h"
#include "tests/api/api_usb_bus_fixture.h"

namespace {

using Corvanta::Tessaline::Link;
using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::SystemClass;
using Clock = std::chrono::steady_clock;

// kSerial is the module the tests connect to by serial number; kRoutedSerial belongs to the module
// behind the router, so reading a serial through each Module shows which module answered.
constexpr uint32_t kSerial = 0x5EA1AB1E;
constexpr uint32_t kRoutedSerial = 0x5EA10004;

// Elapsed milliseconds on the steady clock, so wall-clock changes cannot stretch or shrink the
// time-out bounds checked below.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Build, version, name and the 200 ms heartbeat are the same for every module here; only serial,
// model and address differ, and the tests tell modules apart by those.
sim::VirtualModuleConfig Config(uint32_t serial, uint8_t model, uint8_t address) {
  sim::VirtualModuleConfig c;
  c.serial = serial;
  c.model = model;
  c.address = address;
  c.build = 777;
  c.version = sim::PackVersion(2, 16, 0);
  c.name = "OnTheBus";
  c.heartbeatMs = 200;
  return c;
}

class ApiUsb : public ApiUsbBusTest {};

// NewModule builds its Module for address 2, but the virtual module sits at 6, so the address
// check below shows that connect took the address from the module.
TEST_F(ApiUsb, ConnectsBySerialNumberReadsValuesSlotsAndFactoryData) {
  sim::VirtualModuleConfig config = Config(kSerial, 0x13, 6);
  Add(config);
  users_.push_back(NewModule());
  Module& module = *users_.back();
  ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
  ASSERT_TRUE(module.isConnected());
  EXPECT_EQ(module.getModuleAddress(), 6) << "learned from the module";
  // The specifier must report the transport and serial number the Module connected by.
  linkSpec spec{};
  ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, USB);
  EXPECT_EQ(spec.serial_num, kSerial);

  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0, version = 0, build = 0;
  uint8_t model = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 0x13);
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_EQ(version, sim::PackVersion(2, 16, 0));
  EXPECT_EQ(module.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 777u);
  // The 40-byte buffer leaves room beyond "OnTheBus"; the string is cut at the reported length
  // rather than at a terminator.
  uint8_t name[40] = {};
  size_t length = 0;
  EXPECT_EQ(system.getName(name, sizeof name, &length), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "OnTheBus");

  Link* link = module.getLink();
  const Bytes data = ByteRun(0x30, 60);
  ASSERT_EQ(link->loadStoreSlot(6, 0, 4, data.data(), data.size()), aErrNone);
  // The 64-byte buffer is larger than the 60 bytes loaded, so only the first `unloaded` bytes are
  // compared.
  Bytes back(64, 0);
  size_t unloaded = 0;
  ASSERT_EQ(link->unloadStoreSlot(6, 0, 4, back.data(), back.size(), &unloaded), aErrNone);
  EXPECT_EQ(ToHex(Bytes(back.begin(), back.begin() + long(unloaded))), ToHex(data));

  // `length` is reused from getName; getFactoryData overwrites it with the count read into the
  // 64-byte buffer.
  const Bytes factory = ByteRun(0x70, 59);
  ASSERT_EQ(link->setFactoryData(6, 1, factory.data(), factory.size()), aErrNone);
  Bytes got(64, 0);
  ASSERT_EQ(link->getFactoryData(6, 1, got.data(), got.size(), &length), aErrNone);
  EXPECT_EQ(ToHex(Bytes(got.begin(), got.begin() + long(length))), ToHex(factory));
}

TEST_F(ApiUsb, ASecondModuleThroughTheRouterAndDisconnectingItLeavesTheRouter) {
  // The Module for the routed module is built for address 4, the routed config's address. It is
  // local to the test body, so it is destroyed before TearDown clears users_, which holds the
  // router's Module it connects through.
  Module behind(4, true, 0);
  Module& router = ConnectRouted(Config(kSerial, 0x13, 2), Config(kRoutedSerial, 0x20, 4), behind);
  // ConnectRouted checks its steps with EXPECT, which does not stop the test, so this stops it if
  // any of those steps failed.
  ASSERT_FALSE(HasFailure());

  SystemClass routedSystem, routerSystem;
  routedSystem.init(&behind, 0);
  routerSystem.init(&router, 0);
  uint32_t serial = 0;
  EXPECT_EQ(routedSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kRoutedSerial);
  EXPECT_EQ(behind.disconnect(), aErrNone);
  EXPECT_TRUE(router.isConnected());
  EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  // ConnectRouted added the router's port last, so ports_.back() is the router's port.
  EXPECT_TRUE(ports_.back()->Device()->Claimed()) << "the router still holds its interface";
}

TEST_F(ApiUsb, DiscoveryWithoutSerialNumberTakesTheFirstModuleOfTheModel) {
  Add(Config(0x0000A001, 0x13, 2));
  Add(Config(0x0000A002, 0x20, 2));
  // The serials come back as hex text in enumeration order. order[0] is parsed below into the
  // serial expected when any model is accepted, so the test does not depend on which module
  // enumerates first.
  const std::vector<std::string> order =
      ListOrder({ports_[0]->Device(), ports_[1]->Device()});
  ASSERT_EQ(order.size(), 2u);
  struct Case {
    const char* name;
    uint8_t model;
    uint32_t serial;
  };
  const Case cases[] = {
      {"any model: the first enumerated", 0,
       static_cast<uint32_t>(std::stoul(order[0], nullptr, 16))},
      {"model 0x20", 0x20, 0x0000A002},
      {"model 0x13", 0x13, 0x0000A001},
  };
  // Each case uses a new Module filtered by model, with 0 accepting any model. That Module is
  // destroyed at the end of its iteration, before the next case connects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto module = NewModule(c.model);
    ASSERT_EQ(module->discoverAndConnect(USB, 0), aErrNone);
    SystemClass system;
    system.init(module.get(), 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, c.serial);
  }
  // Model 0x44 matches neither module on the bus, so discovery must report aErrNotFound.
  auto none = NewModule(0x44);
  EXPECT_EQ(none->discoverAndConnect(USB, 0), aErrNotFound);
}

TEST_F(ApiUsb, WithFallbackOffAModuleNotOnTheBusIsNotFoundWithoutASecondAttempt) {
  Add(Config(kSerial, 0x13, 2));
  // Network debug logging goes to a temporary file only while connect runs, and output is detached
  // before the file is read back.
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  Log::SetOutput(log);
  Log::ActivatePackage(DEBUG_Network);
  auto module = NewModule();
  const aErr err = module->connect(USB, 0x0BADF00D);
  Log::DeactivatePackage(DEBUG_Network);
  Log::SetOutput(nullptr);
  EXPECT_EQ(err, aErrNotFound);
  EXPECT_FALSE(module->isConnected());
  // At most 4096 logged bytes are read back, and the string is shrunk to the count fread returns.
  std::string text(4096, '\0');
  rewind(log);
  text.resize(fread(&text[0], 1, text.size(), log));
  fclose(log);
  // Fallback is off in DirectConfig, so the absence of "trying type" shows that no other link type
  // was tried.
  EXPECT_EQ(text.find("trying type"), std::string::npos) << text;
}

TEST_F(ApiUsb, AModuleThatStopsAnsweringGivesTimeOutsWithinTheirBounds) {
  sim::VirtualModule* vm = Add(Config(kSerial, 0x13, 2));
  users_.push_back(NewModule());
  Module& module = *users_.back();
  ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
  SystemClass system;
  system.init(&module, 0);
  // The count is far more than the requests this test makes, so every request stays unanswered
  // until DropReplies(0).
  vm->DropReplies(1000000);
  uint32_t value = 0;
  uint8_t name[32];
  size_t length = 0;
  auto start = Clock::now();
  EXPECT_EQ(system.getSerialNumber(&value), aErrTimeout);
  EXPECT_LT(MsSince(start), 3000);
  start = Clock::now();
  EXPECT_EQ(system.getName(name, sizeof name, &length), aErrTimeout);
  EXPECT_LT(MsSince(start), 3000);
  start = Clock::now();
  // The 32-byte name buffer is reused to receive factory data from address 2.
  EXPECT_EQ(module.getLink()->getFactoryData(2, 0, name, sizeof name, &length), aErrTimeout);
  EXPECT_LT(MsSince(start), 3000);
  vm->DropReplies(0);
  // Once replies flow again, the same Module must answer without reconnecting.
  EXPECT_EQ(system.getSerialNumber(&value), aErrNone);
  EXPECT_EQ(value, kSerial);
}

}  // namespace
