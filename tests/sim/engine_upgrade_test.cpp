// The firmware-upgrade exchange against the virtual module, on the packet
// path and on the UEI-bytes path, with the flashed images compared to what
// was sent; and the upgrade faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/sim/ModuleTestSupport.h"
#include "tests/support/temp_dir.h"

using simtest::Bytes;
using simtest::Hex;
using simtest::Packet;
using simtest::Rig;

namespace {

// Every host request and expected reply in these tests uses this address.
constexpr uint8_t kAddr = 4;

// One flash block as the host sends it. The compare lambda later checks the module's FlashBlock
// against these three fields, index by index.
struct Block {
  uint8_t flags;
  uint32_t address;
  Bytes data;
};

// Byte i is seed + 31·i + i/8, truncated to 8 bits. For seed 3 and i = 9 that is 3 + 279 + 1 =
// 283, stored as 27. Different seeds give different images, so a replaced or mixed-up block shows
// up.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31 + (i >> 3));
  return b;
}

// A 32-bit sum of all the bytes, which the module's checksum reply must equal. Empty data sums to
// 0, and the address-only loader block relies on that.
uint32_t Sum(const Bytes& b) {
  uint32_t s = 0;
  for (uint8_t x : b) s += x;
  return s;
}

// Reads four bytes big-endian starting at p[at]; the caller must make sure p holds at least at + 4
// bytes.
uint32_t Be32(const Bytes& p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, so the
// comparison fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's side of the exchange, written from the protocol.
class UpgradeHost {
 public:
  // ueiPath only changes how Transfer sends its data. Prepare, Write and the checksum request are
  // the same on both paths.
  UpgradeHost(Rig& rig, bool ueiPath) : rig_(rig), uei_(ueiPath) {}

  // Sends payload to kAddr, then waits up to 2 s for a reply starting with prefix. Like Await, it
  // returns the reply without its address and length bytes.
  Bytes Ask(const Bytes& payload, const Bytes& prefix) {
    rig_.Send(Packet(kAddr, payload));
    return Await(prefix);
  }

  // The payload of the next packet that starts with prefix; empty when none.
  Bytes Await(const Bytes& prefix) {
    std::optional<Bytes> r = rig_.out.NextWith(prefix, 2000);
    EXPECT_TRUE(r) << "no reply starting " << Hex(prefix);
    // Dropping the first two bytes, the address and the length, leaves results that start with the
    // command bytes, for example "5F 07 00".
    return r ? Bytes(r->begin() + 2, r->end()) : Bytes{};
  }

  // The address goes big-endian after the flags, so 0x08010000 is sent as 08 01 00 00. The reply
  // payload is 5F 07, a status byte, then the block size high and low. The result is 0 when the
  // reply is not five bytes; with UpgradeConfig it is 64.
  uint16_t Prepare(const Block& b) {
    Bytes r = Ask({0x5F, 0x03, b.flags, uint8_t(b.address >> 24), uint8_t(b.address >> 16),
                   uint8_t(b.address >> 8), uint8_t(b.address)},
                  {0x5F, 0x07});
    EXPECT_EQ(r.size(), 5u);
    // The size guard means a missing or short reply is reported as refused instead of reading past
    // the end.
    EXPECT_EQ(r.size() > 2 ? r[2] : 0xFF, 0) << "prepare refused";
    return r.size() == 5 ? uint16_t(r[3] << 8 | r[4]) : 0;
  }

  // Sends data, then asks for the checksum and compares it.
  void Transfer(const Bytes& data) {
    // UEI path: each packet carries up to 24 bytes after 5F 8A 20, followed by a sequence byte.
    // The do-while sends at least one packet, so empty data still ends the value with a single
    // final packet.
    if (uei_) {
      size_t at = 0;
      uint8_t seq = 0;
      do {
        const size_t n = std::min<size_t>(24, data.size() - at);
        const bool more = at + n < data.size();
        Bytes p{0x5F, 0x8A, 0x20};
        p.insert(p.end(), data.begin() + long(at), data.begin() + long(at + n));
        // The low seven bits count the chunks and wrap after 127; the top bit is set while more
        // chunks follow. For 30 bytes that gives 24 bytes with 0x80, then 6 bytes with 0x01. Only
        // one 5F CA reply is awaited, after the last chunk.
        p.push_back(uint8_t((seq++ & 0x7F) | (more ? 0x80 : 0)));
        rig_.Send(Packet(kAddr, p));
        at += n;
      } while (at < data.size());
      EXPECT_EQ(Hex(Await({0x5F, 0xCA})), "5F CA 00");
    } else {
      // Packet path: each packet carries up to 26 bytes and is acknowledged with the count the
      // module kept, at r[2]. Empty data sends nothing and goes straight to the checksum request.
      for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(26, data.size() - at);
        Bytes p{0x5F, 0x01};
        p.insert(p.end(), data.begin() + long(at), data.begin() + long(at + n));
        Bytes r = Ask(p, {0x5F, 0x01});
        // If the acknowledgement is missing, ASSERT returns from Transfer, which ends the loop
        // rather than resending.
        ASSERT_EQ(r.size(), 3u);
        if (r[2] == n) at += n;  // another count: the same packet again
      }
    }
    // The checksum reply payload is seven bytes: 5F 07, a status, then the 32-bit big-endian sum.
    // It must equal Sum of exactly the bytes sent, so a chunk that was counted twice or lost shows
    // up.
    Bytes s = Ask({0x5F, 0x04}, {0x5F, 0x07});
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[2], 0);
    EXPECT_EQ(Be32(s, 3), Sum(data));
  }

  // n goes as two bytes big-endian, so 3125 is sent as 0C 35. A successful write is answered with
  // 5F 07 00.
  void Write(size_t n) {
    EXPECT_EQ(Hex(Ask({0x5F, 0x05, uint8_t(n >> 8), uint8_t(n)}, {0x5F, 0x07})), "5F 07 00");
  }

 private:
  Rig& rig_;
  bool uei_;
};

