// The link table: ids, use counts, destruction, reset, link specifiers, and
// the answers for ids that name no link.
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "common/aLinkManagerInternal.h"
#include "tests/link/link_fixture.h"

namespace {

using namespace std::chrono_literals;

// Checks the byte layout of a linkSpec as well as its copy and destroy calls.
TEST(LinkSpec, LayoutAndLifecycle) {
  linkSpec* spec = aLinkSpec_Create(TCPIP);
  ASSERT_NE(spec, nullptr);
  const uint8_t address[4] = {192, 168, 1, 10};
  memcpy(&spec->t.ip.ip_address, address, 4);  // network order, as in a socket address
  spec->t.ip.ip_port = 8000;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(spec);
  // The kind sits in the first four bytes, and the test expects a little-endian 2 for TCPIP.
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(raw + 24, raw + 32),
            (std::vector<uint8_t>{0xC0, 0xA8, 0x01, 0x0A, 0x40, 0x1F, 0x00, 0x00}));
  // serial_port shares offset 28 with the IP port, so the serial and IP members overlay each
  // other.
  EXPECT_EQ(offsetof(linkSpec, t.serial.serial_port), 28u);
  // Every byte past the port must still be zero after create.
  for (size_t i = 32; i < sizeof(linkSpec); i++) ASSERT_EQ(raw[i], 0) << i;

  linkSpec* copy = aLinkSpec_Copy(*spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
  EXPECT_EQ(copy, nullptr);
  // Destroying through a pointer that is already null gives aErrParam.
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrParam);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
  EXPECT_TRUE(isAETHER(AETHER) && isAETHER(AETHER_SERIAL));
  EXPECT_FALSE(isAETHER(SERIAL) || isAETHER(8));
}

TEST(LinkTable, UnknownIdsAreRefused) {
  const int32_t none = 999999;
  int32_t id = none;
  EXPECT_EQ(aLink_Destroy(&id), aErrParam);
  // Destroy zeroes the caller's id even when that id names no link.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(aLink_GetStatus(none), kLinkStatusInvalidStream);
  EXPECT_EQ(aLink_Start(none), aErrParam);
  EXPECT_EQ(aLink_Sync(none), aErrParam);
  // ForceRoute is the one call here that answers an unknown id with aErrNotFound instead of
  // aErrParam.
  EXPECT_EQ(aLink_ForceRoute(none, 1), aErrNotFound);
  EXPECT_EQ(aLink_Reset(none), aErrParam);
  EXPECT_EQ(aLink_EnablePooledPackets(none, true), aErrParam);
  EXPECT_EQ(aLink_InstallUserPacketFilter(none, nullptr, nullptr), aErrParam);
  EXPECT_EQ(aLink_DrainPackets(none, nullptr, nullptr), 0u);
  EXPECT_EQ(aLink_GetPacket(none), nullptr);
  EXPECT_EQ(aLink_AwaitPacket(none, 10), nullptr);
  aPacket* p = aPacket_Create();
  EXPECT_EQ(aLink_PutPacket(none, p), aErrParam);
  aPacket_Destroy(&p);
  // Init answers 0 for an unknown id, not the id it was given.
  EXPECT_EQ(aLink_Init(none, nullptr), 0);
  EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
}

class LinkTableTest : public LinkFixture {};

TEST_F(LinkTableTest, IdsCountUpAndAreNeverReused) {
  aStreamRef s1 = MakeStream();
  // Moving module aside keeps the first stream's peer alive while MakeStream fills module for the
  // second stream.
  auto m1 = std::move(module);
  aStreamRef s2 = MakeStream();
  int32_t first = aLink_Create(s1);
  int32_t second = aLink_Create(s2);
  ASSERT_NE(first, 0);
  EXPECT_EQ(second, first + 1);
  const int32_t oldFirst = first;
  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  // A destroyed id is gone at once, and its number is not handed out again: third is second + 1,
  // not oldFirst.
  EXPECT_EQ(aLinkManager_GetLink(oldFirst), nullptr);
  aStreamRef s3 = MakeStream();
  int32_t third = aLink_Create(s3);
  EXPECT_EQ(third, second + 1);
  aLink_Destroy(&second);
  aLink_Destroy(&third);
}

TEST_F(LinkTableTest, FailedCreateLeavesNoEntry) {
  // Makes a bare entry only to learn the next id, then removes it; a create with a null stream
  // must return 0 and leave nothing under that next id.
  const int32_t next = aLinkManager_Create(-1, 0, LINK_TYPE_NONE) + 1;
  int32_t probe = next - 1;
  aLink_Destroy(&probe);  // use count 0: torn down at once
  EXPECT_EQ(aLinkManager_GetLink(next - 1), nullptr);
  EXPECT_EQ(aLink_Create(nullptr), 0);
  EXPECT_EQ(aLinkManager_GetLink(next), nullptr);
}

