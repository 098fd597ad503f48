// The updater executable end to end against the local update server, over
// HTTP and HTTPS: -B, -L, -G, -J and -I with their messages, exit statuses
// and what they leave in the store, and every server fault.
#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include "common/aDirectory.h"
#include "tests/e2e_builds/LocalServer.h"
#include "tests/store/store_files.h"
#include "tests/support/temp_dir.h"

using testsupport::TempDir;

namespace {

const char* const kSerial = "0A1B2C3D";
const char* const kPreloadDate = "Thu Mar 12 14:03:27 2026";

// Every file under dir, by path relative to dir, with its contents.
void Snapshot(const std::string& dir, const std::string& prefix, std::map<std::string, std::string>& files) {
  struct Ctx {
    std::vector<std::pair<std::string, bool>> entries;
  } ctx;
  aDirectory_List(
      dir.c_str(),
      [](const aDirectoryListData* e, void* ref) {
        std::string full(e->filePath);
        std::string name = full.substr(full.find_last_of('/') + 1);
        if (name != "." && name != "..") static_cast<Ctx*>(ref)->entries.emplace_back(name, e->isDirectory != 0);
        return true;
      },
      &ctx);
  for (const auto& e : ctx.entries) {
    if (e.second) {
      files[prefix + e.first + "/"] = "";
      Snapshot(dir + "/" + e.first, prefix + e.first + "/", files);
    } else {
      files[prefix + e.first] = ReadText(dir + "/" + e.first);
    }
  }
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  Snapshot(dir, "", files);
  return files;
}

enum class StoreAfter { Unchanged, Changed };

struct Case {
  const char* name;
  std::vector<std::string> serverOptions;  // faults for the server
  bool preload;                            // store starts with build 1234 of the device
  std::vector<std::string> args;           // after -i STORE -u URL
  int status;
  std::vector<std::string> out;  // lines expected on standard output, in this order ({URL}, {STORE})
  std::vector<std::string> err;  // lines expected on standard error, in this order
  StoreAfter store;
  std::vector<std::string> deviceFiles;           // names in the device folder afterwards
  std::map<std::string, std::string> settings;    // keys expected in .settings ("*": any time stamp)
};

// True when `needles` occur in `lines` in the same order.
::testing::AssertionResult HasLinesInOrder(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  size_t at = 0;
  for (const std::string& n : needles) {
    while (at < lines.size() && lines[at] != n) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing line [" << n << "] in:\n" << text;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

const std::vector<std::string> kBriefUsage = {"Application Usage:"};

std::vector<Case> Cases() {
  const std::string B = "Build          \tVersion        ";
  return {
      {"list server builds", {}, false, {"-B", "-d", kSerial}, 0,
       {"Build List for device [0A1B2C3D]:", "", B, "1240           \t2.11.0         ",
        "1234           \t2.10.3         ", "1300           \t2.9.9          "},
       {}, StoreAfter::Unchanged, {}, {}},
      // The failure is reported; no "No builds found" line follows it.
      {"list builds of an unknown device", {}, false, {"-B", "-d", "11111111"}, 1,
       {}, {"Failed to retrieve builds for 11111111"},
       StoreAfter::Unchanged, {}, {}},
      {"list builds without a device", {}, false, {"-B"}, 1, {},
       {"Error must supply a serial number for the List Builds command", "Application Usage:"},
       StoreAfter::Unchanged, {}, {}},
      {"fetch the latest build", {}, false, {"-G", "-d", kSerial}, 0,
       {"Retrieving firmware for device with serial number 0A1B2C3D", "No build specified", "Using Latest build",
        "Retrieving build 1240", "Validating build 1240 with server", "Build 1240 is valid",
        "Stored build 1240 as {STORE}/updater/0A1B2C3D/1240.bird ({BYTES1240} bytes)"},
       {}, StoreAfter::Changed, {".settings", "1240.bird"},
       {{"LATEST_DOWNLOAD", "1240.bird"}, {"LAST_DOWNLOAD_DATE", "*"}, {"CREATED_TIME", "*"}, {"UPDATED_TIME", "*"}}},
      {"fetch a given build", {}, true, {"-G", "-d", kSerial, "-b", "1300"}, 0,
       {"Retrieving firmware build 1300", "Retrieving build 1300", "Build 1300 is valid",
        "Stored build 1300 as {STORE}/updater/0A1B2C3D/1300.bird ({BYTES1300} bytes)"},
       {},
       StoreAfter::Changed, {".settings", "1234.bird", "1300.bird"},
       {{"LATEST_DOWNLOAD", "1300.bird"}, {"LAST_DOWNLOAD_DATE", "*"}, {"UPDATED_TIME", "*"}}},
      {"fetch a build text that is not a number", {}, false, {"-G", "-d", kSerial, "-b", "abc"}, 1,
       {}, {"Invalid build number [abc]: a build number is decimal digits, such as -b 1234"},
       StoreAfter::Unchanged, {}, {}},
      {"fetch a build the server does not offer", {}, true, {"-G", "-d", kSerial, "-b", "1235"}, 1,
       {"Retrieving firmware build 1235", "Retrieving build 1235", "Validating build 1235 with server"},
       {"No valid build 1235"}, StoreAfter::Unchanged, {}, {}},
      {"fetch an unlisted build with -OVERRIDE", {"--fault", "empty", "--fault-op", "builds"}, false,
       {"-G", "-d", kSerial, "-b", "1234", "-OVERRIDE"}, 0,
       {"Retrieving build 1234", "Override specified, skipping validation of build 1234"}, {},
       StoreAfter::Changed, {".settings", "1234.bird"}, {{"LATEST_DOWNLOAD", "1234.bird"}}},
      {"unlisted build without -OVERRIDE", {"--fault", "empty", "--fault-op", "builds"}, false,
       {"-G", "-d", kSerial, "-b", "1234"}, 1, {}, {"No valid build 1234"}, StoreAfter::Unchanged, {}, {}},
      // A fetch that stores nothing leaves no device folder behind.
      {"fetch for a device the server does not know", {}, false, {"-G", "-d", "11111111"}, 1, {},
       {"No build information for device", "The server's answer was \"error unknown device\" instead of \"ok\""},
       StoreAfter::Unchanged, {}, {}},
      // Build 0 is never a build: a latest-build answer that is not a number
      // (with a non-numeric entry in the list) is an error, and nothing is stored.
      {"latest build that is not a number", {"--fault", "bad-build"}, false, {"-G", "-d", kSerial}, 1, {},
       {"The server's answer for the latest build of 0A1B2C3D is not a build number: '../../x'"},
       StoreAfter::Unchanged, {}, {}},
      {"list builds: an accepted answer without builds", {"--fault", "empty", "--fault-op", "builds"}, false,
       {"-B", "-d", kSerial}, 0, {"No builds found for device [0A1B2C3D]"}, {}, StoreAfter::Unchanged, {}, {}},
      {"fetch without a device", {}, true, {"-G"}, 1, {},
       {"-G must specify a specific device via -d", "--help for usage information"}, StoreAfter::Unchanged, {}, {}},
      {"list stored builds", {}, true, {"-L", "-d", kSerial}, 0,
       {"Build List for device [0A1B2C3D]:", "", B, "1234           \t2.10.3         "}, {},
       StoreAfter::Unchanged, {}, {}},
      {"list stored builds of a device not in the store", {}, false, {"-L", "-d", kSerial}, 0,
       {"No builds found for device [0A1B2C3D]"}, {}, StoreAfter::Unchanged, {}, {}},
      {"list stored builds without a device", {}, true, {"-L"}, 1, {},
       {"Error must supply a serial number for the List Local Builds command", "Application Usage:"},
       StoreAfter::Unchanged, {}, {}},
      {"token", {}, false, {"-J", "-d", kSerial}, 0, {"aaa.bbbb.cccccc"}, {}, StoreAfter::Unchanged, {}, {}},
      {"token of an unknown device", {}, false, {"-J", "-d", "11111111"}, 1, {},
       {"Failed to retrieve jwt for 11111111"}, StoreAfter::Unchanged, {}, {}},
      {"token without a device", {}, false, {"-J"}, 1, {},
       {"Error must supply a serial number for the Get JWT command", "Application Usage:"},
       StoreAfter::Unchanged, {}, {}},
      {"device information", {}, true, {"-I", "-d", kSerial}, 0,
       {"Settings:", "    LAST_DOWNLOAD_DATE=Thu Mar 12 14:03:27 2026", "    LATEST_DOWNLOAD=1234.bird",
        "Build List for device [0A1B2C3D]:", "", B, "1234           \t2.10.3         "},
       {}, StoreAfter::Unchanged, {}, {}},
      {"information on a device not in the store", {}, true, {"-I", "-d", "11111111"}, 1, {},
       {"Fetch a build for it with -G -d 11111111, or check -i"}, StoreAfter::Unchanged, {}, {}},
      {"information on every device", {}, true, {"-I"}, 0,
       {"Device  \tLatest download\tDownload date           \tLatest transfer\tTransfer date           ",
        "0A1B2C3D\t1234.bird      \tThu Mar 12 14:03:27 2026\t-              \t-                       "},
       {}, StoreAfter::Unchanged, {}, {}},
      {"information on an empty store", {}, false, {"-I"}, 0, {"No devices in the store at {STORE}/updater"}, {},
       StoreAfter::Unchanged, {}, {}},
      {"fetch then list in one run", {}, false, {"-G", "-L", "-d", kSerial}, 0,
       {"Build 1240 is valid", "Build List for device [0A1B2C3D]:", "", B, "1240           \t2.11.0         "}, {},
       StoreAfter::Changed, {".settings", "1240.bird"}, {{"LATEST_DOWNLOAD", "1240.bird"}}},
  };
}

// Server faults: every command reports them clearly and the store stays as it was.
std::vector<Case> FaultCases() {
  std::vector<Case> cases;
  struct Fault {
    std::vector<std::string> options;
    std::vector<std::string> getErrors;
  } faults[] = {
      {{"--fault", "http404"}, {"Server request failed for {URL}"}},
      {{"--fault", "http500"}, {"Server request failed for {URL}"}},
      {{"--fault", "notok"}, {"Server request failed for {URL}"}},
      {{"--fault", "empty-body"}, {"Server request failed for {URL}"}},
      {{"--fault", "drop"}, {"Server request failed for {URL}"}},
      {{"--fault", "cut"}, {"Server request failed for {URL}"}},
      {{"--fault", "http500", "--fault-op", "qu"}, {"No build information for device"}},
      {{"--fault", "empty", "--fault-op", "bird"}, {"Failed to retrieve a valid BIRD file"}},
      {{"--fault", "drop", "--fault-op", "bird"},
       {"Download failed", "Server returned nothing (no headers, no data)", "Failed to retrieve a valid BIRD file"}},
      {{"--fault", "cut", "--fault-op", "bird"},
       {"Download failed", "Transferred a partial file", "Failed to retrieve a valid BIRD file"}},
      {{"--fault", "redirect", "--fault-op", "hi"},
       {"Server request failed for {URL}",
        "The server answered with HTTP status 302 instead of 200; it redirects to http://127.0.0.1:1/cgi/u/moved, "
        "which is not followed: give that address with -u if it is the update server"}},
      {{"--fault", "http500"}, {"Server request failed for {URL}", "The server answered with HTTP status 500 instead of 200"}},
      {{"--fault", "truncated-base64"},
       {"The server's answer for build 1240 is not valid Base64; nothing was stored"}},
  };
  for (const Fault& f : faults) {
    cases.push_back({"fetch under a fault", f.options, true, {"-G", "-d", kSerial}, 1, {}, f.getErrors,
                     StoreAfter::Unchanged, {}, {}});
  }
  // A failed request is reported on standard error and nothing follows it
  // on standard output (the mistakes table checks the absence).
  cases.push_back({"list under a fault", {"--fault", "http500"}, true, {"-B", "-d", kSerial}, 1,
                   {}, {"Server request failed for {URL}"},
                   StoreAfter::Unchanged, {}, {}});
  cases.push_back({"list when the list request fails", {"--fault", "notok", "--fault-op", "builds"}, true,
                   {"-B", "-d", kSerial}, 1, {},
                   {"Failed to retrieve builds for 0A1B2C3D"}, StoreAfter::Unchanged, {}, {}});
  cases.push_back({"token under a fault", {"--fault", "empty", "--fault-op", "ent_jwt"}, true,
                   {"-J", "-d", kSerial}, 1, {}, {"Failed to retrieve jwt for 0A1B2C3D"}, StoreAfter::Unchanged,
                   {}, {}});
  return cases;
}

struct Param {
  std::string scheme;
  Case c;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.scheme << ": " << p.c.name; }

std::vector<Param> Params(const std::vector<Case>& cases) {
  std::vector<Param> params;
  for (const char* scheme : {"http", "https"}) {
    for (const Case& c : cases) params.push_back({scheme, c});
  }
  return params;
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  std::string name = info.param.scheme + "_" + info.param.c.name;
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name + "_" + std::to_string(info.index);
}

class EndToEndBuilds : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    https = GetParam().scheme == "https";
    catalog = dir / "catalog";
    ASSERT_TRUE(MakeCatalogDevice(catalog, kSerial, {{1234, "2.10.3"}, {1240, "2.11.0"}, {1300, "2.9.9"}},
                                  "aaa.bbbb.cccccc", "1240"));
    if (https) {
      certs = dir / "certs";
      ASSERT_TRUE(MakeTestCA(certs));
    }
  }

  std::vector<std::string> Env() const {
    if (!https) return {};
    return {"CURL_CA_BUNDLE=" + certs + "/ca.pem"};
  }

  void Preload(const std::string& storeRoot) {
    std::string device = storeRoot + "/updater/" + kSerial;
    ASSERT_EQ(aErrNone, aDirectory_Ensure(device.c_str(), 0755));
    WriteText(device + "/1234.bird", ReadText(catalog + "/devices/" + kSerial + "/1234.bird"));
    WriteText(device + "/.settings", std::string("CREATED_TIME=Thu Mar 12 14:00:00 2026\nLAST_DOWNLOAD_DATE=") +
                                         kPreloadDate + "\nLATEST_DOWNLOAD=1234.bird\n" +
                                         "UPDATED_TIME=Thu Mar 12 14:03:27 2026\n");
  }

  void RunCase(const Case& c) {
    LocalServer server;
    std::string url = server.Start(catalog, c.serverOptions, certs);
    ASSERT_NE("", url) << server.Diagnostics();
    TempDir storeRoot;
    // The store directory exists as an empty folder, as the tool leaves it.
    ASSERT_EQ(aErrNone, aDirectory_Ensure((storeRoot.path() + "/updater").c_str(), 0755));
    if (c.preload) Preload(storeRoot.path());
    auto before = Snapshot(storeRoot.path());

    std::vector<std::string> argv = {UPDATER_PATH, "-i", storeRoot.path(), "-u", url};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, Env(), 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(c.status, r.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
    auto fill = [&](std::vector<std::string> lines) {
      for (auto& l : lines) {
        size_t at = l.find("{URL}");
        if (at != std::string::npos) l.replace(at, 5, url);
        at = l.find("{STORE}");
        if (at != std::string::npos) l.replace(at, 7, storeRoot.path());
        at = l.find("{BYTES");  // {BYTESnnnn}: the size of build nnnn in the catalog
        if (at != std::string::npos) {
          const size_t end = l.find('}', at);
          const std::string build = l.substr(at + 6, end - at - 6);
          const std::string bytes =
              std::to_string(ReadText(catalog + "/devices/" + kSerial + "/" + build + ".bird").size());
          l.replace(at, end - at + 1, bytes);
        }
      }
      return lines;
    };
    EXPECT_TRUE(HasLinesInOrder(r.out, fill(c.out)));
    EXPECT_TRUE(HasLinesInOrder(r.err, fill(c.err)));

    auto after = Snapshot(storeRoot.path());
    if (c.store == StoreAfter::Unchanged) {
      EXPECT_EQ(before, after);
      return;
    }
    std::string device = storeRoot.path() + "/updater/" + kSerial;
    EXPECT_EQ(c.deviceFiles, ListNames(device));
    for (const std::string& f : c.deviceFiles) {
      if (f.size() > 5 && f.substr(f.size() - 5) == ".bird") {
        EXPECT_EQ(ReadText(catalog + "/devices/" + kSerial + "/" + f), ReadText(device + "/" + f)) << f;
      }
    }
    std::string settings = ReadText(device + "/.settings");
    for (const auto& kv : c.settings) {
      std::string pattern = kv.second == "*" ? "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}"
                                             : std::regex_replace(kv.second, std::regex("[.]"), "\\.");
      EXPECT_TRUE(std::regex_search(settings, std::regex("(^|\n)" + kv.first + "=" + pattern + "\n")))
          << kv.first << " in:\n" << settings;
    }
  }

  bool https = false;
  TempDir dir;
  std::string catalog;
  std::string certs;
};

}  // namespace

TEST_P(EndToEndBuilds, Run) { RunCase(GetParam().c); }

INSTANTIATE_TEST_SUITE_P(Commands, EndToEndBuilds, ::testing::ValuesIn(Params(Cases())), ParamName);
INSTANTIATE_TEST_SUITE_P(ServerFaults, EndToEndBuilds, ::testing::ValuesIn(Params(FaultCases())), ParamName);

// Without the test CA in CURL_CA_BUNDLE the tool refuses the server and
// stores nothing.
TEST(EndToEndBuildsTls, UntrustedServerIsRefused) {
  TempDir dir;
  std::string catalog = dir / "catalog";
  ASSERT_TRUE(MakeCatalogDevice(catalog, kSerial, {{1234, "2.10.3"}}, "aaa.bbbb.cccccc"));
  ASSERT_TRUE(MakeTestCA(dir / "certs"));
  LocalServer server;
  std::string url = server.Start(catalog, {}, dir / "certs");
  ASSERT_NE("", url);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-G", "-d", kSerial}, 1}, {{"-B", "-d", kSerial}, 1}, {{"-J", "-d", kSerial}, 1}};
  for (const Case& c : cases) {
    TempDir store;
    std::vector<std::string> argv = {UPDATER_PATH, "-i", store.path(), "-u", url};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, {"CURL_CA_BUNDLE="});
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_TRUE(HasLinesInOrder(r.err, {"Server request failed for " + url})) << c.args[0];
    // The user is told why: the certificate, and what to do about it.
    EXPECT_NE(std::string::npos, r.err.find("\nThe server's certificate could not be verified ("))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("CURL_CA_BUNDLE.\n")) << r.err;
    EXPECT_EQ((std::vector<std::string>{"updater"}), ListNames(store.path()));
    EXPECT_TRUE(ListNames(store.path() + "/updater").empty());
  }
}

