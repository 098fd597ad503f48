// Settings files: parsing, typed getters, change tracking, saving and the
// time stamps every file carries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include "tests/store/store_files.h"
#include "tests/support/temp_dir.h"
#include "updater/store/KeyValueStore.h"

using testsupport::TempDir;

namespace {

// ctime form without the newline: "Tue Dec  9 12:22:01 2025".
const std::regex kTimeStamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");

// Every call overwrites the same "settings" file in dir and loads it into a new store. A
// successful load must not count as a change.
std::map<std::string, std::string> LoadText(const TempDir& dir, const std::string& text) {
  std::string path = dir / "settings";
  WriteText(path, text);
  KeyValueStore store;
  EXPECT_EQ(aErrNone, store.Load(path.c_str()));
  EXPECT_FALSE(store.Modified());
  return store.Values();
}

}  // namespace

// Traced rules: "#" starts a comment only as the line's first character; " #X=1" is trimmed to key
// "#X". Spaces, tabs and CR are trimmed around key and value, and the first "=" splits, so "B=x=y
// " gives "x=y". Lines without "=", with an empty key, or a final two-character line like "A=" are
// skipped. Long lines and zero bytes are kept.
TEST(KeyValueStoreParse, LinesToEntries) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    Map expected;
  } cases[] = {
      {"comment, blanks, inner equals, short line", "# note\nA = 1\nB=x=y \nZ\n", {{"A", "1"}, {"B", "x=y"}}},
      {"hash after a blank is a key", " #X=1\n", {{"#X", "1"}}},
      {"later value wins", "K=1\nK=2\n", {{"K", "2"}}},
      {"empty value", "LATEST_DOWNLOAD=\n", {{"LATEST_DOWNLOAD", ""}}},
      {"tabs and carriage return trimmed", "\tKEY\t=\t v a l \r\n", {{"KEY", "v a l"}}},
      {"no equals sign is not an entry", "JUSTTEXT\nA=1\n", {{"A", "1"}}},
      {"empty key is not an entry", "=value\nA=1\n", {{"A", "1"}}},
      {"last line without newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"two-character line ignored", "B=1\nA=", {{"B", "1"}}},
      {"a long line and the entries after it are kept", "A=1\nL=" + std::string(3000, 'x') + "\nB=2\n",
       {{"A", "1"}, {"B", "2"}, {"L", std::string(3000, 'x')}}},
      {"a zero byte stays in its value", std::string("A=x\0y\nB=2\n", 10),
       {{"A", std::string("x\0y", 3)}, {"B", "2"}}},
      {"2047 characters with newline still read", "L=" + std::string(2044, 'x') + "\nB=2\n",
       {{"B", "2"}, {"L", std::string(2044, 'x')}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, LoadText(dir, c.text)) << c.name;
  }
}

TEST(KeyValueStoreParse, KeysInByteOrder) {
  TempDir dir;
  // The keys sort by byte value in std::map: uppercase before lowercase, and the two-byte key last
  // because its first byte is above every ASCII byte.
  auto values = LoadText(dir, "b=1\nB=2\na=3\n\xc3\xa9=4\n");
  std::vector<std::string> keys;
  for (const auto& e : values) keys.push_back(e.first);
  EXPECT_EQ((std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}), keys);
}

TEST(KeyValueStoreGetters, Conversions) {
  TempDir dir;
  std::string path = dir / "s";
  // GetInt reads " -5x" as -5, ignoring the leading space and trailing letters. An empty value
  // falls back to 7, but "hello" reads as 0. GetHex accepts values with or without "0x" and caps
  // "1FFFFFFFF" at 0xFFFFFFFF.
  WriteText(path, "N=12\nNEG= -5x\nH1=0x1F\nH2=1f\nHBIG=1FFFFFFFF\nB2=2\nBYES=yes\nBTRUE=true\nD=2.5\nE=\nT=hello\n");
  KeyValueStore s(path.c_str());
  EXPECT_EQ(12, s.GetInt("N", 7));
  EXPECT_EQ(-5, s.GetInt("NEG", 7));
  EXPECT_EQ(7, s.GetInt("M", 7));
  EXPECT_EQ(7, s.GetInt("E", 7));
  EXPECT_EQ(0, s.GetInt("T", 7));
  EXPECT_EQ(31u, s.GetHex("H1", 0));
  EXPECT_EQ(31u, s.GetHex("H2", 0));
  EXPECT_EQ(0xFFFFFFFFu, s.GetHex("HBIG", 0));
  EXPECT_EQ(9u, s.GetHex("NOHEX", 9));
  // GetBOOL reads a number: "2" is true, while "yes" and "true" are false rather than the default.
  EXPECT_TRUE(s.GetBOOL("B2", false));
  EXPECT_FALSE(s.GetBOOL("BYES", true));
  EXPECT_FALSE(s.GetBOOL("BTRUE", true));
  EXPECT_TRUE(s.GetBOOL("NOBOOL", true));
  EXPECT_DOUBLE_EQ(2.5, s.GetDouble("D", 0));
  EXPECT_DOUBLE_EQ(1.5, s.GetDouble("NODOUBLE", 1.5));
  EXPECT_EQ("hello", s.GetString("T", "fb"));
  EXPECT_EQ("", s.GetString("E", "fb"));
  EXPECT_EQ("fb", s.GetString("ABSENT", "fb"));
  // A null fallback gives "", not a null string.
  EXPECT_EQ("", s.GetString("ABSENT", nullptr));
  EXPECT_EQ(nullptr, s["ABSENT"]);
  EXPECT_STREQ("hello", s["T"]);
  // Numeric getters add absent keys, empty and unmarked; the string getters do not.
  EXPECT_STREQ("", s["M"]);
  EXPECT_STREQ("", s["NOBOOL"]);
  // Those inserted keys do not set Modified.
  EXPECT_FALSE(s.Modified());
}

