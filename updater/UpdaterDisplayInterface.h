// The sink for everything the user is meant to read: messages, a progress
// bar and a spinner. The update engine only talks to this interface.
#pragma once

#include <string>

class UpdaterDisplayInterface {
 public:
  enum Level { INFO = 0, ERROR = 1 };

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool active, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

  // Formats into a 2048-byte buffer (cut to 2047 characters); level 1 goes
  // to error_message, any other level to info_message. Nothing when muted.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Muting silences message() only; progress and spinner still draw.
  // Muting starts a new muted_errors() collection.
  void mute_messages(bool mute) {
    if (mute && !muted_) mutedErrors_.clear();
    muted_ = mute;
  }
  // The error texts message() withheld during the last muting, joined with
  // "; " (at most about 1000 characters), so that a caller that muted a
  // step can still say why it failed.
  const std::string& muted_errors() const { return mutedErrors_; }

 protected:
  bool muted_ = false;
  std::string mutedErrors_;
};