// Block size 64 is the size Prepare gets back. loadBase is what the init reply reports. The 40 ms
// restart keeps the Leave and Return waits short.
sim::VirtualModuleConfig UpgradeConfig() {
  sim::VirtualModuleConfig c;
  c.serial = 0x00C0FFEE;
  c.address = kAddr;
  c.heartbeatMs = 0;
  c.blockSize = 64;
  c.loadBase = 0x20000400;
  c.restartMs = 40;
  return c;
}

// A scratch folder for the module's flash dumps, removed with what is in it
// when the test ends, also when it fails.
using DumpDir = testsupport::TempDir;

// The parameter selects the path: false sends data packets, true sends UEI bytes. It applies only
// to firmware blocks.
class UpgradeExchange : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(UpgradeExchange, LoaderThenFirmwareEndUpFlashedAsSent) {
  const bool uei = GetParam();
  DumpDir dump;  // outlives the module, which writes into it
  sim::VirtualModuleConfig c = UpgradeConfig();
  c.loaderSerial = 0xDEADDEAD;
  c.versionAfterUpgrade = sim::PackVersion(2, 16, 1);
  c.buildAfterUpgrade = 5000;
  c.dumpDir = dump.path();
  Rig rig(c);
  UpgradeHost host(rig, uei);

  // Loader blocks carry flag 1 and firmware blocks flag 2. The map files below list the blocks in
  // exactly this order.
  const std::vector<Block> loader = {
      {1, 0x20000400, Pattern(100, 3)},
      {1, 0x20001000, {}},  // address only: no data, checksum 0
  };
  const std::vector<Block> firmware = {
      {2, 0x08000000, Pattern(64 * 2 + 1, 9)},  // chunks of 64, 64 and 1
      {2, 0x08010000, Pattern(27, 77)},
  };

  // The init reply payload is six bytes, with the load base at offset 2, where it must match
  // c.loadBase.
  Bytes init = host.Ask({0x5F, 0x00}, {0x5F, 0x00});
  ASSERT_EQ(init.size(), 6u);
  EXPECT_EQ(Be32(init, 2), 0x20000400u);
  for (const Block& b : loader) {
    host.Prepare(b);
    UpgradeHost(rig, false).Transfer(b.data);  // loader blocks go as data packets
  }

