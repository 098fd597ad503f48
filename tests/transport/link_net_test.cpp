// Links to the virtual module over TCP (127.0.0.1) and over a COBS-framed
// pseudo-terminal: creation, sync, heartbeats, request and reply, shared use,
// reset and reconnection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aPacketDebug.h"
#include "common/aTime.h"
#include "sim/module/PtyModuleLine.h"
#include "sim/module/TcpModuleServer.h"
#include "sim/module/VirtualModule.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x0BADCAFE;
constexpr uint8_t kAddress = 6;

// The two ways the suite reaches the virtual module; each TEST_P runs once for every value it is
// instantiated with.
enum class Transport { Tcp, Serial };

// gtest prints the parameter with this, and Name reuses it, so the instances are named Tcp and
// Serial.
void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::Tcp ? "Tcp" : "Serial"); }

std::string Name(const testing::TestParamInfo<Transport>& info) { return testing::PrintToString(info.param); }

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Polls cond every 10 ms for up to timeoutMs.
template <typename Cond>
bool Eventually(Cond cond, uint32_t timeoutMs = 3000) {
  // cond is checked at least once; false comes only from a failed check made at or after the
  // deadline, with 10 ms sleeps in between.
  const uint64_t end = aTime_GetMSTicks() + timeoutMs;
  while (!cond()) {
    if (aTime_GetMSTicks() >= end) return false;
    aTime_MSSleep(10);
  }
  return true;
}

struct Echo {
  Bytes payload;
};

// The echo must come from kAddress and carry exactly the bytes sent, so the tag picks this
// request's answer out from others.
uint8_t sMatchEcho(const aPacket* p, void* ref) {
  const Echo* echo = static_cast<const Echo*>(ref);
  return p->address == kAddress && p->dataSize == echo->payload.size() &&
         Bytes(p->data, p->data + p->dataSize) == echo->payload;
}

// A heartbeat is two data bytes led by cmdHEARTBEAT.
uint8_t sIsHeartbeat(const aPacket* p, void*) {
  return p->dataSize == 2 && p->data[0] == cmdHEARTBEAT;
}

// Sends a cmdDEBUG echo request over the link and waits for the answer.
::testing::AssertionResult EchoWorks(int32_t id, uint8_t tag) {
  // Five bytes: cmdDEBUG, the tag, 0x00, 0xA5 and the tag inverted; for tag 0x42 the last byte is
  // 0xBD, as PacketLogRecordsBothDirections expects.
  Echo echo{{cmdDEBUG, tag, 0x00, 0xA5, static_cast<uint8_t>(~tag)}};
  aPacket* request = aPacket_CreateWithData(kAddress, static_cast<uint8_t>(echo.payload.size()),
                                            echo.payload.data());
  const aErr put = aLink_PutPacket(id, request);
  // The request is destroyed whether or not the put succeeded.
  aPacket_Destroy(&request);
  // Returning an AssertionResult lets EXPECT_TRUE print this reason where it is called.
  if (put != aErrNone) return ::testing::AssertionFailure() << "put: " << aError_GetErrorText(put);
  // Waits up to 2000 ms; a null reply means nothing matched in that time, and the link status is
  // added to explain it.
  aPacket* reply = aLink_AwaitFirst(id, sMatchEcho, &echo, 2000);
  if (!reply)
    return ::testing::AssertionFailure() << "no echo; link status " << aLink_GetStatus(id);
  aPacket_Destroy(&reply);
  return ::testing::AssertionSuccess();
}

