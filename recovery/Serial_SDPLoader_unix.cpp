// SDP carrier over a serial port (termios), without report identifiers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "common/aTime.h"
#include "platform/unix/Log.h"
#include "recovery/Serial_SDPLoader.h"

struct PrivateSerial_SDPLoader {
  int fd = -1;
  std::string path;
  struct termios settings {};
  // When the line will have sent everything written so far (monotonic ms).
  uint64_t lineFreeAtMs = 0;
  uint32_t bitsPerSecond = Serial_SDPLoader::BITS_PER_SECOND;
};

namespace {

// Once an answer has begun, its remaining bytes follow within this gap.
constexpr int kAnswerGapMs = 20;
constexpr uint64_t kAnswerLimitMs = 500;
constexpr ssize_t kAnswerMaxBytes = 4096;
// An answer: the HAB word and the status (or data) word.
constexpr ssize_t kAnswerBytes = 8;

// Microseconds that n characters of ten bits take on the line.
uint64_t sLineTimeUs(size_t n, uint32_t bitsPerSecond) {
  return static_cast<uint64_t>(n) * 10ull * 1000000ull / bitsPerSecond;
}

speed_t sSpeed(uint32_t bitsPerSecond) {
  switch (bitsPerSecond) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    default: return B115200;
  }
}

bool sWaitReadable(int fd, int timeoutMs) {
  struct pollfd p = {fd, POLLIN, 0};
  const int n = poll(&p, 1, timeoutMs);
  return n > 0 && (p.revents & POLLIN);
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path, uint32_t bitsPerSecond) : p_(new PrivateSerial_SDPLoader) {
  p_->path = path ? path : "";
  const speed_t speed = sSpeed(bitsPerSecond);
  p_->bitsPerSecond = speed == B115200 ? BITS_PER_SECOND : bitsPerSecond;
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (p_->fd >= 0) {
    tcflush(p_->fd, TCIOFLUSH);
    close(p_->fd);
  }
}

bool Serial_SDPLoader::init() {
  if (p_->fd >= 0) return true;
  const int fd = open(p_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (!isatty(fd)) {
    close(fd);
    return false;
  }
  struct termios t;
  memset(&t, 0, sizeof t);
  t.c_cflag = CLOCAL | CREAD | CS8;
  cfsetispeed(&t, sSpeed(p_->bitsPerSecond));
  cfsetospeed(&t, sSpeed(p_->bitsPerSecond));
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    close(fd);
    return false;
  }
  p_->fd = fd;
  p_->settings = t;
  // An adapter may send noise while it settles: discard input until the
  // line has been quiet for QUIET_MS, at most settleMs_ in all. A quiet
  // line costs QUIET_MS, not the whole settling time.
  const uint64_t settleEnd = aTime_GetMSTicks() + static_cast<uint64_t>(settleMs_ > 0 ? settleMs_ : 0);
  for (;;) {
    tcflush(fd, TCIFLUSH);
    const uint64_t now = aTime_GetMSTicks();
    if (now >= settleEnd) break;
    const uint64_t left = settleEnd - now;
    if (!sWaitReadable(fd, static_cast<int>(left < QUIET_MS ? left : QUIET_MS))) break;
  }
  tcflush(fd, TCIOFLUSH);
  p_->lineFreeAtMs = aTime_GetMSTicks();
  return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
  if (p_->fd < 0 || bytes.size() < 2) return 0;
  const uint8_t* data = bytes.data() + 1;
  const size_t length = bytes.size() - 1;
  size_t sent = 0;
  // A write that accepts nothing waits for room; when none comes within the
  // stall limit the device is taken as gone and the count so far returned.
  uint64_t stallDeadline = aTime_GetMSTicks() + WRITE_STALL_LIMIT_MS;
  while (sent < length) {
    const ssize_t n = write(p_->fd, data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      stallDeadline = aTime_GetMSTicks() + WRITE_STALL_LIMIT_MS;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Log::log(DEBUG_iMXSerial, "Serial write failed: %s\n", strerror(errno));
      break;
    }
    const uint64_t now = aTime_GetMSTicks();
    if (now >= stallDeadline) {
      Log::log(DEBUG_iMXSerial, "Serial write accepted nothing for %d ms, giving up after %zu of %zu bytes\n",
               WRITE_STALL_LIMIT_MS, sent, length);
      break;
    }
    struct pollfd p = {p_->fd, POLLOUT, 0};
    const int left = static_cast<int>(stallDeadline - now);
    if (poll(&p, 1, left < 10 ? left : 10) < 0 && errno != EINTR) aTime_MSSleep(1);
  }
  // write() returns once the bytes are queued; the line sends them after
  // what it still holds, at line rate.
  const uint64_t now = aTime_GetMSTicks();
  const uint64_t from = p_->lineFreeAtMs > now ? p_->lineFreeAtMs : now;
  p_->lineFreeAtMs = from + (sLineTimeUs(sent, p_->bitsPerSecond) + 999) / 1000;
  return static_cast<ssize_t>(sent);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
  if (p_->fd < 0) return 0;
  ssize_t appended = 0;
  // The device answers only after the last byte written has reached it:
  // the wait for the answer to begin runs from when the line will have
  // sent everything, so a large image queued at 115200 bits per second is
  // not taken for a silent device. The answer is not slept out in full.
  uint64_t waitMs = static_cast<uint64_t>(timeoutMs);
  if (timeoutMs > 0) {
    const uint64_t now = aTime_GetMSTicks();
    if (p_->lineFreeAtMs > now) waitMs += p_->lineFreeAtMs - now;
    if (!sWaitReadable(p_->fd, static_cast<int>(waitMs))) return 0;
  }
  // A device that never stops sending cannot hold the read: it ends at a
  // deadline and after a bounded number of bytes.
  const uint64_t limit = aTime_GetMSTicks() + waitMs + kAnswerLimitMs;
  while (appended < kAnswerMaxBytes) {
    uint8_t byte = 0;
    const ssize_t n = read(p_->fd, &byte, 1);
    if (n == 1) {
      bytes.push_back(byte);
      ++appended;
      continue;
    }
    // A whole answer with nothing behind it is complete; a part of one
    // waits for the rest while bytes keep coming.
    if (timeoutMs == 0 || appended >= kAnswerBytes) break;
    if (aTime_GetMSTicks() >= limit || !sWaitReadable(p_->fd, kAnswerGapMs)) break;
  }
  return appended;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) const {
  if (offset > 15 || bytes.size() < (offset + 2) * 4) return false;
  const size_t at = 4 + offset;
  value |= static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  return true;
}
