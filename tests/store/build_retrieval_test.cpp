// Build retrieval operations of the update engine against the local update
// server: listing, fetching into the store, the token, the local list, and
// what each server fault does to the result and the store.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/e2e_builds/LocalServer.h"
#include "tests/store/store_files.h"
#include "tests/support/recording_display.h"
#include "tests/support/temp_dir.h"
#include "updater/BirdFile.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/store/UpdaterStore.h"

using testsupport::TempDir;

namespace {

// kSerial and kSerialText must name the same device. The store and catalog folders use the
// serial's eight uppercase hex digits, as the "Failed to retrieve builds for 11111111" message for
// 0x11111111 shows. Changing one without the other makes every lookup miss.
const uint32_t kSerial = 0x0A1B2C3D;
const char* const kSerialText = "0A1B2C3D";

using testsupport::RecordingDisplay;

// Each test gets a fresh temporary directory holding a catalog for the local server and a store
// path for the updater. SetUp does not start the server, so each test can pass fault options,
// restart it, or leave it stopped.
class BuildRetrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog = dir / "catalog";
    store = dir / "store/updater";
    // The catalog holds three builds for the device and marks 1240. An empty or "0" build text
    // fetches 1240 even though 1300 is numerically larger. The token argument is the exact string
    // Get_JWT must return.
    ASSERT_TRUE(MakeCatalogDevice(catalog, kSerialText,
                                  {{1234, "2.10.3"}, {1240, "2.11.0"}, {1300, "2.9.9"}},
                                  "aaa.bbbb.cccccc", "1240"));
  }

  void StartServer(const std::vector<std::string>& options = {}) {
    // Start returns the server URL, or "" when it could not start, and the diagnostics are printed
    // on failure. An ASSERT in a helper only leaves the helper, so the calling test keeps running
    // after a failed start.
    ASSERT_NE("", server.Start(catalog, options)) << server.Diagnostics();
  }

  // Every updater shares the fixture's display, so messages from several updaters pile up in
  // display.lines until a test clears them. The store member is read at each call, which lets a
  // test point it elsewhere before making an updater.
  Updater MakeUpdater(const std::string& url) { return Updater(url.c_str(), store.c_str(), display); }

  std::string DeviceDir() const { return store + "/" + kSerialText; }
  // Reads the exact bytes the server serves for a build, so tests can compare them with the stored
  // copy.
  std::string CatalogBird(unsigned build) const {
    return ReadText(catalog + "/devices/" + kSerialText + "/" + std::to_string(build) + ".bird");
  }
  // Keeps only "E:" lines, with the prefix removed, so tests that compare Errors() ignore "I:"
  // progress lines.
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const auto& l : display.lines) {
      if (l.rfind("E:", 0) == 0) errors.push_back(l.substr(2));
    }
    return errors;
  }

  TempDir dir;
  std::string catalog;
  std::string store;
  LocalServer server;
  RecordingDisplay display;
};

// A URL on which nothing listens.
std::string DeadUrl() {
  // Starts a server on an empty directory only to learn a free URL, then stops it, so nothing
  // listens there. It returns "" when the start failed, which UnreachableServer asserts against.
  LocalServer s;
  TempDir d;
  std::string url = s.Start(d.path());
  s.Stop();
  return url;
}

}  // namespace

TEST_F(BuildRetrieval, ServerBuildList) {
  StartServer();
  Updater updater = MakeUpdater(server.Url());
  BuildList builds = updater.Get_BuildList(kSerial);
  EXPECT_EQ((BuildList{{"1234", "2.10.3"}, {"1240", "2.11.0"}, {"1300", "2.9.9"}}), builds);
  EXPECT_TRUE(display.lines.empty());
  // 0x11111111 is not in the catalog, so the server answers "error unknown device" and the updater
  // reports two lines: what failed, then the server's answer.
  EXPECT_TRUE(updater.Get_BuildList(0x11111111).empty());
  const std::vector<std::string> unknown = {"Failed to retrieve builds for 11111111",
                                            "The server's answer was \"error unknown device\" instead of \"ok\""};
  EXPECT_EQ(unknown, Errors());
  // The result says whether the request failed; an empty list is not a failure.
  display.lines.clear();
  // The two-argument overload returns whether the request succeeded and fills the list through its
  // second argument.
  EXPECT_TRUE(updater.Get_BuildList(kSerial, builds));
  EXPECT_EQ(3u, builds.size());
  EXPECT_FALSE(updater.Get_BuildList(0x11111111, builds));
  // A failed request clears the out list, which held three entries from the call before.
  EXPECT_TRUE(builds.empty());
  EXPECT_EQ(unknown, Errors());
}