namespace {

std::string StoreDevice(const TempDir& store) { return store.path() + "/updater/" + kSerial; }

}  // namespace

// A named pipe in the store (as the settings file or as a stored build)
// neither hangs -G, -I nor -L: each ends at once and says what is wrong.
TEST(EndToEndBuildsStore, NamedPipesInTheStoreDoNotHang) {
  TempDir dir;
  std::string catalog = dir / "catalog";
  ASSERT_TRUE(MakeCatalogDevice(catalog, kSerial, {{1234, "2.10.3"}}, "aaa.bbbb.cccccc"));
  LocalServer server;
  std::string url = server.Start(catalog);
  ASSERT_NE("", url);
  struct Case {
    const char* pipe;  // in the device folder
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {".settings", {"-G", "-d", kSerial}, 1, "is a named pipe, not a regular file; remove it or move it away"},
      {".settings", {"-I", "-d", kSerial}, 0, "is a named pipe, not a regular file"},
      {".settings", {"-I"}, 0, "is a named pipe, not a regular file"},
      {"1234.bird", {"-L", "-d", kSerial}, 0, "1234.bird cannot be read: it is a named pipe, not a regular file"},
      {"1234.bird", {"-I", "-d", kSerial}, 0, "1234.bird cannot be read: it is a named pipe, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + std::string(" with a pipe as ") + c.pipe);
    TempDir store;
    ASSERT_EQ(aErrNone, aDirectory_Ensure(StoreDevice(store).c_str(), 0755));
    ASSERT_EQ(0, mkfifo((StoreDevice(store) + "/" + c.pipe).c_str(), 0644));
    std::vector<std::string> argv = {UPDATER_PATH, "-i", store.path(), "-u", url};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, {}, 20000);
    ASSERT_FALSE(r.timedOut) << "the tool hung on the named pipe";
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
  }
}

