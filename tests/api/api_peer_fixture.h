// A Module connected over TCP to a scripted module (tests/api/tcp_peer.h):
// the test sees every byte the device API writes and answers by hand.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "api/Module.h"
#include "tests/api/tcp_peer.h"

// Configuration the update engine uses: direct links, no second attempt.
inline Corvanta::Tessaline::aEtherConfig DirectConfig() {
  Corvanta::Tessaline::aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  return config;
}

// Hex text of n bytes counting up from first: "00 01 02 ...".
inline std::string HexRun(uint8_t first, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i));
  return ToHex(b);
}

inline Bytes ByteRun(uint8_t first, size_t n) { return HexBytes(HexRun(first, n)); }

// Hex text of the 8-bit sum of n bytes counting up from first.
inline std::string HexSum(uint8_t first, size_t n, int offset = 0) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + first + i);
  return ToHex({static_cast<uint8_t>(sum + offset)});
}

class ApiPeerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSerial = 0x0A9E0001;
  static constexpr uint8_t kAddress = 2;

  void TearDown() override { Reset(); }

  void Reset() {
    module.reset();  // drops the link first; the peer then sees the close
    peer.reset();
    listener.reset();
  }

  // Connects a module at kAddress (networking off) and consumes the route-on
  // packet, so that the next bytes the peer sees are the test's own.
  void Connect() {
    listener = std::make_unique<TcpScriptedPeer>();
    ASSERT_TRUE(listener->Listening());
    module = std::make_unique<Corvanta::Tessaline::Module>(kAddress, false, 0);
    ASSERT_EQ(module->setConfig(DirectConfig()), aErrNone);
    auto accepted = std::async(std::launch::async, [this] { return listener->Accept(5000); });
    ASSERT_EQ(module->connectFromSpec(TcpSpec(kSerial, listener->Port())), aErrNone);
    peer = accepted.get();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->WaitFor(HexBytes("AF 01 01")));
    peer->SkipAll();
  }

  std::unique_ptr<TcpScriptedPeer> listener;
  std::unique_ptr<Corvanta::Tessaline::Module> module;
  std::unique_ptr<ScriptedModule> peer;
};
