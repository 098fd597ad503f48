// Every way the local server can misbehave gives a failed (or, where the
// answer is still well-formed, an empty) result: never a crash, a hang or a
// half answer taken for a whole one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/unix/Log.h"
#include "tests/server/ServerProcess.h"
#include "updater/server/HTTPRequest.h"
#include "updater/server/UpdateServerRequest.h"

namespace servertest {
namespace {

// The serial that every request here names; the catalog's device directory and its fingerprints
// line spell it in upper-case hex.
const unsigned kSerial = 0x0A1B2C3D;

// Builds a throwaway catalog on disk that the server is pointed at with --catalog; the files live
// as long as the TempDir member.
class Catalog {
 public:
  // Lays out one device with build 1234 at version 2.10.3, build 1240 at version 2.11.0, a token
  // file, and a fingerprints line that maps the numbers 1 2 3 4 to this serial and build 1234. The
  // && chain stops at the first step that fails, so true means every file was written.
  bool Make() {
    std::string dev = dir.path() + "/devices/0A1B2C3D";
    return testsupport::RunProgram({"/bin/mkdir", "-p", dev}).status == 0 &&
           MakeBird(dev + "/1234.bird", 1234, "2.10.3", kSerial) &&
           MakeBird(dev + "/1240.bird", 1240, "2.11.0", kSerial) && WriteText(dev + "/token", "aa.bb.cc\n") &&
           WriteText(dir.path() + "/fingerprints", "1 2 3 4 0A1B2C3D 1234\n");
  }
  std::string path() const { return dir.path(); }

 private:
  TempDir dir;
};

// The six requests, run once, with their outputs pre-set to markers.
struct Outcome {
  // Results start false, so a request that is never reached reads as failed.
  bool ping = false, query = false, get = false, list = false, recovery = false, jwt = false;
  // Each output starts as "old" so a test can tell a request that wrote its output from one that
  // left it alone.
  std::string build = "old", version = "old", text = "old", token = "old";
  // The map starts with a stale entry so the tests can see GetBuildList clear it; even the
  // all-failed checks expect it empty.
  std::map<std::string, std::string> builds{{"stale", "entry"}};
  // Markers for GetRecoveryInfo's two out-parameters, checked unchanged after a failure or an
  // empty answer.
  unsigned serial = 5555, number = 7777;
  // Longest single request in seconds, kept by RunAll so the time-out tests can bound each
  // request.
  double slowestSeconds = 0;
};

// Issues the six requests against url in a fixed order, each once, and returns what came back. The
// order matters to count-limited faults: with --fault-times 1 on bird, the first RunAll's GetBuild
// takes the fault and a second run's does not.
Outcome RunAll(const char* url) {
  Outcome o;
  // The four fingerprint numbers that the catalog's fingerprints file maps to kSerial and build
  // 1234.
  unsigned fp[4] = {1, 2, 3, 4};
  // Times one request on the monotonic clock, raises slowestSeconds when it took longer than any
  // before, and passes the request's own result through.
  auto timed = [&o](auto request) {
    auto start = std::chrono::steady_clock::now();
    bool result = request();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > o.slowestSeconds) o.slowestSeconds = seconds;
    return result;
  };
  o.ping = timed([&] { return UpdateServerRequest::ping(url); });
  o.query = timed([&] { return UpdateServerRequest::QueryBuild(kSerial, o.build, o.version, url); });
  // Asks for build 1240 at 2.11.0, which the catalog holds, so any failure comes from the fault
  // and not from a missing build.
  o.get = timed([&] { return UpdateServerRequest::GetBuild(kSerial, "2.11.0", "1240", o.text, url, false); });
  o.list = timed([&] { return UpdateServerRequest::GetBuildList(kSerial, o.builds, url); });
  o.recovery = timed([&] { return UpdateServerRequest::GetRecoveryInfo(fp, &o.serial, &o.number, url); });
  o.jwt = timed([&] { return UpdateServerRequest::GetDeviceJWT(kSerial, o.token, url); });
  return o;
}

// True when base64_decode accepts the text; it returns null on failure, and freeing a null pointer
// does nothing, so the buffer is released either way.
bool Decodes(const std::string& text) {
  unsigned long length = 0;
  unsigned char* bytes = base64_decode(text.data(), text.size(), &length);
  free(bytes);
  return bytes != nullptr;
}

// All six requests failed and none wrote its outputs; only the build map is expected cleared
// rather than unchanged.
void ExpectAllFailedUnchanged(const Outcome& o) {
  EXPECT_FALSE(o.ping);
  EXPECT_FALSE(o.query);
  EXPECT_FALSE(o.get);
  EXPECT_FALSE(o.list);
  EXPECT_FALSE(o.recovery);
  EXPECT_FALSE(o.jwt);
  EXPECT_EQ(o.build, "old");
  EXPECT_EQ(o.version, "old");
  EXPECT_EQ(o.text, "old");
  EXPECT_EQ(o.token, "old");
  EXPECT_TRUE(o.builds.empty());
  EXPECT_EQ(o.serial, 5555u);
  EXPECT_EQ(o.number, 7777u);
}

// Fixture that builds the catalog once for the whole suite and gives each test its own work
// directory and server process.
class ServerFaults : public ::testing::Test {
 protected:
  // The catalog is static and shared: built before the first test of the suite and deleted after
  // the last.
  static void SetUpTestSuite() {
    catalog = new Catalog();
    ASSERT_TRUE(catalog->Make());
  }
  static void TearDownTestSuite() {
    delete catalog;
    catalog = nullptr;
  }
  // Stops a test early when the shared catalog is missing.
  void SetUp() override { ASSERT_NE(catalog, nullptr); }
  // Puts the default HTTP limits back after every test, since SetLimits changes them for all later
  // requests.
  void TearDown() override { HTTPRequest::SetLimits(HTTPRequest::Limits()); }

