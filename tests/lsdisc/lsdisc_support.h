// Shared pieces of the link-server discovery tests: addresses, a collecting
// callback and the namespace fence every socket-opening case runs behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/aLinkSpec.h"
#include "tests/transport/netns.h"

namespace lsdisc {

uint32_t Ip(const char* text);

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Found {
  std::vector<linkSpec> specs;
  bool count = true;     // set the counted flag
  size_t stopAfter = 0;  // return false after this many calls (0: never)
};

// aDiscoveryModuleFoundProc over a Found.
bool Collect(const linkSpec* spec, bool* counted, void* ref);

// UDP datagrams sent so far from the calling thread's network namespace.
uint64_t UdpDatagramsSent();

// A namespace pair made per test; the test thread enters the inside one.
// Skips when namespaces cannot be made (not root), fails when the thread
// would see any address but loopback and the test range.
class Fenced : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<testns::NamespacePair> pair;
  std::unique_ptr<testns::InNamespace> inside;
};

}  // namespace lsdisc