  // 5F 02 starts the loader. The module must leave the link and then return, in that order, and
  // afterwards report loaderSerial as DE AD DE AD.
  rig.Send(Packet(kAddr, {0x5F, 0x02}));
  ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Leave, 2000));
  ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Return, 2000));
  EXPECT_EQ(rig.module.Mode(), sim::ModuleMode::Loader);
  EXPECT_EQ(rig.module.CurrentSerial(), 0xDEADDEADu);
  // The loader sends nothing unasked.
  EXPECT_FALSE(rig.out.Next(300));
  EXPECT_EQ(Hex(host.Ask({0x03, 0x49, 0x20}, {0x03, 0x09})), "03 09 00 DE AD DE AD");
  EXPECT_EQ(Hex(host.Ask({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80}, {0x49, 0x01})),
            "49 01 5F 0A 00 00");

  for (const Block& b : firmware) {
    // Each firmware block is prepared, then cut into slices of the returned block size, and each
    // slice is transferred and then written. The 129-byte block goes as 64, 64 and 1, with writes
    // of the same sizes; the 27-byte block goes as one slice.
    const uint16_t blockSize = host.Prepare(b);
    ASSERT_EQ(blockSize, 64);
    for (size_t at = 0; at < b.data.size(); at += blockSize) {
      const size_t n = std::min<size_t>(blockSize, b.data.size() - at);
      host.Transfer(Bytes(b.data.begin() + long(at), b.data.begin() + long(at + n)));
      host.Write(n);
    }
  }
  // 5F 06 reboots into firmware. The module comes back under its configured serial with the
  // upgraded version and build.
  rig.Send(Packet(kAddr, {0x5F, 0x06}));
  ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Leave, 2000));
  ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Return, 2000));
  EXPECT_EQ(rig.module.Mode(), sim::ModuleMode::Firmware);
  EXPECT_EQ(rig.module.CurrentSerial(), 0x00C0FFEEu);
  // Discards the packets queued since the return before asking.
  rig.out.Drain(20);
  // Version 2.16.1 appears as 02 10 01 at the end of the reply.
  EXPECT_EQ(Hex(host.Ask({0x03, 0x47, 0x20}, {0x03, 0x07})), "03 07 00 2F 02 10 01");
  // The build of 5000 is 0x1388, sent big-endian in the last four bytes.
  EXPECT_EQ(Hex(host.Ask({0x49, 0xFF}, {0x49, 0xFF})), "49 FF 00 00 13 88");

  // The count ASSERT only returns from the lambda, so the other image is still compared.
  auto compare = [](const std::vector<sim::FlashBlock>& got, const std::vector<Block>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].flags, want[i].flags) << i;
      EXPECT_EQ(got[i].address, want[i].address) << i;
      EXPECT_EQ(got[i].data, want[i].data) << i;
    }
  };
  compare(rig.module.LoaderImage(), loader);
  compare(rig.module.FirmwareImage(), firmware);

  // The dump written at the reboot holds the same.
  std::string fw;
  // firmware.bin holds the blocks' data back to back, in order. Each map line gives flags, address
  // and length in hex: 129 is 0x81, 27 is 0x1B and 100 is 0x64. The empty loader block is still
  // listed, with length 0.
  for (const Block& b : firmware) fw.append(b.data.begin(), b.data.end());
  EXPECT_EQ(ReadFile(c.dumpDir + "/firmware.bin"), fw);
  EXPECT_EQ(ReadFile(c.dumpDir + "/firmware.map"), "02 08000000 00000081\n02 08010000 0000001B\n");
  EXPECT_EQ(ReadFile(c.dumpDir + "/loader.bin"), std::string(loader[0].data.begin(), loader[0].data.end()));
  EXPECT_EQ(ReadFile(c.dumpDir + "/loader.map"), "01 20000400 00000064\n01 20001000 00000000\n");
}

// Names the two instances Packets and UeiBytes.
INSTANTIATE_TEST_SUITE_P(Paths, UpgradeExchange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("UeiBytes") : std::string("Packets");
                         });

TEST(UpgradeFaults, ShortAckKeepsNothingOfThePacket) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  c.startInLoader = true;
  Rig rig(c);
  UpgradeHost host(rig, false);
  host.Prepare({0, 0x100, {}});
  // The next acknowledgement claims 25 (0x19) of the 26 bytes, so the host resends the whole
  // packet and gets 26. A checksum equal to Sum(data) and a single block equal to data show that
  // the short-acked packet was discarded, not kept in part.
  rig.module.ShortAcks(1);
  Bytes data = Pattern(26, 1);
  Bytes p{0x5F, 0x01};
  p.insert(p.end(), data.begin(), data.end());
  EXPECT_EQ(Hex(host.Ask(p, {0x5F, 0x01})), "5F 01 19");
  EXPECT_EQ(Hex(host.Ask(p, {0x5F, 0x01})), "5F 01 1A");
  Bytes s = host.Ask({0x5F, 0x04}, {0x5F, 0x07});
  EXPECT_EQ(Be32(s, 3), Sum(data));
  host.Write(26);
  rig.Send(Packet(kAddr, {0x5F, 0x06}));
  ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Return, 2000));
  std::vector<sim::FlashBlock> fw = rig.module.FirmwareImage();
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].data, data);  // once, not once and a half
}

