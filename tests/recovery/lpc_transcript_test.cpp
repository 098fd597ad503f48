// The LPC ISP client as transcripts: for each case the answer the boot
// loader gives (queued before the client acts), the client's action, the
// bytes that must appear on the line and the result.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/NXPSerialClass.h"
#include "tests/link/socket_stream.h"

namespace {

// Each byte is seed plus seven times its index, kept to 8 bits, so k100 starts 3, 10, 17, 24 and
// wraps past 255; the data is the same on every run.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// One UU line of the bytes, as the boot loader's manual lays it out.
std::string UU(const std::vector<uint8_t>& b, size_t from, size_t n) {
  // Holds one encoded line; the callers here pass at most 45 bytes at a time.
  char text[128];
  NXPSerialClass::uuencode(text, b.data() + from, static_cast<uint32_t>(n));
  return std::string(text) + "\r\n";
}

// The checksum line is the decimal text of the plain byte sum over [from, to). For the first 8
// bytes of k100 that is 3+10+17+24+31+38+45+52, so "220\r\n".
std::string Sum(const std::vector<uint8_t>& b, size_t from, size_t to) {
  uint32_t s = 0;
  for (size_t i = from; i < to; ++i) s += b[i];
  return std::to_string(s) + "\r\n";
}

// The client is attached to one end of a stream and peer is the test's end. Whatever is sent on
// peer reaches the client as the chip's answer, and whatever the client writes can be received
// from peer.
struct Line {
  NXPSerialClass client;
  int peer = -1;
  Line() {
    aStreamRef stream = nullptr;
    EXPECT_EQ(SocketStream_Create(&stream, &peer), aErrNone);
    client.Attach(stream, 115200);
  }
  ~Line() {
    client.Disconnect();
    if (peer >= 0) close(peer);
  }
  // Answers are queued before the client acts, so the reply is already waiting when the client
  // reads. An empty text sends nothing, which is how a silent chip is played.
  void Answer(const std::string& text) {
    if (!text.empty()) ASSERT_EQ(send(peer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  // Drains without blocking until nothing more is waiting, so it only sees bytes that have already
  // arrived. It is called after the action has returned, and it gives an empty string when the
  // client sent nothing.
  std::string Sent() {
    std::string all;
    char buffer[8192];
    for (;;) {
      const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }
};

// When echoOn is true, the answer text starts with the echo of the command the client will send,
// followed by the return code.
struct Transcript {
  const char* name;
  bool echoOn;                // echo as after Sync; false: "A 0" first
  std::string answer;         // what the boot loader says, in order
  std::function<aErr(NXPSerialClass&)> action;
  std::string wire;           // what the client must send
  aErr result;
};

const std::vector<uint8_t> k100 = Bytes(100, 3);
const std::vector<uint8_t> k1000 = Bytes(1000, 11);

std::string Write1000Wire() {
  std::string w = "W 268439552 1000\r\n";
  for (size_t line = 0, at = 0; at < 1000; ++line) {
    // The last line is shorter: once 990 bytes are sent, n becomes 10.
    const size_t n = 1000 - at < 45 ? 1000 - at : 45;
    w += UU(k1000, at, n);
    at += n;
    if (at == 900) w += Sum(k1000, 0, 900);
  }
  return w + Sum(k1000, 900, 1000);
}

// 100 bytes make lines of 45, 45 and 10 with one checksum over all 100, since the block ends
// before the twentieth line. The resend cases repeat this whole block for each retry.
std::string Write100Block() { return UU(k100, 0, 45) + UU(k100, 45, 45) + UU(k100, 90, 10) + Sum(k100, 0, 100); }

const Transcript kTranscripts[] = {
    {"SyncHandshake", true, "Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\n",
     [](NXPSerialClass& c) { return c.Sync(); }, "?Synchronized\r\n14746\r\n", aErrNone},
    {"SyncSilentChip", true, "", [](NXPSerialClass& c) { return c.Sync(); }, "?", aErrNotReady},
    {"PrepareAllSectors", true, "P 0 29\r\n0\r\n", [](NXPSerialClass& c) { return c.Prepare(0, 29); },
     "P 0 29\r\n", aErrNone},
    {"PrepareReversedRangeSendsNothing", true, "", [](NXPSerialClass& c) { return c.Prepare(5, 4); }, "",
     aErrParam},
    {"EraseReversedRangeSendsNothing", true, "", [](NXPSerialClass& c) { return c.Erase(3, 2); }, "", aErrParam},
    {"CopyOffBoundarySendsNothing", true, "",
     [](NXPSerialClass& c) { return c.CopyToFlash(0x10080, 0x10001000, 4096); }, "", aErrParam},
    {"CopyOddCountSendsNothing", true, "",
     [](NXPSerialClass& c) { return c.CopyToFlash(0x10000, 0x10001000, 2048); }, "", aErrParam},
    {"Copy4096", true, "C 65536 268439552 4096\r\n0\r\n",
     [](NXPSerialClass& c) { return c.CopyToFlash(0x10000, 0x10001000, 4096); }, "C 65536 268439552 4096\r\n",
     aErrNone},
    // With echo on the code used to be read from one character at a fixed
    // place of the line, so 10 and 20 passed for success.
    {"EchoOnCompareErrorFails", true, "C 65536 268439552 4096\r\n10\r\n",
     [](NXPSerialClass& c) { return c.CopyToFlash(0x10000, 0x10001000, 4096); }, "C 65536 268439552 4096\r\n",
     aErrParam},
    {"EchoOnCode20Fails", true, "U 23130\r\n20\r\n", [](NXPSerialClass& c) { return c.Unlock(); }, "U 23130\r\n",
     aErrParam},
    {"EchoOffCodeReadProtectionFails", false, "19\r\n", [](NXPSerialClass& c) { return c.Erase(0, 29); },
     "E 0 29\r\n", aErrParam},
    {"NoReturnCodeFails", true, "U 23130\r\n", [](NXPSerialClass& c) { return c.Unlock(); }, "U 23130\r\n",
     aErrParam},
    // A line full of noise ends the echo and the return-code reads.
    {"NoisyLineFailsTheCommand", true, std::string(6000, 'x'), [](NXPSerialClass& c) { return c.Unlock(); },
     "U 23130\r\n", aErrParam},
    {"Unlock", true, "U 23130\r\n0\r\n", [](NXPSerialClass& c) { return c.Unlock(); }, "U 23130\r\n", aErrNone},
    {"GoThumb", true, "", [](NXPSerialClass& c) { return c.ExecuteFrom(0); }, "G 0 T\r\n", aErrNone},
    {"GoThumbStarted", true, "G 0 T\r\n0\r\n", [](NXPSerialClass& c) { return c.ExecuteFrom(0); }, "G 0 T\r\n",
     aErrNone},
    {"GoThumbRefused", true, "G 0 T\r\n13\r\n",
     [](NXPSerialClass& c) {
       // The client's result alone is not enough: anything other than a recorded code of 13 turns
       // into aErrIO. The expected aErrParam therefore needs both the failure and the stored code.
       const aErr err = c.ExecuteFrom(0);
       return c.LastReturnCode() == 13 ? err : aErrIO;
     },
     "G 0 T\r\n", aErrParam},
    // The manual's UU example on the wire, written out: "Cat" and a 0 byte
    // in one line, then the decimal sum 0x43 + 0x61 + 0x74 = 280.
    {"Write4BytesAsOneLiteralLine", false, "0\r\nOK\r\n",
     [](NXPSerialClass& c) {
       static const uint8_t cat[4] = {0x43, 0x61, 0x74, 0x00};
       return c.Write(0x10001000, 4, cat);
     },
     "W 268439552 4\r\n$0V%T````\r\n280\r\n", aErrNone},
    {"Read4BytesFromALiteralLine", false, "0\r\n$0V%T````\r\n280\r\n",
     [](NXPSerialClass& c) {
       // The buffer is filled with 0xEE first, so a read that writes nothing cannot match by
       // chance.
       uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
       const aErr err = c.Read(0x2000, 4, data);
       static const uint8_t cat[4] = {0x43, 0x61, 0x74, 0x00};
       // A success with the wrong bytes is reported as aErrIO; every other outcome passes through
       // unchanged.
       return err == aErrNone && memcmp(data, cat, 4) != 0 ? aErrIO : err;
     },
     "R 8192 4\r\nOK\r\n", aErrNone},
    {"WriteBadCountSendsNothing", false, "",
     [](NXPSerialClass& c) { return c.Write(0x10001000, 6, k100.data()); }, "", aErrParam},
    {"Write100BytesThreeLines", false, "0\r\nOK\r\n",
     [](NXPSerialClass& c) { return c.Write(0x10001000, 100, k100.data()); },
     "W 268439552 100\r\n" + Write100Block(), aErrNone},
    {"Write1000BytesChecksumAfterLine20And23", false, "0\r\nOK\r\nOK\r\n",
     [](NXPSerialClass& c) { return c.Write(0x10001000, 1000, k1000.data()); }, Write1000Wire(), aErrNone},
    {"WriteResendTwiceThenOk", false, "0\r\nRESEND\r\nRESEND\r\nOK\r\n",
     [](NXPSerialClass& c) { return c.Write(0x10001000, 100, k100.data()); },
     "W 268439552 100\r\n" + Write100Block() + Write100Block() + Write100Block(), aErrNone},
    {"WriteThirdResendGivesUp", false, "0\r\nRESEND\r\nRESEND\r\nRESEND\r\n",
     [](NXPSerialClass& c) { return c.Write(0x10001000, 100, k100.data()); },
     "W 268439552 100\r\n" + Write100Block() + Write100Block() + Write100Block(), aErrTimeout},
    {"WriteUnexpectedReply", false, "0\r\nWHAT\r\n",
     [](NXPSerialClass& c) { return c.Write(0x10001000, 100, k100.data()); },
     "W 268439552 100\r\n" + Write100Block(), aErrIO},
    {"WriteRefused", false, "5\r\n", [](NXPSerialClass& c) { return c.Write(0x30000000, 100, k100.data()); },
     "W 805306368 100\r\n", aErrParam},
    {"ReadOneBlock", false, "0\r\n" + UU(k100, 0, 8) + Sum(k100, 0, 8),
     [](NXPSerialClass& c) {
       // The buffer starts at zero while k100 starts at 3, so an untouched buffer fails the
       // comparison.
       uint8_t data[8] = {};
       const aErr err = c.Read(0, 8, data);
       return err == aErrNone && memcmp(data, k100.data(), 8) != 0 ? aErrIO : err;
     },
     "R 0 8\r\nOK\r\n", aErrNone},
    {"ReadBadChecksumAsksAgain", false, "0\r\n" + UU(k100, 0, 8) + "1\r\n" + UU(k100, 0, 8) + Sum(k100, 0, 8),
     [](NXPSerialClass& c) {
       // The first checksum line says 1 instead of 220, so the client must send RESEND. The second
       // copy and its sum then agree, and the client replies OK.
       uint8_t data[8] = {};
       return c.Read(0, 8, data);
     },
     "R 0 8\r\nRESEND\r\nOK\r\n", aErrNone},
};

class LpcTranscript : public ::testing::TestWithParam<Transcript> {};

TEST_P(LpcTranscript, WireAndResult) {
  const Transcript& t = GetParam();
  Line line;
  // Echo is switched off first with its own answer, "A 0" echoed and code 0. Draining the line
  // afterwards leaves only the action's bytes for comparison with t.wire.
  if (!t.echoOn) {
    line.Answer("A 0\r\n0\r\n");
    ASSERT_EQ(line.client.SetEcho(false), aErrNone);
    ASSERT_EQ(line.Sent(), "A 0\r\n");
  }
  line.Answer(t.answer);
  EXPECT_EQ(t.action(line.client), t.result);
  EXPECT_EQ(line.Sent(), t.wire);
}

// Test names come from each entry's name field, so every name must be unique and usable as an
// identifier.
INSTANTIATE_TEST_SUITE_P(Isp, LpcTranscript, ::testing::ValuesIn(kTranscripts),
                         [](const ::testing::TestParamInfo<Transcript>& info) { return std::string(info.param.name); });

TEST(LpcDeviceId, FourWordsAfterTheCode) {
  Line line;
  // The answer is the echo, code 0, then four words. The second word arrives as hex text, yet it
  // must be read as the same 32-bit value as the decimal ones.
  line.Answer("N\r\n0\r\n437261112\r\n0x55AA0001\r\n195948557\r\n305419896\r\n");
  ASSERT_EQ(line.client.GetDeviceID(), aErrNone);
  EXPECT_EQ(line.Sent(), "N\r\n");
  const uint32_t* id = line.client.DeviceID();
  EXPECT_EQ(id[0], 437261112u);
  EXPECT_EQ(id[1], 0x55AA0001u);
  EXPECT_EQ(id[2], 195948557u);
  EXPECT_EQ(id[3], 305419896u);
}

// A refused query carries no words: the code fails the call and the words
// stay as they were.
TEST(LpcDeviceId, RefusedQueryFailsWithTheChipsCode) {
  Line line;
  // Code 19 is followed by no words, so all four stay zero, as they were in a fresh client.
  line.Answer("N\r\n19\r\n");
  EXPECT_EQ(line.client.GetDeviceID(), aErrParam);
  EXPECT_EQ(line.client.LastReturnCode(), 19);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(line.client.DeviceID()[i], 0u);
}

TEST(LpcDeviceId, SilentChipLeavesZeros) {
  Line line;
  // With nothing answered the call still reports aErrNone, and the words keep their zero values.
  EXPECT_EQ(line.client.GetDeviceID(), aErrNone);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(line.client.DeviceID()[i], 0u);
}

// A line that never stops sending noise cannot hold a command: the echo
// read and the return-code read both end within their bounds.
TEST(LpcEcho, EndlessNoiseEndsInBoundedTime) {
  Line line;
  std::atomic<bool> stop{false};
  // Sends 64 characters about every millisecond without blocking, so a full buffer cannot stall
  // the thread. It stops when the atomic flag is set, and it is joined before the time is checked.
  std::thread noise([&] {
    const std::string chunk(64, 'x');
    while (!stop) {
      send(line.peer, chunk.data(), chunk.size(), MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  // The command fails with aErrParam, and the measured time must stay under one second even though
  // the noise never pauses.
  EXPECT_EQ(line.client.Unlock(), aErrParam);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  noise.join();
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(LpcEcho, EchoOffTakesEffectOnlyOnSuccess) {
  Line line;
  // Code 1 refuses the change, so echo stays on; only code 0 switches it off.
  line.Answer("A 0\r\n1\r\n");
  EXPECT_EQ(line.client.SetEcho(false), aErrParam);
  EXPECT_TRUE(line.client.Echo());
  line.Answer("A 0\r\n0\r\n");
  EXPECT_EQ(line.client.SetEcho(false), aErrNone);
  EXPECT_FALSE(line.client.Echo());
}

}  // namespace
