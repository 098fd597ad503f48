// Runs a program, or a piece of code, in a child process with a bounded
// wait, and collects what it writes to its standard output and error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;  // exit status; -1 when it did not exit normally, timed out or did not start
  bool timedOut = false;
  std::string out;    // standard output
  std::string err;    // standard error
  long maxRssKb = 0;  // the child's peak resident memory, in KiB
};

// Runs argv[0] (looked up in PATH when it holds no '/') with the arguments,
// standard input from /dev/null. env holds extra environment entries
// ("NAME=value"; "NAME=" with nothing after it removes NAME). childSetup,
// when given, runs in the child just before the program starts (to change
// user, for example). The program is killed when it runs longer than
// timeoutMs.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         int timeoutMs = 60000, const std::function<void()>& childSetup = nullptr);

// Runs a command line with /bin/sh (redirections and all) as RunProgram
// does; returns its exit status, -1 when it did not exit normally in time.
int RunShell(const std::string& commandLine, int timeoutMs = 60000);

// Runs body in a forked child with standard output and standard error on
// pipes, or standard output on a raw pseudo-terminal when stdoutTerminal.
// The child ends with _exit(0) after body (or with body's own _exit),
// without flushing stdio, so text that was only buffered is lost.
ProcessResult RunInChild(const std::function<void()>& body, bool stdoutTerminal = false, int timeoutMs = 10000);

// Runs fn (returning 0..249) in a forked child; when the tests run as root
// the child first becomes the unprivileged user 65534. Returns fn's result,
// 250 when privileges could not be dropped, -1 when the child did not exit
// within timeoutMs.
int RunUnprivileged(const std::function<int()>& fn, int timeoutMs = 30000);

// Starts argv[0] as RunProgram does, with its standard output and error on
// the given descriptors (-1: /dev/null), and returns at once: the child's
// pid, or -1. Reap it with Reap.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd);

// Reads fd up to its first newline, waiting at most timeoutMs in all (a
// server's first line names where it listens). True with the line, without
// the newline, in *line; false when the input ended or time ran out first.
bool ReadLine(int fd, int timeoutMs, std::string* line);

// Waits at most timeoutMs for pid to end, killing it (SIGKILL) when it does
// not. Returns its exit status, -1 when it did not exit normally.
int Reap(pid_t pid, int timeoutMs, bool* timedOut = nullptr, long* maxRssKb = nullptr);

}  // namespace testsupport