  // Starts a server with these fault options; fails the test when it does not start.
  void Start(std::vector<std::string> options) {
    // The catalog option goes ahead of the fault options; the server's error output lands in this
    // test's work directory, and server.error() explains a failed start.
    options.insert(options.begin(), {"--catalog", catalog->path()});
    ASSERT_TRUE(server.Start(options, work.path() + "/server.err")) << server.error();
  }

  static Catalog* catalog;
  TempDir work;
  ServerProcess server;
};

Catalog* ServerFaults::catalog = nullptr;

TEST_F(ServerFaults, BrokenAnswersFailEveryRequest) {
  // Each mode breaks the answer badly enough that no request may succeed or touch its outputs; a
  // fresh server is started per mode and stopped before the next.
  const char* modes[] = {"http404", "http500", "notok", "empty-body", "drop", "cut"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    Start({"--fault", mode});
    ExpectAllFailedUnchanged(RunAll(server.url().c_str()));
    server.Stop();
  }
}

TEST_F(ServerFaults, OkWithoutPayloadGivesEmptyResults) {
  // With "empty" the server answers ok but sends no data: most requests succeed yet leave their
  // outputs, GetBuild clears its text, and GetDeviceJWT fails because it needs a token.
  Start({"--fault", "empty"});
  Outcome o = RunAll(server.url().c_str());
  EXPECT_TRUE(o.ping);
  EXPECT_TRUE(o.query);
  EXPECT_EQ(o.build, "old");
  EXPECT_EQ(o.version, "old");
  EXPECT_TRUE(o.get);
  EXPECT_EQ(o.text, "") << "an accepted fetch empties the payload";
  EXPECT_TRUE(o.list);
  EXPECT_TRUE(o.builds.empty());
  EXPECT_TRUE(o.recovery);
  EXPECT_EQ(o.serial, 5555u);
  EXPECT_EQ(o.number, 7777u);
  EXPECT_FALSE(o.jwt) << "a token is required";
  EXPECT_EQ(o.token, "old");
}

// Damaged base64 still reaches the caller as text: GetBuild succeeds with a non-empty payload that
// base64_decode then rejects.
TEST_F(ServerFaults, DamagedBase64IsFetchedButDoesNotDecode) {
  const char* modes[] = {"truncated-base64", "invalid-base64"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    Start({"--fault", mode});
    Outcome o = RunAll(server.url().c_str());
    EXPECT_TRUE(o.ping && o.query && o.list && o.recovery && o.jwt) << "other requests are unaffected";
    EXPECT_TRUE(o.get);
    EXPECT_FALSE(o.text.empty());
    EXPECT_FALSE(Decodes(o.text));
    server.Stop();
  }
}

TEST_F(ServerFaults, FaultCanBeLimitedToOneRequestKindAndCount) {
  // The 500 applies only to bird requests and only once, so the first round's GetBuild fails and
  // keeps "old", while the second round fetches a payload that decodes.
  Start({"--fault", "http500", "--fault-op", "bird", "--fault-times", "1"});
  Outcome first = RunAll(server.url().c_str());
  EXPECT_TRUE(first.ping && first.query && first.list && first.recovery && first.jwt);
  EXPECT_FALSE(first.get);
  EXPECT_EQ(first.text, "old");
  Outcome second = RunAll(server.url().c_str());
  EXPECT_TRUE(second.get);
  EXPECT_TRUE(Decodes(second.text));
}

TEST_F(ServerFaults, SilentServerIsAbandonedByTheLowSpeedLimit) {
  // Only the window is shortened to 1 second; the expected message shows a floor of 1024 bytes per
  // second, which a server silent for 30 seconds cannot meet.
  HTTPRequest::Limits limits;
  limits.lowSpeedTimeSeconds = 1;
  HTTPRequest::SetLimits(limits);
  Start({"--fault", "slow", "--delay", "30"});
  Outcome o = RunAll(server.url().c_str());
  ExpectAllFailedUnchanged(o);
  // Six requests each ending after about a second stay well under 10 seconds; waiting out the
  // 30-second delay would not.
  EXPECT_LT(o.slowestSeconds, 10.0) << "each request gives up after about a second";

  // HTTPRequest::GET reports the same failure by throwing runtime_error, whose text names the
  // floor and the window.
  std::map<std::string, std::string> query{{"op", "hi"}};
  try {
    HTTPRequest::GET(server.url().c_str(), query);
    ADD_FAILURE() << "a silent server did not time out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The server sent fewer than 1024 bytes per second over 1 seconds, too slow to go on");
  }
}

