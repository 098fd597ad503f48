// A display that records what the engine shows the user, for tests.
#pragma once

#include <string>
#include <vector>

#include "updater/UpdaterDisplayInterface.h"

namespace testsupport {

class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool show) override {
    calls.push_back(show ? "show" : "hide");
    progressShown.push_back(show);
  }
  void update_progress(double fraction, const char*) override {
    calls.push_back("progress");
    progress.push_back(fraction);
  }
  void update_spinner(bool active, const char* label) override {
    calls.push_back("spinner");
    spinner.push_back(active);
    spinnerLabel = label ? label : "";
  }
  void info_message(const char* text) override {
    info.push_back(text);
    lines.push_back(std::string("I:") + text);
  }
  void error_message(const char* text) override {
    errors.push_back(text);
    lines.push_back(std::string("E:") + text);
  }

  // True when text was shown as an information or an error message.
  bool Said(const std::string& text) const {
    for (const std::string& line : lines)
      if (line.compare(2, std::string::npos, text) == 0) return true;
    return false;
  }

  std::vector<std::string> calls;  // "show", "hide", "progress", "spinner", in order
  std::vector<bool> progressShown;
  std::vector<double> progress;
  std::vector<bool> spinner;  // the spinner's active flag, per call
  std::string spinnerLabel;   // the label of the last spinner call
  std::vector<std::string> info;
  std::vector<std::string> errors;
  std::vector<std::string> lines;  // every message in order, "I:" or "E:" first
};

}  // namespace testsupport
