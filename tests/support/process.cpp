/*
 * Starts child processes for tests, either by spawning a program with posix_spawnp or by forking
 * and running a function, and gathers what they write. RunProgram picks the route: without a
 * set-up step it spawns onto two close-on-exec pipes, and with one it forks through RunInChild.
 * Collect drains both pipes and then calls Reap, so one deadline bounds both the reading and the
 * waiting. Reap kills a child that outlives the deadline and reports -1 for it.
 */
#include "tests/support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "sim/pty/RawPty.h"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero, so a passed deadline reads as no time left rather than as a negative poll
// timeout, which poll would take as waiting forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// This process's environment with the extra entries applied, sorted by name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  // Keyed by name, so an extra entry replaces an inherited one of the same name and the result
  // comes out sorted by name; inherited entries without '=' are dropped.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry;
  }
  for (const std::string& entry : extra) {
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // An entry ending in '=' removes the name, so "FOO=" erases FOO while "FOO=1" sets it.
    if (eq == entry.size() - 1) {
      vars.erase(name);
    } else {
      vars[name] = entry;
    }
  }
  std::vector<std::string> result;
  for (const auto& v : vars) result.push_back(v.second);
  return result;
}

// The pointers point into the strings' own buffers, so the strings must outlive the returned
// vector and stay unchanged; the trailing null ends the list as exec expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(&s[0]);
  result.push_back(nullptr);
  return result;
}