class LinkToModule : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    sim::VirtualModuleConfig config;
    config.serial = kSerial;
    config.address = kAddress;
    // A 100 ms heartbeat period lets AnswersHeartbeatsWithoutQueueingThem see three answers well
    // within its 3000 ms wait.
    config.heartbeatMs = 100;
    module = std::make_unique<sim::VirtualModule>(config);
    ASSERT_TRUE(module->Start());
    std::string error;
    if (GetParam() == Transport::Tcp) {
      // Port 0 lets the server take a free port, which is read back later through Port().
      tcp = std::make_unique<sim::TcpModuleServer>(*module, "127.0.0.1", 0);
      ASSERT_TRUE(tcp->Start(&error)) << error;
    } else {
      // The serial variant exchanges COBS frames over a pseudo-terminal whose path Create opens.
      pty = std::make_unique<sim::PtyModuleLine>(*module);
      ASSERT_TRUE(pty->Start(&error)) << error;
    }
  }

  void TearDown() override {
    // An id recorded twice, or shared, may carry several uses; destroying a copy again and again
    // until the manager drops the entry releases them all.
    for (int32_t& id : ids)
      while (id && aLinkManager_GetLink(id)) {
        // aLink_Destroy clears the id it is given, so the copy keeps id intact for the loop's
        // check.
        int32_t copy = id;
        aLink_Destroy(&copy);
      }
    if (tcp) tcp->Stop();
    if (pty) pty->Stop();
    // The servers stop before the module they serve.
    module->Stop();
  }

  int32_t Create() {
    // Both variants use the same serial, so a second Create finds the first link and shares it.
    const int32_t id = GetParam() == Transport::Tcp
                           ? aLink_CreateTCPIP(kSerial, Loopback(), tcp->Port())
                           : aLink_CreateSerial(kSerial, pty->Path().c_str(), 115200);
    // Only ids that were actually made are kept for TearDown.
    if (id) ids.push_back(id);
    return id;
  }

  std::unique_ptr<sim::VirtualModule> module;
  std::unique_ptr<sim::TcpModuleServer> tcp;
  std::unique_ptr<sim::PtyModuleLine> pty;
  std::vector<int32_t> ids;
};

TEST_P(LinkToModule, SyncsAndExchangesPackets) {
  const int32_t id = Create();
  ASSERT_NE(id, 0);
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
  // The route-on may reach the module after Sync returns, hence the polling.
  EXPECT_TRUE(Eventually([&] { return module->Routing(); })) << "route-on reached the module";
  for (uint8_t tag = 1; tag <= 5; ++tag) EXPECT_TRUE(EchoWorks(id, tag));
}

TEST_P(LinkToModule, AnswersHeartbeatsWithoutQueueingThem) {
  const int32_t id = Create();
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  // The module counts the answers; the link answers heartbeats without the test doing anything.
  EXPECT_TRUE(Eventually([&] { return module->Heartbeats().answered >= 3; }))
      << "sent " << module->Heartbeats().sent << " answered " << module->Heartbeats().answered;
  // No heartbeat reply arrived that the module had not asked for.
  EXPECT_EQ(module->Heartbeats().unexpected, 0u);
  // A heartbeat left in the queue would be found here without any wait.
  aPacket* beat = aLink_GetFirst(id, sIsHeartbeat, nullptr);
  EXPECT_EQ(beat, nullptr) << "heartbeats never reach the inbound queue";
  if (beat) aPacket_Destroy(&beat);
}

TEST_P(LinkToModule, SecondCreateSharesTheLink) {
  int32_t first = Create();
  ASSERT_NE(first, 0);
  int32_t second = Create();
  // The same serial and transport give the same id, with one more use counted.
  EXPECT_EQ(second, first);
  ASSERT_EQ(aLink_Sync(first), aErrNone);
  // Only the TCP server counts connections; the serial line has no such count.
  if (tcp) EXPECT_EQ(tcp->Connections(), 1u) << "one connection for both users";

  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  // Destroy clears the caller's id.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(aLink_GetStatus(second), kLinkStatusRunning) << "one user remains";
  EXPECT_TRUE(EchoWorks(second, 7));

  const int32_t id = second;
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLinkManager_GetLink(id), nullptr) << "the last user tears it down";
  // The torn-down id now reports an invalid stream.
  EXPECT_EQ(aLink_GetStatus(id), kLinkStatusInvalidStream);
  // The server sees the disconnect only after some delay, hence the polling.
  if (tcp) EXPECT_TRUE(Eventually([&] { return !tcp->Connected(); }));

  // A fresh creation gets a new id.
  const int32_t again = Create();
  ASSERT_NE(again, 0);
  // Ids are not reused: a new link gets a larger id.
  EXPECT_GT(again, id);
  EXPECT_EQ(aLink_Sync(again), aErrNone);
  EXPECT_TRUE(EchoWorks(again, 8));
}

TEST_P(LinkToModule, ResetReopensTheStream) {
  const int32_t id = Create();
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  ASSERT_TRUE(EchoWorks(id, 1));
  const aErr reset = aLink_Reset(id);
  // The serial variant ends here.
  if (GetParam() == Transport::Serial) {
    // A serial link's table entry does not keep its port, so a reset cannot
    // open the line again: it is refused and the link stays down.
    EXPECT_EQ(reset, aErrParam);
    return;
  }
  EXPECT_EQ(reset, aErrNone);
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_TRUE(EchoWorks(id, 2));
  // The reset closed the first connection and opened a second.
  if (tcp) EXPECT_EQ(tcp->Connections(), 2u);
}