TEST(UpgradeFaults, WrongChecksumRefusedPrepareAndOverlongWrite) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  c.startInLoader = true;
  Rig rig(c);
  UpgradeHost host(rig, false);

  // Only the first prepare is refused, with a non-zero status; the retry that follows returns a
  // block size of 64.
  rig.module.RefusePrepares(1);
  Bytes refused = host.Ask({0x5F, 0x03, 0, 0, 0, 1, 0}, {0x5F, 0x07});
  ASSERT_EQ(refused.size(), 5u);
  EXPECT_NE(refused[2], 0);
  EXPECT_EQ(host.Prepare({0, 0x100, {}}), 64);

  Bytes data = Pattern(10, 5);
  Bytes p{0x5F, 0x01};
  p.insert(p.end(), data.begin(), data.end());
  host.Ask(p, {0x5F, 0x01});
  // Makes the next checksum reply one higher than the real sum of the staged bytes.
  rig.module.WrongChecksums(1);
  Bytes s = host.Ask({0x5F, 0x04}, {0x5F, 0x07});
  EXPECT_EQ(Be32(s, 3), Sum(data) + 1);
  // Writing more than was staged is refused.
  Bytes w = host.Ask({0x5F, 0x05, 0x00, 11}, {0x5F, 0x07});
  ASSERT_EQ(w.size(), 3u);
  EXPECT_NE(w[2], 0);
}

TEST(UpgradeFaults, RepeatedPrepareReplacesTheBlock) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  c.startInLoader = true;
  Rig rig(c);
  UpgradeHost host(rig, false);
  // Both rounds use the same flags and address but seeds 1 and 2. The image keeps a single block
  // holding the second round's bytes.
  for (uint8_t seed : {1, 2}) {
    host.Prepare({3, 0x4000, {}});
    host.Transfer(Pattern(30, seed));
    host.Write(30);
  }
  rig.Send(Packet(kAddr, {0x5F, 0x06}));
  ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Return, 2000));
  std::vector<sim::FlashBlock> fw = rig.module.FirmwareImage();
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].data, Pattern(30, 2));
}

TEST(UpgradeFaults, ModuleLeftInItsLoaderTakesANewLoader) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  c.startInLoader = true;
  Rig rig(c);
  UpgradeHost host(rig, false);
  host.Ask({0x5F, 0x00}, {0x5F, 0x00});
  host.Prepare({1, 0x20000400, {}});
  host.Transfer(Pattern(40, 8));
  // In the loader, writing a loader block is answered with status 7. After 5F 02 the loader image
  // holds the 40 bytes and the firmware image stays empty.
  Bytes w = host.Ask({0x5F, 0x05, 0x00, 40}, {0x5F, 0x07});  // loader blocks are not written
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2], 7);
  rig.Send(Packet(kAddr, {0x5F, 0x02}));
  ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Return, 2000));
  std::vector<sim::FlashBlock> loader = rig.module.LoaderImage();
  ASSERT_EQ(loader.size(), 1u);
  EXPECT_EQ(loader[0].data, Pattern(40, 8));
  EXPECT_TRUE(rig.module.FirmwareImage().empty());
  // Back in the loader, prepares open firmware blocks again.
  host.Prepare({2, 0x08000000, {}});
  host.Transfer(Pattern(10, 1));
  host.Write(10);
}

TEST(UpgradeFaults, LongByteValueWrapsItsSequenceNumbers) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  c.startInLoader = true;
  Rig rig(c);
  UpgradeHost host(rig, true);
  host.Prepare({0, 0x2000, {}});
  host.Transfer(Pattern(24 * 130 + 5, 4));  // 131 chunks: numbers 0..127, 0, 1, 2
  // This write of 3125 bytes is answered with status 0 only if every one of the 131 chunks was
  // staged, the wrapped ones included.
  host.Write(24 * 130 + 5);
}