// A USB-like kind through the one creation path: one entry per module, one
// use per create. A second create's stream is never opened, so it is closed.
int32_t CreateShared(uint32_t serial, aStreamRef stream) {
  aLinkCreateRules rules;
  // The shared rules key the link on serial and USB kind, so a second create with the same pair
  // returns the existing id.
  rules.identity.ident0 = static_cast<int32_t>(serial);
  rules.identity.type = USB;
  rules.shared = true;
  // used is set only inside the opener, so it tells this function whether the manager took the
  // stream.
  bool used = false;
  const int32_t id = aLinkManager_CreateLink(
      rules,
      [&](aStreamRef* out) {
        used = true;
        *out = stream;
        return aErrNone;
      },
      "a test module");
  if (!used) aStream_Destroy(&stream);
  return id;
}

TEST_F(LinkTableTest, SharedLinkLivesUntilLastUse) {
  int32_t a = CreateShared(0x1234ABCD, MakeStream());
  ASSERT_NE(a, 0);
  // AF 01 01 is the route-on the link writes when it starts.
  ASSERT_TRUE(module->WaitFor(HexBytes("AF 01 01")));
  aStreamRef unused = nullptr;
  int peer = -1;
  // The second stream gets its own peer; since its create finds the existing link, CreateShared
  // closes it unopened.
  ASSERT_EQ(SocketStream_Create(&unused, &peer, SocketStreamOptions()), aErrNone);
  ScriptedModule other(peer);
  int32_t b = CreateShared(0x1234ABCD, unused);
  EXPECT_EQ(b, a);
  // A change of 0 reads the use count without altering it: two creates, two uses.
  EXPECT_EQ(aLinkManager_ChangeUseCount(a, 0), 2);

  const int32_t keep = a;
  EXPECT_EQ(aLink_Destroy(&a), aErrNone);
  EXPECT_EQ(a, 0);
  // One use is left, so the link keeps running and writes no route-off.
  EXPECT_EQ(aLink_GetStatus(keep), kLinkStatusRunning);
  EXPECT_TRUE(module->Next(1, 100ms).empty());  // no route-off yet
  EXPECT_EQ(aLink_Destroy(&b), aErrNone);
  EXPECT_TRUE(module->WaitFor(HexBytes("AF 01 00")));
  EXPECT_EQ(aLink_GetStatus(keep), kLinkStatusInvalidStream);
  // After the last use, the identity no longer finds any link.
  EXPECT_EQ(aLinkManager_FindByIdentifier(0x1234ABCD, USB), 0);
}

// A stream whose closing blocks until the test lets it go: it holds the
// last destroy of its link in the middle of the teardown.
struct HeldClose {
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;
  bool release = false;

