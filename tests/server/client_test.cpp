// The update-server client against the real local server process, over HTTP
// and HTTPS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/ServerProcess.h"
#include "updater/server/HTTPRequest.h"
#include "updater/server/UpdateServerRequest.h"

namespace servertest {
namespace {

const unsigned kSerial = 0x0A1B2C3D;
const char kToken[] = "eyJhbGciOiJub25lIn0.eyJzbiI6IjBBMUIyQzNEIn0.c2lnbmF0dXJl";

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// Decodes base64 text; "" when it does not decode.
std::string Decode(const std::string& text) {
  unsigned long length = 0;
  std::unique_ptr<unsigned char, FreeDeleter> bytes(base64_decode(text.data(), text.size(), &length));
  return bytes ? std::string(reinterpret_cast<char*>(bytes.get()), length) : std::string();
}

// A catalog with one device of three builds (latest 1240) and a damaged file
// that the server leaves out of its lists, a recovery image under DEADDEAD,
// two fingerprints and a token.
class Catalog {
 public:
  bool Make() {
    std::string dev = dir.path() + "/devices/0A1B2C3D";
    std::string rec = dir.path() + "/devices/DEADDEAD";
    return testsupport::RunProgram({"/bin/mkdir", "-p", dev, rec}).status == 0 &&
           MakeBird(dev + "/1234.bird", 1234, "2.10.3", kSerial) &&
           MakeBird(dev + "/1240.bird", 1240, "2.11.0", kSerial) &&
           MakeBird(dev + "/1300.bird", 1300, "2.9.7", kSerial) && WriteText(dev + "/latest", "1240\n") &&
           WriteText(dev + "/1500.bird", "not a BIRD file") &&
           WriteText(dev + "/token", std::string(kToken) + "\n") &&
           MakeBird(rec + "/900.bird", 900, "1.0.0", 0xDEADDEAD) &&
           WriteText(dir.path() + "/fingerprints",
                     "# chip words, serial, build\n"
                     "00000001 00000002 00000003 00000004 0A1B2C3D\n"
                     "AAAAAAAA BBBBBBBB CCCCCCCC DDDDDDDD DEADDEAD 900\n");
  }
  std::string path() const { return dir.path(); }
  std::string device(const std::string& file) const { return dir.path() + "/devices/0A1B2C3D/" + file; }

 private:
  TempDir dir;
};

// A suite's catalog, work folder and local server, made once for all its
// tests (Suite names the suite, so that each has its own).
template <typename Suite>
class ServedCatalog : public ::testing::Test {
 protected:
  // Makes the catalog and the work folder; the server is the suite's to start.
  static void MakeCatalog() {
    catalog = new Catalog();
    work = new TempDir();
    ASSERT_TRUE(catalog->Make());
  }
  static void TearDownTestSuite() {
    delete server;
    delete work;
    delete catalog;
    server = nullptr;
    work = nullptr;
    catalog = nullptr;
  }
  const char* url() const { return server->url().c_str(); }

  static Catalog* catalog;
  static TempDir* work;
  static ServerProcess* server;
};

template <typename Suite>
Catalog* ServedCatalog<Suite>::catalog = nullptr;
template <typename Suite>
TempDir* ServedCatalog<Suite>::work = nullptr;
template <typename Suite>
ServerProcess* ServedCatalog<Suite>::server = nullptr;

class HttpClient : public ServedCatalog<HttpClient> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(MakeCatalog());
    server = new ServerProcess();
    ASSERT_TRUE(server->Start({"--catalog", catalog->path(), "--request-log", RequestLog()},
                              work->path() + "/server.err"))
        << server->error();
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    unsetenv("CURL_CA_BUNDLE");
  }
  static std::string RequestLog() { return work->path() + "/requests.log"; }
  // The request targets the server saw since the last call.
  std::vector<std::string> NewRequests() {
    std::string all = ReadFile(RequestLog());
    std::vector<std::string> lines;
    size_t start = seen_;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) break;
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    seen_ = start;
    return lines;
  }

  size_t seen_ = 0;
};

