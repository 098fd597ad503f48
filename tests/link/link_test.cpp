// Link behaviour beyond single transcripts: start and stop, pooled writing,
// the user filter, the idle reader, sync pacing, write failures, threads.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/aLinkManagerInternal.h"
#include "platform/unix/Log.h"
#include "tests/link/link_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The payload counts up from fill (fill, fill+1, ...), wrapping in uint8_t; length must not exceed
// aPACKET_MAXDATA.
aPacket* MakePacket(uint8_t address, uint8_t length, uint8_t fill) {
  uint8_t data[aPACKET_MAXDATA];
  for (int i = 0; i < length; i++) data[i] = static_cast<uint8_t>(fill + i);
  return aPacket_CreateWithData(address, length, data);
}

// Returns the put's result; the packet made here is destroyed here either way.
aErr Put(int32_t id, uint8_t address, uint8_t length, uint8_t fill) {
  aPacket* p = MakePacket(address, length, fill);
  aErr err = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  return err;
}

// A filter that matches every packet.
uint8_t Any(const aPacket*, void*) { return 1; }

using LinkTest = LinkFixture;

TEST_F(LinkTest, StartOnRunningLinkSendsNothing) {
  Start();
  // A second start on a running link writes no second route-on.
  EXPECT_EQ(aLink_Start(id), aErrNone);
  EXPECT_TRUE(module->Next(1, 150ms).empty());
}

TEST_F(LinkTest, StopTwiceIsHarmless) {
  Start();
  // aLink_Stop takes the link object, not its id, so the test holds a shared_ptr to it.
  std::shared_ptr<aLink> link = aLinkManager_GetLink(id);
  ASSERT_TRUE(link);
  EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
  EXPECT_TRUE(module->WaitFor(HexBytes("AF 01 00")));
  EXPECT_EQ(aLink_GetStatus(id), kLinkStatusStopped);
  EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
  EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
  // Nobody can align a stopped link: no two-second wait for it.
  const auto start = Clock::now();
  EXPECT_EQ(aLink_Sync(id), aErrNotReady);
  EXPECT_LT(Clock::now() - start, 1s);
  // A stopped link can start again.
  EXPECT_EQ(aLink_Start(id), aErrNone);
  EXPECT_TRUE(module->WaitFor(HexBytes("AF 01 01")));
}

TEST_F(LinkTest, UnpooledWritesOnePacketPerWrite) {
  Start();
  Align();
  const size_t before = module->WriteSizes().size();
  const size_t bytesBefore = module->Received().size();
  // Packet i has i payload bytes, so it goes out as i + 2 bytes: 2, 3, 4, 5, 6, for 20 in all.
  for (uint8_t i = 0; i < 5; i++) ASSERT_EQ(Put(id, 4, i, 0x10), aErrNone);
  ASSERT_TRUE(module->WaitTotal(bytesBefore + 2 + 3 + 4 + 5 + 6));
  std::vector<size_t> sizes = module->WriteSizes();
  // Drops the writes of start and sync counted before, keeping only the five puts.
  sizes.erase(sizes.begin(), sizes.begin() + static_cast<long>(before));
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 3, 4, 5, 6}));
}

TEST_F(LinkTest, PooledBatchesStayWithinLimitAndKeepOrder) {
  // Queue 200 full packets before the threads start, so the writer finds
  // them all waiting.
  const int32_t linkId = aLinkManager_Create(-1, 0, LINK_TYPE_NONE);
  // Binds the stream to the bare entry without starting it, then gives the entry the one use a
  // create would count.
  ASSERT_EQ(aLink_Init(linkId, MakeStream()), linkId);
  aLinkManager_ChangeUseCount(linkId, 1);
  id = linkId;
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  Bytes expected;
  for (int i = 0; i < 200; i++) {
    // 28 payload bytes plus address and length make 30 wire bytes, so 200 packets make 6000.
    aPacket* p = MakePacket(4, 28, static_cast<uint8_t>(i));
    ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
    uint8_t wire[30];
    aPacket_GetBytes(p, wire, sizeof(wire), nullptr);
    expected.insert(expected.end(), wire, wire + 30);
    aPacket_Destroy(&p);
  }
  ASSERT_EQ(aLink_Start(id), aErrNone);
  // The test expects the route-on after all 6000 packet bytes, not before them.
  expected.insert(expected.end(), {0xAF, 0x01, 0x01});
  ASSERT_TRUE(module->WaitTotal(expected.size()));
  EXPECT_EQ(module->Received(), expected);
  const std::vector<size_t> sizes = module->WriteSizes();
  // 6003 bytes in fewer than 10 writes, none larger than aLINK_POOL_BYTES.
  EXPECT_LT(sizes.size(), 10u);  // batched, not 201 writes
  for (size_t s : sizes) EXPECT_LE(s, static_cast<size_t>(aLINK_POOL_BYTES));
}

