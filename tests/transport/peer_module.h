// A virtual module in the peer namespace of a NamespacePair: a TCP listener
// and the multicast discovery responder on 198.18.0.1, the veth end that the
// code under test reaches from the inside namespace.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>

#include "sim/module/DiscoveryResponder.h"
#include "sim/module/TcpModuleServer.h"
#include "sim/module/VirtualModule.h"
#include "tests/transport/netns.h"

namespace testns {

struct PeerModule {
  // Starts the module, then its listener and responder inside the peer
  // namespace (sockets belong to the namespace of the thread that makes
  // them). False with the reason in *error.
  bool Start(const NamespacePair& pair, const sim::VirtualModuleConfig& config, std::string* error);
  // Stops the responder, the listener and the module, in that order.
  ~PeerModule();

  std::unique_ptr<sim::VirtualModule> module;
  std::unique_ptr<sim::TcpModuleServer> server;
  std::unique_ptr<sim::DiscoveryResponder> responder;
};

// A fixture with a namespace pair and a virtual module in its peer
// namespace. Skipped where the namespaces cannot be made.
class PeerModuleTest : public ::testing::Test {
 protected:
  // Makes the pair and starts the module with that serial number, model and
  // address, heartbeat off. Called last in SetUp, under
  // ASSERT_NO_FATAL_FAILURE: a skip or a failure here keeps the test body
  // from running.
  void StartPeer(uint32_t serial, uint8_t model, uint8_t address) {
    const std::string why = WhyUnavailable();
    if (!why.empty()) GTEST_SKIP() << "network discovery tests skipped: " << why;
    pair = std::make_unique<NamespacePair>();
    ASSERT_TRUE(pair->ok()) << pair->error();
    sim::VirtualModuleConfig config;
    config.serial = serial;
    config.model = model;
    config.address = address;
    config.heartbeatMs = 0;
    peer = std::make_unique<PeerModule>();
    std::string error;
    ASSERT_TRUE(peer->Start(*pair, config, &error)) << error;
  }

  void TearDown() override {
    peer.reset();
    pair.reset();
  }

  std::unique_ptr<NamespacePair> pair;
  std::unique_ptr<PeerModule> peer;
};

}  // namespace testns