TEST_F(HttpClient, EachRequestSendsItsQueryAndReadsTheAnswer) {
  NewRequests();
  struct Case {
    const char* name;
    std::function<void(const char* url)> request;
    const char* target;
  };
  const Case cases[] = {
      {"ping", [](const char* u) { EXPECT_TRUE(UpdateServerRequest::ping(u)); }, "/cgi/u?op=hi&rv=2&"},
      {"QueryBuild",
       [](const char* u) {
         std::string build, version;
         EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, version, u));
         EXPECT_EQ(build, "1240");
         EXPECT_EQ(version, "2.11.0");
       },
       "/cgi/u?op=qu&sn=0A1B2C3D&"},
      {"GetBuildList",
       [](const char* u) {
         std::map<std::string, std::string> builds{{"stale", "entry"}};
         EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, u));
         std::map<std::string, std::string> expected{{"1234", "2.10.3"}, {"1240", "2.11.0"}, {"1300", "2.9.7"}};
         EXPECT_EQ(builds, expected);
       },
       "/cgi/u?op=builds&sn=0A1B2C3D&"},
      {"GetBuild",
       [](const char* u) {
         std::string text;
         EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.10.3", "1234", text, u, false));
         EXPECT_EQ(Decode(text), ReadFile(catalog->device("1234.bird")));
       },
       "/cgi/u?bld=1234&fw=2.10.3&no_cal=false&op=bird&sn=0A1B2C3D&"},
      {"GetBuild no_cal",
       [](const char* u) {
         std::string text;
         EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.11.0", "1300", text, u, true));
         EXPECT_FALSE(Decode(text).empty());
       },
       "/cgi/u?bld=1300&fw=2.11.0&no_cal=true&op=bird&sn=0A1B2C3D&"},
      {"GetRecoveryInfo",
       [](const char* u) {
         unsigned fp[4] = {1, 2, 3, 4};
         unsigned serial = 0, build = 0;
         EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &build, u));
         EXPECT_EQ(serial, kSerial);
         EXPECT_EQ(build, 1240u);
       },
       "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&"},
      {"GetRecoveryInfo default image",
       [](const char* u) {
         unsigned fp[4] = {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD};
         unsigned serial = 0, build = 0;
         EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &build, u));
         EXPECT_EQ(serial, 0xDEADDEADu);
         EXPECT_EQ(build, 900u);
       },
       "/cgi/u?brief=true&fp=AAAAAAAA%20BBBBBBBB%20CCCCCCCC%20DDDDDDDD&op=fix&"},
      {"GetDeviceJWT",
       [](const char* u) {
         std::string token;
         EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, u));
         EXPECT_EQ(token, kToken);
       },
       "/cgi/u?json=false&op=ent_jwt&sn=0A1B2C3D&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.request(url());
    EXPECT_EQ(NewRequests(), std::vector<std::string>{c.target});
  }
}

TEST_F(HttpClient, SerialIsSentAsEightUpperCaseHexDigits) {
  NewRequests();
  std::string build = "kept", version = "kept";
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(0xab, build, version, url()));
  EXPECT_EQ(NewRequests(), std::vector<std::string>{"/cgi/u?op=qu&sn=000000AB&"});
}

TEST_F(HttpClient, RefusedRequestsLeaveOutputsAlone) {
  std::string build = "kept", version = "kept", text = "kept", token = "kept";
  std::map<std::string, std::string> builds{{"stale", "entry"}};
  unsigned fp[4] = {9, 9, 9, 9};
  unsigned serial = 5, number = 6;
  const unsigned unknown = 0x12345678;
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(unknown, build, version, url()));
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "2.10.3", "999", text, url(), false));
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(unknown, builds, url()));
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &number, url()));
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(unknown, token, url()));
  EXPECT_EQ(build, "kept");
  EXPECT_EQ(version, "kept");
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(token, "kept");
  EXPECT_TRUE(builds.empty()) << "the build list is emptied before the request";
  EXPECT_EQ(serial, 5u);
  EXPECT_EQ(number, 6u);
}

TEST_F(HttpClient, NotFoundIsAnAnswerNotAnException) {
  std::map<std::string, std::string> query{{"op", "hi"}};
  std::string base = server->url();
  base.replace(base.rfind("/cgi/u"), 6, "/nowhere");
  HTTPResponse response = HTTPRequest::GET(base.c_str(), query);
  EXPECT_EQ(response.get_status(), 404);
  EXPECT_STREQ(response.get_response(), "not found\n");
  EXPECT_EQ(std::string(response.get_request()), base + "?op=hi&");
  EXPECT_FALSE(UpdateServerRequest::ping(base.c_str()));
}

