/*
 * Sends each update-server request and reads its answer. Every operation builds a query map and
 * passes it to _exchange, which runs HTTPRequest::GET and lets a response through only when its
 * status is 200 and its first line begins with "ok". Otherwise _exchange leaves the reason in
 * thread-local strings, which LastTransportError and LastFailure read. Accepted bodies go to the
 * UpdateServerAnswer parsers. SortBuildsByVersion orders a build list with keys taken from
 * SplitTessalineVersion.
 */
#include "updater/server/UpdateServerRequest.h"

#include <stdio.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/aVersion.h"
#include "platform/unix/Log.h"
#include "updater/BirdFile.h"
#include "updater/server/HTTPRequest.h"
#include "updater/ShownText.h"
#include "updater/server/UpdateServerAnswer.h"
#include "updater/server/UpdateServerUrls.h"

namespace {

using Query = std::map<std::string, std::string>;

// Why the last request of this thread could not reach the server (empty when
// it did). Per thread, because fetches run on a worker thread.
thread_local std::string t_lastTransportError;
// Holds any reason a request failed: a transport error, a status other than 200, an answer not
// starting with "ok", or, for GetDeviceJWT, an answer with no token.
thread_local std::string t_lastFailure;

// A build answer is "ok", a line feed and the base64 text of the largest
// BIRD file the tool accepts.
const size_t kBuildAnswerMax = 4 * ((static_cast<size_t>(BirdFile::MAX_FILE_SIZE) + 2) / 3) + 64;


// Eight upper-case hexadecimal digits with leading zeros; for example, serial 0x1A2B becomes
// "00001A2B".
std::string _serial_text(unsigned int serial) {
  char text[16];
  snprintf(text, sizeof(text), "%08X", serial);
  return text;
}

// Sends the request and returns the response when the server accepted it
// (status 200, first line "ok"); otherwise logs why and returns null.
std::unique_ptr<HTTPResponse> _exchange(const char* name, const char* url, Query& query,
                                        size_t maxBytes = HTTPRequest::kSmallAnswerMax) {
  // A null url means the default server address.
  if (url == nullptr) url = kDefaultHttpUrl;
  std::unique_ptr<HTTPResponse> response;
  // Both reasons are cleared first, so after each request they describe that request only.
  t_lastTransportError.clear();
  t_lastFailure.clear();
  try {
    response = std::make_unique<HTTPResponse>(HTTPRequest::GET(url, query, maxBytes));
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    t_lastTransportError = e.what();
    t_lastFailure = e.what();
    return nullptr;
  }
  // Any status other than 200 is a failure, redirects included. Only the redirect target is
  // reported; it is not requested.
  if (response->get_status() != 200) {
    t_lastFailure = "The server answered with HTTP status " + std::to_string(response->get_status()) +
                    " instead of 200";
    if (!response->get_redirect().empty()) {
      t_lastFailure += "; it redirects to " + ShownText(response->get_redirect(), 200) +
                       ", which is not followed: give that address with -u if it is the update server";
    }
    if (std::string(name) == "ping") {
      Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response->get_status()),
               response->get_response());
    } else {
      Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response->get_status()),
               response->get_response());
    }
    return nullptr;
  }
  if (!UpdateServerAnswer::Accepted(response->get_response())) {
    // The copy ends at the first zero byte, and the quoted first line ends at its line feed.
    const std::string body(response->get_response());
    const std::string first = body.substr(0, body.find('\n'));
    t_lastFailure = first.empty() ? "The server's answer was empty instead of \"ok\""
                                  : "The server's answer was \"" + ShownText(first, 80) + "\" instead of \"ok\"";
    Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response->get_request());
    return nullptr;
  }
  return response;
}

// A version reduced to the 8-bit numbers that are compared, or not valid.
struct SortKey {
  bool valid = false;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;
};

// Example: "1.2.3" gives the numbers 1, 2 and 3 and is valid. "1.2" is not three pieces, and
// "1.x.3" makes stoi throw; both leave the key invalid.
SortKey _sort_key(const std::string& version) {
  SortKey key;
  std::vector<std::string> pieces = UpdateServerRequest::SplitTessalineVersion(version);
  if (pieces.size() != 3) return key;
  uint8_t numbers[3];
  try {
    for (size_t i = 0; i < 3; i++) numbers[i] = static_cast<uint8_t>(std::stoi(pieces[i]));
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
    return key;
  }
  key.valid = true;
  key.major = numbers[0];
  key.minor = numbers[1];
  key.patch = numbers[2];
  return key;
}