TEST_P(LinkToModule, PacketLogRecordsBothDirections) {
  const int32_t id = Create();
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  // Logging starts after the sync, and only the note and the echo exchange are looked for below.
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  const uint8_t note[] = {'n', 'o', 't', 'e'};
  ASSERT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_NOTE, sizeof(note), note), aErrNone);
  ASSERT_TRUE(EchoWorks(id, 0x42));
  // A log entry holds the packet as address, length, then the five payload bytes; 0xBD is 0x42
  // inverted.
  const Bytes wire = {kAddress, 5, cmdDEBUG, 0x42, 0x00, 0xA5, 0xBD};
  bool noteSeen = false, outSeen = false, inSeen = false;
  // Reads entries until none is left, at most 64; entries that match none of the three are
  // skipped.
  for (int i = 0; i < 64; ++i) {
    uint8_t direction = 0;
    uint8_t bytes[255];
    // length goes in as the buffer's size and comes back as the entry's size.
    uint32_t length = sizeof(bytes);
    if (aLink_PacketDebug_Read(id, &direction, &length, bytes) != aErrNone) break;
    const Bytes entry(bytes, bytes + length);
    if (direction == aPACKETLOG_NOTE && entry == Bytes(note, note + 4)) noteSeen = true;
    if (direction == aPACKETLOG_OUTBOUND && entry == wire) outSeen = true;
    if (direction == aPACKETLOG_INBOUND && entry == wire) inSeen = true;
  }
  EXPECT_TRUE(noteSeen);
  EXPECT_TRUE(outSeen) << "the request as written";
  EXPECT_TRUE(inSeen) << "the echo as received";
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkToModule,
                         ::testing::Values(Transport::Tcp, Transport::Serial), Name);

// Same fixture, instantiated below with TCP alone, for the tests that need the TCP server.
class TcpLinkToModule : public LinkToModule {};

TEST_P(TcpLinkToModule, ReconnectsAfterTheModuleDropsTheConnection) {
  const int32_t id = Create();
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  ASSERT_TRUE(EchoWorks(id, 1));
  module->DropLink();
  // Waits until the server has seen the drop, or until the stream has already reconnected.
  ASSERT_TRUE(Eventually([&] { return !tcp->Connected() || tcp->Connections() > 1; }));
  // The stream notices the reset connection on its next read or write and
  // connects again; a reset of the link recovers in any case.
  EXPECT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_TRUE(EchoWorks(id, 2));
  EXPECT_TRUE(tcp->Connected());
}

TEST_P(TcpLinkToModule, ResetFailsWhileTheModuleIsGone) {
  const int32_t id = Create();
  ASSERT_NE(id, 0);
  // Kept so the new server can bind the same port that the link still points at.
  const uint16_t port = tcp->Port();
  tcp->Stop();
  const aErr err = aLink_Reset(id);
  EXPECT_NE(err, aErrNone);
  // A failed reset leaves the link down rather than running.
  EXPECT_NE(aLink_GetStatus(id), kLinkStatusRunning);
  // The module returns on the same port: another reset brings the link back.
  tcp = std::make_unique<sim::TcpModuleServer>(*module, "127.0.0.1", port);
  std::string error;
  ASSERT_TRUE(tcp->Start(&error)) << error;
  EXPECT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_TRUE(EchoWorks(id, 3));
}

TEST_P(TcpLinkToModule, ModuleHeldByALinkServerIsNotLinkedDirectly) {
  const int32_t id = Create();
  ASSERT_NE(id, 0);
  int server = 0;
  // As if a link server served this module.
  ASSERT_EQ(aLinkManager_SetServer(id, &server), aErrNone);
  // While the entry is served, a direct create of the same module is refused with 0.
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, Loopback(), tcp->Port()), 0);
  ASSERT_EQ(aLinkManager_SetServer(id, nullptr), aErrNone);
  // Once the server is cleared, the create shares the link again and adds a use.
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, Loopback(), tcp->Port()), id);
  // Recorded again so that TearDown releases this extra use too.
  ids.push_back(id);
}