// A server that drips its answer: above the old floor of 1 byte per second,
// far below what any real server sends. The speed floor ends it, and the
// reason names the floor.
TEST_F(ServerFaults, DrippingServerIsEndedByTheSpeedFloor) {
  HTTPRequest::Limits limits;
  limits.lowSpeedTimeSeconds = 2;
  HTTPRequest::SetLimits(limits);
  // --rate 20 drips far below the 1024-byte floor, so the 2-second window ends the fetch long
  // before the build arrives.
  Start({"--rate", "20"});
  std::string text = "old";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "2.11.0", "1240", text, server.url().c_str(), false));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 8.0);
  // A failed GetBuild leaves the caller's text as it was.
  EXPECT_EQ("old", text);
  // LastFailure holds the reason of the latest failed request.
  EXPECT_EQ("The server sent fewer than 1024 bytes per second over 2 seconds, too slow to go on",
            UpdateServerRequest::LastFailure());
}

// A transfer that keeps above the floor but goes on too long is ended by
// the overall ceiling, and the reason names the ceiling.
TEST_F(ServerFaults, LongTransferIsEndedByTheCeiling) {
  HTTPRequest::Limits limits;
  // A floor of 1 byte per second keeps the speed check out of the way, so only the 2-second
  // ceiling can end the transfer.
  limits.lowSpeedBytesPerSecond = 1;
  limits.totalTimeoutSeconds = 2;
  HTTPRequest::SetLimits(limits);
  // 400000 bytes at 40000 bytes per second would take about 10 seconds, five times the ceiling.
  Start({"--fault", "huge", "--fault-op", "bird", "--huge-bytes", "400000", "--rate", "40000"});
  std::string text = "old";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "2.11.0", "1240", text, server.url().c_str(), false));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 6.0);
  EXPECT_EQ("The request took longer than 2 seconds, the most any request may take",
            UpdateServerRequest::LastFailure());
}