// True when a's version is greater than b's. Invalid versions order after
// every valid one and are equal among themselves, so the ordering stays a
// strict weak ordering.
bool _sortVersion(const SortKey& a, const SortKey& b) {
  // A valid key sorts before an invalid one whichever side it is on, and two invalid keys compare
  // equal.
  if (a.valid != b.valid) return a.valid;
  if (!a.valid) return false;
  return !aVersion_IsAtLeastCompare(b.major, b.minor, b.patch, a.major, a.minor, a.patch);
}

}  // namespace

bool UpdateServerRequest::ping(const char* url) {
  // This fixed query is the whole request; only acceptance of the answer is checked.
  Query query{{"op", "hi"}, {"rv", "2"}};
  return _exchange("ping", url, query) != nullptr;
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& version,
                                     const char* url) {
  Query query{{"op", "qu"}, {"sn", _serial_text(serial)}};
  std::unique_ptr<HTTPResponse> response = _exchange("QueryBuild", url, query);
  if (!response) return false;
  UpdateServerAnswer::ParseQueryBuild(response->get_response(), build, version);
  return true;
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* version, const char* build,
                                   std::string& text, const char* url, bool noCal) {
  // Null version and build are sent as empty values. no_cal is always sent, as "true" or "false".
  Query query{{"op", "bird"},
              {"sn", _serial_text(serial)},
              {"fw", version != nullptr ? version : ""},
              {"bld", build != nullptr ? build : ""},
              {"no_cal", noCal ? "true" : "false"}};
  // The larger bound admits the base64 text of a whole build file.
  std::unique_ptr<HTTPResponse> response = _exchange("GetBuild", url, query, kBuildAnswerMax);
  if (!response) return false;
  // The body is moved out and the response freed before parsing, so a large build is held in only
  // one string at a time.
  std::string body = response->take_body();
  response.reset();
  UpdateServerAnswer::TakeGetBuild(body, text);
  return true;
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
  // Cleared first, so a failed request leaves an empty list rather than an old one.
  builds.clear();
  Query query{{"op", "builds"}, {"sn", _serial_text(serial)}};
  std::unique_ptr<HTTPResponse> response = _exchange("GetBuildList", url, query);
  if (!response) return false;
  UpdateServerAnswer::ParseBuildList(response->get_response(), builds);
  return true;
}

bool UpdateServerRequest::GetRecoveryInfo(unsigned int* fingerprint, unsigned int* serial, unsigned int* build,
                                          const char* url) {
  // fingerprint must point to at least four words.
  if (fingerprint == nullptr) return false;
  char fp[64];
  // The "%%" escape writes a literal "%20" between the four 8-digit words, and BuildURL sends it
  // unchanged.
  snprintf(fp, sizeof(fp), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
           fingerprint[3]);
  Query query{{"op", "fix"}, {"fp", fp}, {"brief", "true"}};
  std::unique_ptr<HTTPResponse> response = _exchange("GetRecoveryInfo", url, query);
  if (!response) return false;
  UpdateServerAnswer::ParseRecoveryInfo(response->get_response(), serial, build);
  return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& token, const char* url) {
  Query query{{"op", "ent_jwt"}, {"sn", _serial_text(serial)}, {"json", "false"}};
  std::unique_ptr<HTTPResponse> response = _exchange("GetDeviceJWT", url, query);
  if (!response) return false;
  if (!UpdateServerAnswer::ParseDeviceJWT(response->get_response(), token)) {
    // The request itself succeeded, so only the general failure reason is set; the transport
    // reason stays empty.
    t_lastFailure = "The server's answer held no token";
    return false;
  }
  return true;
}

std::vector<std::string> UpdateServerRequest::SplitTessalineVersion(std::string version) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    pieces.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 3) pieces.clear();
  return pieces;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
  struct Entry {
    std::pair<std::string, std::string> build;
    SortKey key;
  };
  std::vector<Entry> entries;
  entries.reserve(builds.size());
  // Each version is parsed once here rather than in every comparison made while sorting.
  for (const auto& pair : builds) entries.push_back({pair, _sort_key(pair.second)});
  // A stable sort keeps builds whose versions compare equal, and all invalid ones, in the map's
  // build-name order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return _sortVersion(a.key, b.key); });
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(entries.size());
  for (auto& entry : entries) sorted.push_back(std::move(entry.build));
  return sorted;
}

// Returns a copy of this thread's value, so a later request on another thread does not change it.
std::string UpdateServerRequest::LastTransportError() { return t_lastTransportError; }

std::string UpdateServerRequest::LastFailure() { return t_lastFailure; }
