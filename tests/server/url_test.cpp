/*
 * Pins down two small pieces of HTTPRequest: BuildURL, which appends a map of query pairs to a
 * base URL, and HTTPResponse, which gathers a body from chunks into one NUL-terminated buffer.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "updater/server/HTTPRequest.h"

namespace {

// std::map orders keys byte by byte, so "B" (0x42) precedes "a" (0x61); values go in as given, so
// "&" or "%20" stays literal, and an empty map adds no "?".
TEST(HTTPRequestBuildURL, AppendsPairsInKeyOrderEachFollowedByAmpersand) {
  using Query = std::map<std::string, std::string>;
  struct Case {
    Query query;
    const char* url;
  };
  const Case cases[] = {
      {{}, "http://h/cgi/u"},
      {{{"sn", "0A1B2C3D"}, {"op", "qu"}}, "http://h/cgi/u?op=qu&sn=0A1B2C3D&"},
      {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, "http://h/cgi/u?B=2&a=3&b=1&"},  // byte-wise key order
      {{{"fw", "2.10 beta"}}, "http://h/cgi/u?fw=2.10 beta&"},             // nothing is encoded
      {{{"fp", "1%202"}}, "http://h/cgi/u?fp=1%202&"},
      {{{"v", "a&b=c"}}, "http://h/cgi/u?v=a&b=c&"},
      {{{"empty", ""}}, "http://h/cgi/u?empty=&"},
  };
  for (const Case& c : cases) EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", c.query), c.url);
}

TEST(HTTPResponse, AccumulatesTheBodyAsTerminatedText) {
  HTTPResponse response("http://h/cgi/u?op=hi&");
  EXPECT_STREQ(response.get_request(), "http://h/cgi/u?op=hi&");
  EXPECT_EQ(response.get_status(), 0);
  EXPECT_STREQ(response.get_response(), "");
  // process appends exactly the given count: 5 bytes of "ok\n12", then 3 of "34\nignored", so the
  // body becomes "ok\n1234\n" with length 8; a null chunk of length 0 changes nothing.
  response.process("ok\n12", 5);
  response.process("34\nignored", 3);
  response.process(nullptr, 0);
  response.set_status(404);
  EXPECT_EQ(response.get_status(), 404);
  EXPECT_STREQ(response.get_response(), "ok\n1234\n");
  EXPECT_EQ(response.get_length(), 8u);
  // Callers may cut the text in place.
  response.get_response()[2] = '\0';
  EXPECT_STREQ(response.get_response(), "ok");
}

}  // namespace
