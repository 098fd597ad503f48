// --json end to end: the updater against the local update server and
// virtual modules on the emulated USB bus. Standard output must hold JSON
// Lines only, each object with a "type", ending with exactly one "result"
// that tells the exit status; the human messages go to standard error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e_builds/LocalServer.h"
#include "tests/e2e_update/UpdateRig.h"
#include "tests/store/store_files.h"
#include "tests/support/temp_dir.h"

using testsupport::TempDir;

namespace {

using Json = nlohmann::json;

// The same serial is written into the catalog, the image and the emulated module, so the server,
// the store and the bus all agree on one device.
const char* const kSerial = "1A2B3C4D";

// Parses every line of standard output; a line that is not a JSON object
// with a "type" text fails the test.
std::vector<Json> Lines(const RunResult& r) {
  // Splits standard output at each '\n' and parses every line on its own; objects come back in the
  // order they were printed.
  std::vector<Json> objects;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    // A last line with no newline is reported as a failure, but it is still taken up to the end of
    // the output so that it can be checked.
    EXPECT_NE(end, std::string::npos) << "last line not ended:\n" << r.out;
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    // Steps past the newline. An empty line between two newlines does not parse as an object and
    // so counts as a failure.
    start = end + 1;
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, and
    // the is_object check below rejects that value.
    Json object = Json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << "not a JSON object: [" << line << "]";
    if (!object.is_object()) continue;
    EXPECT_TRUE(object.contains("type") && object["type"].is_string()) << line;
    objects.push_back(object);
  }
  return objects;
}

// Exactly one result, last, agreeing with the exit status.
void ExpectResult(const RunResult& r, const std::vector<Json>& objects) {
  // An ASSERT inside this helper returns only from the helper, so callers that go on to index
  // objects have to check it for emptiness themselves.
  ASSERT_FALSE(objects.empty()) << r.err;
  int results = 0;
  // The comparison gives a bool, which adds 0 or 1 to the count; any more than one "result" object
  // fails.
  for (const Json& o : objects) results += o["type"] == "result";
  EXPECT_EQ(results, 1) << r.out;
  const Json& last = objects.back();
  ASSERT_EQ(last["type"], "result") << r.out;
  // "exit" has to equal the process status, and "ok" has to be true exactly when that status is 0.
  EXPECT_EQ(last["exit"], r.status) << r.out;
  EXPECT_EQ(last["ok"], r.status == 0) << r.out;
  if (r.status == 0) {
    EXPECT_TRUE(last["error"].is_null()) << r.out;
  } else {
    ASSERT_TRUE(last["error"].is_object()) << r.out;
    EXPECT_TRUE(last["error"]["phase"].is_string()) << r.out;
    EXPECT_TRUE(last["error"]["message"].is_string()) << r.out;
  }
}

// Keeps the matching objects in their original order, so tests may index the first match.
std::vector<Json> OfType(const std::vector<Json>& objects, const char* type) {
  std::vector<Json> found;
  for (const Json& o : objects) {
    if (o["type"] == type) found.push_back(o);
  }
  return found;
}

class JsonLines : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_ / "store";
    catalog_ = dir_ / "catalog";
    // Two catalog builds, 1990 and 2000, with 2000 the one -B reports as latest, plus the token
    // that -J has to return.
    ASSERT_TRUE(MakeCatalogDevice(catalog_, kSerial, {{1990, "2.12.1", "TessLoad1"}, {2000, "2.12.3", "TessLoad1"}},
                                  "aaa.bbbb.cccccc", "2000"));
    // Start gives back an empty URL when the server could not start, which is why the diagnostics
    // are printed on failure.
    url_ = server_.Start(catalog_);
    ASSERT_NE(url_, "") << server_.Diagnostics();
  }

  // The updater with --json, the store and the server, on the emulated bus
  // when modules are given.
  RunResult Run(std::vector<std::string> args, const std::vector<std::string>& usb = {}) {
    // args is taken by value, so prepending --json and the server URL leaves the caller's vector
    // as it was.
    args.insert(args.begin(), {"--json", "-u", url_});
    return RunUpdater(store_, usb, args);
  }

  TempDir dir_;
  std::string store_;
  std::string catalog_;
  LocalServer server_;
  std::string url_;
};

