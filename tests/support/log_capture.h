// Captures the diagnostic log of one package in a temporary file while it
// lives.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "platform/unix/Log.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(uint32_t package) : package_(package), file_(tmpfile()) {
    Log::SetOutput(file_);
    Log::ActivatePackage(package_);
  }
  ~LogCapture() {
    Log::DeactivatePackage(package_);
    Log::SetOutput(nullptr);
    if (file_) fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What was logged so far.
  std::string Text() {
    if (!file_) return "";
    fflush(file_);
    rewind(file_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  uint32_t package_;
  FILE* file_;
};

}  // namespace testsupport