// Control characters in texts from the server (build and version texts,
// the token) and in stored settings are printed escaped, never raw.
TEST(EndToEndBuildsDisplay, ControlCharactersAreEscaped) {
  TempDir dir;
  std::string catalog = dir / "catalog";
  ASSERT_TRUE(MakeCatalogDevice(catalog, kSerial, {{1234, "2.\x1b[2J"}}, "aa\x1b]0;x\x07.bb.cc"));
  LocalServer server;
  std::string url = server.Start(catalog);
  ASSERT_NE("", url);
  TempDir store;
  ASSERT_EQ(aErrNone, aDirectory_Ensure(StoreDevice(store).c_str(), 0755));
  WriteText(StoreDevice(store) + "/.settings", "LATEST_DOWNLOAD=\x1b[2J1234.bird\nNOTE=\x1b]0;title\x07\n");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-B", "-d", kSerial}, "1234           \t2.\\x1B[2J      "},
      {{"-J", "-d", kSerial}, "aa\\x1B]0;x\\x07.bb.cc"},
      {{"-I", "-d", kSerial}, "    NOTE=\\x1B]0;title\\x07"},
      {{"-I"}, "0A1B2C3D\t\\x1B[2J1234.bird"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {UPDATER_PATH, "-i", store.path(), "-u", url};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.line)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find('\x07')) << r.out;
  }
}

