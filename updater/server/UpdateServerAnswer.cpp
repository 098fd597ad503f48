#include "updater/server/UpdateServerAnswer.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform/unix/Log.h"

namespace {

// Walks a zero-terminated text the way strtok does, without changing it:
// each call skips leading delimiters, returns the text up to the next
// delimiter and steps over that one delimiter.
class Tokenizer {
 public:
  // A null text is read as empty, so every later next() returns false.
  explicit Tokenizer(const char* text) : pos_(text != nullptr ? text : "") {}

  bool next(const char* delimiters, std::string& token) {
    // Skipping leading delimiters is what makes runs of line feeds, or a leading line feed, count
    // as a single break.
    pos_ += strspn(pos_, delimiters);
    if (*pos_ == '\0') return false;
    size_t length = strcspn(pos_, delimiters);
    token.assign(pos_, length);
    pos_ += length;
    // Only one delimiter is stepped over; any further ones are skipped by the next call. Example:
    // "ok\n\nabc" gives "ok", then "abc", then false.
    if (*pos_ != '\0') pos_++;
    return true;
  }

 private:
  const char* pos_;
};

// Positions a tokenizer after the first line of the body.
Tokenizer _after_first_line(const char* body) {
  // The returned copy points into body, so body must outlive it.
  Tokenizer lines(body);
  std::string first;
  lines.next("\n", first);
  return lines;
}

}  // namespace

namespace UpdateServerAnswer {

bool Accepted(const char* body) {
  Tokenizer lines(body);
  std::string first;
  // Only the first two characters count, so "okay" is accepted too. An empty body, or one made
  // only of line feeds, is not.
  return lines.next("\n", first) && first.compare(0, 2, "ok") == 0;
}

void ParseQueryBuild(const char* body, std::string& build, std::string& version) {
  Tokenizer lines = _after_first_line(body);
  std::string line;
  // Stopping only at a line feed keeps a carriage return at the end of build, while version, read
  // with "\r\n", loses it.
  if (lines.next("\n", line)) build = line;
  if (lines.next("\r\n", line)) version = line;
}

void ParseGetBuild(const char* body, std::string& text) {
  Tokenizer lines = _after_first_line(body);
  text.clear();
  std::string line;
  if (lines.next("\n", line)) text = line;
}

void TakeGetBuild(std::string& body, std::string& text) {
  // The same lines as the tokenizer sees: the text ends at a zero byte, runs
  // of line feeds count as one.
  const size_t end = std::min(body.find('\0'), body.size());
  // Example: "ok\nABC\n" gives first = 0, a first line feed at 2, start = 3 and stop = 6. Resizing
  // to 6 and erasing the first 3 characters leaves "ABC".
  size_t first = body.find_first_not_of('\n');
  size_t start = std::string::npos;
  if (first < end) {
    size_t firstEnd = body.find('\n', first);
    if (firstEnd < end) start = body.find_first_not_of('\n', firstEnd);
  }
  text.clear();
  if (start >= end) {
    body.clear();
    return;
  }
  size_t stop = std::min(body.find('\n', start), end);
  // Cutting the tail before erasing the head means the erase shifts only the kept text.
  body.resize(stop);
  body.erase(0, start);
  // Swapping hands the body's buffer to text without copying it.
  text.swap(body);
  body.clear();
}

void ParseBuildList(const char* body, std::map<std::string, std::string>& builds) {
  Tokenizer lines = _after_first_line(body);
  std::string line;
  while (lines.next("\n", line)) {
    if (line.size() < 3) continue;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
    Tokenizer pieces(line.c_str());
    std::string build;
    std::string version;
    if (!pieces.next(";\r\n", build)) continue;
    // A line with no ";" still adds its build, with an empty version.
    pieces.next(";\r\n", version);
    // emplace leaves an existing key untouched, so a repeated build keeps its first version.
    builds.emplace(build, version);
    Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
  }
}

void ParseRecoveryInfo(const char* body, unsigned int* serial, unsigned int* build) {
  Tokenizer lines(body);
  std::string first;
  std::string second;
  std::string third;
  // The first line is read only for the log; it is not checked here.
  lines.next("\n", first);
  if (lines.next("\n", second) && serial != nullptr) {
    *serial = static_cast<unsigned int>(strtoul(second.c_str(), nullptr, 16));
  }
  if (lines.next("\n", third) && build != nullptr) {
    *build = static_cast<unsigned int>(strtoul(third.c_str(), nullptr, 0));
  }
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", first.c_str(), second.c_str(),
           third.c_str());
}

bool ParseDeviceJWT(const char* body, std::string& token) {
  Tokenizer lines = _after_first_line(body);
  std::string line;
  if (!lines.next("\n", line) || line.size() < 3) return false;
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
  Tokenizer parts(line.c_str());
  std::string header;
  std::string payload;
  std::string signature;
  // The tokenizer skips leading dots, so "a..b.c" splits as "a", "b", "c". The signature ends at a
  // carriage return or line feed.
  if (!parts.next(".", header) || !parts.next(".", payload) || !parts.next("\r\n", signature)) return false;
  if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
  token = header + "." + payload + "." + signature;
  return true;
}

}  // namespace UpdateServerAnswer