TEST_F(BuildRetrieval, UnreachableServer) {
  std::string url = DeadUrl();
  ASSERT_NE("", url);
  Updater updater = MakeUpdater(url);
  // The three operations each fail and each add two lines, the failure and the reason, giving the
  // six expected lines in call order.
  EXPECT_TRUE(updater.Get_BuildList(kSerial).empty());
  EXPECT_EQ("", updater.Get_JWT(kSerial));
  // Download_Firmware returns the number of the build it stored, or 0 when nothing was stored.
  EXPECT_EQ(0u, updater.Download_Firmware(kSerial, "", false, false));
  // Each failure names the server, then why it could not be reached.
  std::string expected = "Server request failed for " + url;
  std::string reason = "Couldn't connect to server";
  EXPECT_EQ((std::vector<std::string>{expected, reason, expected, reason, expected, reason}), Errors());
  // Nothing was created for the device.
  EXPECT_FALSE(aDirectory_Exists(DeviceDir().c_str()));
}

TEST_F(BuildRetrieval, Token) {
  StartServer();
  Updater updater = MakeUpdater(server.Url());
  EXPECT_EQ("aaa.bbbb.cccccc", updater.Get_JWT(kSerial));
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ("", updater.Get_JWT(0x11111111));
  EXPECT_EQ((std::vector<std::string>{"Failed to retrieve jwt for 11111111",
                                      "The server's answer was \"error unknown device\" instead of \"ok\""}),
            Errors());
  std::string token;
  EXPECT_TRUE(updater.Get_JWT(kSerial, token));
  EXPECT_EQ("aaa.bbbb.cccccc", token);
  // On failure the out string is reset to "", not left holding the earlier token.
  EXPECT_FALSE(updater.Get_JWT(0x11111111, token));
  EXPECT_EQ("", token);
}

TEST_F(BuildRetrieval, FetchLatestStoresFileAndSettings) {
  StartServer();
  Updater updater = MakeUpdater(server.Url());
  // An empty build text fetches the catalog's marked build, 1240. Retrieval, server validation and
  // the valid message appear as three info lines in that order.
  EXPECT_EQ(1240u, updater.Download_Firmware(kSerial, "", false, false));
  EXPECT_EQ((std::vector<std::string>{"I:Retrieving build 1240", "I:Validating build 1240 with server",
                                      "I:Build 1240 is valid"}),
            display.lines);
  EXPECT_EQ(CatalogBird(1240), ReadText(DeviceDir() + "/1240.bird"));
  KeyValueStore settings((DeviceDir() + "/.settings").c_str());
  // The settings record the stored file name. LAST_DOWNLOAD_DATE has 24 characters, the length of
  // ctime text without its newline.
  EXPECT_STREQ("1240.bird", settings["LATEST_DOWNLOAD"]);
  ASSERT_NE(nullptr, settings["LAST_DOWNLOAD_DATE"]);
  EXPECT_EQ(24u, strlen(settings["LAST_DOWNLOAD_DATE"]));
  EXPECT_NE(nullptr, settings["CREATED_TIME"]);
  EXPECT_NE(nullptr, settings["UPDATED_TIME"]);
  // The spinner turned at least once and was cleared at the end.
  ASSERT_GE(display.spinner.size(), 2u);
  EXPECT_TRUE(display.spinner.front());
  EXPECT_FALSE(display.spinner.back());
  EXPECT_EQ("Downloading", display.spinnerLabel);
  // The stored file loads, and the store hands it out.
  UpdaterStore s(store.c_str());
  UpdaterStoreItem device;
  ASSERT_TRUE(s.FindDevice(kSerial, &device));
  BirdFile bird = device.ReadBirdFile("1240.bird");
  EXPECT_EQ(1240u, bird.GetBuild());
  EXPECT_EQ("2.11.0", bird.GetVersion());
}

