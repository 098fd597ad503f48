/*
 * Runs one program as a child process with its standard output and standard error merged into one
 * pipe, and returns that output line by line with the time each line was read. Start does all
 * allocation before fork; the child then sets up its process group, its parent-death signal and an
 * optional network namespace before exec. Fill is the only reader: it appends each chunk to
 * pending_, which NextLine cuts into lines, and to output_, which keeps everything. Wait reaps the
 * child while still draining the pipe, and the destructor kills and reaps a child nobody waited
 * for. A pid_ or fd_ of -1 means there is none.
 */
#include "tools/killtrial/Child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace killtrial {

// CLOCK_MONOTONIC keeps deadlines steady when the wall clock is changed; 12 s plus 345678901 ns
// gives 12345 ms.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

Child::~Child() {
  if (pid_ > 0) {
    // The negative pid signals the child's process group, so programs it started also die; the
    // plain pid is signalled as well, which covers a child whose own setpgid has not yet run.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

bool Child::Start(const std::vector<std::string>& argv, const std::string& netns,
                  const std::vector<std::string>& env, std::string* error) {
  if (argv.empty()) {
    *error = "no program";
    return false;
  }
  int nsFd = -1;
  if (!netns.empty()) {
    const std::string path = "/run/netns/" + netns;
    // The namespace is opened here so the child only has to call setns.
    nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
      *error = "cannot open " + path + ": " + strerror(errno);
      return false;
    }
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of other programs; the write end still reaches the program as
  // descriptors 1 and 2, because dup2 does not copy the close-on-exec flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    if (nsFd >= 0) close(nsFd);
    return false;
  }
  // Everything the child needs is prepared before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  for (const std::string& extra : env) {
    // The key keeps the '=', so "ASAN_OPTIONS=x" removes every inherited "ASAN_OPTIONS=" entry
    // before it is appended, and the extra entry replaces the inherited one.
    const std::string key = extra.substr(0, extra.find('=') + 1);
    for (auto it = envText.begin(); it != envText.end();)
      it = it->compare(0, key.size(), key) == 0 ? envText.erase(it) : it + 1;
    envText.push_back(extra);
  }
  std::vector<char*> envp;
  for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // This is taken before fork so the child can tell whether the process that started it has
  // already died.
  const pid_t self = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    if (nsFd >= 0) close(nsFd);
    return false;
  }
  if (pid == 0) {
    // Its own process group, so that a terminal's signals reach only us.
    setpgid(0, 0);
    // It ends with the process that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the child is exiting here instead of running on
    // as an orphan.
    if (getppid() != self) _exit(126);
    if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) {
      static const char msg[] = "kill_trials: cannot enter the network namespace\n";
      (void)!write(fds[1], msg, sizeof msg - 1);
      _exit(126);
    }
    // Both streams share the pipe, so lines keep the order in which they were written; standard
    // input from /dev/null stops the program from waiting on a terminal.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // execvpe returns only on failure, and its message goes to descriptor 2, which is now the
    // pipe.
    execvpe(args[0], args.data(), envp.data());
    static const char msg[] = "kill_trials: cannot run the program\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  // The parent's copy of the write end is closed so that reads see end-of-file once the child and
  // its descendants close theirs.
  close(fds[1]);
  if (nsFd >= 0) close(nsFd);
  fd_ = fds[0];
  pid_ = pid;
  startedMs_ = NowMs();
  pending_.clear();
  output_.clear();
  return true;
}

// Makes one read. It returns true when bytes were appended; false with *timedOut set at the
// deadline; false with fd_ closed at end-of-file or on a read error. EINTR is retried.
bool Child::Fill(uint64_t deadlineMs, bool* timedOut) {
  *timedOut = false;
  if (fd_ < 0) return false;
  for (;;) {
    const uint64_t now = NowMs();
    if (now >= deadlineMs) {
      *timedOut = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    // The poll timeout is the time left; a deadline of 1050 at now 1000 waits 50 ms.
    const int n = poll(&p, 1, int(deadlineMs - now));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      *timedOut = true;
      return false;
    }
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means end-of-file. fd_ becomes -1, so every later call returns false at once.
    if (got <= 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    pending_.append(buffer, size_t(got));
    output_.append(buffer, size_t(got));
    return true;
  }
}

// Lines already in pending_ are served without reading, so several lines that arrived in one chunk
// get nearly the same *atMs.
bool Child::NextLine(uint64_t deadlineMs, std::string* line, uint64_t* atMs, bool* timedOut) {
  *timedOut = false;
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      *atMs = NowMs();
      return true;
    }
    if (!Fill(deadlineMs, timedOut)) {
      // After end-of-file the leftover text is returned once; the next call finds pending_ empty
      // and fd_ closed, and returns false.
      if (!*timedOut && !pending_.empty()) {  // a last line without its newline
        *line = pending_;
        pending_.clear();
        *atMs = NowMs();
        return true;
      }
      return false;
    }
  }
}

void Child::Signal(int sig) {
  // Only the child itself gets the signal, not its process group.
  if (pid_ > 0) kill(pid_, sig);
}

int Child::Wait(uint64_t deadlineMs, int* signalled) {
  if (signalled) *signalled = 0;
  if (pid_ <= 0) return -1;
  int status = 0;
  bool timedOut = false;
  for (;;) {
    // WNOHANG lets the loop read output between checks instead of blocking in waitpid.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // On a waitpid failure other than EINTR, the child is forgotten and -1 is returned without
    // reading the rest of the output.
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    const uint64_t now = NowMs();
    if (now >= deadlineMs) {
      kill(-pid_, SIGKILL);  // its process group: what it started goes too
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    // Read while waiting, so that a child writing much never blocks on a
    // full pipe; once the output is closed, look again shortly.
    if (fd_ >= 0)
      Fill(std::min(deadlineMs, now + 50), &timedOut);
    else
      usleep(10000);
  }
  // What it wrote last (a process it left behind may hold the pipe open:
  // stop once the pipe stays quiet).
  while (fd_ >= 0 && Fill(NowMs() + 20, &timedOut)) {
  }
  // From here on Signal and the destructor do nothing.
  pid_ = -1;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed at the deadline also reports SIGKILL here.
  if (signalled && WIFSIGNALED(status)) *signalled = WTERMSIG(status);
  return -1;
}

}  // namespace killtrial
