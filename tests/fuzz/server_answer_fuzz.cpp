// Feeds arbitrary answer bodies to every update-server answer parser and the
// build sort, and checks what each promises about its results.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "updater/server/UpdateServerAnswer.h"
#include "updater/server/UpdateServerRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // c_str gives the parsers a zero-terminated copy, which the raw fuzz bytes are not; a zero byte
  // inside the input ends the text the parsers see, while TakeGetBuild below still gets the whole
  // body.
  std::string body(reinterpret_cast<const char*>(data), size);
  const char* text = body.c_str();

  UpdateServerAnswer::Accepted(text);

  // The outputs start as "unchanged", so a parser that rejects the answer and leaves them
  // untouched still passes the newline checks that follow.
  std::string build = "unchanged";
  std::string version = "unchanged";
  UpdateServerAnswer::ParseQueryBuild(text, build, version);
  if (build.find('\n') != std::string::npos || version.find_first_of("\r\n") != std::string::npos) abort();

  std::string payload = "unchanged";
  UpdateServerAnswer::ParseGetBuild(text, payload);
  if (payload.find('\n') != std::string::npos) abort();
  // The in-place parse of a build answer gives the same text.
  std::string moved = body;
  std::string taken = "unchanged";
  // TakeGetBuild works on the full body string, and moved must come back empty whether or not a
  // payload was found.
  UpdateServerAnswer::TakeGetBuild(moved, taken);
  if (taken != payload || !moved.empty()) abort();

  std::map<std::string, std::string> builds;
  UpdateServerAnswer::ParseBuildList(text, builds);
  for (const auto& entry : builds) {
    if (entry.first.empty() || entry.first.find_first_of(";\r\n") != std::string::npos) abort();
  }
  // The sort may reorder but must keep every pair: the same count, and each key still mapped to
  // its original value.
  auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
  if (sorted.size() != builds.size()) abort();
  for (const auto& entry : sorted) {
    auto found = builds.find(entry.first);
    if (found == builds.end() || found->second != entry.second) abort();
  }

  unsigned int serial = 0;
  unsigned int number = 0;
  // Only the absence of crashes is checked here; serial and number are not inspected.
  UpdateServerAnswer::ParseRecoveryInfo(text, &serial, &number);

  std::string token;
  // A true result must come with a token of at least 8 characters and no newline, and a false
  // result must leave the token empty.
  if (UpdateServerAnswer::ParseDeviceJWT(text, token)) {
    if (token.size() < 8 || token.find('\n') != std::string::npos) abort();
  } else if (!token.empty()) {
    abort();
  }
  return 0;
}