// A store with room for the fetched build but not for the settings file:
// -G says that the settings were not saved, and exits 1. Needs root for a
// small file system in a private mount namespace.
TEST(EndToEndBuildsStore, FailedSettingsSaveIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  std::string catalog = dir / "catalog";
  ASSERT_TRUE(MakeCatalogDevice(catalog, kSerial, {{1234, "2.10.3"}}));
  LocalServer server;
  std::string url = server.Start(catalog);
  ASSERT_NE("", url);
  std::string mnt = dir / "small";
  ASSERT_EQ(aErrNone, aDirectory_Ensure(mnt.c_str(), 0755));
  // Three pages: the settings file, a filler, and one free page, which the
  // build (under 4 KiB) takes; the new settings file then finds no room.
  std::string device = mnt + "/updater/" + kSerial;
  std::string script = "mount -t tmpfs -o size=12k none '" + mnt + "' && mkdir -p '" + device +
                       "' && printf 'CREATED_TIME=then\\n' > '" + device + "/.settings' && head -c 4096 /dev/zero > '" +
                       mnt + "/fill' && exec '" + UPDATER_PATH + "' -i '" + mnt + "' -u '" + url + "' -G -d " + kSerial;
  RunResult r = RunProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_TRUE(HasLinesInOrder(
      r.err, {"Build 1234 was stored as " + device + "/1234.bird, but the device's settings were not saved"}))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find(device + "/.settings could not be written: No space left on device"))
      << r.err;
}

