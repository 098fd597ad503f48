// Serial streams over pseudo-terminals: the slave side plays the port, the
// master side the device at the other end of the line.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/aStream.h"
#include "common/aStreamserial.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns both ends of a pseudo-terminal. The stream under test opens the slave path, while the test
// plays the device through the master descriptor.
class Pty {
 public:
  // openpty fills name with the slave's path. On failure path_ stays empty, so ok() is false and
  // both descriptors stay -1.
  Pty() {
    char name[256] = "";
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  bool ok() const { return !path_.empty(); }
  // Setting master_ to -1 keeps the destructor from closing the descriptor a second time.
  void CloseMaster() {
    close(master_);
    master_ = -1;
  }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  // Reads what the stream sent, waiting up to timeoutMs for count bytes.
  Bytes ReadFromMaster(size_t count, int timeoutMs = 2000) {
    Bytes out;
    while (out.size() < count) {
      struct pollfd p = {master_, POLLIN, 0};
      // A timeout or poll error ends the read early, so the result can be shorter than count.
      // Callers compare it with the bytes they expect.
      if (poll(&p, 1, timeoutMs) <= 0) break;
      uint8_t buffer[256];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      // Zero or an error from read also stops the loop, keeping what was gathered so far.
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
  void WriteToMaster(const Bytes& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Lets unique_ptr release a stream through aStream_Destroy, which takes the pointer's address.
struct StreamDeleter {
  void operator()(aStream* s) const { aStream_Destroy(&s); }
};
using StreamPtr = std::unique_ptr<aStream, StreamDeleter>;

// Reads up to count bytes from the stream, waiting up to about 2 s.
Bytes ReadStream(aStreamRef stream, size_t count) {
  Bytes out;
  // At most 2000 rounds bound the read at roughly 2 s of idle time, since each round either takes
  // one byte or waits up to 1 ms. For example, 5 bytes that arrive together take five rounds.
  for (int i = 0; i < 2000 && out.size() < count; ++i) {
    uint8_t b;
    const aErr err = aStream_Read(stream, &b, 1);
    if (err == aErrNone) {
      out.push_back(b);
    } else {
      // Only aErrNotReady means no byte yet. Any other error fails the test and ends the read.
      EXPECT_EQ(err, aErrNotReady);
      if (err != aErrNotReady) break;
      aStream_Wait(stream, 1);
    }
  }
  return out;
}

TEST(SerialStream, OpenErrors) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const struct {
    const char* name;
    const char* path;
    uint8_t dataBits;
    uint8_t stopBits;
    aErr expected;
  } cases[] = {
      {"missing port", "/dev/no-such-serial-port", 0, 0, aErrNotFound},
      {"null path", nullptr, 0, 0, aErrResource},
      {"data-bits code 2", pty.path().c_str(), 2, 0, aErrResource},
      {"stop-bits code 2", pty.path().c_str(), 0, 2, aErrResource},
      {"not a terminal", "/dev/null", 0, 0, aErrIO},
  };
  // Each case is tried on both the plain and the packetized constructor, which must reject the
  // same input with the same error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool packetized : {false, true}) {
      // The output starts as a non-null dummy, so EXPECT_EQ(stream, nullptr) shows that a failed
      // create writes null rather than leaving the old value.
      aStreamRef stream = reinterpret_cast<aStreamRef>(&pty);  // must be cleared
      const aErr err = packetized
                           ? aStream_CreateSerial_Packetized(c.path, 6, 0, c.dataBits,
                                                             c.stopBits, &stream)
                           : aStream_CreateSerial(c.path, 6, 0, c.dataBits, c.stopBits, &stream);
      EXPECT_EQ(err, c.expected) << (packetized ? "packetized" : "plain");
      EXPECT_EQ(stream, nullptr);
    }
  }
  // A null output pointer is rejected with aErrResource even for a valid port.
  EXPECT_EQ(aStream_CreateSerial(pty.path().c_str(), 6, 0, 0, 0, nullptr), aErrResource);
}

TEST(SerialStream, PermissionDenied) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Mode 0 denies an open to every user except root.
  ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
  // A non-root process can check the denial directly, without a child.
  if (geteuid() != 0) {
    aStreamRef stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial(pty.path().c_str(), 6, 0, 0, 0, &stream), aErrPermission);
    EXPECT_EQ(stream, nullptr);
    return;
  }
  // Root may open any port: try it as an unprivileged user in a child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops to uid and gid 65534. Exit 100 marks a failed drop and 101 a stream that
    // opened; otherwise the exit status carries the create error for the parent to compare.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    aStreamRef stream = nullptr;
    const aErr err = aStream_CreateSerial(pty.path().c_str(), 6, 0, 0, 0, &stream);
    _exit(stream ? 101 : static_cast<int>(err));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(aErrPermission));
}

