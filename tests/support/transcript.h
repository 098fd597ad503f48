// Wire transcripts: a host action, the exact bytes it must write, and the
// peer's answer to each. The replay loop works with any peer that reads what
// the host wrote (Next) and answers it (Send), such as ScriptedModule.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/aError.h"
#include "tests/link/scripted_module.h"

namespace testsupport {

struct Exchange {
  std::string out;     // hex bytes the host writes next ("" for none)
  std::string answer;  // hex bytes the peer sends then ("" for none)
};

// One case: a call on a context, the exchanges it makes, its result and
// what it must have delivered.
template <typename Ctx>
struct Transcript {
  const char* name;
  std::function<aErr(Ctx&)> call;
  std::vector<Exchange> exchanges;
  aErr result;
  std::function<void(const Ctx&)> check;
  // When set, the call must end after at least this long (it waited for a
  // reply that never came) and before three times as long.
  long long boundMs = 0;
};

// For each exchange, reads the bytes the host must have written next from
// the peer and compares them, then sends the answer.
template <typename Peer>
void PlayExchanges(Peer& peer, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    const Bytes want = HexBytes(e.out);
    if (!want.empty()) EXPECT_EQ(ToHex(peer.Next(want.size())), ToHex(want));
    const Bytes answer = HexBytes(e.answer);
    if (!answer.empty()) peer.Send(answer);
  }
}

// Runs t.call(ctx) on its own thread while the exchanges are played, then
// checks its result, its time bound, that the host wrote nothing more, and
// t.check.
template <typename Peer, typename Ctx>
void Replay(Peer& peer, const Transcript<Ctx>& t, Ctx& ctx) {
  long long elapsedMs = 0;
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] {
    const aErr err = t.call(ctx);
    elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return err;
  });
  PlayExchanges(peer, t.exchanges);
  EXPECT_EQ(call.get(), t.result);
  if (t.boundMs) {
    EXPECT_GE(elapsedMs, t.boundMs - 50) << "ended before its bound";
    EXPECT_LT(elapsedMs, 3 * t.boundMs) << "waited past its bound";
  }
  EXPECT_EQ(ToHex(peer.Next(1, std::chrono::milliseconds(150))), "")
      << "the host wrote more than the transcript says";
  if (t.check) t.check(ctx);
}

}  // namespace testsupport