// Answers beyond what a request may hold are refused with a reason, with or
// without a declared length; a build answer may be far larger than a ping.
TEST_F(ServerFaults, OversizeAnswersAreRefused) {
  // The 1048576-byte limit holds for every request but GetBuild; a 3 MiB answer, 3145728 bytes,
  // exceeds it.
  const std::string tooLarge = "The server's answer is larger than 1048576 bytes, the most this request accepts";
  // The two modes differ in whether the answer declares its length; both must be refused.
  for (const char* mode : {"huge", "huge-unsized"}) {
    SCOPED_TRACE(mode);
    Start({"--fault", mode, "--huge-bytes", std::to_string(3 * 1024 * 1024)});
    Outcome o = RunAll(server.url().c_str());
    EXPECT_FALSE(o.ping || o.query || o.list || o.recovery || o.jwt);
    EXPECT_TRUE(o.build == "old" && o.version == "old" && o.token == "old" && o.builds.empty());
    EXPECT_TRUE(o.get) << "a build answer may be larger";
    // The ping is repeated alone so LastFailure holds the ping's reason and not that of whatever
    // RunAll ran last.
    EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    EXPECT_EQ(tooLarge, UpdateServerRequest::LastFailure());
    server.Stop();
  }
  // With the fault limited to bird requests the oversized payload comes back whole; the test
  // expects 3 bytes fewer than --huge-bytes, all of them 'A'.
  Start({"--fault", "huge", "--fault-op", "bird", "--huge-bytes", std::to_string(3 * 1024 * 1024)});
  std::string text;
  EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.11.0", "1240", text, server.url().c_str(), false));
  EXPECT_EQ(3u * 1024 * 1024 - 3, text.size());
  EXPECT_EQ(std::string::npos, text.find_first_not_of('A'));
}

