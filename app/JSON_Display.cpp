#include "app/JSON_Display.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/unix/Log.h"

namespace {

// Shared with the signal handler: the phase text (always one with static
// storage) and whether the result line has been written.
std::atomic<const char*> s_phase{"start"};
std::atomic<bool> s_resultWritten{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<const char*>::is_always_lock_free, "the signal handler needs a lock-free pointer");

void _write_all(const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void _append(char* line, size_t size, size_t& at, const char* text) {
  while (*text != '\0' && at + 1 < size) line[at++] = *text++;
  line[at] = '\0';
}

// Only async-signal-safe calls: the line is put together by hand (the phase
// names are plain words that need no escaping).
void _on_interrupt(int) {
  if (!s_resultWritten.exchange(true)) {
    char line[256];
    size_t at = 0;
    _append(line, sizeof line, at, "{\"type\":\"result\",\"ok\":false,\"exit\":1,\"error\":{\"phase\":\"");
    _append(line, sizeof line, at, s_phase.load());
    _append(line, sizeof line, at, "\",\"message\":\"Interrupted\"}}\n");
    _write_all(line, at);
  }
  _exit(1);
}

uint64_t _now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool _is_warning(const char* text) { return strncmp(text, "Warning: ", 9) == 0; }

}  // namespace

JSON_Display::JSON_Display() { s_resultWritten.store(false); }

void JSON_Display::display_progress(bool) {}

void JSON_Display::update_progress(double fraction, const char* label) {
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  // The interface carries a fraction: done and total are percent.
  const int percent = static_cast<int>(100 * fraction);
  progress(label != nullptr ? label : s_phase.load(), percent, 100, percent == 100);
}

void JSON_Display::update_spinner(bool active, const char* label) {
  // A spinner turns while the amount of work is unknown.
  if (active) progress(label != nullptr ? label : s_phase.load(), nullptr, nullptr, false);
}

void JSON_Display::info_message(const char* text) {
  fprintf(stderr, "%s\n", text);
  Log::Record(text);
}

void JSON_Display::error_message(const char* text) {
  fprintf(stderr, "%s\n", text);
  Log::Record(text);
  if (_is_warning(text)) return;
  if (!errors_.empty()) errors_ += "\n";
  errors_ += text;
}

void JSON_Display::Emit(const Json& object) {
  // Texts from modules and the server need not be UTF-8: bad bytes become
  // U+FFFD instead of an exception.
  std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  _write_all(line.data(), line.size());
}

void JSON_Display::SetPhase(const char* phase) {
  s_phase.store(phase);
  errors_.clear();
  progressShown_ = false;
}

void JSON_Display::progress(const char* phase, const Json& done, const Json& total,
                            bool force) {
  const uint64_t now = _now_ms();
  // A new phase shows at once; within one, a few objects a second at most.
  if (progressShown_ && !force && lastProgressPhase_ == phase && now - lastProgressMs_ < kProgressIntervalMs) return;
  progressShown_ = true;
  lastProgressPhase_ = phase;
  lastProgressMs_ = now;
  Emit({{"type", "progress"}, {"phase", phase}, {"done", done}, {"total", total}});
}

void JSON_Display::Result(int exitStatus) {
  if (s_resultWritten.exchange(true)) return;
  Json result = {{"type", "result"}, {"ok", exitStatus == 0}, {"exit", exitStatus}};
  if (exitStatus == 0) {
    result["error"] = nullptr;
  } else {
    if (!errorPhase_.empty()) {
      result["error"] = {{"phase", errorPhase_}, {"message", errorMessage_}};
    } else {
      result["error"] = {{"phase", s_phase.load()}, {"message", errors_}};
    }
  }
  for (auto& field : resultFields_.items()) result[field.key()] = field.value();
  Emit(result);
}

void JSON_Display::InstallInterruptHandler() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = _on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