// Traced outcomes: "0" acts like "" and gives 1240. "1300abc" uses its leading digits. "abc", "
// 12" and a number larger than uint32_t can hold are refused before any retrieval, with result 0.
// "1235" parses, retrieval starts, and validation fails because the server does not list it.
TEST_F(BuildRetrieval, BuildTexts) {
  StartServer();
  struct Case {
    const char* text;
    uint32_t result;
    const char* firstLine;
  } cases[] = {
      {"1234", 1234, "I:Retrieving build 1234"},
      {"0", 1240, "I:Retrieving build 1240"},
      {"1300abc", 1300, "I:Retrieving build 1300"},
      {"abc", 0, "E:Build number 'abc' must be an number"},
      {"99999999999", 0, "E:Build number '99999999999' must be an number"},
      {" 12", 0, "E:Build number ' 12' must be an number"},
      {"1235", 0, "I:Retrieving build 1235"},
  };
  for (const Case& c : cases) {
    display.lines.clear();
    // A new updater each round shares one store, so 1234, 1240 and 1300 accumulate in the device
    // folder.
    Updater updater = MakeUpdater(server.Url());
    EXPECT_EQ(c.result, updater.Download_Firmware(kSerial, c.text, false, false)) << c.text;
    ASSERT_FALSE(display.lines.empty()) << c.text;
    EXPECT_EQ(c.firstLine, display.lines.front()) << c.text;
  }
  EXPECT_EQ("E:No valid build 1235", display.lines.back());
  // The refused texts and the unlisted 1235 left no file behind.
  EXPECT_EQ((std::vector<std::string>{".settings", "1234.bird", "1240.bird", "1300.bird"}), ListNames(DeviceDir()));
}

TEST_F(BuildRetrieval, SerialZeroRefused) {
  // Serial 0 is refused before the URL is ever contacted, so the only error is the serial message.
  Updater updater = MakeUpdater("http://127.0.0.1:1/cgi/u");
  EXPECT_EQ(0u, updater.Download_Firmware(0, "", false, false));
  EXPECT_EQ(std::vector<std::string>{"Serial Number must be non-zero"}, Errors());
}

TEST_F(BuildRetrieval, OverrideSkipsValidation) {
  // The server's list is empty, so no build validates; with the override
  // the build is fetched all the same.
  StartServer({"--fault", "empty", "--fault-op", "builds"});
  // The "empty" fault on the builds request makes the server's list empty, so validation has
  // nothing to match.
  Updater updater = MakeUpdater(server.Url());
  EXPECT_EQ(0u, updater.Download_Firmware(kSerial, "1234", false, false));
  EXPECT_EQ("E:No valid build 1234", display.lines.back());
  display.lines.clear();
  // The third argument set to true skips validation. The info lines stop after retrieval and the
  // override notice, and the file is stored anyway.
  EXPECT_EQ(1234u, updater.Download_Firmware(kSerial, "1234", true, false));
  EXPECT_EQ((std::vector<std::string>{"I:Retrieving build 1234",
                                      "I:Override specified, skipping validation of build 1234"}),
            display.lines);
  EXPECT_EQ(CatalogBird(1234), ReadText(DeviceDir() + "/1234.bird"));
}

TEST_F(BuildRetrieval, SlowAnswerKeepsSpinnerTurning) {
  // The slow fault delays only the bird request, by one second. The spinner must keep redrawing
  // while the updater waits.
  StartServer({"--fault", "slow", "--fault-op", "bird", "--delay", "1"});
  Updater updater = MakeUpdater(server.Url());
  EXPECT_EQ(1240u, updater.Download_Firmware(kSerial, "", false, false));
  // About ten redraws in one second; allow for a loaded machine.
  EXPECT_GE(display.spinner.size(), 5u);
  EXPECT_FALSE(display.spinner.back());
  // Every redraw except the last shows the spinner on, so it never stopped early during the wait.
  for (size_t i = 0; i + 1 < display.spinner.size(); ++i) EXPECT_TRUE(display.spinner[i]);
}

// Every server fault: a clear message, no build number, and the store as
// it was before (an earlier fetch of 1234 stays, settings unchanged).
struct FaultCase {
  // options are passed to LocalServer::Start; errors are the expected Errors() lines, in order.
  std::vector<std::string> options;
  std::vector<std::string> errors;  // "URL" stands for the server's base URL
};

// gtest uses this PrintTo to show a failing parameter by its server options instead of raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  for (const auto& o : c.options) *os << o << " ";
}

class BuildRetrievalFault : public BuildRetrieval, public ::testing::WithParamInterface<FaultCase> {};