// A large build is held in memory about once while it is fetched (as the
// Base64 text it arrives as, decoded in place and checked without inflating
// it), not as text, decoded copy and inflated payload at once. Measured as
// the rise of the tool's peak resident memory over a run with small answers.
TEST(EndToEndBuildsMemory, LargeBuildIsHeldAboutOnce) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every byte touched";
#endif
#endif
  const int kFirmwareBytes = 48 * 1024 * 1024;
  TempDir dir;
  std::string catalog = dir / "catalog";
  ASSERT_TRUE(MakeCatalogDevice(catalog, kSerial, {{5000, "3.0.0", "Hub8", kFirmwareBytes}}));
  // A spawned program starts with its parent's peak as its own, so this
  // process reads no large file before both runs.
  struct stat info;
  ASSERT_EQ(0, stat((catalog + "/devices/" + kSerial + "/5000.bird").c_str(), &info));
  const long fileKb = static_cast<long>(info.st_size / 1024);
  LocalServer server;
  std::string url = server.Start(catalog);
  ASSERT_NE("", url);
  TempDir store;
  RunResult small = RunProgram({UPDATER_PATH, "-i", store.path(), "-u", url, "-B", "-d", kSerial});
  ASSERT_EQ(0, small.status) << small.err;
  RunResult fetch = RunProgram({UPDATER_PATH, "-i", store.path(), "-u", url, "-G", "-d", kSerial}, {}, 120000);
  ASSERT_EQ(0, fetch.status) << fetch.err;
  const long riseKb = fetch.maxRssKb - small.maxRssKb;
  RecordProperty("file_kb", std::to_string(fileKb));
  RecordProperty("rise_kb", std::to_string(riseKb));
  // The Base64 text alone is 4/3 of the file; two copies is the most allowed.
  EXPECT_GT(riseKb, fileKb) << "the measurement missed the fetch";
  EXPECT_LT(riseKb, 2 * fileKb) << "file " << fileKb << " KiB, peak " << fetch.maxRssKb << " KiB, small run " << small.maxRssKb << " KiB";
  EXPECT_TRUE(ReadText(catalog + "/devices/" + kSerial + "/5000.bird") == ReadText(StoreDevice(store) + "/5000.bird"));
}

