// Entry point: parses the command line, prints the version line, shows the
// usage when no command was given, ensures the store directory and runs the
// commands in their fixed order.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "app/AppInfo.h"
#include "app/CLI_Display.h"
#include "app/CommandStatus.h"
#include "app/Commands.h"
#include "app/JSON_Display.h"
#include "app/Options.h"
#include "app/Parameters.h"
#include "app/Usage.h"
#include "common/aDirectory.h"
#include "platform/unix/Log.h"
#include "updater/StoreProblem.h"
#include "updater/Updater.h"

namespace {

// The exit status a handler's result stands for.
int _exit_status(int status) { return status == COMMAND_OK ? 0 : 1; }

// Names the phase of the run for the JSON result and progress objects.
void _phase(CLI_Display& display, const char* phase) {
  if (JSON_Display* json = display.json()) json->SetPhase(phase);
}

// -N and -G first (they leave a pending status, or end the run when their
// parameters are missing), then the first of the remaining commands, whose
// status ends the run.
int _run_commands(Parameters& params, CLI_Display& display, Updater& updater) {
  int pending = 0;
  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    _phase(display, "fingerprint");
    const int status = Command_Fingerprint(params, display, updater);
    if (status == COMMAND_END_RUN) return 1;
    pending = _exit_status(status);
  }
  if (params.commands.IsSet(CMD_GET)) {
    _phase(display, "get");
    const int status = Command_Get(params, display, updater);
    if (status == COMMAND_END_RUN) return 1;
    pending = _exit_status(status);
  }
  struct Final {
    uint32_t bit;
    const char* phase;
  };
  const Final finals[] = {{CMD_DISCOVER, "discover"}, {CMD_UPDATE, "update"}, {CMD_BUILDS, "builds"},
                          {CMD_LOCAL, "local_builds"}, {CMD_JWT, "token"},      {CMD_INFO, "info"},
                          {CMD_CHECK, "check"}};
  for (const Final& f : finals) {
    if (!params.commands.IsSet(f.bit)) continue;
    _phase(display, f.bit == CMD_UPDATE && params.transport == TRANSPORT_RECOVER ? "recover" : f.phase);
    switch (f.bit) {
      case CMD_DISCOVER: return _exit_status(Command_Discover(params, display, updater));
      case CMD_UPDATE: return _exit_status(Command_Update(params, display, updater));
      case CMD_BUILDS: return _exit_status(Command_Builds(params, display, updater));
      case CMD_LOCAL: return _exit_status(Command_Local(params, display, updater));
      case CMD_JWT: return _exit_status(Command_JWT(params, display, updater));
      case CMD_INFO: return _exit_status(Command_Info(params, display, updater));
      default: return _exit_status(Command_Check(params, display));
    }
  }
  return pending;
}

// The log file of -k: opened for appending (never blocking on a named pipe
// without a reader), it receives a header line, then the diagnostic log and
// every message of the run as they happen. Closed when the run ends.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile() {
    if (file_ == nullptr) return;
    Log::SetFile(nullptr, 0);
    fclose(file_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // False with errno set when the file cannot be opened for appending.
  bool Open(const std::string& name, uint32_t packages, int argc, char** argv) {
    const int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      close(fd);
      errno = EISDIR;
      return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = fdopen(fd, "a");
    if (file_ == nullptr) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    fprintf(file_, "%s\n", Header(argc, argv).c_str());
    fflush(file_);
    Log::SetFile(file_, packages);
    return true;
  }

  // "==== <date> Updater (Version: ...) command line: <words>"
  static std::string Header(int argc, char** argv) {
    char date[64] = "";
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &local);
    std::string header = std::string("==== ") + date + " " + kAppName + " (" + kAppVersionText + ") command line:";
    for (int i = 0; i < argc; ++i) {
      const std::string word = argv[i] != nullptr ? argv[i] : "";
      const bool quote = word.empty() || word.find_first_of(" \t'\"") != std::string::npos;
      header += " " + (quote ? "'" + word + "'" : word);
    }
    return header;
  }

 private:
  FILE* file_ = nullptr;
};

// The whole run on one display; returns the exit status.
int _run(const Parameters& first, uint32_t logPackages, CLI_Display& display, int argc, char** argv) {
  LogFile logFile;
  if (first.logFileGiven && !logFile.Open(first.logFileName, logPackages, argc, argv)) {
    const int error = errno;
    _phase(display, "log");
    _display_app_version(display);
    display.message(UpdaterDisplayInterface::ERROR, "Cannot open the log file %s: %s", first.logFileName.c_str(),
                    strerror(error));
    display.message(UpdaterDisplayInterface::ERROR, "Name a file that can be written with -k <file>.");
    return 1;
  }

  Parameters params;
  _phase(display, "parse");
  if (_get_params(display, argc, argv, &params) != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    return 1;
  }
  _display_app_version(display);

  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_COMMAND)) {
    _display_copyright(display);
    _display_usage(params.extendedUsage, params.helpRequested);
    return 0;
  }

  _phase(display, "store");
  std::string storage = params.storageDirectory;
  if (storage.empty()) {
    char home[2048] = "";
    const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
      display.message(UpdaterDisplayInterface::ERROR,
                      "Could not find the home directory; name a storage directory with -i <directory>");
      return 1;
    }
    storage = BuildPath(home, ".corvanta", nullptr);
  }
  const std::string storeDirectory = BuildPath(storage.c_str(), "updater", nullptr);
  if (aDirectory_Ensure(storeDirectory.c_str(), 0755) != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Could not find updater directory at %s", storeDirectory.c_str());
    _explain_store_directory(display, storeDirectory);
    return 1;
  }

  Updater updater(params.serverUrl.c_str(), storeDirectory.c_str(), display);
  return _run_commands(params, display, updater);
}

}  // namespace

int main(int argc, char** argv) {
  // A first, silent look at the line tells whether the run is logged to a
  // file (-k) and which display serves it (--json); the parse that counts
  // comes after, so that its messages reach the log file too.
  Parameters first;
  uint32_t logPackages = 0xFFFFFFFFu;  // -k without -X records every package
  {
    CLI_Display quiet;
    quiet.mute_messages(true);
    Log::SetOutput(nullptr);
    _get_params(quiet, argc, argv, &first);
    if (first.extendedUsage) logPackages = Log::ActivePackages();
    Log::DeactivatePackage(0xFFFFFFFFu);
  }
  Log::SetOutput(stderr);

  if (first.jsonOutput) {
    JSON_Display display;
    JSON_Display::InstallInterruptHandler();
    const int status = _run(first, logPackages, display, argc, argv);
    display.Result(status);
    return status;
  }
  CLI_Display display;
  return _run(first, logPackages, display, argc, argv);
}