// A normal server first stores 1234. It is stopped and restarted with the case's fault, and a
// fetch of the latest build must then fail. The settings and 1234.bird must stay byte-identical,
// and no other file may appear.
TEST_P(BuildRetrievalFault, LeavesStoreUnchanged) {
  StartServer();
  ASSERT_EQ(1234u, MakeUpdater(server.Url()).Download_Firmware(kSerial, "1234", false, false));
  server.Stop();
  std::string settingsBefore = ReadText(DeviceDir() + "/.settings");
  std::string buildBefore = ReadText(DeviceDir() + "/1234.bird");
  StartServer(GetParam().options);
  display.lines.clear();
  EXPECT_EQ(0u, MakeUpdater(server.Url()).Download_Firmware(kSerial, "", false, false));
  std::vector<std::string> expected;
  // e is a copy, so replacing the first "URL" does not change the parameter shared with later
  // runs.
  for (std::string e : GetParam().errors) {
    size_t at = e.find("URL");
    if (at != std::string::npos) e.replace(at, 3, server.Url());
    expected.push_back(e);
  }
  EXPECT_EQ(expected, Errors());
  EXPECT_EQ(settingsBefore, ReadText(DeviceDir() + "/.settings"));
  EXPECT_EQ(buildBefore, ReadText(DeviceDir() + "/1234.bird"));
  EXPECT_EQ((std::vector<std::string>{".settings", "1234.bird"}), ListNames(DeviceDir()));
}

