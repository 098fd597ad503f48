/*
 * Builds catalogs of BIRD files through the bird_maker helper, and runs the Python update server
 * as a child process on a catalog. Start sends the server's standard output to a pipe and its
 * standard error to a log file beside the catalog, then takes the first output line as the base
 * URL. Stop terminates and reaps the child, closes the pipe and clears the URL; Start calls Stop
 * first, so one object can be restarted. The destructor stops the server and also removes the log.
 */
#include "tests/e2e_builds/LocalServer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/aDirectory.h"
#include "tests/support/bird_maker.h"

namespace {

// Monotonic milliseconds, used only to keep log file names distinct.
long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool MakeBird(const std::string& path, const BirdSpec& spec) {
  testsupport::BirdBuild build;
  build.build = spec.build;
  build.version = spec.version;
  build.model = spec.model;
  build.loader = "0x10000000:random:256";
  // The build number seeds the random firmware, so different builds get different bytes and the
  // same build gives the same bytes.
  build.firmware = "0x0:random:" + std::to_string(spec.firmwareBytes) + ":" + std::to_string(spec.build);
  return testsupport::MakeBird(path, build);
}

bool MakeCatalogDevice(const std::string& catalog, const std::string& serial, const std::vector<BirdSpec>& builds,
                       const std::string& token, const std::string& latest) {
  std::string dir = catalog + "/devices/" + serial;
  // Each build becomes BUILD.bird. The first failure returns false and leaves whatever was already
  // made; token and latest are written only when non-empty, each with a newline.
  if (aDirectory_Ensure(dir.c_str(), 0755) != aErrNone) return false;
  for (const BirdSpec& b : builds) {
    if (!MakeBird(dir + "/" + std::to_string(b.build) + ".bird", b)) return false;
  }
  if (!token.empty()) std::ofstream(dir + "/token") << token << "\n";
  if (!latest.empty()) std::ofstream(dir + "/latest") << latest << "\n";
  return true;
}

LocalServer::~LocalServer() {
  Stop();
  if (!logPath_.empty()) unlink(logPath_.c_str());
}

std::string LocalServer::Start(const std::string& catalog, const std::vector<std::string>& options,
                               const std::string& certDir) {
  Stop();
  // Removes the previous run's log before a new name is chosen.
  if (!logPath_.empty()) unlink(logPath_.c_str());
  std::vector<std::string> argv = {"python3", std::string(UPDATER_SOURCE_DIR) + "/sim/update_server/server.py",
                                   "--catalog", catalog};
  if (!certDir.empty()) {
    argv.insert(argv.end(), {"--cert", certDir + "/server.pem", "--key", certDir + "/server.key"});
  }
  argv.insert(argv.end(), options.begin(), options.end());
  // The log sits beside the catalog, under a path that does not go through
  // the catalog itself: a "catalog/.." path can no longer be unlinked once a
  // test has removed the catalog, and the log would be left behind.
  std::filesystem::path where = std::filesystem::absolute(catalog).lexically_normal();
  // A trailing slash leaves no filename, so the path steps up once: "/tmp/x/catalog/" becomes
  // "/tmp/x/catalog", and the log lands in /tmp/x.
  if (!where.has_filename()) where = where.parent_path();
  // Process id plus milliseconds keeps names apart across parallel test processes and restarts.
  logPath_ = (where.parent_path() / ("server-" + std::to_string(getpid()) + "-" + std::to_string(NowMs()) + ".log")).string();
  int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    if (logFd >= 0) close(logFd);
    return "";
  }
  pid_ = testsupport::StartProgram(argv, {}, outPipe[1], logFd);
  // The parent's copy of the write end must be closed; otherwise ReadLine would never see end of
  // file if the server died.
  close(outPipe[1]);
  if (logFd >= 0) close(logFd);
  stdout_ = outPipe[0];
  if (pid_ <= 0) {
    Stop();
    return "";
  }
  std::string line;
  // python start-up on a loaded machine
  if (!testsupport::ReadLine(stdout_, 60000, &line)) {
    fprintf(stderr, "local server did not start: %s\n", Diagnostics().c_str());
    Stop();
    return "";
  }
  url_ = line;
  return url_;
}

void LocalServer::Stop() {
  if (pid_ > 0) {
    // SIGTERM, then wait up to 5000 ms to reap the child.
    kill(pid_, SIGTERM);
    testsupport::Reap(pid_, 5000);
    pid_ = -1;
  }
  if (stdout_ >= 0) {
    close(stdout_);
    stdout_ = -1;
  }
  url_.clear();
}

// Reads logPath_, which Stop leaves in place, so the log stays readable after a failed start.
std::string LocalServer::Diagnostics() const { return ReadFileText(logPath_); }

bool MakeTestCA(const std::string& dir) {
  RunResult r = RunProgram({std::string(UPDATER_SOURCE_DIR) + "/sim/update_server/make_test_ca.sh", dir});
  // The script's standard error is printed, so a failing test shows why.
  if (r.status != 0) fprintf(stderr, "make_test_ca.sh failed: %s\n", r.err.c_str());
  return r.status == 0;
}

// A missing file gives an empty string.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
