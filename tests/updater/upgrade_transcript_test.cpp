// Wire transcripts of the host side of the firmware-upgrade exchange: each
// case is one call of the upgrade entity or of a block loop, the exact bytes
// the host must write (address, length, payload), the module's answer to
// each, and the call's result. After the last exchange the host must write
// nothing more.
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/api_peer_fixture.h"
#include "tests/support/recording_display.h"
#include "tests/support/transcript.h"
#include "updater/BirdFile.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterEntity.h"
#include "updater/Updater_internal.h"

namespace {

using Corvanta::Tessaline::Module;

using testsupport::RecordingDisplay;

// What a call works on.
struct Ctx {
  Module* module = nullptr;
  UpdaterEntity entity;  // bound to the module, validate on, no wait off
  RecordingDisplay display;
};

using testsupport::Exchange;
using Transcript = testsupport::Transcript<Ctx>;

constexpr uint8_t kAddress = 2;

// A packet of the module at kAddress with that payload: "02 <length> payload".
std::string P(const std::string& payload) {
  const Bytes b = HexBytes(payload);
  char head[8];
  std::snprintf(head, sizeof(head), "%02X %02X ", kAddress, static_cast<unsigned>(b.size()));
  return head + ToHex(b);
}

// The 32-bit sum of n bytes counting up from first, big-endian hex.
std::string Sum32(uint8_t first, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint8_t>(first + i);
  return ToHex({static_cast<uint8_t>(sum >> 24), static_cast<uint8_t>(sum >> 16),
                static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)});
}