struct FilterLog {
  // The filter bumps this from the link's side while the test reads it, hence atomic.
  std::atomic<int> seen{0};
};
uint8_t ConsumeAll(const aPacket*, void* ref) {
  static_cast<FilterLog*>(ref)->seen++;
  return 1;
}

TEST_F(LinkTest, UserFilterConsumesPackets) {
  Start();
  Align();
  FilterLog log;
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, ConsumeAll, &log), aErrNone);
  // A heartbeat up and a one-byte packet; the filter takes both.
  module->Send(HexBytes("04 02 00 00 04 01 07"));
  for (int i = 0; i < 200 && log.seen < 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.seen.load(), 2);
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
  EXPECT_TRUE(module->Next(1, 100ms).empty());  // the heartbeat was not answered

  // With the filter removed, the same two packets give a heartbeat answer and a queued packet.
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
  module->Send(HexBytes("04 02 00 00 04 01 07"));
  EXPECT_EQ(ToHex(module->Next(4)), "04 02 00 02");
  aPacket* p = aLink_AwaitPacket(id, 2000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data[0], 7);
  aPacket_Destroy(&p);
}

TEST_F(LinkTest, AwaitFirstReturnsAtOnceWhileUnaligned) {
  Start();
  // The sync runs on a thread and stays unaligned until the module answers.
  auto sync = std::async(std::launch::async, [this] { return aLink_Sync(id); });
  ASSERT_TRUE(module->WaitFor(HexBytes("AD 00")));
  const auto start = Clock::now();
  // While unaligned, AwaitFirst gives up at once instead of waiting its 5 s.
  EXPECT_EQ(aLink_AwaitFirst(id, Any, nullptr, 5000), nullptr);
  EXPECT_LT(Clock::now() - start, 1s);
  // The aligning answer lets the pending sync finish.
  module->Send(HexBytes("04 00 04 00"));
  EXPECT_EQ(sync.get(), aErrNone);
}

// A filter that never matches, so a wait ends only by time-out or because the link dropped.
uint8_t Nothing(const aPacket*, void*) { return 0; }

// What happens to an aligned link while a caller waits for an answer.
struct DropCase {
  const char* name;
  // Returns the work it left running, if any, for the test to wait for.
  std::function<std::future<void>(int32_t id, std::unique_ptr<ScriptedModule>& module)> drop;
};

// Lets gtest print a case by its name.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class AwaitFirstOnDrop : public LinkFixture, public ::testing::WithParamInterface<DropCase> {};

// The wait ends when the link can no longer deliver an answer, not at the
// time-out.
TEST_P(AwaitFirstOnDrop, EndsWellBeforeTheTimeout) {
  Start();
  Align();
  auto waiter = std::async(std::launch::async, [this] {
    const auto begin = Clock::now();
    aPacket* p = aLink_AwaitFirst(id, Nothing, nullptr, 8000);
    const auto took = Clock::now() - begin;
    if (p) aPacket_Destroy(&p);
    return std::make_pair(p != nullptr, took);
  });
  // After 200 ms the waiter must still be pending, so the drop below lands during the wait.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(waiter.wait_for(0ms), std::future_status::timeout) << "the wait began";
  // Any returned future is waited on at the end, so work such as a sync thread does not outlive
  // the test.
  std::future<void> rest = GetParam().drop(id, module);
  ASSERT_EQ(waiter.wait_for(3s), std::future_status::ready) << "still waiting after the drop";
  const auto result = waiter.get();
  EXPECT_FALSE(result.first);
  EXPECT_LT(result.second, 3s);
  if (rest.valid()) rest.wait();
}

