// Writing to a serial port whose line is held: the write that used to wait
// in write() and tcdrain() for as long as the line stayed stuck ends within
// twice the line time of its bytes plus a second, discarding what is
// queued, while a free line still takes every byte.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/aStream.h"
#include "common/aStreamserial.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[256] = "";
    struct termios raw;
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    EXPECT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    path = name;
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  // Everything the port sent so far.
  size_t Drain() {
    size_t total = 0;
    char buffer[4096];
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    return total;
  }
};

struct Case {
  const char* name;
  uint32_t baudIndex;  // 6: 115200, 7: 230400
  size_t bytes;
  bool held;        // output suspended, as by a peer's flow control
  aErr result;
  int maxMs;        // the bound the write must keep
};

TEST(SerialWriteBound, HeldLineEndsAndFreeLineTakesAll) {
  const Case cases[] = {
      {"one command line, line held", 6, 9, true, aErrTimeout, 2000},
      // 16 KiB at 230400 is 711 ms of line time, more than a terminal buffers.
      {"more than the terminal buffers, line held", 7, 16 * 1024, true, aErrTimeout, 2 * 711 + 1500},
      {"one command line, line free", 6, 9, false, aErrNone, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), c.baudIndex, 0, 0, 0, &stream), aErrNone);
    if (c.held) ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    // Should the bound fail, the line is released after 30 s so that the
    // test reports the failure instead of hanging.
    std::atomic<bool> done{false};
    std::thread release([&] {
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (!done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done) tcflow(pty.slave, TCOON);
    });
    const std::vector<uint8_t> bytes(c.bytes, 'U');
    const auto start = Clock::now();
    const aErr err = aStream_Write(stream, bytes.data(), bytes.size());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    done = true;
    release.join();
    EXPECT_EQ(err, c.result);
    EXPECT_LE(ms, c.maxMs);
    if (!c.held) EXPECT_EQ(pty.Drain(), c.bytes);
    aStream_Destroy(&stream);
  }
}

}  // namespace
