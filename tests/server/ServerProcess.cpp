#include "tests/server/ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/bird_maker.h"
#include "tests/support/process.h"

namespace servertest {

bool MakeBird(const std::string& path, unsigned build, const std::string& version, unsigned serial) {
  testsupport::BirdBuild bird;
  bird.build = build;
  bird.version = version;
  bird.model = "TestModel";
  bird.serial = serial;
  bird.loader = "0x20000000:random:200:" + std::to_string(build);
  bird.firmware = "0x0:random:3000:" + std::to_string(build + 1);
  return testsupport::MakeBird(path, bird);
}

bool MakeTestCA(const std::string& dir) {
  return testsupport::RunProgram({"/bin/sh", SERVER_MAKE_CA, dir}).status == 0;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool ServerProcess::Start(const std::vector<std::string>& options, const std::string& stderrPath) {
  Stop();
  // Requests to the local server go straight to it, whatever proxy the
  // environment names.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  std::vector<std::string> args = {SERVER_PYTHON, SERVER_SCRIPT};
  args.insert(args.end(), options.begin(), options.end());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = testsupport::StartProgram(args, {}, out[1], err);
  close(out[1]);
  if (err >= 0) close(err);
  if (pid_ < 0) {
    close(out[0]);
    error_ = "the server could not be started";
    return false;
  }

  // The first line is the base URL.
  std::string line;
  const bool complete = testsupport::ReadLine(out[0], 20000, &line);
  close(out[0]);
  if (!complete || line.empty()) {
    error_ = "no URL from the server (stderr in " + stderrPath + "): " + ReadFile(stderrPath);
    Stop();
    return false;
  }
  url_ = line;
  return true;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  testsupport::Reap(pid_, 5000);
  pid_ = -1;
  url_.clear();
}

}  // namespace servertest
