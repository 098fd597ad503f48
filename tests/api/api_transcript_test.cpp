// Wire transcripts of the device API: each case is one call, the exact bytes
// it must write (address, length, payload), the module's answer to each, the
// call's result and what it must have delivered. After the last exchange the
// host must write nothing more.
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "api/Entity.h"
#include "api/autoGen_I2CClass_CPP.h"
#include "api/autoGen_SystemClass_CPP.h"
#include "tests/api/api_peer_fixture.h"
#include "tests/support/transcript.h"

namespace {

using Corvanta::Tessaline::I2CClass;
using Corvanta::Tessaline::Link;
using Corvanta::Tessaline::Module;
using Corvanta::Tessaline::SystemClass;

// Sentinel that Ctx::u32 starts with, so a case whose call must deliver nothing (an error reply, a
// reply for another index, a short reply) can check the value was never written.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// What a call works on and what it delivers.
struct Ctx {
  // Set by Run to the fixture's connected module, for the module-level queries such as getBuild,
  // hasUEI and debug.
  Module* module = nullptr;
  // The module's link from getLink(), for the raw packet, store-slot and factory-data calls, which
  // take the module address (2) themselves.
  Link* link = nullptr;
  // Bound by Run to the connected module at index 0, so its requests go out as address 2 with the
  // system class byte 03 and index 20.
  SystemClass system;
  // Bound like system at index 0, so its packets start 08 00.
  I2CClass i2c;
  uint32_t u32 = kUntouched;
  // Starts at 0xEE; the class-quantity case expects 0 after an invalid reply, so the call itself
  // clears it there.
  uint8_t u8 = 0xEE;
  // Starts at 12345, a value no call here delivers, so factory-data overrun and unanswered unload
  // can show the count was left alone, while other failures expect 0.
  size_t count = 12345;
  // 64 bytes of 0xEE: any byte a call did not write stays EE, so checks read one byte past the
  // data (I2C read of 3, unload into 10, factory data of 59) to prove nothing more was copied.
  Bytes buf = Bytes(64, 0xEE);
};

using testsupport::Exchange;
using Transcript = testsupport::Transcript<Ctx>;

// The first n bytes of b as text, for comparing name chunks with "ABCDEF"; n must not exceed
// b.size().
std::string Text(const Bytes& b, size_t n) { return std::string(b.begin(), b.begin() + n); }

// Each case gets its own connection and its own Ctx, so no queued reply or changed setting (I2C
// speed, drained options) leaks into the next case.
class ApiTranscript : public ApiPeerTest {
 public:
  // Connects, binds a fresh Ctx to the new module and link, replays the exchanges, then tears the
  // connection down again.
  void Run(const Transcript& t) {
    SCOPED_TRACE(t.name);
    // A failed connect makes Connect return early; this assert then leaves Run before peer, which
    // would still be null, is used.
    ASSERT_NO_FATAL_FAILURE(Connect());
    Ctx ctx;
    ctx.module = module.get();
    ctx.link = module->getLink();
    ctx.system.init(module.get(), 0);
    ctx.i2c.init(module.get(), 0);
    // Plays t against the scripted peer with ctx: an empty host side means the reply comes without
    // the host sending, an empty reply means the module stays silent.
    testsupport::Replay(*peer, t, ctx);
    // Drops the module before the peer, so the peer sees the close and the next case's Connect
    // starts a new listener.
    Reset();
  }
};

// First 24 of the 50 name bytes (00 to 17) in setName, each 24-byte chunk filling a 28-byte
// payload with the 03 A0 20 header and a trailer byte.
const std::string k24a = HexRun(0x00, 24);
// The second 24 (18 to 2F); the last two bytes, 30 31, go alone in the third packet.
const std::string k24b = HexRun(0x18, 24);

TEST_F(ApiTranscript, ValueRequests) {
  // Every request starts 02 03: address 2, then the class byte 03, the option byte and index 20;
  // replies echo the class and option with the request's top bit clear, then a status byte, 00 or
  // 80 with an error code.
  const Transcript cases[] = {
      {"getUEI32(9) sends 03 49 20 and decodes a 7-byte reply",
       [](Ctx& c) { return c.system.getUEI32(9, &c.u32); },
       {{"02 03 03 49 20", "02 07 03 09 00 00 01 02 03"}}, aErrNone,
       [](const Ctx& c) { EXPECT_EQ(c.u32, 0x00010203u); }},

      {"an error reply gives the module's code and leaves the value",
       [](Ctx& c) { return c.system.getSerialNumber(&c.u32); },
       {{"02 03 03 49 20", "02 04 03 09 80 05"}}, 5,
       [](const Ctx& c) { EXPECT_EQ(c.u32, kUntouched); }},

      {"a reply for another index or option is not taken",
       [](Ctx& c) { return c.system.getUEI32(9, &c.u32); },
       {{"02 03 03 49 20", "02 07 03 09 01 00 00 00 01  02 07 03 08 00 00 00 00 02"}},
       aErrTimeout, [](const Ctx& c) { EXPECT_EQ(c.u32, kUntouched); }},

      {"setUEI8(2, 4) sends 03 82 20 04 and completes on 03 C2 00",
       [](Ctx& c) { return c.system.setUEI8(2, 4); },
       {{"02 04 03 82 20 04", "02 03 03 C2 00"}}, aErrNone, nullptr},

      {"a set answered with an error",
       [](Ctx& c) { return c.system.setRouter(4); },
       {{"02 04 03 82 20 04", "02 04 03 C2 80 0D"}}, aErrRange, nullptr},

      {"setUEI16 and setUEI32 send their value big-endian",
       [](Ctx& c) {
         // The 32-bit set runs only when the 16-bit one succeeded, so the exchanges must come in
         // this order; 0x1234 goes out as 12 34 and 0xA1B2C3D4 as A1 B2 C3 D4.
         const aErr e = c.system.setUEI16(3, 0x1234);
         return e ? e : c.system.setUEI32(34, 0xA1B2C3D4);
       },
       {{"02 05 03 83 20 12 34", "02 03 03 C3 00"},
        {"02 07 03 A2 20 A1 B2 C3 D4", "02 03 03 E2 00"}},
       aErrNone, nullptr},

      {"a call sends the header only",
       [](Ctx& c) { return c.system.save(); },
       {{"02 03 03 8A 20", "02 03 03 CA 00"}}, aErrNone, nullptr},

      {"getUEI8 and getUEI16 decode by length",
       [](Ctx& c) {
         // The 16-bit value goes through a local and is widened into u32 so the check can see it:
         // reply bytes BE EF give 0xBEEF.
         uint16_t v16 = 0;
         aErr e = c.system.getModel(&c.u8);
         if (!e) e = c.system.getUEI16(5, &v16);
         c.u32 = v16;
         return e;
       },
       {{"02 03 03 48 20", "02 04 03 08 00 13"}, {"02 03 03 45 20", "02 05 03 05 00 BE EF"}},
       aErrNone,
       [](const Ctx& c) {
         EXPECT_EQ(c.u8, 0x13);
         EXPECT_EQ(c.u32, 0xBEEFu);
       }},

      {"a sub-indexed get carries the sub-index as its value",
       [](Ctx& c) { return c.system.getUniqueIdentifier(2, &c.u32); },
       {{"02 04 03 67 20 02", "02 07 03 27 00 11 22 33 44"}}, aErrNone,
       [](const Ctx& c) { EXPECT_EQ(c.u32, 0x11223344u); }},

      {"a sub-indexed set puts the sub-index before the value",
       [](Ctx& c) { return c.system.setUEI32(31, 1, 0x01020304); },
       {{"02 08 03 9F 20 01 01 02 03 04", "02 03 03 DF 00"}}, aErrNone, nullptr},

      {"getName over two packets, sequence 0 (more) and 1 (last)",
       [](Ctx& c) { return c.system.getName(c.buf.data(), 32, &c.count); },
       {{"02 03 03 60 20", "02 08 03 20 00 41 42 43 44 80"}, {"", "02 06 03 20 00 45 46 01"}},
       aErrNone,
       [](const Ctx& c) {
         // Four bytes from the first chunk (41 to 44) and two from the last (45 46) make 6; the
         // trailers 80 and 01 are not counted.
         EXPECT_EQ(c.count, 6u);
         EXPECT_EQ(Text(c.buf, 6), "ABCDEF");
       }},

      {"a second chunk numbered 2 instead of 1 ends in a time-out",
       [](Ctx& c) { return c.system.getName(c.buf.data(), 32, &c.count); },
       {{"02 03 03 60 20", "02 08 03 20 00 41 42 43 44 80  02 06 03 20 00 45 46 02"}},
       aErrTimeout,
       [](const Ctx& c) {
         // The out-of-order chunk is dropped but the first chunk's four bytes stay delivered, so
         // count is 4, not 0.
         EXPECT_EQ(c.count, 4u);
         EXPECT_EQ(Text(c.buf, 4), "ABCD");
       }},

      {"a name longer than the buffer gives aErrMemory",
       [](Ctx& c) { return c.system.getName(c.buf.data(), 3, &c.count); },
       {{"02 03 03 60 20", "02 08 03 20 00 41 42 43 44 00"}}, aErrMemory,
       [](const Ctx& c) { EXPECT_EQ(c.count, 0u); }},

      {"continuing chunks that carry nothing end after capacity + 1 of them",
       [](Ctx& c) { return c.system.getName(c.buf.data(), 2, &c.count); },
       {{"02 03 03 60 20", "02 04 03 20 00 80  02 04 03 20 00 81  02 04 03 20 00 82"}},
       aErrIO, [](const Ctx& c) { EXPECT_EQ(c.count, 0u); }},

      {"a byte-string get answered with an error",
       [](Ctx& c) { return c.system.getName(c.buf.data(), 32, &c.count); },
       {{"02 03 03 60 20", "02 04 03 20 80 03"}}, aErrNotFound,
       [](const Ctx& c) { EXPECT_EQ(c.count, 0u); }},

      {"power-behaviour words: 6 bytes are no whole number of words",
       [](Ctx& c) {
         // The reply holds 6 data bytes before the trailer 00; 6 is not a multiple of the 4-byte
         // word, so the call ends in aErrMemory even though 4 words would fit.
         uint32_t words[4] = {};
         return c.system.getInputPowerBehaviorConfig(words, 4, &c.count);
       },
       {{"02 03 03 5F 20", "02 0A 03 1F 00 01 02 03 04 05 06 00"}}, aErrMemory, nullptr},

      {"power-behaviour words travel as the host holds them, both ways",
       [](Ctx& c) {
         // The wire shows 1 as 01 00 00 00 and 0x0A0B0C0D as 0D 0C 0B 0A, the host's own byte
         // order rather than big-endian as for UEI values.
         const uint32_t out[2] = {1, 0x0A0B0C0D};
         uint32_t in[2] = {};
         aErr e = c.system.setInputPowerBehaviorConfig(out, 2);
         if (!e) e = c.system.getInputPowerBehaviorConfig(in, 2, &c.count);
         // 1 only if both words read back equal those written; the check then needs just this one
         // value.
         c.u32 = in[0] == out[0] && in[1] == out[1];
         return e;
       },
       {{"02 0C 03 9F 20 01 00 00 00 0D 0C 0B 0A 00", "02 03 03 DF 00"},
        {"02 03 03 5F 20", "02 0C 03 1F 00 01 00 00 00 0D 0C 0B 0A 00"}},
       aErrNone,
       [](const Ctx& c) {
         EXPECT_EQ(c.count, 2u);
         EXPECT_EQ(c.u32, 1u) << "the words read back differ from those written";
       }},

      {"setName of 50 bytes: three packets, trailers 80, 81, 02",
       [](Ctx& c) {
         // 50 bytes split 24, 24 and 2; only the third packet, with trailer 02, is answered, so
         // the first two exchanges expect no reply.
         const Bytes name = ByteRun(0, 50);
         return c.system.setName(name.data(), name.size());
       },
       {{"02 1C 03 A0 20 " + k24a + " 80", ""},
        {"02 1C 03 A0 20 " + k24b + " 81", ""},
        {"02 06 03 A0 20 30 31 02", "02 03 03 E0 00"}},
       aErrNone, nullptr},

      {"setName of no bytes: one packet with trailer 0",
       [](Ctx& c) { return c.system.setName(c.buf.data(), 0); },
       {{"02 04 03 A0 20 00", "02 03 03 E0 00"}}, aErrNone, nullptr},

      {"saveEntityToStore asks the store entity (92) for class 3, index 0",
       [](Ctx& c) { return c.system.saveEntityToStore(); },
       {{"02 07 5C 80 20 00 00 03 00", "02 03 5C C0 00"}}, aErrNone, nullptr},

      {"drainUEI drops queued replies of the option, get and set alike",
       [](Ctx& c) {
         // The model's reply comes after the stale ones, so once the get
         // has it they are queued.
         aErr e = c.system.getModel(&c.u8);
         // getModel's reply comes after a stale value reply (01) and a stale set acknowledgement
         // of option 22; drainUEI(22) removes both, so getUEI32 takes the fresh 2 and setUEI32
         // sees only its own error, whose code 5 becomes the result.
         if (!e) e = c.system.drainUEI(22);
         if (!e) e = c.system.getUEI32(22, &c.u32);
         return e ? e : c.system.setUEI32(22, 5);
       },
       {{"02 03 03 48 20",
         "02 07 03 16 00 00 00 00 01  02 03 03 D6 00  02 04 03 08 00 13"},
        {"02 03 03 56 20", "02 07 03 16 00 00 00 00 02"},
        {"02 07 03 96 20 00 00 00 05", "02 04 03 D6 80 05"}},
       5, [](const Ctx& c) { EXPECT_EQ(c.u32, 2u) << "the stale value was taken"; }},

      {"awaitUEI32Val sends nothing and takes the value reply",
       [](Ctx& c) { return c.system.awaitUEI32Val(22, &c.u32, 10); },
       {{"", "02 07 03 16 00 00 00 10 00"}}, aErrNone,
       [](const Ctx& c) { EXPECT_EQ(c.u32, 0x1000u); }},
  };
  // Run connects afresh for each case, so every transcript begins right after the route-on packet.
  for (const Transcript& t : cases) Run(t);
}

TEST_F(ApiTranscript, RawPacketsAndModuleQueries) {
  const Transcript cases[] = {
      {"sendPacket of 27 bytes: one packet of payload 28",
       [](Ctx& c) {
         // 27 data bytes plus the command byte 0x30 give the largest payload, 28 (1C); one byte
         // more is refused before anything is written.
         const Bytes d = ByteRun(0x40, 27);
         return c.link->sendPacket(2, 0x30, 27, d.data());
       },
       {{"02 1C 30 " + HexRun(0x40, 27), ""}}, aErrNone, nullptr},

      {"sendPacket of 28 bytes is refused and sends nothing",
       [](Ctx& c) { return c.link->sendPacket(2, 0x30, 28, c.buf.data()); }, {}, aErrParam,
       nullptr},

      {"an odd module address is refused",
       [](Ctx& c) { return c.link->sendPacket(3, 0x30, 1, c.buf.data()); }, {}, aErrPacket,
       nullptr},

      {"receivePacket copies the whole payload of the first match",
       [](Ctx& c) {
         // Matches packets whose payload starts 30 01: the first packet, 30 02, is passed over and
         // the second, 30 01 07 08, is copied whole.
         const uint8_t match[2] = {0x30, 0x01};
         uint8_t length = 2;
         // length goes in as 2, the match length, and comes back as the copied payload's length,
         // 4.
         const aErr e = c.link->receivePacket(2, match, &length, c.buf.data());
         c.count = length;
         return e;
       },
       {{"", "02 03 30 02 09  04 04 30 01 07 08"}}, aErrNone,
       [](const Ctx& c) {
         EXPECT_EQ(c.count, 4u);
         EXPECT_EQ(ToHex(Bytes(c.buf.begin(), c.buf.begin() + 4)), "30 01 07 08");
       }},

      {"getModuleAddress from a module answering from address 6",
       [](Ctx& c) { return c.link->getModuleAddress(&c.u8); },
       {{"AD 00", "06 00"}}, aErrNone, [](const Ctx& c) { EXPECT_EQ(c.u8, 6); }},

      {"getBuild decodes four bytes big-endian",
       [](Ctx& c) { return c.module->getBuild(&c.u32); },
       {{"02 02 49 FF", "02 06 49 FF 00 01 E2 40"}}, aErrNone,
       [](const Ctx& c) { EXPECT_EQ(c.u32, 123456u); }},

      {"getBuild with a short reply: aErrSize",
       [](Ctx& c) { return c.module->getBuild(&c.u32); },
       {{"02 02 49 FF", "02 03 49 FF 00"}}, aErrSize,
       [](const Ctx& c) { EXPECT_EQ(c.u32, kUntouched); }},

      {"hasUEI gives the module's answer",
       [](Ctx& c) { return c.module->hasUEI(3, 9, 0, 0x40); },
       {{"02 06 49 01 03 09 00 40", "02 06 49 01 03 09 00 15"}}, aErrUnimplemented, nullptr},

      {"hasUEI refuses a kind with low bits set",
       [](Ctx& c) { return c.module->hasUEI(3, 9, 0, 0x41); }, {}, aErrParam, nullptr},

      {"classQuantity and entityGroup",
       [](Ctx& c) {
         // Quantity 02 for class 8, then group 07 for class 8 entity 1; the group is copied into
         // u32 because Ctx has no second byte field.
         aErr e = c.module->classQuantity(8, &c.u8);
         uint8_t group = 0;
         if (!e) e = c.module->entityGroup(8, 1, &group);
         c.u32 = group;
         return e;
       },
       {{"02 03 49 04 08", "02 04 49 04 08 02"}, {"02 04 49 06 08 01", "02 05 49 06 08 01 07"}},
       aErrNone,
       [](const Ctx& c) {
         EXPECT_EQ(c.u8, 2);
         EXPECT_EQ(c.u32, 7u);
       }},

      {"an info reply for another class is not valid",
       [](Ctx& c) { return c.module->classQuantity(8, &c.u8); },
       {{"02 03 49 04 08", "02 04 49 04 03 02"}}, aErrUnknown,
       [](const Ctx& c) { EXPECT_EQ(c.u8, 0); }},

      {"debug echo", [](Ctx& c) { return c.module->debug(c.buf.data(), 3); },
       {{"02 04 17 EE EE EE", "02 04 17 EE EE EE"}}, aErrNone, nullptr},

      {"debug with a wrong echo: aErrIO",
       [](Ctx& c) { return c.module->debug(c.buf.data(), 3); },
       {{"02 04 17 EE EE EE", "02 04 17 EE EE EF"}}, aErrIO, nullptr},
  };
  for (const Transcript& t : cases) Run(t);
}

TEST_F(ApiTranscript, I2C) {
  const Transcript cases[] = {
      {"write of 23 bytes: payload of 28",
       [](Ctx& c) {
         const Bytes d = ByteRun(0x60, 23);
         return c.i2c.write(0x50, 23, d.data());
       },
       {{"02 1C 08 00 50 17 00 " + HexRun(0x60, 23), "02 05 08 00 50 00 00"}}, aErrNone,
       nullptr},

      {"write of 24 bytes: aErrSize, nothing sent",
       [](Ctx& c) { return c.i2c.write(0x50, 24, c.buf.data()); }, {}, aErrSize, nullptr},

      {"write at speed 2 answered with status 0x85",
       [](Ctx& c) {
         // setSpeed sends nothing itself: the speed shows up as 02 in the next write's header
         // where other writes carry 00, and the reply status 85 turns into result 5.
         c.i2c.setSpeed(2);
         return c.i2c.write(0x50, 1, c.buf.data());
       },
       {{"02 06 08 00 50 01 02 EE", "02 05 08 00 50 00 85"}}, 5, nullptr},

      {"a reply of 4 bytes: aErrPacket",
       [](Ctx& c) { return c.i2c.write(0x50, 1, c.buf.data()); },
       {{"02 06 08 00 50 01 00 EE", "02 04 08 00 50 00"}}, aErrPacket, nullptr},

      {"read of 3 bytes: the address with bit 0 set, the data copied",
       [](Ctx& c) { return c.i2c.read(0x50, 3, c.buf.data()); },
       {{"02 05 08 00 51 03 00", "02 08 08 00 51 03 00 AA BB CC"}}, aErrNone,
       [](const Ctx& c) { EXPECT_EQ(ToHex(Bytes(c.buf.begin(), c.buf.begin() + 4)), "AA BB CC EE"); }},

      {"read of 24 bytes: aErrSize",
       [](Ctx& c) { return c.i2c.read(0x50, 24, c.buf.data()); }, {}, aErrSize, nullptr},

      {"pull-up on", [](Ctx& c) { return c.i2c.setPullup(true); },
       {{"02 04 08 00 01 01", "02 05 08 00 01 01 00"}}, aErrNone, nullptr},
  };
  for (const Transcript& t : cases) Run(t);
}

TEST_F(ApiTranscript, StoreSlots) {
  const Transcript cases[] = {
      {"load of 60 bytes: chunks of 25, 25 and 10, each acknowledged by its sum",
       [](Ctx& c) {
         // The open reply gives handle 07, used by every write and the close; 60 bytes go as 25,
         // 25 and 10, each acknowledged by the 8-bit sum of its bytes.
         const Bytes d = ByteRun(0x01, 60);
         return c.link->loadStoreSlot(2, 0, 1, d.data(), d.size());
       },
       {{"02 04 04 04 00 01", "02 05 04 04 00 01 07"},
        {"02 1C 04 07 07 " + HexRun(0x01, 25), "02 04 04 07 07 " + HexSum(0x01, 25)},
        {"02 1C 04 07 07 " + HexRun(0x1A, 25), "02 04 04 07 07 " + HexSum(0x1A, 25)},
        {"02 0D 04 07 07 " + HexRun(0x33, 10), "02 04 04 07 07 " + HexSum(0x33, 10)},
        {"02 03 04 08 07", "02 04 04 08 07 00"}},
       aErrNone, nullptr},

      {"an acknowledgement with a sum off by one: aErrIO, the slot still closed",
       [](Ctx& c) {
         // The sum comes back one too high, so the load stops after the first chunk but still
         // sends the close for handle 07.
         const Bytes d = ByteRun(0x01, 60);
         return c.link->loadStoreSlot(2, 0, 1, d.data(), d.size());
       },
       {{"02 04 04 04 00 01", "02 05 04 04 00 01 07"},
        {"02 1C 04 07 07 " + HexRun(0x01, 25), "02 04 04 07 07 " + HexSum(0x01, 25, 1)},
        {"02 03 04 08 07", "02 04 04 08 07 00"}},
       aErrIO, nullptr},

      {"a write refused by the module: its code, the slot still closed",
       [](Ctx& c) {
         // The write is answered with 87 and code 0F, giving aErrOverrun; the close is still sent.
         const Bytes d = ByteRun(0x01, 5);
         return c.link->loadStoreSlot(2, 0, 1, d.data(), d.size());
       },
       {{"02 04 04 04 00 01", "02 05 04 04 00 01 07"},
        {"02 08 04 07 07 01 02 03 04 05", "02 04 04 87 07 0F"},
        {"02 03 04 08 07", "02 04 04 08 07 00"}},
       aErrOverrun, nullptr},

      {"an open refused: aErrMedia and no close",
       [](Ctx& c) { return c.link->loadStoreSlot(2, 0, 9, c.buf.data(), 4); },
       {{"02 04 04 04 00 09", "02 05 04 84 00 09 1A"}}, aErrMedia, nullptr},

      {"unload into a 10-byte buffer from a slot of 30: 10 bytes and aErrOverrun",
       [](Ctx& c) { return c.link->unloadStoreSlot(2, 0, 1, c.buf.data(), 10, &c.count); },
       {{"02 04 04 02 00 01", "02 06 04 02 00 01 00 1E"},
        {"02 04 04 03 00 01", "02 05 04 03 00 01 09"},
        {"02 03 04 06 09", "02 1C 04 06 09 " + HexRun(0x80, 25)},
        {"02 03 04 08 09", "02 04 04 08 09 00"}},
       aErrOverrun,
       [](const Ctx& c) {
         // The slot holds 30 (00 1E) bytes and the read brings 25, but only 10 fit; byte 11
         // staying EE shows the copy stopped there.
         EXPECT_EQ(c.count, 10u);
         EXPECT_EQ(ToHex(Bytes(c.buf.begin(), c.buf.begin() + 11)), HexRun(0x80, 10) + " EE");
       }},

      {"unload of a whole slot over two reads",
       [](Ctx& c) { return c.link->unloadStoreSlot(2, 1, 0, c.buf.data(), 64, &c.count); },
       {{"02 04 04 02 01 00", "02 06 04 02 01 00 00 1E"},
        {"02 04 04 03 01 00", "02 05 04 03 01 00 03"},
        {"02 03 04 06 03", "02 1C 04 06 03 " + HexRun(0x00, 25)},
        {"02 03 04 06 03", "02 08 04 06 03 " + HexRun(0x19, 5)},
        {"02 03 04 08 03", "02 04 04 08 03 00"}},
       aErrNone,
       [](const Ctx& c) {
         // 25 bytes from the first read and 5 from the second make the 30 (1E) the size request
         // reported.
         EXPECT_EQ(c.count, 30u);
         EXPECT_EQ(ToHex(Bytes(c.buf.begin(), c.buf.begin() + 30)), HexRun(0x00, 30));
       }},

      {"capacity and size",
       [](Ctx& c) {
         // Capacity 10 00 is 4096 and size 00 2A is 42, both read big-endian; capacity is a
         // size_t, so it is narrowed into u32 for the check.
         size_t capacity = 0;
         aErr e = c.link->storeSlotCapacity(2, 0, 3, &capacity);
         if (!e) e = c.link->storeSlotSize(2, 0, 3, &c.count);
         c.u32 = static_cast<uint32_t>(capacity);
         return e;
       },
       {{"02 04 04 01 00 03", "02 06 04 01 00 03 10 00"},
        {"02 04 04 02 00 03", "02 06 04 02 00 03 00 2A"}},
       aErrNone,
       [](const Ctx& c) {
         EXPECT_EQ(c.u32, 4096u);
         EXPECT_EQ(c.count, 42u);
       }},

      {"capacity of a slot the module refuses: its code",
       [](Ctx& c) {
         size_t capacity = 0;
         return c.link->storeSlotCapacity(2, 5, 0, &capacity);
       },
       {{"02 04 04 01 05 00", "02 05 04 81 05 00 1A"}}, aErrIndexRange, nullptr},
  };
  for (const Transcript& t : cases) Run(t);
}

TEST_F(ApiTranscript, FactoryData) {
  // Header of a full 28-byte read reply: address 2, length 1C, then 5E 03, leaving 26 data bytes.
  const std::string kRead = "02 1C 5E 03 ";
  const Transcript cases[] = {
      {"59 bytes in replies of 28, 28 and 9; closed with length 00 3B",
       [](Ctx& c) { return c.link->getFactoryData(2, 3, c.buf.data(), 64, &c.count); },
       {{"02 02 5E 43", kRead + HexRun(0x00, 26)},
        {"02 02 5E 03", kRead + HexRun(0x1A, 26)},
        {"02 02 5E 03", "02 09 5E 03 " + HexRun(0x34, 7)},
        {"02 04 5E 20 00 3B", "02 02 5E 00"}},
       aErrNone,
       [](const Ctx& c) {
         // 26, 26 and 7 bytes make 59 (3B), the length the closing request carries; byte 60 stays
         // EE.
         EXPECT_EQ(c.count, 59u);
         EXPECT_EQ(ToHex(Bytes(c.buf.begin(), c.buf.begin() + 60)), HexRun(0x00, 59) + " EE");
       }},

      {"a capacity of exactly the data length: aErrOverrun, no close",
       [](Ctx& c) { return c.link->getFactoryData(2, 3, c.buf.data(), 59, &c.count); },
       {{"02 02 5E 43", kRead + HexRun(0x00, 26)},
        {"02 02 5E 03", kRead + HexRun(0x1A, 26)},
        {"02 02 5E 03", "02 09 5E 03 " + HexRun(0x34, 7)}},
       aErrOverrun, [](const Ctx& c) { EXPECT_EQ(c.count, 12345u); }},

      {"a read answered with an error: its code",
       [](Ctx& c) { return c.link->getFactoryData(2, 3, c.buf.data(), 64, &c.count); },
       {{"02 02 5E 43", "02 03 5E 83 03"}}, aErrNotFound, nullptr},

      {"the closing request refused: its code",
       [](Ctx& c) { return c.link->getFactoryData(2, 3, c.buf.data(), 64, &c.count); },
       {{"02 02 5E 43", "02 04 5E 03 01 02"}, {"02 04 5E 20 00 02", "02 03 5E 80 07"}},
       aErrMode, nullptr},

      {"write of 30 bytes: 26 then 4, then the close with 00 1E",
       [](Ctx& c) {
         // The first write carries 53 and later ones 13; 30 bytes go as 26 and 4, then the close
         // with 00 1E.
         const Bytes d = ByteRun(0x10, 30);
         return c.link->setFactoryData(2, 3, d.data(), d.size());
       },
       {{"02 1C 5E 53 " + HexRun(0x10, 26), "02 02 5E 03"},
        {"02 06 5E 13 " + HexRun(0x2A, 4), "02 02 5E 03"},
        {"02 04 5E 20 00 1E", "02 02 5E 00"}},
       aErrNone, nullptr},

      {"write of no data: only the closing request with length 0",
       [](Ctx& c) { return c.link->setFactoryData(2, 3, nullptr, 0); },
       {{"02 04 5E 20 00 00", "02 02 5E 00"}}, aErrNone, nullptr},

      {"a write refused by the module ends the transfer, no close",
       [](Ctx& c) { return c.link->setFactoryData(2, 3, c.buf.data(), 2); },
       {{"02 04 5E 53 EE EE", "02 03 5E 83 07"}}, aErrSize, nullptr},
  };
  for (const Transcript& t : cases) Run(t);
}

// Each case's last number is its own wait in milliseconds; the expected results show that a load
// or unload still tries to close the slot after a silent chunk.
TEST_F(ApiTranscript, AModuleThatFallsSilentMidExchange) {
  const Transcript cases[] = {
      {"a name whose last chunk never comes",
       [](Ctx& c) { return c.system.getName(c.buf.data(), 32, &c.count); },
       {{"02 03 03 60 20", "02 08 03 20 00 41 42 43 44 80"}}, aErrTimeout,
       [](const Ctx& c) { EXPECT_EQ(c.count, 4u); }, 1000},

      {"factory data whose second reply never comes",
       [](Ctx& c) { return c.link->getFactoryData(2, 3, c.buf.data(), 64, &c.count); },
       {{"02 02 5E 43", "02 1C 5E 03 " + HexRun(0x00, 26)}, {"02 02 5E 03", ""}}, aErrTimeout,
       nullptr, 1000},

      {"a slot load whose first chunk is not acknowledged: the close is still tried",
       [](Ctx& c) {
         // 30 bytes need two chunks, but since the first is never acknowledged only it is sent
         // before the close, which goes unanswered too.
         const Bytes d = ByteRun(0x01, 30);
         return c.link->loadStoreSlot(2, 0, 1, d.data(), d.size());
       },
       {{"02 04 04 04 00 01", "02 05 04 04 00 01 07"},
        {"02 1C 04 07 07 " + HexRun(0x01, 25), ""},
        {"02 03 04 08 07", ""}},
       aErrTimeout, nullptr, 2000},

      {"a slot unload whose read is not answered: the close is still tried",
       [](Ctx& c) { return c.link->unloadStoreSlot(2, 0, 1, c.buf.data(), 64, &c.count); },
       {{"02 04 04 02 00 01", "02 06 04 02 00 01 00 1E"},
        {"02 04 04 03 00 01", "02 05 04 03 00 01 09"},
        {"02 03 04 06 09", ""},
        {"02 03 04 08 09", ""}},
       aErrTimeout, [](const Ctx& c) { EXPECT_EQ(c.count, 12345u); }, 2000},

      {"a set of 50 bytes sent whole, then no reply",
       [](Ctx& c) {
         // All three packets go out before any reply is expected, so the silence is only noticed
         // after the last one.
         const Bytes name = ByteRun(0, 50);
         return c.system.setName(name.data(), name.size());
       },
       {{"02 1C 03 A0 20 " + k24a + " 80", ""},
        {"02 1C 03 A0 20 " + k24b + " 81", ""},
        {"02 06 03 A0 20 30 31 02", ""}},
       aErrTimeout, nullptr, 1000},

      {"an unanswered slot open gives up after 3 s",
       [](Ctx& c) { return c.link->loadStoreSlot(2, 0, 1, c.buf.data(), 4); },
       {{"02 04 04 04 00 01", ""}}, aErrMedia, nullptr, 3000},
  };
  // An unanswered slot open gives aErrMedia, not aErrTimeout, as a refused open does.
  for (const Transcript& t : cases) Run(t);
}

}  // namespace