const DropCase kDropCases[] = {
    {"ModuleGoesAway",
     [](int32_t, std::unique_ptr<ScriptedModule>& module) {
       // Destroying the module closes the peer end of the socket.
       module.reset();
       return std::future<void>();
     }},
    {"OddAddressLosesAlignment",
     [](int32_t, std::unique_ptr<ScriptedModule>& module) {
       // An odd address byte breaks alignment.
       module->Send(HexBytes("05"));
       return std::future<void>();
     }},
    {"SyncRequested",
     [](int32_t id, std::unique_ptr<ScriptedModule>& module) {
       (void)module;
       // The sync is left running on its own thread and handed back for the test to wait on.
       return std::async(std::launch::async, [id] { aLink_Sync(id); });
     }},
    {"LinkStopped",
     [](int32_t id, std::unique_ptr<ScriptedModule>& module) {
       (void)module;
       std::shared_ptr<aLink> link = aLinkManager_GetLink(id);
       EXPECT_TRUE(link);
       if (link) EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
       return std::future<void>();
     }},
};

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Drops, AwaitFirstOnDrop, ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(LinkTest, AwaitFirstOnAHealthyLinkWaitsItsTimeOut) {
  Start();
  Align();
  const auto begin = Clock::now();
  // No match within 300 ms: the call must take at least 290 ms and far less than 2 s.
  EXPECT_EQ(aLink_AwaitFirst(id, Nothing, nullptr, 300), nullptr);
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  // A matching packet that arrives during the wait ends it with the packet.
  auto waiter =
      std::async(std::launch::async, [this] { return aLink_AwaitFirst(id, Any, nullptr, 5000); });
  std::this_thread::sleep_for(100ms);
  module->Send(HexBytes("04 01 09"));
  aPacket* p = waiter.get();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->address, 4);
  aPacket_Destroy(&p);
}

TEST_F(LinkTest, UnansweredSyncRepeatsAtSteadyPace) {
  Start();
  const auto start = Clock::now();
  EXPECT_EQ(aLink_Sync(id), aErrNotReady);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Counts whole sync requests, each six AD 00 pairs.
  const size_t requests = module->CountOf(HexBytes("AD 00 AD 00 AD 00 AD 00 AD 00 AD 00"));
  // About one request per 50 ms over the two seconds of the sync, never one
  // per empty read.
  EXPECT_GE(requests, 5u);
  // The bound allows about one request per 40 ms plus two: over 2000 ms that is at most 52.
  EXPECT_LE(requests, static_cast<size_t>(elapsed.count() / 40 + 2));
}

TEST(LinkIdle, ReaderWaitsInsteadOfPolling) {
  struct Case {
    const char* name;
    bool withWait;
    bool waitAlwaysReady;
    // A cap on reads over the half second: with 1 ms sleeps, about 500 reads fit, hence 600.
    uint64_t maxGets;  // over half a second
  } cases[] = {
      {"stream with wait operation", true, false, 40},       // one read per 50 ms slice
      {"stream without wait operation", false, false, 600},  // 1 ms sleeps
      {"wait that always reports input", true, true, 800},   // paced after 100 misses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> gets{0};
    SocketStreamOptions options;
    options.withWait = c.withWait;
    options.waitAlwaysReady = c.waitAlwaysReady;
    options.getCalls = &gets;
    aStreamRef stream = nullptr;
    int peer = -1;
    ASSERT_EQ(SocketStream_Create(&stream, &peer, options), aErrNone);
    ScriptedModule module(peer);
    int32_t id = aLink_Create(stream);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(module.WaitFor(HexBytes("AF 01 01")));
    const uint64_t before = gets;
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(gets - before, c.maxGets);
    // A byte that arrives is still read at once.
    module.Send(HexBytes("04 02 00 00"));
    // However the reader idles, a heartbeat is answered within 1 s.
    EXPECT_EQ(ToHex(module.Next(4, 1s)), "04 02 00 02");
    aLink_Destroy(&id);
  }
}