TEST_F(HttpClient, RequestsRunConcurrentlyOnSeveralThreads) {
  const std::string expected = ReadFile(catalog->device("1240.bird"));
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; round++) {
        std::string text;
        if (UpdateServerRequest::GetBuild(kSerial, "2.11.0", "1240", text, url(), false) &&
            Decode(text) == expected) {
          good[i]++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, std::vector<int>(4, 3));
}

// Failures before any answer: each is a runtime_error with libcurl's text.
TEST(HttpTransport, FailuresThrowWithTheTransportMessage) {
  struct Case {
    const char* name;
    std::string url;
    const char* message;
  };
  const Case cases[] = {
      {"nothing listening (port 1)", "http://127.0.0.1:1/cgi/u", "Couldn't connect to server"},
      {"not a web scheme", "file:///etc/passwd", "Unsupported protocol"},
      {"malformed", "http://[::1/cgi/u", "URL using bad/illegal format or missing URL"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> query{{"op", "hi"}};
    try {
      HTTPRequest::GET(c.url.c_str(), query);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_FALSE(UpdateServerRequest::ping(c.url.c_str())) << c.name;
  }
}

// HTTPS with a test CA made for this run.
class HttpsClient : public ServedCatalog<HttpsClient> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(MakeCatalog());
    ASSERT_TRUE(MakeTestCA(work->path() + "/ca"));
    ASSERT_TRUE(MakeTestCA(work->path() + "/other"));
    server = new ServerProcess();
    ASSERT_TRUE(server->Start({"--catalog", catalog->path(), "--cert", work->path() + "/ca/server.pem", "--key",
                               work->path() + "/ca/server.key", "--url-host", "localhost"},
                              work->path() + "/server.err"))
        << server->error();
  }
  void SetUp() override { ASSERT_NE(server, nullptr); }
  void TearDown() override { unsetenv("CURL_CA_BUNDLE"); }
  static void Trust(const std::string& bundle) { setenv("CURL_CA_BUNDLE", bundle.c_str(), 1); }
};

TEST_F(HttpsClient, TrustedThroughTheNamedBundle) {
  ASSERT_EQ(server->url().rfind("https://localhost:", 0), 0u) << server->url();
  Trust(work->path() + "/ca/ca.pem");
  EXPECT_TRUE(UpdateServerRequest::ping(url()));
  std::string text;
  EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.11.0", "1240", text, url(), false));
  EXPECT_EQ(Decode(text), ReadFile(catalog->device("1240.bird")));

  // The certificate names 127.0.0.1 too.
  std::string byAddress = server->url();
  byAddress.replace(0, std::string("https://localhost").size(), "https://127.0.0.1");
  EXPECT_TRUE(UpdateServerRequest::ping(byAddress.c_str()));
}

TEST_F(HttpsClient, UntrustedServerIsRefused) {
  struct Case {
    const char* name;
    bool setBundle;
    std::string bundle;
  };
  const Case cases[] = {
      {"system store only", false, ""},
      {"empty variable means the system store", true, ""},
      {"bundle of another CA", true, work->path() + "/other/ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setBundle) {
      Trust(c.bundle);
    } else {
      unsetenv("CURL_CA_BUNDLE");
    }
    std::map<std::string, std::string> query{{"op", "hi"}, {"rv", "2"}};
    try {
      HTTPRequest::GET(url(), query);
      ADD_FAILURE() << "an untrusted server was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("The server's certificate could not be verified"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("CURL_CA_BUNDLE"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(UpdateServerRequest::ping(url()));
  }
}

TEST_F(HttpsClient, MissingBundleFileIsNamedInTheMessage) {
  std::string missing = work->path() + "/no-such-bundle.pem";
  Trust(missing);
  std::map<std::string, std::string> query{{"op", "hi"}};
  try {
    HTTPRequest::GET(url(), query);
    ADD_FAILURE() << "a request without any trusted CA succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace servertest
