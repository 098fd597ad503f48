// A pseudo-terminal pair that plays a serial line: raw mode (bytes pass
// unchanged) at 115200 baud, both ends closed on exec. The simulators hold
// the master as the device end; tests and clients open the slave's path.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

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

}  // namespace sim