using testsupport::LogCapture;

// Counts overlapping matches too, since the search resumes one past each hit.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    count++;
  return count;
}

TEST_F(LinkTest, WriteFailuresAreLoggedOncePerStreak) {
  // The stream options point at these fixture atomics, which stay valid for as long as the link's
  // stream can use them.
  std::atomic<bool>& fail = failWrites;
  std::atomic<uint64_t>& writes = writeCalls;
  SocketStreamOptions options;
  options.failWrites = &fail;
  options.writeCalls = &writes;
  Start(options);
  LogCapture capture(DEBUG_Network);
  fail = true;
  const uint64_t before = writes;
  for (int i = 0; i < 5; i++) ASSERT_EQ(Put(id, 4, 1, static_cast<uint8_t>(i)), aErrNone);
  // Waits up to 5 s until all five failing writes were attempted.
  for (int i = 0; i < 1000 && writes < before + 5; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(writes.load(), before + 5);
  fail = false;
  // The first good write ends the failure streak.
  ASSERT_EQ(Put(id, 4, 1, 0x55), aErrNone);
  ASSERT_TRUE(module->WaitFor(HexBytes("04 01 55")));
  EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);  // the link carried on
  // The writer notes the recovery right after the write the module saw.
  std::string text = capture.Text();
  for (int i = 0; i < 200 && text.find("were lost") == std::string::npos; i++) {
    std::this_thread::sleep_for(5ms);
    text = capture.Text();
  }
  // Five failures give one failure line and one summary of the five lost packets.
  EXPECT_EQ(Occurrences(text, "stream write failed"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "5 packet(s) were lost"), 1u) << text;
}

TEST_F(LinkTest, DestroyWhileOtherThreadsUseTheLink) {
  Start();
  Align();
  // Echo makes the module send packets back, so AwaitFirst and DrainPackets find work.
  module->Echo(true);
  std::atomic<bool> stop{false};
  // A copy of the id, because aLink_Destroy zeroes id.
  const int32_t shared = id;
  std::vector<std::thread> users;
  for (int t = 0; t < 3; t++) {
    users.emplace_back([&, t] {
      while (!stop) {
        Put(shared, 4, 2, static_cast<uint8_t>(t));
        aPacket* p = aLink_AwaitFirst(shared, Any, nullptr, 20);
        if (p) aPacket_Destroy(&p);
        aLink_GetStatus(shared);
        aLink_DrainPackets(shared, Any, nullptr);
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  // The link is destroyed while three threads still put, await and drain on it; their calls on the
  // dead id must simply fail.
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  std::this_thread::sleep_for(50ms);  // the users now hold a dead id
  stop = true;
  for (auto& u : users) u.join();
  EXPECT_EQ(aLink_GetStatus(shared), kLinkStatusInvalidStream);
  EXPECT_EQ(Put(shared, 4, 1, 0), aErrParam);
}

TEST_F(LinkTest, StartStopCyclesWithTraffic) {
  Start();
  Align();
  module->Echo(true);
  // The link object is held across the cycles, since aLink_Stop needs it.
  std::shared_ptr<aLink> link = aLinkManager_GetLink(id);
  std::atomic<bool> stop{false};
  std::thread user([&] {
    while (!stop) {
      Put(id, 4, 3, 1);
      aPacket* p = aLink_AwaitPacket(id, 5);
      if (p) aPacket_Destroy(&p);
    }
  });
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusStopped);
    EXPECT_EQ(aLink_Start(id), aErrNone);
  }
  stop = true;
  user.join();
  // Each of the five stops writes one route-off.
  EXPECT_EQ(module->CountOf(HexBytes("AF 01 00")), 5u);
}

}  // namespace
