// Serial port backend of the serial line streams (common/aStreamserial.h):
// a raw 8-bit termios line, read without waiting.
#include "common/aStreamBackend.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "common/aStreamserial.h"
#include "common/aTime.h"

namespace {

constexpr uint16_t kSerialCheck = 0xBEEF;
// Pause of a wait on a hung-up port.
constexpr int kHangupPauseMs = 100;
// A write and the wait for its bytes to leave may take twice their line
// time plus this slack (a USB adapter's latency, bytes queued before).
constexpr uint64_t kWriteSlackMs = 1000;
// Longest single pause while waiting for room or for the line to drain.
constexpr uint64_t kWritePollMs = 10;

struct SerialStream {
  uint32_t baudIndex;
  char portPath[aSERIAL_MAXPATH + 1];
  int fd;  // -1 while closed
  struct termios savedSettings;
  struct termios settings;
  uint32_t charBits;  // start, data, parity and stop bits of one character
  uint16_t check;
};

bool sValid(const SerialStream* s) { return s && s->check == kSerialCheck; }

speed_t sSpeed(uint32_t baudIndex) {
  static const speed_t kSpeeds[] = {B2400,  B4800,  B9600,   B19200,
                                    B38400, B57600, B115200, B230400};
  return baudIndex < sizeof(kSpeeds) / sizeof(kSpeeds[0]) ? kSpeeds[baudIndex] : B0;
}

uint32_t sBitsPerSecond(uint32_t baudIndex) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  return baudIndex < sizeof(kRates) / sizeof(kRates[0]) ? kRates[baudIndex] : 0;
}

// Milliseconds that n characters take on the line (rounded up); an unknown
// speed is timed as 2400 bits per second, the slowest of the table.
uint64_t sLineTimeMs(const SerialStream* s, uint64_t n) {
  const uint32_t rate = sBitsPerSecond(s->baudIndex);
  return (n * s->charBits * 1000 + (rate ? rate : 2400) - 1) / (rate ? rate : 2400);
}

aErr sStreamOpenSerial(SerialStream* s, uint8_t parity, uint8_t dataBits,
                       uint8_t stopBits) {
  // Non-blocking open: do not wait for carrier; never become the
  // controlling terminal.
  s->fd = open(s->portPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s->fd < 0) {
    const int error = errno;
    s->fd = -1;
    if (error == ENOENT) return aErrNotFound;
    if (error == EACCES) return aErrPermission;
    return aErrIO;
  }
  // The port stays non-blocking: reads never wait anyway (VMIN and VTIME
  // are 0), and a blocking write would hang for as long as the line is held
  // (flow control, a stuck adapter); sSerialStreamWrite bounds that wait.
  if (fcntl(s->fd, F_SETFL, O_NONBLOCK) != 0) return aErrIO;
  s->charBits = 1 + (dataBits ? 7 : 8) + (parity ? 1 : 0) + (stopBits ? 2 : 1);
  if (tcgetattr(s->fd, &s->savedSettings) != 0) return aErrIO;
  s->settings = s->savedSettings;
  s->settings.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  s->settings.c_oflag = 0;
  s->settings.c_cflag = CREAD | CLOCAL | (dataBits ? CS7 : CS8) |
                        (parity ? PARENB : 0) | (stopBits ? CSTOPB : 0);
  s->settings.c_lflag = 0;
  // Reads return at once with whatever is waiting, possibly nothing.
  s->settings.c_cc[VMIN] = 0;
  s->settings.c_cc[VTIME] = 0;
  const speed_t speed = sSpeed(s->baudIndex);
  if (cfsetispeed(&s->settings, speed) != 0 || cfsetospeed(&s->settings, speed) != 0)
    return aErrIO;
  if (tcsetattr(s->fd, TCSANOW, &s->settings) != 0) return aErrIO;
  if (tcflush(s->fd, TCIOFLUSH) != 0) return aErrIO;
  return aErrNone;
}

aErr sSerialStreamGet(uint8_t* pData, void* ref) {
  SerialStream* s = static_cast<SerialStream*>(ref);
  if (!sValid(s) || !pData || s->fd < 0) return aErrParam;
  const ssize_t n = read(s->fd, pData, 1);
  if (n == 1) return aErrNone;
  if (n == 0 || errno == EAGAIN || errno == EINTR) return aErrNotReady;
  return aErrIO;
}

// Gives up a write whose line is stuck: what is still queued is discarded,
// so that the next command does not go out behind stale bytes.
aErr sWriteTimedOut(SerialStream* s) {
  tcflush(s->fd, TCOFLUSH);
  return aErrTimeout;
}

// Pauses until the port may take bytes again, at most until deadline.
void sPauseForRoom(int fd, uint64_t now, uint64_t deadline) {
  const uint64_t left = deadline - now;
  struct pollfd p = {fd, POLLOUT, 0};
  poll(&p, 1, static_cast<int>(left < kWritePollMs ? left : kWritePollMs));
}

