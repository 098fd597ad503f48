// Wire transcripts of the link: each case is a host action, then exchanges of
// the bytes the host must write next and the module's answer to them.
#include <chrono>
#include <functional>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include "common/aUEI.h"
#include "tests/link/link_fixture.h"
#include "tests/support/transcript.h"

namespace {

// How far the link is brought before a case's action: no link, started, or started and aligned.
enum class Setup { kNoLink, kStarted, kAligned };

using testsupport::Exchange;

struct Transcript {
  const char* name;
  Setup setup;
  // Runs on its own thread because it may block until the module answers.
  std::function<aErr(LinkFixture*, int32_t*)> action;  // runs on its own thread
  std::vector<Exchange> exchanges;
  aErr result;                                       // of the action
  std::function<void(int32_t)> check;                // after the exchanges
};

// One sync request is six AD 00 pairs.
const char* kSyncRequest = "AD 00 AD 00 AD 00 AD 00 AD 00 AD 00";

aErr NoAction(LinkFixture*, int32_t*) { return aErrNone; }

// The first hex byte is the address, the second the length, and the rest the payload, which must
// be at least that long.
aErr PutBytes(int32_t id, const std::string& hex) {
  Bytes b = HexBytes(hex);
  aPacket* p = aPacket_CreateWithData(b[0], b[1], b.data() + 2);
  aErr err = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  return err;
}

// Waits 50 ms for a packet that must not come.
void ExpectNoInbound(int32_t id) {
  aPacket* p = aLink_AwaitPacket(id, 50);
  EXPECT_EQ(p, nullptr);
  if (p) aPacket_Destroy(&p);
}

// The reader handles the answer shortly after it was sent: poll for it.
void ExpectStatus(int32_t id, int32_t status) {
  // Up to 200 polls of 10 ms, about 2 s.
  for (int i = 0; i < 200 && aLink_GetStatus(id) != status; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(aLink_GetStatus(id), status);
}

uint8_t IsUEIReply(const aPacket* p, void*) {
  // Matches a reply whose payload starts 03 08 and whose third byte has its low five bits clear.
  return p->dataSize >= 3 && p->data[0] == 3 && p->data[1] == 0x08 && (p->data[2] & 0x1F) == 0;
}

class LinkTranscript : public LinkFixture {
 public:
  void Run(const Transcript& t) {
    SCOPED_TRACE(t.name);
    if (t.setup != Setup::kNoLink) {
      Start();
      if (t.setup == Setup::kAligned) Align();
      // Start and alignment traffic is skipped, so the exchanges see only the action's bytes.
      module->SkipAll();
    } else {
      // Without a link only the stream is made; the action creates the link itself.
      stream = MakeStream();
    }
    // The action runs on its own thread while the module plays its side of the exchanges here.
    auto action = std::async(std::launch::async, [&] { return t.action(this, &id); });
    testsupport::PlayExchanges(*module, t.exchanges);
    EXPECT_EQ(action.get(), t.result);
    if (t.check) t.check(id);
  }
  aStreamRef stream = nullptr;
};

TEST_F(LinkTranscript, Cases) {
  const Transcript cases[] = {
      {"route on at start", Setup::kNoLink,
       [](LinkFixture* f, int32_t* id) {
         *id = aLink_Create(static_cast<LinkTranscript*>(f)->stream);
         // A create returns 0 on failure, reported as aErrConnection.
         return *id ? aErrNone : aErrConnection;
       },
       {{"AF 01 01", ""}}, aErrNone,
       [](int32_t id) { ExpectStatus(id, kLinkStatusRunning); }},

      {"sync aligns on 04 00 04 00", Setup::kStarted,
       [](LinkFixture*, int32_t* id) { return aLink_Sync(*id); },
       {{kSyncRequest, "04 00 04 00 04 00 04 00 04 00 04 00"}}, aErrNone,
       [](int32_t id) {
         ExpectStatus(id, kLinkStatusRunning);
         ExpectNoInbound(id);  // the surplus answers were drained
       }},

      {"04 00 06 00 does not align; a new request follows", Setup::kStarted,
       [](LinkFixture*, int32_t* id) { return aLink_Sync(*id); },
       {{kSyncRequest, "04 00 06 00"}, {kSyncRequest, "06 00 06 00"}}, aErrNone,
       [](int32_t id) { ExpectStatus(id, kLinkStatusRunning); }},

      {"odd address re-syncs", Setup::kAligned, NoAction,
       {{"", "05"}, {kSyncRequest, "04 00 04 00"}}, aErrNone,
       [](int32_t id) { ExpectStatus(id, kLinkStatusRunning); }},

      {"length above 28 re-syncs", Setup::kAligned, NoAction,
       {{"", "04 1D"}, {kSyncRequest, "04 00 04 00"}}, aErrNone,
       [](int32_t id) { ExpectStatus(id, kLinkStatusRunning); }},

      {"heartbeat up answered", Setup::kAligned, NoAction,
       {{"", "04 02 00 00"}, {"04 02 00 02", ""}}, aErrNone, ExpectNoInbound},

      {"heartbeat down answered", Setup::kAligned, NoAction,
       {{"", "04 02 00 01"}, {"04 02 00 03", ""}}, aErrNone, ExpectNoInbound},

      {"two-byte packet that is no heartbeat is queued", Setup::kAligned, NoAction,
       {{"", "04 02 05 00"}}, aErrNone,
       [](int32_t id) {
         aPacket* p = aLink_AwaitPacket(id, 2000);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->address, 0x04);
         EXPECT_EQ(p->data[0], 0x05);
         aPacket_Destroy(&p);
       }},

      {"packet written as address, length, payload", Setup::kAligned,
       [](LinkFixture*, int32_t* id) { return PutBytes(*id, "06 03 03 41 20"); },
       {{"06 03 03 41 20", ""}}, aErrNone, nullptr},

      {"UEI get and its reply", Setup::kAligned,
       [](LinkFixture*, int32_t* id) { return PutBytes(*id, "04 03 03 48 20"); },
       {{"04 03 03 48 20", "04 07 03 08 00 12 34 56 78"}}, aErrNone,
       [](int32_t id) {
         aPacket* p = aLink_AwaitFirst(id, IsUEIReply, nullptr, 2000);
         ASSERT_NE(p, nullptr);
         // The four bytes after the 03 08 00 header hold the value 12 34 56 78.
         EXPECT_EQ(aUEI_RetrieveInt(p->data + 3), 0x12345678u);
         aPacket_Destroy(&p);
       }},

      {"route off at stop", Setup::kStarted,
       [](LinkFixture*, int32_t* id) { return aLink_Destroy(id); },
       {{"AF 01 00", ""}}, aErrNone, nullptr},
  };
  // Each case starts fresh: the fixture is torn down and the stream pointer cleared between cases.
  for (const Transcript& t : cases) {
    Run(t);
    TearDown();
    stream = nullptr;
  }
}

// Answers to a sync request that come after the link aligned (a slow module,
// a busy bus) are no packets for anyone: aLink_Sync waits for them and drops
// them, and so does it with whatever is left when some never come.
TEST_F(LinkTranscript, SyncDropsSurplusAnswersThatComeLate) {
  struct Case {
    const char* name;
    // Each case sends two aligning answers, then after 40 ms the rest.
    const char* late;  // answers sent 40 ms after the two that align
  };
  const Case cases[] = {
      {"all four late", "04 00 04 00 04 00 04 00"},
      {"two late, two never", "04 00 04 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto sync = std::async(std::launch::async, [this] { return aLink_Sync(id); });
    ASSERT_TRUE(module->WaitFor(HexBytes(kSyncRequest)));
    module->Send(HexBytes("04 00 04 00"));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    module->Send(HexBytes(c.late));
    EXPECT_EQ(sync.get(), aErrNone);
    ExpectStatus(id, kLinkStatusRunning);
    // None of the late answers reached the packet queue.
    ExpectNoInbound(id);
    aLink_Destroy(&id);
    // The module is dropped so the next Start makes a new one.
    module.reset();
  }
}

}  // namespace
