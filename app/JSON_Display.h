// The display of --json: standard output carries only JSON Lines, one
// object per line, each with a "type"; every human message goes to standard
// error; progress becomes "progress" objects, a few a second at most, and
// nothing is drawn. Every run ends with exactly one "result" object, also
// when it is interrupted.
#pragma once

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/CLI_Display.h"

// Objects keep their keys in the order written, so "type" comes first.
using Json = nlohmann::ordered_json;

class JSON_Display : public CLI_Display {
 public:
  JSON_Display();

  JSON_Display* json() override { return this; }

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

  // Writes the object as one line on standard output, in one write.
  void Emit(const Json& object);
  // Names what the run is doing now (a text with static storage: "parse",
  // "update", ...): the phase of progress objects and of a failure.
  void SetPhase(const char* phase);
  // A field added to the result object (the -U handler's figures).
  void SetResultField(const char* key, const Json& value) { resultFields_[key] = value; }
  // The error of the result when it is known better than by the display's
  // phase and error lines (the update engine's own phase and failure line).
  void SetError(const std::string& phase, const std::string& message) {
    errorPhase_ = phase;
    errorMessage_ = message;
  }
  // Writes the result object for the exit status; only the first call of a
  // run writes. The error part holds the phase and the error lines printed
  // since the phase began.
  void Result(int exitStatus);

  // From now on SIGINT and SIGTERM end the run with a result object that
  // says it was interrupted, and exit status 1.
  static void InstallInterruptHandler();

  // Shortest time between two progress objects of the same phase (the
  // final one of a bar, at 100 percent, always shows).
  static constexpr uint64_t kProgressIntervalMs = 250;

 private:
  void progress(const char* phase, const Json& done, const Json& total, bool force);

  std::string errors_;  // error lines of the current phase
  std::string errorPhase_;
  std::string errorMessage_;
  Json resultFields_ = Json::object();
  uint64_t lastProgressMs_ = 0;
  std::string lastProgressPhase_;
  bool progressShown_ = false;
};