TEST(UpgradeFaults, LoadAnsweredBeforeRestartWhenAsked) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  // With answerLoad set, the load request gets 04 02 5F 02 back before the module leaves the link.
  c.answerLoad = true;
  Rig rig(c);
  rig.Send(Packet(kAddr, {0x5F, 0x02}));
  EXPECT_EQ(Hex(*rig.out.Next()), "04 02 5F 02");
  EXPECT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Leave, 2000));
}

TEST(UpgradeFaults, LoaderAnnouncesItsStartOnlyWhenAskedToUntilTheHostSpeaks) {
  for (bool announce : {false, true}) {
    sim::VirtualModuleConfig c = UpgradeConfig();
    c.announceLoader = announce;
    Rig rig(c);
    rig.Send(Packet(kAddr, {0x5F, 0x02}));
    ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Return, 2000));
    std::vector<Bytes> unasked;
    // Collects every unasked packet for 700 ms, in 100 ms waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until) {
      if (std::optional<Bytes> p = rig.out.Next(100)) unasked.push_back(*p);
    }
    if (!announce) {
      // gtest evaluates the streamed message only when the check fails, so front() is never called
      // on an empty vector.
      EXPECT_TRUE(unasked.empty()) << Hex(unasked.front());
      continue;
    }
    // With announcing on, at least two identical announcements must arrive in the 700 ms.
    ASSERT_GE(unasked.size(), 2u) << "announced again and again";
    for (const Bytes& p : unasked) EXPECT_EQ(Hex(p), "04 02 5F 02");
    rig.Send(Packet(kAddr, {0x49, 0xFF}));
    EXPECT_TRUE(rig.out.NextWith({0x49, 0xFF}, 1000));
    // Clears any announcement already in flight before the silence check.
    rig.out.Drain(50);
    EXPECT_FALSE(rig.out.Next(400)) << "announcements stop once the host speaks";
  }
}

TEST(UpgradeFaults, NeverReturningLoaderStaysAwayAndDeaf) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  Rig rig(c);
  // The module leaves but gives no Return within 300 ms. It stays Restarting and off the bus, and
  // even the 0xAD request goes unanswered.
  rig.module.NeverReturnFromLoader(true);
  rig.Send(Packet(kAddr, {0x5F, 0x02}));
  ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Leave, 2000));
  EXPECT_FALSE(rig.out.WaitEvent(sim::LinkEvent::Return, 300));
  EXPECT_EQ(rig.module.Mode(), sim::ModuleMode::Restarting);
  EXPECT_FALSE(rig.module.OnBus());
  rig.Send(Packet(0xAD, {}));
  EXPECT_FALSE(rig.out.Next(100));
}

TEST(ReplyFaults, DropDelayAndCorrupt) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  Rig rig(c);
  const Bytes ask = Packet(kAddr, {0x49, 0xFF});
  // The next two replies are dropped. The 0xAD answer "04 00" does not count against them, so the
  // third ask is answered.
  rig.module.DropReplies(2);
  rig.Send(ask);
  rig.Send(ask);
  EXPECT_FALSE(rig.out.Next(100));
  rig.Send(Packet(0xAD, {}));  // link-level answers are not replies to drop
  EXPECT_EQ(Hex(*rig.out.Next()), "04 00");
  rig.Send(ask);
  EXPECT_TRUE(rig.out.Next());

  // Only the next reply is changed: its first byte comes as 0x05 instead of 0x04, and the reply
  // after it is intact.
  rig.module.CorruptNextReply(0, 0x01);
  rig.Send(ask);
  rig.Send(ask);
  EXPECT_EQ((*rig.out.Next())[0], 0x05);
  EXPECT_EQ((*rig.out.Next())[0], 0x04);

  // Both requests go out at once. The first reply arrives no earlier than 150 ms after sending and
  // is the 0x49 reply, still ahead of the 17 42 one.
  rig.module.DelayReplies(150);
  auto start = std::chrono::steady_clock::now();
  rig.Send(ask);
  rig.Send(Packet(kAddr, {0x17, 0x42}));
  std::optional<Bytes> late = rig.out.Next(2000);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(late);
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_EQ((*late)[2], 0x49);  // order kept
  EXPECT_EQ(Hex(*rig.out.Next(2000)), "04 02 17 42");
}