TEST(KeyValueStoreSave, NumericLookupAddsEmptyLineOnSave) {
  TempDir dir;
  std::string path = dir / "s";
  WriteText(path, "N=12\n");
  KeyValueStore s(path.c_str());
  EXPECT_EQ(12, s.GetInt("N", 0));
  // The lookup of absent "M" adds an empty entry, which the save below writes.
  EXPECT_EQ(7, s.GetInt("M", 7));
  s.Save();
  // Nothing changed through a setter: no UPDATED_TIME.
  EXPECT_EQ("M=\nN=12\n", ReadText(path));
}

TEST(KeyValueStoreSetters, ChangeTrackingAndFormats) {
  KeyValueStore s;
  EXPECT_FALSE(s.Modified());
  // Every setter returns true and sets Modified. A null key is refused with false.
  EXPECT_TRUE(s.Add("I", -42));
  EXPECT_TRUE(s.Modified());
  EXPECT_TRUE(s.Add("D", 1.25));
  EXPECT_TRUE(s.AddHex("H", 0x1A2Bu));
  std::string text = "value";
  EXPECT_TRUE(s.Add("S", text));
  EXPECT_TRUE(s.Add("C", "chars"));
  EXPECT_STREQ("-42", s["I"]);
  // Doubles use six decimal places; hex values use "0x" and eight uppercase digits.
  EXPECT_STREQ("1.250000", s["D"]);
  EXPECT_STREQ("0x00001A2B", s["H"]);
  EXPECT_STREQ("value", s["S"]);
  EXPECT_STREQ("chars", s["C"]);
  EXPECT_FALSE(s.Add(nullptr, "x"));

  TempDir dir;
  std::string path = dir / "s";
  s.Save(path.c_str());
  EXPECT_FALSE(s.Modified());
  // The same text again is no change; a different one is.
  s.Add("S", "value");
  s.Add("I", -42);
  // Re-adding the same text after a save leaves Modified false.
  EXPECT_FALSE(s.Modified());
  s.Add("S", "other");
  EXPECT_TRUE(s.Modified());
}

TEST(KeyValueStoreSetters, MergeAndClear) {
  KeyValueStore a, b;
  a.Add("X", "1");
  a.Add("Y", "1");
  b.Add("Y", "2");
  b.Add("Z", "3");
  TempDir dir;
  a.Save((dir / "a").c_str());
  // Merging overwrites Y with b's value and adds Z, leaving X.
  EXPECT_TRUE(a.Add(b));
  EXPECT_TRUE(a.Modified());
  EXPECT_STREQ("1", a["X"]);
  EXPECT_STREQ("2", a["Y"]);
  EXPECT_STREQ("3", a["Z"]);
  KeyValueStore empty;
  a.Save();
  // Merging an empty store after a save changes nothing.
  a.Add(empty);
  EXPECT_FALSE(a.Modified());
  KeyValueStore copy(a);
  EXPECT_EQ(a.Values(), copy.Values());
  // The copy carries the path as well as the entries.
  EXPECT_EQ(a.Path(), copy.Path());
  EXPECT_TRUE(a.Clear());
  EXPECT_TRUE(a.Values().empty());
  EXPECT_TRUE(a.Modified());
  EXPECT_EQ(4u, copy.Values().size());  // X, Y, Z and UPDATED_TIME
}

