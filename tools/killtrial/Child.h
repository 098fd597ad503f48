// A child process whose standard output and standard error arrive line by
// line, each line with the time it was read, so that a caller can act on the
// moment a line appears (kill the child when a phase begins). The child may
// run inside a network namespace.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace killtrial {

// Milliseconds on the monotonic clock.
uint64_t NowMs();

class Child {
 public:
  Child() = default;
  // Kills (SIGKILL) and reaps a child still running.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] (searched on PATH) with both output streams into one pipe.
  // netns: "" for this namespace, else the name of a namespace under
  // /run/netns that the child enters before it runs the program. env: extra
  // "NAME=value" entries. False with *error set when it cannot start.
  bool Start(const std::vector<std::string>& argv, const std::string& netns,
             const std::vector<std::string>& env, std::string* error);

  // The next line of output (without its newline) into *line and the time it
  // was read into *atMs. False at the end of the output or when deadlineMs
  // (NowMs() time) passes first (*timedOut tells which).
  bool NextLine(uint64_t deadlineMs, std::string* line, uint64_t* atMs, bool* timedOut);

  // Sends a signal to the child (nothing once it has been reaped).
  void Signal(int sig);

  // Waits for the child to end, reading what it still writes; kills it with
  // SIGKILL at deadlineMs. Returns the exit status, or -1 when it was ended
  // by a signal or killed at the deadline (*signalled: the signal number).
  int Wait(uint64_t deadlineMs, int* signalled = nullptr);

  pid_t pid() const { return pid_; }
  uint64_t startedMs() const { return startedMs_; }
  // Everything read so far.
  const std::string& output() const { return output_; }

 private:
  bool Fill(uint64_t deadlineMs, bool* timedOut);

  pid_t pid_ = -1;
  int fd_ = -1;
  uint64_t startedMs_ = 0;
  std::string pending_;
  std::string output_;
};

}  // namespace killtrial