// The steps depend on each other: -G stores build 1990, and that is why -L then finds one stored
// build and -I shows 1990.bird as LATEST_DOWNLOAD.
TEST_F(JsonLines, BuildCommandsWriteTheirObjects) {
  RunResult r = Run({"-G", "-d", kSerial, "-b", "1990"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> objects = Lines(r);
  ExpectResult(r, objects);
  std::vector<Json> stored = OfType(objects, "stored_build");
  ASSERT_EQ(stored.size(), 1u) << r.out;
  EXPECT_EQ(stored[0]["serial"], kSerial);
  EXPECT_EQ(stored[0]["build"], 1990);
  EXPECT_EQ(stored[0]["version"], "2.12.1");
  // A stored build lives at store/updater/<serial>/<build>.bird.
  EXPECT_EQ(stored[0]["path"], store_ + "/updater/" + kSerial + "/1990.bird");
  // "bytes" has to be the size of the file that was actually written, read back from the path the
  // object reports.
  EXPECT_EQ(stored[0]["bytes"], ReadFileText(stored[0]["path"].get<std::string>()).size());
  EXPECT_FALSE(OfType(objects, "progress").empty()) << r.out;  // the spinner's stand-in
  // The human messages went to standard error.
  EXPECT_NE(r.err.find("Retrieving build 1990"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Stored build 1990 as "), std::string::npos) << r.err;

  r = Run({"-B", "-d", kSerial});
  ASSERT_EQ(r.status, 0) << r.err;
  objects = Lines(r);
  ExpectResult(r, objects);
  std::vector<Json> builds = OfType(objects, "build");
  ASSERT_EQ(builds.size(), 2u) << r.out;
  for (const Json& b : builds) {
    EXPECT_EQ(b["serial"], kSerial);
    // Only build 2000 carries latest=true, matching the catalog written in SetUp.
    EXPECT_EQ(b["latest"], b["build"] == 2000) << b.dump();
    EXPECT_EQ(b["version"], b["build"] == 2000 ? "2.12.3" : "2.12.1");
  }

  r = Run({"-L", "-d", kSerial});
  objects = Lines(r);
  ExpectResult(r, objects);
  ASSERT_EQ(OfType(objects, "stored_build").size(), 1u) << r.out;

  r = Run({"-I"});
  objects = Lines(r);
  ExpectResult(r, objects);
  std::vector<Json> devices = OfType(objects, "device");
  ASSERT_EQ(devices.size(), 1u) << r.out;
  EXPECT_EQ(devices[0]["serial"], kSerial);
  EXPECT_EQ(devices[0]["settings"]["LATEST_DOWNLOAD"], "1990.bird");
  ASSERT_EQ(devices[0]["builds"].size(), 1u);
  EXPECT_EQ(devices[0]["builds"][0]["build"], 1990);

  r = Run({"-J", "-d", kSerial});
  objects = Lines(r);
  ExpectResult(r, objects);
  std::vector<Json> tokens = OfType(objects, "token");
  ASSERT_EQ(tokens.size(), 1u) << r.out;
  EXPECT_EQ(tokens[0]["token"], "aaa.bbbb.cccccc");
}

// 0BADBAD0 does not appear in the catalog, so both the build and the token requests fail. Each
// case names the phase and some words the final error message must contain.
TEST_F(JsonLines, FailuresEndWithAnErrorResult) {
  const Image image = MakeImage(dir_.path(), "fw", {});
  const struct {
    std::vector<std::string> args;
    const char* phase;
    const char* message;  // words the error message holds
  } cases[] = {
      {{"-B", "-d", "0BADBAD0"}, "builds", "Failed to retrieve builds for 0BADBAD0"},
      {{"-J", "-d", "0BADBAD0"}, "token", "Failed to retrieve jwt for 0BADBAD0"},
      {{"-Y"}, "parse", "Unhandled command: [-Y]"},
      {{"-C", "-f", dir_.path() + "/missing.bird"}, "check", "missing.bird cannot be used: there is no such file."},
      {{"-U", "-d", kSerial, "-f", dir_.path() + "/missing.bird"}, "update", "Failed to load bird file"},
      {{"-G"}, "get", "-G must specify a specific device via -d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<Json> objects = Lines(r);
    ExpectResult(r, objects);
    // ExpectResult has already failed on empty output; this skips the indexing so the loop can go
    // on to the next case.
    if (objects.empty()) continue;
    EXPECT_EQ(objects.back()["error"]["phase"], c.phase) << r.out;
    EXPECT_NE(objects.back()["error"]["message"].get<std::string>().find(c.message), std::string::npos) << r.out;
  }
  // -C describes the file it refused.
  const RunResult r = Run({"-C", "-f", image.path + ".none"});
  const std::vector<Json> birds = OfType(Lines(r), "bird");
  ASSERT_EQ(birds.size(), 1u) << r.out;
  EXPECT_EQ(birds[0]["valid"], false);
  EXPECT_TRUE(birds[0]["reason"].is_string());
}

TEST_F(JsonLines, UsageAndCheckGoToStandardError) {
  const Image image = MakeImage(dir_.path(), "fw", {});
  RunResult r = Run({"-h"});
  EXPECT_EQ(r.status, 0);
  std::vector<Json> objects = Lines(r);
  ExpectResult(r, objects);
  // -h prints only the result object on standard output; the usage text goes to standard error.
  EXPECT_EQ(objects.size(), 1u) << r.out;
  EXPECT_NE(r.err.find("Application Usage:"), std::string::npos);

  r = Run({"-C", "-f", image.path});
  ASSERT_EQ(r.status, 0) << r.err;
  objects = Lines(r);
  ExpectResult(r, objects);
  const std::vector<Json> birds = OfType(objects, "bird");
  ASSERT_EQ(birds.size(), 1u) << r.out;
  EXPECT_EQ(birds[0]["path"], image.path);
  EXPECT_EQ(birds[0]["build"], 2000);
  EXPECT_EQ(birds[0]["version"], "2.12.3");
  EXPECT_EQ(birds[0]["serial"], kSerial);
  EXPECT_EQ(birds[0]["model"], "TessLoad1");
  EXPECT_EQ(birds[0]["generic"], false);
  EXPECT_EQ(birds[0]["valid"], true);
  EXPECT_TRUE(birds[0]["reason"].is_null());
  // The image built by MakeImage is expected to hold three blocks.
  ASSERT_EQ(birds[0]["blocks"].size(), 3u) << birds[0].dump();
  EXPECT_NE(r.err.find("valid"), std::string::npos);
}

TEST_F(JsonLines, DiscoveryAndUpdateOnTheEmulatedBus) {
  const Image image = MakeImage(dir_.path(), "fw", {});
  // Two modules on the emulated bus, one with the catalog serial, and a bus name. Discovery has to
  // report both, each over USB.
  const std::vector<std::string> usb = {"--module", std::string(kSerial) + ":13", "--module", "00000A04:04",
                                        "--name", "Bench"};
  RunResult r = Run({"-D"}, usb);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> objects = Lines(r);
  ExpectResult(r, objects);
  std::vector<Json> modules = OfType(objects, "module");
  ASSERT_EQ(modules.size(), 2u) << r.out;
  for (const Json& m : modules) {
    EXPECT_EQ(m["transport"], "USB");
    EXPECT_TRUE(m["serial"] == kSerial || m["serial"] == "00000A04") << m.dump();
    EXPECT_TRUE(m["version"].is_string() && m["build"].is_number()) << m.dump();
    EXPECT_TRUE(m.contains("model") && m.contains("name") && m.contains("place")) << m.dump();
  }

  r = Run({"-U", "-d", kSerial, "-f", image.path},
          {"--module", std::string(kSerial) + ":13", "--version-after", "2.12.3", "--build-after", "2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  objects = Lines(r);
  ExpectResult(r, objects);
  const Json& result = objects.back();
  EXPECT_EQ(result["serial"], kSerial);
  EXPECT_EQ(result["build"], 2000);
  // "bytes" counts the firmware image alone.
  EXPECT_EQ(result["bytes"], 10000);  // the firmware image, not the loader
  EXPECT_TRUE(result["bytes_per_s"].is_number() && result["bytes_per_s"].get<double>() > 0) << result.dump();
  EXPECT_EQ(result["version_before"], "2.12.2");
  EXPECT_EQ(result["version_after"], "2.12.3");
  const std::vector<Json> progress = OfType(objects, "progress");
  ASSERT_FALSE(progress.empty()) << r.out;
  for (const Json& p : progress) EXPECT_TRUE(p["phase"].is_string()) << p.dump();
  EXPECT_NE(r.err.find("Transferring firmware block 1 of 1"), std::string::npos) << r.err;
}

// The slow fault holds the build download on the server for longer than timeout waits, so the
// interrupt arrives while the fetch is still waiting.
TEST_F(JsonLines, InterruptedRunStillEndsWithAResult) {
  LocalServer slow;
  const std::string url = slow.Start(catalog_, {"--fault", "slow", "--delay", "20", "--fault-op", "bird"});
  ASSERT_NE(url, "");
  // timeout sends SIGINT after a second, while the fetch waits on the server.
  const RunResult r = RunProgram({"timeout", "-s", "INT", "1", UPDATER_PATH, "--json", "-i", store_, "-u", url, "-G",
                                  "-d", kSerial},
                                 {}, 30000);
  // 124 is what timeout returns when it had to signal, so this status belongs to timeout and not
  // to the updater. The JSON result still reports exit 1, which is why ExpectResult is not used
  // here.
  EXPECT_EQ(r.status, 124) << r.err;  // timeout's own status: the run was interrupted
  const std::vector<Json> objects = Lines(r);
  ASSERT_FALSE(objects.empty()) << r.err;
  int results = 0;
  for (const Json& o : objects) results += o["type"] == "result";
  EXPECT_EQ(results, 1) << r.out;
  EXPECT_EQ(objects.back()["type"], "result");
  EXPECT_EQ(objects.back()["ok"], false);
  EXPECT_EQ(objects.back()["exit"], 1);
  EXPECT_EQ(objects.back()["error"]["phase"], "get");
  EXPECT_EQ(objects.back()["error"]["message"], "Interrupted");
}

}  // namespace