TEST(SerialStream, ConfiguresSpeedAndLineFormat) {
  const struct {
    uint32_t baudIndex;
    speed_t speed;
    uint8_t parity, dataBits, stopBits;
  } cases[] = {
      {0, B2400, 0, 0, 0},   {1, B4800, 0, 0, 0},     {2, B9600, 0, 0, 0},
      {3, B19200, 0, 0, 0},  {4, B38400, 0, 0, 0},    {5, B57600, 0, 0, 0},
      {6, B115200, 0, 0, 0}, {7, B230400, 0, 0, 0},   {8, B0, 0, 0, 0},
      {6, B115200, 1, 1, 1},
  };
  // Baud indexes 0 to 7 map to B2400 through B230400, and index 8 maps to B0. The last case sets
  // the parity, data-bit and stop-bit codes to 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "baud index " << c.baudIndex << " parity "
                                    << int(c.parity) << " data " << int(c.dataBits)
                                    << " stop " << int(c.stopBits));
    Pty pty;
    ASSERT_TRUE(pty.ok());
    aStreamRef raw = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), c.baudIndex, c.parity, c.dataBits,
                                   c.stopBits, &raw),
              aErrNone);
    StreamPtr stream(raw);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // The pty driver always keeps CS8 without parity, whatever is asked, so
    // only the parity-related input flag shows the line format here.
    EXPECT_FALSE(t.c_cflag & PARODD);
    // CSTOPB is set exactly when the stop-bit code is nonzero.
    EXPECT_EQ(!!(t.c_cflag & CSTOPB), !!c.stopBits);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    // The input flags must be exactly IGNBRK, plus IGNPAR when parity is asked for; any other
    // input processing would alter received bytes.
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNBRK | (c.parity ? IGNPAR : 0)));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u) << "no echo, no line editing, no signals";
    // VMIN and VTIME both 0 make a read return at once with whatever is buffered, even nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(SerialStream, RestoresSettingsAfterDestroy) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  struct termios before;
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), 2, 1, 1, 1, &stream), aErrNone);
  struct termios during;
  ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
  // Guards the test: if the stream left lflag unchanged, matching settings after destroy would
  // prove nothing.
  ASSERT_NE(during.c_lflag, before.c_lflag) << "the stream changed the settings";
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  struct termios after;
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(0, memcmp(after.c_cc, before.c_cc, sizeof(before.c_cc)));
}

TEST(SerialStream, DiscardsPendingBytesAndReadsWithoutWaiting) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // The pty starts in canonical mode: end the stale line so it is readable.
  pty.WriteToMaster({'s', 't', 'a', 'l', 'e', '\n'});
  aStreamRef raw = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), 6, 0, 0, 0, &raw), aErrNone);
  StreamPtr stream(raw);
  uint8_t b;
  // Calls the stream's get operation directly for one byte without waiting. aErrNotReady shows the
  // stale line was discarded when the port opened.
  EXPECT_EQ(stream->ops->get(&b, stream->ref), aErrNotReady) << "stale bytes are gone";
  EXPECT_EQ(aStream_Wait(stream.get(), 20), aErrTimeout);

  // A cooked line would alter or hold back 0x00, 0xFF and the newline, so all five bytes must come
  // through as sent.
  pty.WriteToMaster({0x01, 0x00, 0xFF, '\n', 0x03});
  EXPECT_EQ(aStream_Wait(stream.get(), 2000), aErrNone);
  EXPECT_EQ(ReadStream(stream.get(), 5), (Bytes{0x01, 0x00, 0xFF, '\n', 0x03}))
      << "raw 8-bit line: no translation";
}

TEST(SerialStream, WritesBytesToTheLine) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  aStreamRef raw = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), 6, 0, 0, 0, &raw), aErrNone);
  StreamPtr stream(raw);
  const Bytes block = {'\n', 0x00, 0x7F, 0x80, 0xFF, '\r'};
  EXPECT_EQ(aStream_Write(stream.get(), block.data(), block.size()), aErrNone);
  EXPECT_EQ(pty.ReadFromMaster(block.size()), block) << "no output translation";
  // A one-byte write must also reach the line unchanged.
  EXPECT_EQ(aStream_Write(stream.get(), block.data(), 1), aErrNone);
  EXPECT_EQ(pty.ReadFromMaster(1), Bytes{'\n'});
}

TEST(SerialStream, HangUpDoesNotLookLikeInput) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  aStreamRef raw = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), 6, 0, 0, 0, &raw), aErrNone);
  StreamPtr stream(raw);
  // Closing the master is a hang-up: the port polls "ready" forever with
  // nothing to read. The wait must not report input (a reader would spin).
  pty.CloseMaster();
  for (int i = 0; i < 3; ++i) {
    // In every round the wait must time out and the read must find no byte, so a caller looping on
    // wait then read does not spin.
    EXPECT_EQ(aStream_Wait(stream.get(), 50), aErrTimeout);
    uint8_t b;
    const aErr err = stream->ops->get(&b, stream->ref);
    EXPECT_TRUE(err == aErrNotReady || err == aErrIO) << aError_GetErrorText(err);
  }
}

TEST(SerialStream, PacketizedStreamFramesPackets) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  aStreamRef raw = nullptr;
  ASSERT_EQ(aStream_CreateSerial_Packetized(pty.path().c_str(), 6, 0, 0, 0, &raw), aErrNone);
  StreamPtr stream(raw);
  const Bytes packet = {0x04, 0x02, 0x12, 0x34};
  EXPECT_EQ(aStream_Write(stream.get(), packet.data(), packet.size()), aErrNone);
  // The four packet bytes leave the port as a seven-byte frame.
  EXPECT_EQ(pty.ReadFromMaster(7), (Bytes{0x06, 0x04, 0x02, 0x12, 0x34, 0xE3, 0x00}));

  // The framing stream waits on the port: nothing yet, then a frame.
  EXPECT_EQ(aStream_Wait(stream.get(), 20), aErrTimeout);
  // Eight framed bytes from the device side come out of the stream as five bytes.
  pty.WriteToMaster({0x03, 0x02, 0x03, 0x04, 0x10, 0x20, 0xC4, 0x00});
  EXPECT_EQ(aStream_Wait(stream.get(), 2000), aErrNone);
  EXPECT_EQ(ReadStream(stream.get(), 5), (Bytes{0x02, 0x03, 0x00, 0x10, 0x20}));
}

}  // namespace
