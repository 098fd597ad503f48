/*
 * Writes formatted text to up to two streams: an output filtered by package_bitmask and a recorded
 * file filtered by file_bitmask and flushed after each write. Streams and masks are atomics, so
 * the setters may run while other threads log; a call keeps the streams it loaded at its start.
 */
#include "platform/unix/Log.h"

#include <stdarg.h>

std::atomic<FILE*> Log::fh{nullptr};
std::atomic<uint32_t> Log::package_bitmask{0};
std::atomic<FILE*> Log::file{nullptr};
std::atomic<uint32_t> Log::file_bitmask{0};

namespace {

// A packages value of 0 always passes; otherwise one shared bit is enough, e.g. 0x4 passes mask
// 0x6 but not 0x2.
bool _wanted(uint32_t packages, uint32_t mask) { return packages == 0 || (packages & mask) != 0; }

}  // namespace

void Log::log(uint32_t packages, const char* format, ...) {
  FILE* out = fh.load();
  FILE* recorded = file.load();
  if (out != nullptr && !_wanted(packages, package_bitmask.load())) out = nullptr;
  if (recorded != nullptr && !_wanted(packages, file_bitmask.load())) recorded = nullptr;
  if (out == nullptr && recorded == nullptr) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf reports the untruncated length, so a 3000-character message is cut to 2047 bytes.
  size_t len = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  // One write per call so that the text of two threads never interleaves
  // within a call.
  if (out != nullptr) fwrite(buffer, 1, len, out);
  if (recorded != nullptr) {
    fwrite(buffer, 1, len, recorded);
    fflush(recorded);
  }
}

void Log::SetOutput(FILE* stream) { fh.store(stream); }

// The mask is stored first, so a log call that loads the new stream also loads its mask.
void Log::SetFile(FILE* stream, uint32_t packages) {
  file_bitmask.store(packages);
  file.store(stream);
}

// Unlike log, no mask applies and a newline is added.
void Log::Record(const char* text) {
  FILE* recorded = file.load();
  if (recorded == nullptr) return;
  fprintf(recorded, "%s\n", text);
  fflush(recorded);
}

void Log::ActivatePackage(uint32_t mask) { package_bitmask.fetch_or(mask); }

void Log::DeactivatePackage(uint32_t mask) { package_bitmask.fetch_and(~mask); }

uint32_t Log::ActivePackages() { return package_bitmask.load(); }