// A settings change made by another process while -G runs is kept, and so
// are a long line and a value with a zero byte. The test holds the device
// folder's lock until -G has read the settings and stored the build, then
// changes the file: -G's save waits for the lock and keeps the change.
TEST(EndToEndBuildsStore, SettingsChangedDuringAFetchAreKept) {
  TempDir dir;
  std::string catalog = dir / "catalog";
  ASSERT_TRUE(MakeCatalogDevice(catalog, kSerial, {{1234, "2.10.3"}}));
  LocalServer server;
  std::string url = server.Start(catalog);
  ASSERT_NE("", url);
  TempDir store;
  const std::string device = StoreDevice(store);
  ASSERT_EQ(aErrNone, aDirectory_Ensure(device.c_str(), 0755));
  const std::string longValue(3000, 'x');
  const std::string before = "CREATED_TIME=then\nLONG=" + longValue + "\nZERO=" + std::string("a\0b", 3) + "\n";
  WriteText(device + "/.settings", before);

  int folder = open(device.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(0, flock(folder, LOCK_EX));
  RunResult r;
  std::thread fetch([&] { r = RunProgram({UPDATER_PATH, "-i", store.path(), "-u", url, "-G", "-d", kSerial}); });
  // The build is written after the settings were read and before they are saved.
  struct stat info;
  for (int i = 0; i < 2000 && stat((device + "/1234.bird").c_str(), &info) != 0; i++) usleep(10000);
  const bool stored = stat((device + "/1234.bird").c_str(), &info) == 0;
  if (stored) {
    WriteText(device + "/.settings.new", before + "OTHER=kept\n");
    rename((device + "/.settings.new").c_str(), (device + "/.settings").c_str());
  }
  close(folder);
  fetch.join();
  ASSERT_TRUE(stored) << "the build was not stored within 20 s";
  EXPECT_EQ(0, r.status) << r.err;
  const std::string after = ReadText(device + "/.settings");
  for (const std::string& line : {std::string("OTHER=kept\n"), std::string("LATEST_DOWNLOAD=1234.bird\n"),
                                  std::string("CREATED_TIME=then\n"),
                                  "LONG=" + longValue + "\n", "ZERO=" + std::string("a\0b", 3) + "\n"}) {
    EXPECT_NE(std::string::npos, after.find(line)) << line.substr(0, 20) << " missing from:\n" << after;
  }
}
