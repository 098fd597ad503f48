/*
 * Formats a message once and sends it to error_message or info_message, or, while muted, keeps
 * error texts for muted_errors().
 */
#include "updater/UpdaterDisplayInterface.h"

#include <stdarg.h>
#include <stdio.h>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (muted_ && level != ERROR) return;
  // vsnprintf cuts longer texts to 2047 characters and terminates them.
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  if (muted_) {
    // Texts stop being added once the collection reaches 1000 characters; the one that crosses the
    // limit is cut there.
    if (mutedErrors_.size() < 1000) {
      if (!mutedErrors_.empty()) mutedErrors_ += "; ";
      mutedErrors_ += buffer;
      if (mutedErrors_.size() > 1000) mutedErrors_.resize(1000);
    }
    return;
  }
  if (level == ERROR) {
    error_message(buffer);
  } else {
    info_message(buffer);
  }
}