TEST(KeyValueStoreSave, WritesSortedEntriesAndUpdateTime) {
  TempDir dir;
  std::string path = dir / "s";
  WriteText(path, "# comment\nB=2\nA=1\n");
  KeyValueStore s(path.c_str());
  s.Add("C", "3");
  s.Save();
  std::string text = ReadText(path);
  std::smatch m;
  // The save drops the comment, sorts the keys, and appends UPDATED_TIME because the store was
  // modified.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("A=1\nB=2\nC=3\nUPDATED_TIME=(.*)\n"))) << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kTimeStamp)) << m[1];
  // Reloading gives the same entries; the comment is gone.
  KeyValueStore again(path.c_str());
  EXPECT_EQ(s.Values(), again.Values());
}

TEST(KeyValueStoreLoad, MissingFileIsCreatedWithTimeStamps) {
  TempDir dir;
  std::string path = dir / ".settings";
  KeyValueStore s;
  // A missing file makes Load return aErrParam. It still records the path and writes a new file
  // with both time stamps, without marking the store modified.
  EXPECT_EQ(aErrParam, s.Load(path.c_str()));
  EXPECT_FALSE(s.Modified());
  EXPECT_EQ(path, s.Path());
  std::string text = ReadText(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n"))) << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kTimeStamp)) << m[1];
  EXPECT_TRUE(std::regex_match(m[2].str(), kTimeStamp)) << m[2];
  EXPECT_EQ(24u, m[1].str().size());
  EXPECT_EQ(2u, s.Values().size());
}

TEST(KeyValueStoreLoad, MissingDirectoryCreatesNothing) {
  TempDir dir;
  std::string path = dir / "nodir/.settings";
  // The directory is missing: CREATED_TIME exists in memory only, and no folder or file is
  // created.
  KeyValueStore s(path.c_str());
  EXPECT_EQ(nullptr, s["UNKNOWN"]);
  EXPECT_NE(nullptr, s["CREATED_TIME"]);
  EXPECT_TRUE(ListNames(dir.path()).empty());
}

TEST(KeyValueStoreLoad, UnreadableExistingFileIsNotReplaced) {
  // A settings path that exists but cannot be opened (here a symbolic link
  // loop) must not be overwritten with fresh time stamps.
  TempDir dir;
  std::string path = dir / ".settings";
  // The link points at itself, so opening it fails. readlink below shows the link itself was not
  // replaced.
  ASSERT_EQ(0, symlink(".settings", path.c_str()));
  KeyValueStore s;
  EXPECT_EQ(aErrParam, s.Load(path.c_str()));
  char target[64] = {0};
  ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(".settings", target);
}

TEST(KeyValueStoreSave, DefaultFileNameWhenNoPath) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // Without a path, Save writes ".settings" in the current directory. The test changes into the
  // temporary directory and back before reading the file.
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  KeyValueStore s;
  s.Add("A", "1");
  s.Save();
  EXPECT_EQ(".settings", s.Path());
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_EQ(0u, ReadText(dir / ".settings").find("A=1\nUPDATED_TIME="));
}

TEST(KeyValueStoreSave, FailedSaveKeepsPreviousFileAndChangeFlag) {
  TempDir dir;
  std::string path = dir / ".settings";
  WriteText(path, "LATEST_DOWNLOAD=100.bird\n");
  KeyValueStore s(path.c_str());
  // The 10000-byte value cannot fit under the 1024-byte limit, so the save fails.
  s.Add("LATEST_DOWNLOAD", "101.bird");
  s.Add("NOTES", std::string(10000, 'n'));
  {
    FileSizeLimit limit(1024);
    s.Save();
  }
  // Modified stays true and the file keeps its old text, with no temporary file left, so a later
  // save can retry.
  EXPECT_TRUE(s.Modified());
  EXPECT_EQ("LATEST_DOWNLOAD=100.bird\n", ReadText(path));
  EXPECT_EQ(std::vector<std::string>{".settings"}, ListNames(dir.path()));
  // Once writing works again, the next save writes everything.
  s.Save();
  EXPECT_FALSE(s.Modified());
  KeyValueStore again(path.c_str());
  EXPECT_STREQ("101.bird", again["LATEST_DOWNLOAD"]);
}

TEST(KeyValueStoreTime, StampHasCtimeForm) {
  std::string stamp = KeyValueStore::TimeStamp();
  EXPECT_TRUE(std::regex_match(stamp, kTimeStamp)) << stamp;
  time_t now = time(nullptr);
  char buffer[64];
  ctime_r(&now, buffer);
  // Same year as the C library's own text.
  EXPECT_EQ(std::string(buffer + 20, 4), stamp.substr(20, 4));
}