// Writes all bytes and waits until they have left the port, as write and
// tcdrain would, but bounded: tcdrain (and a blocking write) wait for as
// long as the line is held by flow control or a stuck adapter. The bytes
// go out through the non-blocking descriptor, pausing in poll for room;
// then the driver's count of bytes not yet sent (TIOCOUTQ) is polled until
// it is 0. Both end at a deadline of twice the line time of these bytes and
// of those queued before them, plus kWriteSlackMs; then the queue is
// flushed and the write fails with aErrTimeout.
aErr sSerialStreamWrite(const uint8_t* pData, uint64_t length, void* ref) {
  SerialStream* s = static_cast<SerialStream*>(ref);
  if (!sValid(s) || (length && !pData) || s->fd < 0) return aErrParam;
  int queued = 0;
  if (ioctl(s->fd, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const uint64_t deadline =
      aTime_GetMSTicks() + 2 * sLineTimeMs(s, length + static_cast<uint64_t>(queued)) + kWriteSlackMs;
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = write(s->fd, pData + done, length - done);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadline) return sWriteTimedOut(s);
    sPauseForRoom(s->fd, now, deadline);
  }
  for (;;) {
    if (ioctl(s->fd, TIOCOUTQ, &queued) != 0) {
      // A driver that cannot count its queue: allow the bytes their line
      // time, which is what waiting for them would have cost.
      const uint64_t lineMs = sLineTimeMs(s, length);
      aTime_MSSleep(lineMs < 2 * kWriteSlackMs ? lineMs : 2 * kWriteSlackMs);
      return aErrNone;
    }
    if (queued <= 0) return aErrNone;
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadline) return sWriteTimedOut(s);
    // The time the queued bytes need, in pauses of at most kWritePollMs.
    uint64_t pause = sLineTimeMs(s, static_cast<uint64_t>(queued));
    if (pause > kWritePollMs) pause = kWritePollMs;
    if (pause > deadline - now) pause = deadline - now;
    aTime_MSSleep(pause ? pause : 1);
  }
}

aErr sSerialStreamPut(uint8_t data, void* ref) {
  return sSerialStreamWrite(&data, 1, ref);
}

// Blocks until the port has input (or has failed, so that get reports it).
aErr sSerialStreamWait(void* ref, uint32_t timeoutMs) {
  SerialStream* s = static_cast<SerialStream*>(ref);
  if (!sValid(s) || s->fd < 0) return aErrParam;
  const int limit = static_cast<int>(timeoutMs > 60000 ? 60000 : timeoutMs);
  struct pollfd p = {s->fd, POLLIN, 0};
  const int n = poll(&p, 1, limit);
  if (n <= 0) return aErrTimeout;
  if (!(p.revents & (POLLHUP | POLLERR | POLLNVAL))) return aErrNone;
  int waiting = 0;
  if (ioctl(s->fd, FIONREAD, &waiting) == 0 && waiting > 0) return aErrNone;
  {
    // Hung up (the far end of a pseudo-terminal closed, an adapter went
    // away): the port stays "ready" with nothing to read, so pace the reader.
    aTime_MSSleep(limit < kHangupPauseMs ? limit : kHangupPauseMs);
  }
  return aErrTimeout;
}

aErr sSerialStreamDelete(void* ref) {
  SerialStream* s = static_cast<SerialStream*>(ref);
  if (!sValid(s)) return aErrParam;
  if (s->fd >= 0) {
    tcsetattr(s->fd, TCSANOW, &s->savedSettings);
    close(s->fd);
    s->fd = -1;
    memset(&s->savedSettings, 0, sizeof(s->savedSettings));
  }
  s->check = 0;
  free(s);
  return aErrNone;
}

// Checks the arguments and opens the port. On success *pRecord holds the
// open record; on failure nothing stays open.
aErr sCreateRecord(const char* portPath, uint32_t baudIndex, uint8_t parity,
                   uint8_t dataBits, uint8_t stopBits, const aStreamBackend* pBackend,
                   SerialStream** pRecord) {
  if (!portPath || !pBackend || dataBits > 1 || stopBits > 1) return aErrResource;
  if (strlen(portPath) > aSERIAL_MAXPATH) return aErrResource;
  SerialStream* s = static_cast<SerialStream*>(calloc(1, sizeof(SerialStream)));
  if (!s) return aErrResource;
  s->fd = -1;
  s->baudIndex = baudIndex;
  strncpy(s->portPath, portPath, aSERIAL_MAXPATH);
  s->check = kSerialCheck;
  const aErr err = sStreamOpenSerial(s, parity, dataBits, stopBits);
  if (err != aErrNone) {
    sSerialStreamDelete(s);
    return err;
  }
  *pRecord = s;
  return aErrNone;
}

// The serial line kind; reads never block, so it needs no interrupt.
const aStreamOps kSerialStreamOps = {sSerialStreamGet,    sSerialStreamPut, sSerialStreamWrite,
                                     sSerialStreamDelete, sSerialStreamWait, nullptr};

}  // namespace

aErr aStreamBackend_OpenSerial(const char* portPath, uint32_t baudIndex, uint8_t parity,
                               uint8_t dataBits, uint8_t stopBits, aStreamBackend* pBackend) {
  SerialStream* s = nullptr;
  const aErr err = sCreateRecord(portPath, baudIndex, parity, dataBits, stopBits, pBackend, &s);
  if (err != aErrNone) return err;
  pBackend->ops = &kSerialStreamOps;
  pBackend->ref = s;
  return aErrNone;
}