void CloseBoth(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Reads both descriptors until each reports end of input (or an error, as a
// pty master does once the slave side is closed), then reaps the child, all
// before the deadline.
ProcessResult Collect(pid_t pid, int outFd, int errFd, int timeoutMs) {
  ProcessResult result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fds[2] = {outFd, errFd};
  std::string* sinks[2] = {&result.out, &result.err};
  // A descriptor that has ended is set to -1 and left out of the poll set, and which maps each
  // poll slot back to its index in fds and sinks.
  while (fds[0] >= 0 || fds[1] >= 0) {
    struct pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[count].fd = fds[i];
      polls[count].events = POLLIN;
      polls[count].revents = 0;
      which[count++] = i;
    }
    const int left = RemainingMs(deadline);
    // Out of time: reading stops, the descriptors still open are closed below, and Reap gets no
    // time left, so a child still running is killed.
    if (left == 0) break;
    const int ready = poll(polls, count, left);
    // A failed poll, such as one interrupted by a signal, is simply retried with the time that is
    // left.
    if (ready < 0) continue;
    for (nfds_t p = 0; p < count; ++p) {
      if (polls[p].revents == 0) continue;
      const int i = which[p];
      char buffer[4096];
      const ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  result.status = Reap(pid, RemainingMs(deadline), &result.timedOut, &result.maxRssKb);
  return result;
}

}  // namespace

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = MergedEnvironment(env);
  std::vector<char*> argp = CStrings(args);
  std::vector<char*> envp = CStrings(envStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's input is always /dev/null; its output and error go to the given descriptors, or to
  // /dev/null when they are negative.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno; every failure is reported as
  // pid -1.
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool ReadLine(int fd, int timeoutMs, std::string* line) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  line->clear();
  while (true) {
    struct pollfd p = {fd, POLLIN, 0};
    const int left = RemainingMs(deadline);
    // A poll timeout or error gives false, and the part of the line read so far stays in *line.
    if (left == 0 || poll(&p, 1, left) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;  // one byte at a time: nothing past the line is taken
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// Polls wait4 with WNOHANG every millisecond instead of blocking, so the deadline can be checked;
// wait4 also fills usage, from which the peak memory is taken.
int Reap(pid_t pid, int timeoutMs, bool* timedOut, long* maxRssKb) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  struct rusage usage = {};
  int status = 0;
  while (true) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    // EINTR retries; any other wait4 error, such as no such child, returns -1 without killing
    // anything.
    if (done < 0 && errno != EINTR) return -1;
    if (RemainingMs(deadline) == 0) {
      if (timedOut) *timedOut = true;
      kill(pid, SIGKILL);
      // After SIGKILL a blocking wait4 reaps the child, so it is not left as a zombie.
      wait4(pid, &status, 0, &usage);
      if (maxRssKb) *maxRssKb = usage.ru_maxrss;
      return -1;
    }
    usleep(1000);
  }
  if (maxRssKb) *maxRssKb = usage.ru_maxrss;
  // A child ended by a signal, including the kill on timeout, gives -1 rather than its signal
  // number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs,
                         const std::function<void()>& childSetup) {
  if (childSetup) {
    // A set-up step runs between fork and exec, which posix_spawn cannot do.
    // The environment is changed in the child, so that the set-up step sees
    // it and may change it further.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = CStrings(args);
    return RunInChild(
        [&] {
          // Inside the child, standard input comes from /dev/null as on the spawn route; an entry
          // ending in '=' or holding no '=' at all unsets that name.
          const int devnull = open("/dev/null", O_RDONLY);
          if (devnull >= 0) dup2(devnull, 0);
          for (const std::string& entry : env) {
            const size_t eq = entry.find('=');
            const std::string name = entry.substr(0, eq);
            if (eq == std::string::npos || eq == entry.size() - 1) {
              unsetenv(name.c_str());
            } else {
              setenv(name.c_str(), entry.c_str() + eq + 1, 1);
            }
          }
          childSetup();
          execvp(argp[0], argp.data());
          // 127 is returned only when exec failed, and the parent sees it as the status.
          _exit(127);
        },
        false, timeoutMs);
  }
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the parent's read ends out of the child, while the dup2 onto descriptors 1
  // and 2 gives the child copies without the flag; any failure returns the default result, whose
  // status is -1.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return {};
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    CloseBoth(outPipe);
    return {};
  }
  const pid_t pid = StartProgram(argv, env, outPipe[1], errPipe[1]);
  // The parent closes its write ends at once; otherwise the pipes would keep a writer and Collect
  // would never see end of input.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return {};
  }
  return Collect(pid, outPipe[0], errPipe[0], timeoutMs);
}

int RunShell(const std::string& commandLine, int timeoutMs) {
  return RunProgram({"/bin/sh", "-c", commandLine}, {}, timeoutMs).status;
}

ProcessResult RunInChild(const std::function<void()>& body, bool stdoutTerminal, int timeoutMs) {
  int outFds[2] = {-1, -1};  // [0] read side in the parent, [1] child's side
  if (stdoutTerminal) {
    // Raw mode: the terminal passes bytes through unchanged ("\n" stays "\n").
    sim::RawPty pty;
    if (!sim::RawPty_Open(&pty, false, nullptr)) return {};
    outFds[0] = pty.master;
    outFds[1] = pty.slave;
  } else if (pipe(outFds) != 0) {
    return {};
  }
  int errPipe[2];
  if (pipe(errPipe) != 0) {
    CloseBoth(outFds);
    return {};
  }

  // All stdio streams are flushed before fork, so buffered text is not written twice, once by each
  // process.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFds[1], 1);
    dup2(errPipe[1], 2);
    // Once duplicated onto 1 and 2, the original descriptors are closed, leaving the write sides
    // open only through standard output and error.
    CloseBoth(outFds);
    CloseBoth(errPipe);
    body();
    // A body that returns normally ends the child with status 0.
    _exit(0);
  }
  close(outFds[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outFds[0]);
    close(errPipe[0]);
    return {};
  }
  return Collect(pid, outFds[0], errPipe[0], timeoutMs);
}

int RunUnprivileged(const std::function<int()>& fn, int timeoutMs) {
  return RunInChild(
             [&fn] {
               // Only root drops privileges, in the order groups, gid, then uid, since after
               // setuid the process could no longer change its groups or gid; any failure exits
               // with 250.
               if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                 _exit(250);
               _exit(fn());
             },
             false, timeoutMs)
      .status;
}

}  // namespace testsupport