// Every failure leaves its reason: an HTTP status (with where a redirect
// points), an answer that is not "ok", a transport failure.
TEST_F(ServerFaults, EveryFailureHasAReason) {
  // Each case pairs a fault with the text that LastFailure must start with.
  struct Case {
    const char* fault;
    std::string reason;
  } cases[] = {
      {"redirect", "The server answered with HTTP status 302 instead of 200; it redirects to http://127.0.0.1:1/cgi/u/moved"},
      {"http500", "The server answered with HTTP status 500 instead of 200"},
      {"notok", "The server's answer was \"error\" instead of \"ok\""},
      {"empty-body", "The server's answer was empty instead of \"ok\""},
      {"drop", "Server returned nothing (no headers, no data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({"--fault", c.fault});
    EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    // find returning 0 means the reason is a prefix, so extra detail after it is allowed.
    EXPECT_EQ(0u, UpdateServerRequest::LastFailure().find(c.reason)) << UpdateServerRequest::LastFailure();
    server.Stop();
  }
  // Against a server with no fault, a successful request leaves LastFailure empty again.
  Start({});
  EXPECT_TRUE(UpdateServerRequest::ping(server.url().c_str()));
  EXPECT_EQ("", UpdateServerRequest::LastFailure());
}

TEST_F(ServerFaults, SlowServerWithinTheLimitsIsWaitedFor) {
  // Only "qu" requests are delayed, by 1.5 seconds, which the default limits wait out; QueryBuild
  // then reports the newer of the catalog's two builds.
  Start({"--fault", "slow", "--delay", "1.5", "--fault-op", "qu"});
  Outcome o = RunAll(server.url().c_str());
  EXPECT_TRUE(o.query);
  EXPECT_EQ(o.build, "1240");
  EXPECT_EQ(o.version, "2.11.0");
  EXPECT_GE(o.slowestSeconds, 1.0);
}

// What the diagnostic log says about a failed request: the status and body,
// the transport message, or the request that was refused.
TEST_F(ServerFaults, FailuresAreExplainedInTheDiagnosticLog) {
  // One case: the fault mode, the request to run and the text that must appear somewhere in the
  // captured log.
  struct Case {
    const char* fault;
    std::function<bool(const char* url)> request;
    std::string expected;  // "{URL}" stands for the base URL
  };
  std::string build, version;
  std::map<std::string, std::string> builds;
  const Case cases[] = {
      {"http404", [](const char* u) { return UpdateServerRequest::ping(u); }, "PING ==> [404] [not found\n]\n"},
      {"http500", [&](const char* u) { return UpdateServerRequest::QueryBuild(kSerial, build, version, u); },
       "QueryBuild ==> [500] [internal error\n]\n"},
      {"notok", [](const char* u) { return UpdateServerRequest::ping(u); },
       "ServerCommClass: ping failed [{URL}?op=hi&rv=2&]\n"},
      {"empty-body", [&](const char* u) { return UpdateServerRequest::GetBuildList(kSerial, builds, u); },
       "ServerCommClass: GetBuildList failed [{URL}?op=builds&sn=0A1B2C3D&]\n"},
      {"drop", [&](const char* u) { return UpdateServerRequest::GetBuildList(kSerial, builds, u); },
       "GetBuildList ==> [Server returned nothing (no headers, no data)]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({"--fault", c.fault});
    // open_memstream gathers the log in memory; text and size are valid only after fclose, and the
    // buffer is then freed here.
    char* text = nullptr;
    size_t size = 0;
    FILE* capture = open_memstream(&text, &size);
    ASSERT_NE(capture, nullptr);
    Log::SetOutput(capture);
    // The package is enabled only around the request, so the capture holds that request's messages
    // alone.
    Log::ActivatePackage(DEBUG_ServerComm);
    bool result = c.request(server.url().c_str());
    Log::DeactivatePackage(DEBUG_ServerComm);
    // Output is pointed away from the capture before fclose, so the log never writes to a closed
    // stream.
    Log::SetOutput(nullptr);
    fclose(capture);
    std::string log(text, size);
    free(text);
    EXPECT_FALSE(result);
    std::string expected = c.expected;
    // Replaces the 5 characters of "{URL}" with the server's URL; for notok that gives the base
    // URL followed by ?op=hi&rv=2&.
    size_t at = expected.find("{URL}");
    if (at != std::string::npos) expected.replace(at, 5, server.url());
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    server.Stop();
  }
}

// A listener whose accept queue is full drops further connection attempts,
// so a connect to it never completes: the connect time-out must end it.
TEST(ConnectTimeout, UnansweredConnectionIsAbandoned) {
  // A loopback listener on a port the kernel picks (port 0), read back later with getsockname.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // A backlog of 0 lets the accept queue fill after very few connections, and nothing here ever
  // accepts.
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  // Four non-blocking connects fill the queue without waiting; their results go unchecked, only
  // the queue slots they take matter.
  for (int i = 0; i < 4; i++) {
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(filler, 0);
    fcntl(filler, F_SETFL, O_NONBLOCK);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(filler);
  }
  // 200 ms for those handshakes to settle, so the next connect finds the queue full.
  usleep(200000);

  HTTPRequest::Limits limits;
  // A 1-second connect time-out; every other limit stays at its default.
  limits.connectTimeoutSeconds = 1;
  HTTPRequest::SetLimits(limits);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u";
  std::map<std::string, std::string> query{{"op", "hi"}};
  auto start = std::chrono::steady_clock::now();
  try {
    HTTPRequest::GET(url.c_str(), query);
    ADD_FAILURE() << "the connection attempt did not time out";
  } catch (const std::runtime_error& e) {
    // A connect that never completes throws runtime_error whose message names the 1-second
    // time-out.
    EXPECT_STREQ(e.what(), "Timeout was reached (no connection within 1 seconds)");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0);
  // UpdateServerRequest::ping reports the same failure as false instead of throwing.
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  // A plain TEST has no fixture TearDown, so the default limits are put back here before the
  // sockets close.
  HTTPRequest::SetLimits(HTTPRequest::Limits());
  for (int filler : fillers) close(filler);
  close(listener);
}

}  // namespace
}  // namespace servertest