TEST(ReplyFaults, LinkDroppedAfterCountedBytes) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  Rig rig(c);
  // The first packet, 04 02 49 FF, is exactly four bytes, so it is answered before the drop. The
  // sync packet after it is cut off.
  rig.module.DropLinkAfterBytes(4);
  Bytes both = Packet(kAddr, {0x49, 0xFF});
  Bytes sync = Packet(0xAD, {});
  both.insert(both.end(), sync.begin(), sync.end());
  rig.Send(both);
  EXPECT_EQ(Hex(*rig.out.Next()), "04 06 49 FF 00 00 03 E8");
  EXPECT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Drop, 1000));
  EXPECT_FALSE(rig.out.Next(100)) << "bytes after the drop are not taken";
  // An explicit drop on request gives another Drop event.
  rig.module.DropLink();
  EXPECT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Drop, 1000));
}

// buildReplyLength sets the length byte of the 49 FF reply. Shorter lengths cut bytes from the
// end, longer ones pad with zeros, and 2 leaves only 49 FF.
TEST(ReplyFaults, BuildReplyOfAnyLength) {
  struct Case {
    uint8_t length;
    const char* reply;
  } cases[] = {
      {6, "04 06 49 FF 00 00 03 E8"},
      {5, "04 05 49 FF 00 00 03"},
      {7, "04 07 49 FF 00 00 03 E8 00"},
      {2, "04 02 49 FF"},
  };
  for (const Case& k : cases) {
    sim::VirtualModuleConfig c = UpgradeConfig();
    c.buildReplyLength = k.length;
    Rig rig(c);
    rig.Send(Packet(kAddr, {0x49, 0xFF}));
    std::optional<Bytes> r = rig.out.Next();
    ASSERT_TRUE(r) << int(k.length);
    EXPECT_EQ(Hex(*r), k.reply);
    // The system entity's build option is not affected.
    rig.Send(Packet(kAddr, {0x03, 0x6B, 0x20}));
    // The system entity's reply still ends in 00 00 03 E8, that is 1000.
    EXPECT_EQ(Hex(*rig.out.Next()), "04 07 03 2B 00 00 00 03 E8");
  }
}

// Option 32 is valid only from 2.10.4 up. The 2.9.200 case shows the check compares the whole
// packed version, not the last part alone.
TEST(ReplyFaults, NameOnlyFromFirmware2_10_4) {
  struct Case {
    uint32_t version;
    bool named;
  } cases[] = {
      {sim::PackVersion(2, 10, 3), false},
      {sim::PackVersion(2, 10, 4), true},
      {sim::PackVersion(2, 9, 200), false},
      {sim::PackVersion(2, 16, 0), true},
  };
  for (const Case& k : cases) {
    sim::VirtualModuleConfig c = UpgradeConfig();
    c.version = k.version;
    c.name = "Bench";
    Rig rig(c);
    rig.Send(Packet(kAddr, {0x03, 0x60, 0x20}));  // get option 32
    std::optional<Bytes> r = rig.out.Next();
    ASSERT_TRUE(r);
    rig.Send(Packet(kAddr, {0x49, 0x01, 0x03, 0x20, 0x00, 0x40}));  // has option 32?
    std::optional<Bytes> has = rig.out.Next();
    ASSERT_TRUE(has);
    if (k.named) {
      // A named reply carries the bytes of "Bench" followed by a zero. Otherwise the reply is the
      // invalid-option error 0x1D, and byte 7 of the has-option reply is 29, the same value.
      EXPECT_EQ(Hex(*r), "04 09 03 20 00 42 65 6E 63 68 00");
      EXPECT_EQ((*has)[7], 0);
    } else {
      EXPECT_EQ(Hex(*r), "04 04 03 20 80 1D") << "invalid option";
      EXPECT_EQ((*has)[7], 29);
    }
  }
}

TEST(ReplyFaults, SilentModuleKeepsItsLinkAndAnswersNothing) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  // Heartbeats every 50 ms, so the 300 ms silence check would see them if any were sent.
  c.heartbeatMs = 50;
  Rig rig(c);
  rig.module.SilentAfterBytes(6);  // the first request and the sync request
  Bytes both = Packet(kAddr, {0x49, 0xFF});
  Bytes sync = Packet(0xAD, {});
  both.insert(both.end(), sync.begin(), sync.end());
  rig.Send(both);
  std::vector<Bytes> got = rig.out.Drain(100);
  ASSERT_FALSE(got.empty());
  // The first reply still arrives before the silence takes hold. After it, the sync and serial
  // requests get nothing, no link event is raised and the mode stays Firmware.
  EXPECT_EQ(Hex(got[0]), "04 06 49 FF 00 00 03 E8");
  EXPECT_TRUE(rig.module.Silent());
  rig.out.Drain(100);
  rig.Send(sync);
  rig.Send(Packet(kAddr, {0x03, 0x49, 0x20}));
  EXPECT_FALSE(rig.out.Next(300)) << "no answers and no heartbeats";
  EXPECT_EQ(rig.out.EventCount(), 0u) << "the link is not dropped";
  EXPECT_EQ(rig.module.Mode(), sim::ModuleMode::Firmware);
}

