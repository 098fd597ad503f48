// A pseudo-terminal pair that plays a serial line: raw mode (bytes pass
// unchanged) at 115200 baud, both ends closed on exec. The simulators hold
// the master as the device end; tests and clients open the slave's path.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace sim {

struct RawPty {
  int master = -1;
  int slave = -1;
  std::string path;  // the slave's device path
};

// Opens a pair into *pty, the master non-blocking when nonBlockingMaster.
// Returns false with the reason in *error (when given).
inline bool RawPty_Open(RawPty* pty, bool nonBlockingMaster, std::string* error) {
  char name[256] = "";
  struct termios raw;
  memset(&raw, 0, sizeof raw);
  cfmakeraw(&raw);
  cfsetispeed(&raw, B115200);
  cfsetospeed(&raw, B115200);
  if (openpty(&pty->master, &pty->slave, name, &raw, nullptr) != 0) {
    if (error) *error = std::string("openpty: ") + strerror(errno);
    return false;
  }
  if (nonBlockingMaster) fcntl(pty->master, F_SETFL, fcntl(pty->master, F_GETFL) | O_NONBLOCK);
  fcntl(pty->master, F_SETFD, FD_CLOEXEC);
  fcntl(pty->slave, F_SETFD, FD_CLOEXEC);
  pty->path = name;
  return true;
}

// Pacing a simulated line at the rate the client set on its end, as a UART
// carries bytes: ten bits (start, eight data, stop) a character.
using LineClock = std::chrono::steady_clock;

// A pause longer than this on the line restarts a pacing clock.
constexpr auto kLineIdleGap = std::chrono::milliseconds(2);

// The rate of a termios speed; 0 for one the simulators do not pace.
inline uint32_t RawPty_Baud(speed_t speed) {
  switch (speed) {
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

// Time of n characters at baud (none at 0).
inline LineClock::duration RawPty_LineTime(size_t n, uint32_t baud) {
  if (baud == 0) return LineClock::duration::zero();
  return std::chrono::duration_cast<LineClock::duration>(std::chrono::microseconds(n * 10ull * 1000000ull / baud));
}

// Paces the bytes a simulator reads from the client, as a line at baud
// would deliver them: after each read it sleeps until their line time has
// passed. Bytes that were already queued came in back to back, so the clock
// restarts only after the line has been drained and idle; late wake-ups of
// the reading thread then do not slow the line down.
struct RawPty_InPacer {
  LineClock::time_point clock{};
  bool backlog = false;

  void Pace(int master, size_t got, uint32_t baud) {
    const auto now = LineClock::now();
    if (!backlog && clock + kLineIdleGap < now) clock = now;
    clock += RawPty_LineTime(got, baud);
    std::this_thread::sleep_until(clock);
    int queued = 0;
    backlog = ioctl(master, FIONREAD, &queued) == 0 && queued > 0;
  }
};

}  // namespace sim