// A block as the BIRD file holds it: the 4-byte load address 00 01 20 00,
// then n data bytes counting up from first.
const std::string kAddr = "00 01 20 00";
Bytes Block(uint8_t first, size_t n) {
  Bytes b = HexBytes(kAddr);
  const Bytes d = ByteRun(first, n);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

// The call: Block(first, n) through the loader's packet path.
std::function<aErr(Ctx&)> LoaderTransferOf(uint8_t first, size_t n) {
  return [first, n](Ctx& c) {
    const Bytes b = Block(first, n);
    return c.entity.LoaderTransfer(b.data(), b.size());
  };
}

// The call: val_UPGRADE_PREPARE with flag value 5 for Block(0x10, 4), its
// block size variable holding `before`; afterwards it must hold `after`.
std::function<aErr(Ctx&)> PrepareLeavingSize(uint16_t before, uint16_t after) {
  return [before, after](Ctx& c) {
    const Bytes b = Block(0x10, 4);
    uint16_t size = before;
    const aErr e = c.entity.TransferPrepare(b.data(), b.size(), 5, size);
    EXPECT_EQ(size, after);
    return e;
  };
}

void AddBlock(BirdFile& bird, BirdFile::BLOCK_TYPE type, uint8_t flags, Bytes& bytes) {
  BirdBlock block;
  block.type = type;
  block.flags = flags;
  block.length = static_cast<uint32_t>(bytes.size());
  block.address = 0x00012000;
  block.data = bytes.data();
  bird.blocks.push_back(block);
}

// The call: the firmware loop over a BIRD file whose one firmware block is
// Block(first, n) with flag value 5, validated, over the UEI path when uei.
std::function<aErr(Ctx&)> FirmwareLoopOf(uint8_t first, size_t n, bool uei) {
  return [first, n, uei](Ctx& c) {
    Bytes b = Block(first, n);
    BirdFile bird;
    AddBlock(bird, BirdFile::BLOCK_FIRMWARE, 5, b);
    return _transfer_firmware(c.display, *c.module, bird, true, uei);
  };
}

// The call: the loader loop over two loader blocks with flag value 5,
// Block(0x10, 2) and Block(0x20, 1).
std::function<aErr(Ctx&)> LoaderLoopOfTwoBlocks() {
  return [](Ctx& c) {
    Bytes first = Block(0x10, 2);
    Bytes second = Block(0x20, 1);
    BirdFile bird;
    AddBlock(bird, BirdFile::BLOCK_LOADER, 5, first);
    AddBlock(bird, BirdFile::BLOCK_LOADER, 5, second);
    return _transfer_loader(c.display, *c.module, bird);
  };
}

// One chunk of n data bytes from first on the packet path, every packet
// acknowledged in full, then the checksum check answered with the true sum.
std::vector<Exchange> Chunk(uint8_t first, size_t n) {
  std::vector<Exchange> x;
  for (size_t done = 0; done < n; done += 26) {
    const size_t k = n - done < 26 ? n - done : 26;
    char ack[16];
    std::snprintf(ack, sizeof(ack), "5F 01 %02X", static_cast<unsigned>(k));
    x.push_back({P("5F 01 " + HexRun(static_cast<uint8_t>(first + done), k)), P(ack)});
  }
  x.push_back({P("5F 04"), P("5F 07 00 " + Sum32(first, n))});
  return x;
}

// A firmware chunk: the chunk, then its val_UPGRADE_WRITE accepted.
std::vector<Exchange> WrittenChunk(uint8_t first, size_t n) {
  std::vector<Exchange> x = Chunk(first, n);
  char size[8];
  std::snprintf(size, sizeof(size), "%02X %02X", static_cast<unsigned>(n >> 8),
                static_cast<unsigned>(n & 0xFF));
  x.push_back({P(std::string("5F 05 ") + size), P("5F 07 00")});
  return x;
}

std::vector<Exchange> Join(std::initializer_list<std::vector<Exchange>> parts) {
  std::vector<Exchange> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// val_UPGRADE_PREPARE with flag value 5 for the block at kAddr, answered
// with block size 30.
const Exchange kPrepare30 = {P("5F 03 05 " + kAddr), P("5F 07 00 00 1E")};
const Exchange kReboot = {P("5F 06"), ""};

class UpgradeTranscript : public ApiPeerTest {
 public:
  void Run(const Transcript& t) {
    SCOPED_TRACE(t.name);
    ASSERT_NO_FATAL_FAILURE(Connect());
    Ctx ctx;
    ctx.module = module.get();
    ctx.entity.init(module.get(), 0, true, false);
    testsupport::Replay(*peer, t, ctx);
    Reset();
  }
};

// A data packet of 26 bytes from 0x10, answered with the count given.
Exchange Data26(const char* ack) { return {P("5F 01 " + HexRun(0x10, 26)), P(ack)}; }

TEST_F(UpgradeTranscript, EntityRequests) {
  const Transcript cases[] = {
      {"a 4-byte loader block sends no data but asks for the sum, which must be 0",
       LoaderTransferOf(0, 0),
       {{P("5F 04"), P("5F 07 00 00 00 00 00")}}, aErrNone, nullptr},

      {"a 4-byte loader block whose module reports a sum of 1 fails the check",
       LoaderTransferOf(0, 0),
       {{P("5F 04"), P("5F 07 00 00 00 00 01")}}, aErrInvalidOption, nullptr},

      {"a checksum reply with status not 0 fails the check even when the sum matches",
       LoaderTransferOf(0x10, 1),
       {{P("5F 01 10"), P("5F 01 01")}, {P("5F 04"), P("5F 07 01 00 00 00 10")}},
       aErrInvalidOption, nullptr},

      {"a 27-byte chunk goes out as packets of 26 and 1 data bytes",
       LoaderTransferOf(0x10, 27),
       Chunk(0x10, 27), aErrNone, nullptr},

      {"an acknowledgement of 25 for 26 bytes sends the same 26 again; the sum counts them once",
       LoaderTransferOf(0x10, 26),
       {Data26("5F 01 19"), Data26("5F 01 1A"), {P("5F 04"), P("5F 07 00 " + Sum32(0x10, 26))}},
       aErrNone, nullptr},

      {"a data packet with no acknowledgement fails the chunk without a checksum request",
       LoaderTransferOf(0x10, 26),
       {Data26("")}, aErrPacket, nullptr, 1000},

      {"prepare sends the flag value and address and takes the block size",
       PrepareLeavingSize(0, 0x1234),
       {{P("5F 03 05 " + kAddr), P("5F 07 00 12 34")}}, aErrNone, nullptr},

      {"prepare refused by the module",
       PrepareLeavingSize(7, 7),
       {{P("5F 03 05 " + kAddr), P("5F 07 03 00 1E")}}, aErrInvalidOption, nullptr},

      {"loader init needs more than 5 reply bytes",
       [](Ctx& c) { return c.entity.LoaderInit(); },
       {{P("5F 00"), P("5F 00 00 01 20")}}, aErrPacket, nullptr},

      {"a write answered with status not 0",
       [](Ctx& c) { return c.entity.FirmwareWrite(0x123); },
       {{P("5F 05 01 23"), P("5F 07 02")}}, aErrInvalidOption, nullptr},

      {"LoaderReboot with no wait returns after one 250 ms wait while the link stays up",
       [](Ctx& c) {
         c.entity.init(c.module, 0, true, true);
         return c.entity.LoaderReboot(c.display);
       },
       {kReboot}, aErrNone,
       [](const Ctx& c) { EXPECT_EQ(c.display.spinner, (std::vector<bool>{true, false})); },
       250},
  };
  for (const Transcript& t : cases) Run(t);
}

TEST_F(UpgradeTranscript, DataRepeatBound) {
  std::vector<Exchange> refusedEveryTime;
  for (uint32_t i = 0; i <= UpdaterEntity::kMaxDataRepeats; ++i)
    refusedEveryTime.push_back(Data26("5F 01 19"));
  std::vector<Exchange> acceptedAtTheLastRepeat(refusedEveryTime.begin(),
                                                refusedEveryTime.end() - 1);
  acceptedAtTheLastRepeat.push_back(Data26("5F 01 1A"));
  acceptedAtTheLastRepeat.push_back({P("5F 04"), P("5F 07 00 " + Sum32(0x10, 26))});

  const auto transfer26 = LoaderTransferOf(0x10, 26);
  const Transcript cases[] = {
      {"accepted at the last allowed repeat", transfer26, acceptedAtTheLastRepeat, aErrNone,
       nullptr},
      {"refused once more than the repeat bound: aErrPacket, no checksum request", transfer26,
       refusedEveryTime, aErrPacket, nullptr},
  };
  for (const Transcript& t : cases) Run(t);
}

TEST_F(UpgradeTranscript, FirmwareChunks) {
  // Block size 30: a block of 4 + 2*30 + 1 bytes is three chunks.
  const Transcript cases[] = {
      {"4 + 2B + 1 bytes: chunks of B, B and 1, each checked and written",
       [](Ctx& c) {
         const Bytes b = Block(0x40, 61);
         uint16_t size = 0;
         const aErr e = c.entity.TransferPrepare(b.data(), b.size(), 5, size);
         return e ? e : c.entity.FirmwareTransfer(b.data(), b.size(), size, c.display);
       },
       Join({{kPrepare30}, WrittenChunk(0x40, 30), WrittenChunk(0x5E, 30), WrittenChunk(0x7C, 1)}),
       aErrNone,
       [](const Ctx& c) {
         EXPECT_EQ(c.display.progressShown, (std::vector<bool>{true, false}));
         ASSERT_EQ(c.display.progress.size(), 3u);
         EXPECT_DOUBLE_EQ(c.display.progress[0], 34.0 / 65);
         EXPECT_DOUBLE_EQ(c.display.progress[1], 64.0 / 65);
         EXPECT_DOUBLE_EQ(c.display.progress[2], 1.0);
       }},

      {"a refused write stops the block before the next chunk",
       [](Ctx& c) {
         const Bytes b = Block(0x40, 61);
         return c.entity.FirmwareTransfer(b.data(), b.size(), 30, c.display);
       },
       Join({Chunk(0x40, 30), {{P("5F 05 00 1E"), P("5F 07 01")}}}), aErrInvalidOption,
       [](const Ctx& c) { EXPECT_EQ(c.display.progress.size(), 1u); }},
  };
  for (const Transcript& t : cases) Run(t);
}

TEST_F(UpgradeTranscript, BlockLoops) {
  std::vector<Exchange> fiveFailedAttempts;
  for (int i = 0; i < 5; ++i) {
    fiveFailedAttempts.push_back(kPrepare30);
    fiveFailedAttempts.push_back({P("5F 01 40"), P("5F 01 01")});
    fiveFailedAttempts.push_back({P("5F 04"), P("5F 07 00 00 00 00 41")});
  }
  const Transcript cases[] = {
      {"a checksum mismatch on the second chunk repeats the block from its prepare",
       FirmwareLoopOf(0x40, 61, false),
       Join({{kPrepare30},
             WrittenChunk(0x40, 30),
             {{P("5F 01 " + HexRun(0x5E, 26)), P("5F 01 1A")},
              {P("5F 01 " + HexRun(0x78, 4)), P("5F 01 04")},
              {P("5F 04"), P("5F 07 00 00 00 00 00")}},
             {kPrepare30},
             WrittenChunk(0x40, 30),
             WrittenChunk(0x5E, 30),
             WrittenChunk(0x7C, 1),
             {kReboot}}),
       aErrNone,
       [](const Ctx& c) {
         EXPECT_TRUE(c.display.Said("  Retry 1"));
         EXPECT_FALSE(c.display.Said("  Retry 2"));
         EXPECT_TRUE(c.display.Said("Transferred 1 blocks, 65 total bytes"));
       }},

      {"five failed attempts stop the update without a reboot",
       FirmwareLoopOf(0x40, 1, false),
       fiveFailedAttempts, aErrInvalidOption,
       [](const Ctx& c) {
         EXPECT_TRUE(c.display.Said("  Retry 4"));
         EXPECT_TRUE(c.display.Said("Transferred 0 blocks, 0 total bytes"));
       }},

      {"a prepare timeout in the firmware loop fails the block at once",
       FirmwareLoopOf(0x40, 1, false),
       {{kPrepare30.out, ""}}, aErrTimeout, nullptr, 1000},

      {"a prepare timeout in the loader loop does not stop the loader transfer",
       LoaderLoopOfTwoBlocks(),
       Join({{{P("5F 00"), P("5F 00 00 01 20 00")}, {kPrepare30.out, ""}},
             Chunk(0x10, 2),
             {kPrepare30},
             Chunk(0x20, 1),
             {{P("5F 02"), P("5F 02")}}}),
       aErrNone,
       [](const Ctx& c) {
         EXPECT_TRUE(c.display.Said("Transferred 2 blocks, 11 total bytes"));
         EXPECT_TRUE(c.display.Said("Starting Load on Device"));
       },
       1000},

      {"a loader with a failed block is not started, even when a later block went in",
       LoaderLoopOfTwoBlocks(),
       Join({{{P("5F 00"), P("5F 00 00 01 20 00")}, kPrepare30},
             {{P("5F 01 " + HexRun(0x10, 2)), P("5F 01 02")}, {P("5F 04"), P("5F 07 00 00 00 00 00")}},
             {kPrepare30},
             Chunk(0x20, 1)}),
       aErrInvalidOption,
       [](const Ctx& c) {
         EXPECT_TRUE(c.display.Said("Transferred 1 blocks, 5 total bytes"));
         EXPECT_FALSE(c.display.Said("Starting Load on Device"));
       }},

      {"UEI bytes: a chunk travels as one set of option 10",
       FirmwareLoopOf(0x40, 10, true),
       {{P("49 01 5F 0A 00 80"), P("49 01 5F 0A 00 00")},
        {P("03 6D 20"), P("03 2D 00 00 00 00 00")},
        kPrepare30,
        {P("5F 8A 20 " + HexRun(0x40, 10) + " 00"), P("5F CA 00")},
        {P("5F 04"), P("5F 07 00 " + Sum32(0x40, 10))},
        {P("5F 05 00 0A"), P("5F 07 00")},
        kReboot},
       aErrNone, nullptr},
  };
  for (const Transcript& t : cases) Run(t);
}

// val_UPGRADE_LOAD unanswered: the module restarted into its loader, so the
// host drops the link, connects again and takes the answer there.
TEST_F(UpgradeTranscript, LoaderStartAnsweredAfterReconnect) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  auto start = std::async(std::launch::async, [&] { return entity.LoaderStart(); });
  EXPECT_EQ(ToHex(peer->Next(4)), ToHex(HexBytes(P("5F 02"))));
  std::unique_ptr<ScriptedModule> loader = listener->Accept(5000);
  ASSERT_NE(loader, nullptr) << "the host did not connect again";
  ASSERT_TRUE(loader->WaitFor(HexBytes("AF 01 01")));
  loader->SkipAll();
  loader->Send(HexBytes(P("5F 02")));
  EXPECT_EQ(start.get(), aErrNone);
  EXPECT_EQ(ToHex(loader->Next(1, std::chrono::milliseconds(150))), "")
      << "the host sent LOAD again on the new link";
  peer = std::move(loader);
}

// A started loader announces itself (5F 02) to whichever host connects
// next. An announcement queued before the loader start was sent is never
// its answer: the host waits for the answer that comes after its request.
TEST_F(UpgradeTranscript, AnnouncementQueuedBeforeTheRequestIsNotItsAnswer) {
  struct Case {
    const char* name;
    int announcements;  // sent 200 ms apart before the host sends anything
  };
  const Case cases[] = {{"one announcement on connect", 1},
                        {"an announcement repeated every 200 ms", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (int i = 0; i < c.announcements; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      peer->Send(HexBytes(P("5F 02")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // queued by the reader
    UpdaterEntity entity;
    entity.init(module.get(), 0, true, false);
    const auto begin = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point done;
    auto start = std::async(std::launch::async, [&] {
      const aErr err = entity.LoaderStart();
      done = std::chrono::steady_clock::now();
      return err;
    });
    EXPECT_EQ(ToHex(peer->Next(4)), ToHex(HexBytes(P("5F 02"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    peer->Send(HexBytes(P("5F 02")));
    EXPECT_EQ(start.get(), aErrNone);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(done - begin);
    EXPECT_GE(waited.count(), 350) << "a queued announcement was taken for the answer";
    EXPECT_EQ(ToHex(peer->Next(1, std::chrono::milliseconds(150))), "");
    Reset();
  }
}

// The same for the loader init of a module already waiting in its loader:
// the announcements do not stand in for the init's answer, and the loader
// start that follows waits for its own.
TEST_F(UpgradeTranscript, LoaderLoopAfterAnnouncements) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (int i = 0; i < 3; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer->Send(HexBytes(P("5F 02")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RecordingDisplay display;
  Bytes b = Block(0, 0);
  BirdFile bird;
  AddBlock(bird, BirdFile::BLOCK_LOADER, 5, b);
  std::chrono::steady_clock::time_point done;
  auto loop = std::async(std::launch::async, [&] {
    const aErr err = _transfer_loader(display, *module, bird);
    done = std::chrono::steady_clock::now();
    return err;
  });
  const auto expect = [&](const std::string& payload) {
    const Bytes want = HexBytes(P(payload));
    EXPECT_EQ(ToHex(peer->Next(want.size())), ToHex(want));
  };
  expect("5F 00");
  peer->Send(HexBytes(P("5F 00 00 00 01 20 00")));
  expect("5F 03 05 " + kAddr);
  peer->Send(HexBytes(P("5F 07 00 00 1E")));
  expect("5F 04");
  peer->Send(HexBytes(P("5F 07 00 00 00 00 00")));
  expect("5F 02");
  const auto sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer->Send(HexBytes(P("5F 02")));
  EXPECT_EQ(loop.get(), aErrNone);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(done - sent).count(), 250)
      << "a queued announcement was taken for the answer to the loader start";
  EXPECT_TRUE(display.Said("Transferred 1 blocks, 4 total bytes"));
}

}  // namespace
