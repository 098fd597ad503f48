// Module connections that start a network discovery, fenced in a pair of
// network namespaces (root only; skipped otherwise): the virtual module in
// NAME-peer answers the multicast search on 198.18.0.1, the device API runs
// in NAME. Connecting by serial number over TCP/IP, and the second attempt
// over the link-server kind when the first finds nothing and fallback is on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "api/Module.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "platform/unix/Log.h"
#include "tests/api/api_peer_fixture.h"
#include "tests/transport/netns.h"
#include "tests/transport/peer_module.h"

namespace {

using Corvanta::Tessaline::aEtherConfig;
using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::SystemClass;

constexpr uint32_t kSerial = 0x5EEDD15C;
constexpr uint8_t kAddress = 6;

// The diagnostic log of DEBUG_Network while it lives.
class NetworkLog {
 public:
  NetworkLog() : file_(tmpfile()) {
    if (!file_) return;
    Log::SetOutput(file_);
    Log::ActivatePackage(DEBUG_Network);
  }
  ~NetworkLog() {
    Stop();
    if (file_) fclose(file_);
  }
  std::string Text() {
    Stop();
    if (!file_) return "";
    std::string text(1 << 16, '\0');
    rewind(file_);
    text.resize(fread(&text[0], 1, text.size(), file_));
    return text;
  }

 private:
  void Stop() {
    if (!active_) return;
    Log::DeactivatePackage(DEBUG_Network);
    Log::SetOutput(nullptr);
    active_ = false;
  }
  FILE* file_;
  bool active_ = true;
};

class ApiNetworkDiscovery : public testns::PeerModuleTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartPeer(kSerial, 0x13, kAddress)); }

  void TearDown() override {
    module.reset();
    PeerModuleTest::TearDown();
  }

  // A module with networking on and another address than the virtual
  // module's, so that connecting has to learn it.
  void NewModule(bool fallback) {
    module = std::make_unique<Module>(2, 0);
    aEtherConfig config = DirectConfig();
    config.fallback = fallback;
    ASSERT_EQ(module->setConfig(config), aErrNone);
  }

  std::unique_ptr<Module> module;
};

#define ASSERT_FENCED_IN()                                                                  \
  do {                                                                                      \
    std::string seen;                                                                       \
    ASSERT_TRUE(testns::FencedIn(&seen)) << "refusing to start a discovery here: " << seen; \
  } while (0)

TEST_F(ApiNetworkDiscovery, ConnectsBySerialNumberOverTcp) {
  testns::InNamespace inside(pair->inside());
  ASSERT_TRUE(inside.ok());
  ASSERT_FENCED_IN();
  ASSERT_NO_FATAL_FAILURE(NewModule(false));
  ASSERT_EQ(module->connect(TCPIP, kSerial), aErrNone);
  EXPECT_TRUE(module->isConnected());
  EXPECT_EQ(module->getModuleAddress(), kAddress) << "learned from the module";
  linkSpec spec{};
  ASSERT_EQ(module->getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.serial_num, kSerial);
  EXPECT_EQ(spec.t.ip.ip_port, peer->server->Port());
  SystemClass system;
  system.init(module.get(), 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  EXPECT_GE(peer->responder->Answered(), 1u);
}

// A module that discovery does not find: with fallback on, one more search
// over the link-server kind (4), which finds nothing either; with it off, no
// second search. Found or not, the first search's kind is what is reported.
TEST_F(ApiNetworkDiscovery, FallbackSearchesTheOtherFamilyOnceWhenOn) {
  testns::InNamespace inside(pair->inside());
  ASSERT_TRUE(inside.ok());
  ASSERT_FENCED_IN();
  struct Case {
    const char* name;
    bool fallback;
    uint32_t serial;
    aErr result;
    bool secondSearch;
  };
  const Case cases[] = {
      {"not found, fallback on", true, kSerial + 1, aErrNotFound, true},
      {"not found, fallback off", false, kSerial + 1, aErrNotFound, false},
      {"found, fallback on", true, kSerial, aErrNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewModule(c.fallback));
    NetworkLog log;
    EXPECT_EQ(module->connect(TCPIP, c.serial), c.result);
    const std::string text = log.Text();
    const bool second = text.find("no module over type 2, trying type 4") != std::string::npos;
    EXPECT_EQ(second, c.secondSearch) << text;
    EXPECT_EQ(module->isConnected(), c.result == aErrNone);
    module.reset();
  }
}

}  // namespace