// The messages depend on which request the fault hits. A fault on the first request names the
// server URL, one on "qu" reports missing build information, a "notok" builds answer rejects 1240,
// and faults on the bird request end with "Failed to retrieve a valid BIRD file".
INSTANTIATE_TEST_SUITE_P(
    ServerFaults, BuildRetrievalFault,
    ::testing::Values(
        FaultCase{{"--fault", "http404"},
                  {"Server request failed for URL", "The server answered with HTTP status 404 instead of 200"}},
        FaultCase{{"--fault", "http500", "--fault-op", "qu"},
                  {"No build information for device", "The server answered with HTTP status 500 instead of 200"}},
        FaultCase{{"--fault", "notok", "--fault-op", "builds"}, {"No valid build 1240"}},
        FaultCase{{"--fault", "empty-body", "--fault-op", "bird"},
                  {"Download failed", "The server's answer was empty instead of \"ok\"",
                   "Failed to retrieve a valid BIRD file"}},
        FaultCase{{"--fault", "empty", "--fault-op", "bird"}, {"Failed to retrieve a valid BIRD file"}},
        FaultCase{{"--fault", "truncated-base64"},
                  {"The server's answer for build 1240 is not valid Base64; nothing was stored"}},
        FaultCase{{"--fault", "invalid-base64"},
                  {"The server's answer for build 1240 is not valid Base64; nothing was stored"}},
        FaultCase{{"--fault", "cut", "--fault-op", "bird"},
                  {"Download failed", "Transferred a partial file", "Failed to retrieve a valid BIRD file"}},
        FaultCase{{"--fault", "drop", "--fault-op", "bird"},
                  {"Download failed", "Server returned nothing (no headers, no data)",
                   "Failed to retrieve a valid BIRD file"}},
        FaultCase{{"--fault", "redirect", "--fault-op", "hi"},
                  {"Server request failed for URL",
                   "The server answered with HTTP status 302 instead of 200; it redirects to "
                   "http://127.0.0.1:1/cgi/u/moved, which is not followed: give that address with -u if it is "
                   "the update server"}},
        FaultCase{{"--fault", "drop"},
                  {"Server request failed for URL", "Server returned nothing (no headers, no data)"}}),
    // Named by the fault and the request it hits: "empty_body_bird".
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      // Skips the "--" flags, joins their values with "_" and turns '-' into '_', because gtest
      // names allow only letters, digits and underscores. {"--fault","drop","--fault-op","bird"}
      // gives "drop_bird", distinct from the plain "drop" case.
      std::string name;
      for (const std::string& option : info.param.options) {
        if (option.rfind("--", 0) == 0) continue;
        if (!name.empty()) name += "_";
        name += option;
      }
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

TEST_F(BuildRetrieval, AnswerThatIsNotABirdFileIsNotStored) {
  // The server serves this file byte for byte but cannot list it.
  WriteText(catalog + "/devices/" + kSerialText + "/1500.bird", "this is not firmware");
  StartServer();
  Updater updater = MakeUpdater(server.Url());
  // The answer is fetched but rejected before anything is written, so the result is 0.
  EXPECT_EQ(0u, updater.Download_Firmware(kSerial, "1500", true, false));
  EXPECT_EQ((std::vector<std::string>{"The server sent build 1500, but it is not a valid BIRD file; nothing was stored",
                                      "The reason: it does not begin with a BIRD file header."}),
            Errors());
  // Nothing was stored, so no folder was made for the device.
  EXPECT_FALSE(aDirectory_Exists(DeviceDir().c_str()));
}

// A fetch for a device the server does not know stores nothing and leaves
// no device folder behind (which -I would list as a device).
TEST_F(BuildRetrieval, UnknownDeviceGetsNoFolder) {
  StartServer();
  Updater updater = MakeUpdater(server.Url());
  // The server does not know 0x22222222, so the first request already fails.
  EXPECT_EQ(0u, updater.Download_Firmware(0x22222222, "", false, false));
  EXPECT_EQ((std::vector<std::string>{"No build information for device",
                                      "The server's answer was \"error unknown device\" instead of \"ok\""}),
            Errors());
  EXPECT_FALSE(aDirectory_Exists((store + "/22222222").c_str()));
  // With no folder, the store lists no devices.
  EXPECT_TRUE(updater.Get_StoredDevices().empty());
}

TEST_F(BuildRetrieval, StoreThatCannotBeOpened) {
  StartServer();
  // A regular file named "blocker" sits where the store's parent directory should be, so the store
  // directory cannot be created.
  WriteText(dir / "blocker", "x");
  store = dir / "blocker/updater";
  // store was reassigned before this call because MakeUpdater reads it.
  Updater updater = MakeUpdater(server.Url());
  // Both operations fail to open the store. Each reports the exception, the reason and the -i
  // hint, giving six lines.
  EXPECT_EQ(0u, updater.Download_Firmware(kSerial, "", false, false));
  EXPECT_TRUE(updater.Get_BuildListLocal(kSerial).empty());
  std::string e = "Exception: UpdaterStore: Could not create directory " + store + " error 12";
  // Each failure is followed by its reason and what to do.
  const std::string reason = "The reason: " + dir / "blocker" + " is not a directory.";
  const std::string next = "Choose another store directory with -i <directory>.";
  EXPECT_EQ((std::vector<std::string>{"Failed to Create UpdaterStore in: Download_Firmware - " + e, reason, next,
                                      "Failed to Create UpdaterStore in: Get_BuildListLocal - " + e, reason, next}),
            Errors());
}

TEST_F(BuildRetrieval, WriteFailureRecordsNothing) {
  StartServer();
  Updater updater = MakeUpdater(server.Url());
  ASSERT_EQ(1234u, updater.Download_Firmware(kSerial, "1234", false, false));
  std::string settingsBefore = ReadText(DeviceDir() + "/.settings");
  display.lines.clear();
  uint32_t result;
  {
    // The limit lives only inside this block, so it is lifted before the assertions below read
    // files.
    FileSizeLimit limit(512);  // the BIRD file does not fit
    result = updater.Download_Firmware(kSerial, "1240", false, false);
  }
  EXPECT_EQ(0u, result);
  // The write fails, the settings keep their earlier text, and no partial 1240.bird is left.
  EXPECT_EQ((std::vector<std::string>{"Failed to write file with 8",
                                      "Check that " + DeviceDir() + " is writable and has free space"}),
            Errors());
  EXPECT_EQ(settingsBefore, ReadText(DeviceDir() + "/.settings"));
  EXPECT_EQ((std::vector<std::string>{".settings", "1234.bird"}), ListNames(DeviceDir()));
}

TEST_F(BuildRetrieval, LocalBuildList) {
  // No server is needed; the local list reads only the device folder.
  Updater updater = MakeUpdater("http://127.0.0.1:1/cgi/u");
  // A device that is not in the store yields an empty list and no error.
  EXPECT_TRUE(updater.Get_BuildListLocal(kSerial).empty());
  UpdaterStore s(store.c_str());
  s.AddDevice(kSerial);
  ASSERT_TRUE(MakeBird(DeviceDir() + "/100.bird", {100, "1.0.0"}));
  ASSERT_TRUE(MakeBird(DeviceDir() + "/101.bird", {101, "1.1.0"}));
  WriteText(DeviceDir() + "/102.bird", std::string("bird\x01\x01", 6) + "damaged");
  WriteText(DeviceDir() + "/notes.txt", "x");
  WriteText(DeviceDir() + "/103.bird.old", "x");
  // Files that load give their build and version. Files that do not load get an empty version, and
  // so does a name without ".bird", listed whole. ".settings" is not listed.
  EXPECT_EQ((BuildList{{"100", "1.0.0"}, {"101", "1.1.0"}, {"102", ""}, {"103", ""}, {"notes.txt", ""}}),
            updater.Get_BuildListLocal(kSerial));
  // Unreadable or foreign files in the folder produce no messages.
  EXPECT_TRUE(display.lines.empty());
}