TEST(ReplyFaults, ByteCountsRunAcrossSessions) {
  sim::VirtualModuleConfig c = UpgradeConfig();
  Rig rig(c);
  // The 4 bytes of the first session count toward 6. Detaching and attaching keep the count, so
  // the drop comes 2 bytes into the second 4-byte packet, which then goes unanswered.
  rig.module.DropLinkAfterBytes(6);
  rig.Send(Packet(kAddr, {0x49, 0xFF}));  // 4 bytes in the first session
  rig.module.HostDetached();
  rig.module.HostAttached();
  rig.out.Drain(50);
  rig.Send(Packet(kAddr, {0x49, 0xFF}));  // the drop comes 2 bytes into the second
  EXPECT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Drop, 1000));
  EXPECT_FALSE(rig.out.Next(100)) << "the cut request is not answered";
}

TEST(UpgradeFaults, RebootKeepingItsLinkComesBackWithTheNewFirmwareOnTheSameLink) {
  DumpDir dump;  // outlives the module, which writes into it
  sim::VirtualModuleConfig c = UpgradeConfig();
  c.startInLoader = true;
  // The module stays deaf during the 200 ms restart but raises no Leave or Return. Afterwards the
  // build reads 4242, which is 0x1092, and the dump holds the 30 flashed bytes.
  c.rebootKeepsLink = true;
  c.restartMs = 200;
  c.buildAfterUpgrade = 4242;
  c.dumpDir = dump.path();
  Rig rig(c);
  UpgradeHost host(rig, false);
  host.Prepare({2, 0x08000000, {}});
  host.Transfer(Pattern(30, 6));
  host.Write(30);
  rig.Send(Packet(kAddr, {0x5F, 0x06}));
  ASSERT_TRUE(rig.module.WaitForMode(sim::ModuleMode::Restarting, 1000));
  rig.Send(Packet(kAddr, {0x49, 0xFF}));
  EXPECT_FALSE(rig.out.Next(100)) << "deaf while it restarts";
  ASSERT_TRUE(rig.module.WaitForRestarts(1, 2000));
  EXPECT_EQ(rig.out.EventCount(), 0u) << "no Leave, no Return: the link stayed up";
  EXPECT_EQ(Hex(host.Ask({0x49, 0xFF}, {0x49, 0xFF})), "49 FF 00 00 10 92");
  const Bytes flashed = Pattern(30, 6);
  EXPECT_EQ(ReadFile(c.dumpDir + "/firmware.bin"), std::string(flashed.begin(), flashed.end()));
}

TEST(UpgradeFaults, RebootThatNeverEndsWithItsLinkUpOrDown) {
  for (bool keepLink : {false, true}) {
    sim::VirtualModuleConfig c = UpgradeConfig();
    // Only the 5F 06 reboot hangs; the loader start still returns. A Leave comes only when the
    // link is not kept, and in both cases there is no second restart and no reply.
    c.neverReturnAfterReboot = true;
    c.rebootKeepsLink = keepLink;
    Rig rig(c);
    rig.Send(Packet(kAddr, {0x5F, 0x02}));  // the loader start still returns
    ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Leave, 2000));
    ASSERT_TRUE(rig.out.WaitEvent(sim::LinkEvent::Return, 2000));
    rig.Send(Packet(kAddr, {0x5F, 0x06}));
    EXPECT_EQ(rig.out.WaitEvent(sim::LinkEvent::Leave, 500), !keepLink) << keepLink;
    EXPECT_FALSE(rig.module.WaitForRestarts(2, 300)) << keepLink;
    rig.Send(Packet(kAddr, {0x49, 0xFF}));
    EXPECT_FALSE(rig.out.Next(100)) << keepLink;
    EXPECT_EQ(rig.out.EventCount(), 0u) << keepLink;
  }
}
