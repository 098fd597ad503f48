/*
 * Checks the aDirectory functions against a fresh TempDir in each test: building nested paths,
 * listing entries through a callback, removing one directory or a whole tree, and reading the
 * working directory, executable path and home directory. Helpers create files through aFile and
 * read mode bits with stat, so each result is checked a second way. Tests that compare mode bits
 * fix the umask first. Tests that need a refused write run the call through
 * testsupport::RunUnprivileged and get its aErr back as an int.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "common/aDirectory.h"
#include "common/aFile.h"
#include "tests/support/temp_dir.h"
#include "tests/support/process.h"

using testsupport::TempDir;

namespace {

// Creates the file in write-only mode and writes text into it. A failed ASSERT here returns from
// this helper only, so the calling test goes on with the failure recorded.
void writeFile(const std::string& path, const std::string& text) {
  aFileHandle f = aFile_Open(path.c_str(), aFileModeWriteOnly);
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(aFile_Write(f, (const uint8_t*)text.data(), text.size(), nullptr), aErrNone);
  aFile_Close(&f);
}

// Keeps the permission bits plus setuid, setgid and sticky. A path that stat cannot reach gives 0,
// which matches no expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs a test body with the temporary directory as working directory.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) {
    // saved_ is false when the current path does not fit in buffer_, and then the destructor does
    // not try to go back.
    saved_ = getcwd(buffer_, sizeof buffer_) != nullptr;
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  // Goes back on scope exit. In the tests, the inner block ends this object before the TempDir it
  // points into.
  ~WorkingDirectory() {
    if (saved_) EXPECT_EQ(chdir(buffer_), 0);
  }

 private:
  char buffer_[4096];
  bool saved_;
};

TEST(DirectoryEnsure, CreatesEveryLevelOfARelativePath) {
  TempDir dir;
  // Without a fixed mask the mode check would depend on the runner: a mask of 077 would turn 0755
  // into 0700.
  mode_t oldMask = umask(022);
  {
    WorkingDirectory cwd(dir.path());
    EXPECT_EQ(aDirectory_Ensure("x/y/z", 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists("x"));
    EXPECT_TRUE(aDirectory_Exists("x/y"));
    EXPECT_TRUE(aDirectory_Exists("x/y/z"));
    EXPECT_EQ(modeOf("x/y"), 0755u);
    EXPECT_EQ(aDirectory_Ensure("x/y/z", 0755), aErrNone);  // already there
  }
  umask(oldMask);
}

TEST(DirectoryEnsure, AbsolutePathsDoubleSeparatorsAndTrailingSeparator) {
  TempDir dir;
  // With a common mask such as 022, 0700 comes through unchanged, so this test sets no umask of
  // its own.
  EXPECT_EQ(aDirectory_Ensure((dir / "a//b/c/").c_str(), 0700), aErrNone);
  EXPECT_TRUE(aDirectory_Exists((dir / "a/b/c").c_str()));
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  // Below an existing part of the tree only the missing part is made.
  EXPECT_EQ(aDirectory_Ensure((dir / "a/b/d/e").c_str(), 0755), aErrNone);
  EXPECT_TRUE(aDirectory_Exists((dir / "a/b/d/e").c_str()));
}

TEST(DirectoryEnsure, FailsWhenAFileIsInTheWay) {
  TempDir dir;
  writeFile(dir / "file", "x");
  // A regular file at the target, or anywhere above it, gives aErrPermission instead of being
  // replaced.
  EXPECT_EQ(aDirectory_Ensure((dir / "file").c_str(), 0755), aErrPermission);
  EXPECT_EQ(aDirectory_Ensure((dir / "file/sub/deeper").c_str(), 0755), aErrPermission);
  EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
  EXPECT_FALSE(aDirectory_Exists((dir / "file").c_str()));
  EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST(DirectoryEnsure, FailsInADirectoryWithoutWritePermission) {
  TempDir dir;
  // 0755 lets the unprivileged call search the temporary directory. locked is made 0555 so nothing
  // can be created inside it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(aDirectory_Ensure((dir / "locked").c_str(), 0555), aErrNone);
  std::string target = dir / "locked/a/b";
  int result = testsupport::RunUnprivileged([&] { return (int)aDirectory_Ensure(target.c_str(), 0755); });
  EXPECT_EQ(result, (int)aErrPermission);
  // A refused create leaves no partial tree behind.
  EXPECT_FALSE(aDirectory_Exists((dir / "locked/a").c_str()));
}

// Collects callback results keyed by full path. A stopAfter of -1 means the listing is never asked
// to stop.
struct Listing {
  std::map<std::string, aDirectoryListData> entries;  // by name; filePath cleared
  int calls = 0;
  int stopAfter = -1;
};

// Copies each entry and clears filePath, since that pointer is valid only during the call.
// Returning false stops the listing: with stopAfter 3, calls 1 and 2 return true and call 3
// returns false.
bool collect(const aDirectoryListData* entry, void* vpRef) {
  Listing* listing = static_cast<Listing*>(vpRef);
  std::string path = entry->filePath;
  aDirectoryListData copy = *entry;
  copy.filePath = nullptr;  // valid during the call only
  listing->entries[path] = copy;
  ++listing->calls;
  return listing->stopAfter < 0 || listing->calls < listing->stopAfter;
}

TEST(DirectoryList, ReportsEveryEntryWithSizeAndKind) {
  TempDir dir;
  writeFile(dir / "one", "12345");
  writeFile(dir / "two", "");
  ASSERT_EQ(aDirectory_Ensure((dir / "sub").c_str(), 0755), aErrNone);

  Listing listing;
  EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &listing), aErrNone);
  // The listing includes the . and .. entries, so three created names give five.
  EXPECT_EQ(listing.entries.size(), 5u);  // ".", "..", one, two, sub
  ASSERT_EQ(listing.entries.count(dir / "one"), 1u);
  EXPECT_EQ(listing.entries[dir / "one"].fileSize, 5u);
  EXPECT_EQ(listing.entries[dir / "one"].isDirectory, 0u);
  EXPECT_EQ(listing.entries[dir / "two"].fileSize, 0u);
  EXPECT_EQ(listing.entries[dir / "sub"].isDirectory, 1u);
  EXPECT_EQ(listing.entries[dir / "."].isDirectory, 1u);
  EXPECT_EQ(listing.entries[dir / ".."].isDirectory, 1u);

  // A trailing separator on the directory does not double in the paths.
  Listing slash;
  EXPECT_EQ(aDirectory_List((dir.path() + "/").c_str(), collect, &slash), aErrNone);
  EXPECT_EQ(slash.entries.count(dir / "one"), 1u);
}

TEST(DirectoryList, StopsWhenTheCallbackSaysSo) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) writeFile(dir / ("f" + std::to_string(i)), "x");
  Listing listing;
  listing.stopAfter = 3;
  EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &listing), aErrNone);
  EXPECT_EQ(listing.calls, 3);
}

TEST(DirectoryList, MissingDirectoryIsNotFound) {
  TempDir dir;
  Listing listing;
  EXPECT_EQ(aDirectory_List((dir / "missing").c_str(), collect, &listing), aErrNotFound);
  writeFile(dir / "plain", "x");
  // A regular file is reported like a missing directory, and the callback never runs for either.
  EXPECT_EQ(aDirectory_List((dir / "plain").c_str(), collect, &listing), aErrNotFound);
  EXPECT_EQ(listing.calls, 0);
}

TEST(DirectoryDelete, EmptyOnly) {
  TempDir dir;
  ASSERT_EQ(aDirectory_Ensure((dir / "e").c_str(), 0755), aErrNone);
  ASSERT_EQ(aDirectory_Ensure((dir / "full/inner").c_str(), 0755), aErrNone);
  EXPECT_EQ(aDirectory_Delete((dir / "e").c_str()), aErrNone);
  EXPECT_FALSE(aDirectory_Exists((dir / "e").c_str()));
  // A non-empty directory and one already deleted both give aErrUnknown.
  EXPECT_EQ(aDirectory_Delete((dir / "full").c_str()), aErrUnknown);
  EXPECT_EQ(aDirectory_Delete((dir / "e").c_str()), aErrUnknown);
}

TEST(DirectoryDeleteTree, RemovesNestedContentButNotLinkTargets) {
  TempDir dir;
  TempDir outside;
  writeFile(outside / "keep", "precious");
  std::string tree = dir / "tree";
  ASSERT_EQ(aDirectory_Ensure((tree + "/a/b/c").c_str(), 0755), aErrNone);
  writeFile(tree + "/top", "1");
  writeFile(tree + "/a/mid", "2");
  writeFile(tree + "/a/b/c/deep", "3");
  // The link inside the tree points at another temporary directory, whose file must survive the
  // tree delete.
  ASSERT_EQ(symlink(outside.path().c_str(), (tree + "/a/link").c_str()), 0);

  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
  EXPECT_FALSE(aDirectory_Exists(tree.c_str()));
  EXPECT_TRUE(aFile_Exists((outside / "keep").c_str()));
  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNotFound);
}

TEST(DirectoryPlaces, WorkingDirectoryExecutableAndHome) {
  char buffer[4096];
  EXPECT_EQ(aDirectory_CWD(buffer, sizeof buffer), aErrNone);
  char expected[4096];
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  EXPECT_STREQ(buffer, expected);
  // A 2-byte buffer cannot hold the path and its terminator, so the call is refused.
  EXPECT_EQ(aDirectory_CWD(buffer, 2), aErrParam);  // does not fit
  EXPECT_EQ(aDirectory_CWD(nullptr, 10), aErrParam);

  EXPECT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof buffer), aErrNone);
  std::string exe = buffer;
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "foundation_tests");
  EXPECT_TRUE(aFile_Exists(buffer));
  char small[6];
  // The executable path is cut to five characters plus terminator and still reports aErrNone,
  // unlike the home directory call below.
  EXPECT_EQ(aDirectory_ExecutableFilePath(small, sizeof small), aErrNone);
  EXPECT_EQ(std::string(small), exe.substr(0, 5));

  EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof buffer), aErrNone);
  EXPECT_GT(strlen(buffer), 0u);
  // The home directory need not exist, so an absolute path is accepted too.
  EXPECT_TRUE(aDirectory_Exists(buffer) || buffer[0] == '/');
  std::string home = buffer;
  char tiny[2];
  // A home of two or more characters cannot fit with its terminator in two bytes. The call returns
  // aErrOverrun and keeps the first character.
  if (home.size() >= sizeof tiny) {
    EXPECT_EQ(aDirectory_GetHomeDirectory(tiny, sizeof tiny), aErrOverrun);
    EXPECT_EQ(std::string(tiny), home.substr(0, 1));
  }
  EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 10), aErrParam);
}

}  // namespace
