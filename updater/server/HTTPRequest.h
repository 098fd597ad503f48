// One blocking HTTP or HTTPS GET request over libcurl.
//
// The server's certificate is verified (peer and host name) against the
// system's CA store; when the environment variable CURL_CA_BUNDLE names a CA
// bundle file, that bundle replaces the system store. Every request is
// bounded in time (a connect time-out, a floor on the average speed and an
// overall ceiling) and in size (the caller names the largest body it takes).
#pragma once

#include <stdint.h>

#include <map>
#include <string>

// The answer of one GET: the URL that was requested, the HTTP status and the
// body. Returned by value; owns its text.
class HTTPResponse {
 public:
  explicit HTTPResponse(const char* request);

  // Appends length bytes to the body.
  void process(const char* data, unsigned long length);
  void set_status(long code) { status = code; }
  long get_status() const { return static_cast<long>(status); }
  // Where a redirect answer points (empty when the answer is not one).
  void set_redirect(const std::string& url) { redirect = url; }
  const std::string& get_redirect() const { return redirect; }
  const char* get_request() const { return request.c_str(); }
  // The body as zero-terminated text; callers may change it in place.
  char* get_response() { return &response[0]; }
  // The body's length in bytes (it may hold zero bytes of its own).
  size_t get_length() const { return response.size(); }
  // Makes room for a body of the length the server declared.
  void reserve(size_t length) { response.reserve(length); }
  // The body itself, moved out (the response is left empty).
  std::string take_body() { return std::move(response); }

 private:
  std::string request;
  int64_t status = 0;
  std::string response;
  std::string redirect;
};

class HTTPRequest {
 public:
  // Time limits of every request. A request gives up when the connection is
  // not made within connectTimeoutSeconds, when fewer than
  // lowSpeedBytesPerSecond arrive on average over any lowSpeedTimeSeconds
  // (any real server clears 1 KiB/s), or when the whole request takes longer
  // than totalTimeoutSeconds (the largest build at a modest 1 MB/s fits).
  struct Limits {
    long connectTimeoutSeconds = 15;
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedTimeSeconds = 30;
    long totalTimeoutSeconds = 3600;
  };

  // The largest body a small answer (ping, build query, lists, token) may hold.
  static constexpr size_t kSmallAnswerMax = 1024 * 1024;

  // Returns the URL: url, then, when query is not empty, "?" and
  // key "=" value "&" for every entry in key order. Nothing is encoded.
  static std::string BuildURL(const char* url, const std::map<std::string, std::string>& query);

  // Performs the GET of BuildURL(url, query) and returns the answer, whatever
  // its HTTP status. Throws std::runtime_error with libcurl's message on any
  // transport failure (name resolution, connection, TLS, a body cut short);
  // an unverifiable server certificate, a time limit that ended the request
  // and a body longer than maxBytes get messages saying so.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& query,
                          size_t maxBytes = kSmallAnswerMax);

  // Process-wide limits for all later requests (tests shorten them).
  static void SetLimits(const Limits& limits);
  static Limits GetLimits();
};
