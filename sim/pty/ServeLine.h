// The command-line simulators of a boot loader on a serial line share their
// life: the line's path is printed (and linked from a path the user chose),
// the simulator serves until SIGTERM or SIGINT, and the link goes again.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace sim {

// The stop signals. ServeLine_BlockStops, called before any thread starts
// (so that every thread inherits the mask), keeps them from ending the
// process; ServeLine_AwaitStop then takes one when it comes.
inline sigset_t ServeLine_Stops() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  return stops;
}

inline void ServeLine_BlockStops() {
  const sigset_t stops = ServeLine_Stops();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

// Links link (when not empty) to the line's path and prints the path on
// standard output. False, with a message naming program, when the link
// cannot be made.
inline bool ServeLine_Publish(const char* program, const std::string& path, const std::string& link) {
  if (!link.empty()) {
    unlink(link.c_str());
    if (symlink(path.c_str(), link.c_str()) != 0) {
      fprintf(stderr, "%s: cannot link %s: %s\n", program, link.c_str(), strerror(errno));
      return false;
    }
  }
  printf("%s\n", path.c_str());
  fflush(stdout);
  return true;
}

// Returns once SIGTERM or SIGINT arrived (see ServeLine_BlockStops).
inline void ServeLine_AwaitStop() {
  const sigset_t stops = ServeLine_Stops();
  int signal = 0;
  sigwait(&stops, &signal);
}

// Removes the link made by ServeLine_Publish (when there is one).
inline void ServeLine_Unlink(const std::string& link) {
  if (!link.empty()) unlink(link.c_str());
}

}  // namespace sim