// Creates racing destroys of the same module: a create either shares the
// link that is up or, once the last destroy has torn it down, makes a new
// one; it never counts a use on a link being freed. Run it under
// ThreadSanitizer to see the table's locking.
TEST_P(TcpLinkToModule, CreatesAndDestroysFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // All threads create the same module, so creates run into destroys of the same link.
        int32_t id = aLink_CreateTCPIP(kSerial, Loopback(), tcp->Port());
        if (id == 0) {
          failures++;
          continue;
        }
        // While this thread holds its use, the link is alive and counted.
        const int32_t uses = aLinkManager_ChangeUseCount(id, 0);
        // A use count below one, or an invalid stream, means this create counted a use on a link
        // that was being freed.
        if (uses < 1 || aLink_GetStatus(id) == kLinkStatusInvalidStream) failures++;
        // More than one use means the create shared another thread's link.
        if (uses > 1) shared++;
        if (aLink_Destroy(&id) != aErrNone) failures++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(shared.load(), 0) << "no create ever met another's link: nothing raced";
  // After every destroy has run, no entry for the serial remains.
  EXPECT_EQ(aLinkManager_FindByIdentifier(static_cast<int32_t>(kSerial), TCPIP), 0)
      << "the last destroy left no entry";
  EXPECT_TRUE(Eventually([&] { return !tcp->Connected(); }));
  // The table is sound afterwards: a fresh link works.
  const int32_t id = Create();
  ASSERT_NE(id, 0);
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_TRUE(EchoWorks(id, 9));
  // Stores the count in the test's gtest report.
  RecordProperty("shared_uses", shared.load());
}

INSTANTIATE_TEST_SUITE_P(Transports, TcpLinkToModule, ::testing::Values(Transport::Tcp), Name);

TEST(LinkCreate, FailuresLeaveNoEntry) {
  // A port where nothing listens: bind one, then close it.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = Loopback();
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length), 0);
  close(probe);
  const uint16_t deadPort = ntohs(local.sin_port);

  const struct {
    const char* name;
    uint32_t serial;
    // Each case has its own serial, so the lookups below see only that case's entry; the client
    // cases use 0 and skip the lookups.
    std::function<int32_t()> create;
  } cases[] = {
      {"TCP, nothing listening", 0x11110001,
       [&] { return aLink_CreateTCPIP(0x11110001, Loopback(), deadPort); }},
      {"serial, unsupported speed", 0x11110002,
       [] { return aLink_CreateSerial(0x11110002, "/dev/null", 1200); }},
      {"serial, missing port", 0x11110003,
       [] { return aLink_CreateSerial(0x11110003, "/dev/no-such-port", 115200); }},
      {"serial, null port", 0x11110004,
       [] { return aLink_CreateSerial(0x11110004, nullptr, 115200); }},
      {"client, nothing listening", 0,
       [&] { return aLink_CreateClient(Loopback(), deadPort, 0); }},
      {"client, unknown reference", 0, [] { return aLink_CreateClient(0, 0, 0x7FFFFF00); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every failed create returns 0.
    EXPECT_EQ(c.create(), 0);
    if (c.serial) {
      // After the failure, neither kind keeps an entry for the serial.
      EXPECT_EQ(aLinkManager_FindByIdentifier(static_cast<int32_t>(c.serial), TCPIP), 0);
      EXPECT_EQ(aLinkManager_FindByIdentifier(static_cast<int32_t>(c.serial), SERIAL), 0);
    }
  }
}

TEST(LinkCreate, ClientLinksAreSeparateAndShareByReference) {
  sim::VirtualModuleConfig config;
  config.address = kAddress;
  config.heartbeatMs = 0;
  sim::VirtualModule module(config);
  ASSERT_TRUE(module.Start());
  sim::TcpModuleServer server(module, "127.0.0.1", 0);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  // A zero reference makes a new client link.
  int32_t first = aLink_CreateClient(Loopback(), server.Port(), 0);
  ASSERT_NE(first, 0);
  EXPECT_EQ(aLink_Sync(first), aErrNone);
  EXPECT_TRUE(EchoWorks(first, 1));
  // Passing an existing id as the reference adds a use of that link and returns its id.
  int32_t shared = aLink_CreateClient(Loopback(), server.Port(), first);
  EXPECT_EQ(shared, first) << "a reference adds a use of that link";
  // Drops only the use that the reference added.
  EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
  EXPECT_TRUE(EchoWorks(first, 2)) << "the first user still holds it";
  // Reset reopens the client stream.
  EXPECT_EQ(aLink_Reset(first), aErrNone);
  EXPECT_EQ(aLink_Sync(first), aErrNone);
  EXPECT_TRUE(EchoWorks(first, 3));

  int32_t second = aLink_CreateClient(Loopback(), server.Port(), 0);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first) << "without a reference every client link is new";
  if (second) aLink_Destroy(&second);
  const int32_t firstId = first;
  aLink_Destroy(&first);
  // Once the last use is gone, the manager no longer holds the link.
  EXPECT_EQ(aLinkManager_GetLink(firstId), nullptr);
  server.Stop();
  module.Stop();
}

}  // namespace