  static aErr Get(uint8_t*, void*) { return aErrNotReady; }
  static aErr Put(uint8_t, void*) { return aErrNone; }
  static aErr Write(const uint8_t*, uint64_t, void*) { return aErrNone; }
  // Marks the close as begun and wakes AwaitClosing, then blocks until Release or 10 s, holding
  // the destroy that called it in the middle of teardown.
  static aErr Delete(void* ref) {
    HeldClose* self = static_cast<HeldClose*>(ref);
    std::unique_lock<std::mutex> lock(self->mutex);
    self->closing = true;
    self->changed.notify_all();
    self->changed.wait_for(lock, 10s, [self] { return self->release; });
    return aErrNone;
  }
  bool AwaitClosing() {
    std::unique_lock<std::mutex> lock(mutex);
    // True if the close began within 5 s.
    return changed.wait_for(lock, 5s, [this] { return closing; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
    changed.notify_all();
  }
};

// A create for a module whose last destroy is tearing its link down must not
// count a use on that link: it waits for the teardown and makes a new one.
TEST(LinkTableRace, ACreateDuringTheLastDestroyWaitsAndMakesANewLink) {
  aLinkCreateRules rules;
  rules.identity.ident0 = 0x7ACE0002;
  rules.identity.type = USB;
  rules.shared = true;
  HeldClose held;
  int32_t first = aLinkManager_CreateLink(
      rules,
      [&](aStreamRef* out) {
        static const aStreamOps ops = {HeldClose::Get,    HeldClose::Put, HeldClose::Write,
                                       HeldClose::Delete, nullptr,        nullptr};
        *out = aStream_Create(&ops, &held);
        return *out ? aErrNone : aErrMemory;
      },
      "the first link");
  ASSERT_NE(first, 0);
  const int32_t firstId = first;
  // The destroy runs on its own thread because it blocks inside HeldClose::Delete.
  auto destroyed = std::async(std::launch::async, [&] { return aLink_Destroy(&first); });
  ASSERT_TRUE(held.AwaitClosing()) << "the last destroy never closed the stream";

  int peer = -1;
  // A second create for the same identity, on a thread because it is expected to block.
  auto created = std::async(std::launch::async, [&] {
    return aLinkManager_CreateLink(
        rules, [&](aStreamRef* out) { return SocketStream_Create(out, &peer); }, "the second");
  });
  // Still pending after 300 ms shows the create waited instead of counting a use on the dying
  // link.
  EXPECT_EQ(created.wait_for(300ms), std::future_status::timeout)
      << "the create took the link being torn down";
  // Letting the close finish ends the destroy, and only then does the create go on.
  held.Release();
  EXPECT_EQ(destroyed.get(), aErrNone);
  int32_t second = created.get();
  ASSERT_NE(second, 0);
  EXPECT_NE(second, firstId);
  // The new link holds just the one use of its own create.
  EXPECT_EQ(aLinkManager_ChangeUseCount(second, 0), 1);
  EXPECT_EQ(aLink_GetStatus(second), kLinkStatusRunning);
  EXPECT_EQ(aLinkManager_GetLink(firstId), nullptr);
  aLink_Destroy(&second);
  // No ScriptedModule owns this peer, so the test closes it.
  if (peer >= 0) close(peer);
}

// Reset reopens through the opener registered for the kind.
std::mutex gReopenMutex;
// OpenAgain writes these from inside aLink_Reset and the test reads them afterwards; gReopenMutex
// orders the two.
std::unique_ptr<ScriptedModule> gReopened;
int32_t gReopenIdent = 0;
// Opens a fresh socket stream, records the ident0 it was asked for and keeps a module on the peer
// end.
aErr OpenAgain(int32_t ident0, int32_t, int32_t, aStreamRef* out) {
  int peer = -1;
  aErr err = SocketStream_Create(out, &peer, SocketStreamOptions());
  if (err) return err;
  std::lock_guard<std::mutex> g(gReopenMutex);
  gReopenIdent = ident0;
  gReopened = std::make_unique<ScriptedModule>(peer);
  return aErrNone;
}

TEST_F(LinkTableTest, ResetReopensByKind) {
  // Registers OpenAgain as the opener for every USB link.
  aLink_SetStreamOpener(USB, OpenAgain);
  id = CreateShared(0x0BADF00D, MakeStream());
  ASSERT_NE(id, 0);
  ASSERT_TRUE(module->WaitFor(HexBytes("AF 01 01")));
  // A filter that consumes every packet, so the test below can show that Reset cleared it.
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, [](const aPacket*, void*) -> uint8_t { return 1; },
                                          nullptr),
            aErrNone);

  // Reset closes the old stream, then calls the USB opener with the link's ident0.
  EXPECT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_TRUE(module->WaitFor(HexBytes("AF 01 00")));  // the old stream was closed cleanly
  std::unique_ptr<ScriptedModule> reopened;
  int32_t ident = 0;
  {
    std::lock_guard<std::mutex> g(gReopenMutex);
    reopened = std::move(gReopened);
    ident = gReopenIdent;
  }
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ident, 0x0BADF00D);
  EXPECT_TRUE(reopened->WaitFor(HexBytes("AF 01 01")));
  EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
  // The filter was cleared: packets reach the queue again.
  reopened->Send(HexBytes("04 01 09"));
  aPacket* p = aLink_AwaitPacket(id, 2000);
  ASSERT_NE(p, nullptr);
  aPacket_Destroy(&p);
  aLink_Destroy(&id);
  reopened.reset();
  // Unregisters the opener so later tests see no USB opener.
  aLink_SetStreamOpener(USB, nullptr);
}

TEST_F(LinkTableTest, ResetWithoutOpenerLeavesLinkStopped) {
  Start();  // legacy kind: cannot be reopened
  // With no opener for its kind, Reset fails with aErrParam and leaves the link without a stream,
  // though it can still be destroyed.
  EXPECT_EQ(aLink_Reset(id), aErrParam);
  EXPECT_EQ(aLink_GetStatus(id), kLinkStatusInvalidStream);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

}  // namespace