// Entries that used to be dropped (a long line, a zero byte) survive a save.
TEST(KeyValueStoreSave, EveryEntryReadIsWrittenBack) {
  TempDir dir;
  std::string path = dir / ".settings";
  const std::string text = "A=1\nL=" + std::string(3000, 'x') + "\nN=" + std::string("a\0b", 3) + "\nZ=9\n";
  WriteText(path, text);
  KeyValueStore s(path.c_str());
  s.Add("B", "2");
  // The 3000-character line and the value with a zero byte must survive a save and reload
  // unchanged.
  EXPECT_EQ(aErrNone, s.Save());
  KeyValueStore again(path.c_str());
  EXPECT_STREQ("1", again["A"]);
  EXPECT_EQ(std::string(3000, 'x'), again.GetString("L"));
  EXPECT_EQ(std::string("a\0b", 3), again.GetString("N"));
  EXPECT_STREQ("9", again["Z"]);
  EXPECT_STREQ("2", again["B"]);
}

// Two copies of the same settings, each changing its own key and saving:
// the second save keeps what the first one wrote; a key both changed takes
// the value saved last.
TEST(KeyValueStoreSave, ConcurrentCopiesKeepEachOthersKeys) {
  TempDir dir;
  std::string path = dir / ".settings";
  WriteText(path, "CREATED_TIME=then\nSHARED=0\n");
  KeyValueStore first(path.c_str());
  KeyValueStore second(path.c_str());
  first.Add("LATEST_TRANSFER", "7.bird");
  first.Add("SHARED", "1");
  second.Add("LATEST_DOWNLOAD", "8.bird");
  // Save merges the file's current entries with this copy's changes: keys only on disk survive,
  // and keys the saving copy changed win.
  EXPECT_EQ(aErrNone, first.Save());
  second.Add("SHARED", "2");
  EXPECT_EQ(aErrNone, second.Save());
  KeyValueStore result(path.c_str());
  EXPECT_STREQ("7.bird", result["LATEST_TRANSFER"]);
  EXPECT_STREQ("8.bird", result["LATEST_DOWNLOAD"]);
  EXPECT_STREQ("2", result["SHARED"]);
  EXPECT_STREQ("then", result["CREATED_TIME"]);
  // The saving copy now holds the merged entries too.
  EXPECT_STREQ("7.bird", second["LATEST_TRANSFER"]);
}

// Many processes saving the same file at once, each its own key: the
// folder lock serialises the read-modify-writes, so every key arrives.
TEST(KeyValueStoreSave, ParallelProcessesLoseNoKeys) {
  TempDir dir;
  std::string path = dir / ".settings";
  WriteText(path, "CREATED_TIME=then\n");
  const int kProcesses = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; i++) {
    // 8 processes with 20 rounds each: every round loads, adds one key and saves. A child exits
    // with 1 if any save failed, and _exit keeps it out of gtest's shutdown. The parent then
    // checks all 160 keys.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int round = 0; round < 20; round++) {
        KeyValueStore s(path.c_str());
        s.Add(("KEY_" + std::to_string(i) + "_" + std::to_string(round)).c_str(), "v");
        if (s.Save() != aErrNone) failures++;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  KeyValueStore result(path.c_str());
  for (int i = 0; i < kProcesses; i++) {
    for (int round = 0; round < 20; round++) {
      EXPECT_NE(nullptr, result[("KEY_" + std::to_string(i) + "_" + std::to_string(round)).c_str()]) << i << " " << round;
    }
  }
}

// A named pipe where the settings file belongs is refused at once, with a
// reason, and is neither read nor replaced.
TEST(KeyValueStoreLoad, NamedPipeIsRefusedWithoutWaiting) {
  TempDir dir;
  std::string path = dir / ".settings";
  ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
  KeyValueStore s;
  // Opening a named pipe for reading would block until a writer appears, so Load must refuse it
  // and say why.
  EXPECT_EQ(aErrParam, s.Load(path.c_str()));
  EXPECT_NE(std::string::npos, s.LoadError().find("is a named pipe")) << s.LoadError();
  s.Add("A", "1");
  // Save refuses too and reports the same reason. lstat below shows the pipe is still there.
  EXPECT_NE(aErrNone, s.Save());
  EXPECT_EQ(s.LoadError(), s.SaveError());
  struct stat info;
  ASSERT_EQ(0, lstat(path.c_str(), &info));
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A save that cannot be written says so in its result and its reason.
TEST(KeyValueStoreSave, FailedSaveIsReported) {
  TempDir dir;
  std::string path = dir / ".settings";
  WriteText(path, "A=1\n");
  KeyValueStore s(path.c_str());
  s.Add("NOTES", std::string(10000, 'n'));
  aErr result;
  {
    FileSizeLimit limit(1024);
    result = s.Save();
  }
  // The result is aErrWrite, and SaveError names the path that could not be written.
  EXPECT_EQ(aErrWrite, result);
  EXPECT_NE(std::string::npos, s.SaveError().find(path + " could not be written")) << s.SaveError();
}
