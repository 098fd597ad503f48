// One-step file replacement: the target holds either the old or the new
// bytes, never a mixture, and no temporary file is left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/store/store_files.h"
#include "tests/support/temp_dir.h"
#include "updater/store/path.h"

using testsupport::TempDir;

TEST(ReplaceFile, CreatesAndReplaces) {
  TempDir dir;
  std::string target = dir / "100.bird";
  ASSERT_EQ(aErrNone, path_ReplaceFile(target.c_str(), "first", 5));
  EXPECT_EQ("first", ReadText(target));
  ASSERT_EQ(aErrNone, path_ReplaceFile(target.c_str(), "second!", 7));
  EXPECT_EQ("second!", ReadText(target));
  ASSERT_EQ(aErrNone, path_ReplaceFile(target.c_str(), "", 0));
  EXPECT_EQ("", ReadText(target));
  EXPECT_EQ(std::vector<std::string>{"100.bird"}, ListNames(dir.path()));
}

TEST(ReplaceFile, FailedWriteKeepsThePreviousFile) {
  TempDir dir;
  std::string target = dir / "100.bird";
  std::string old(64, 'o');
  ASSERT_EQ(aErrNone, path_ReplaceFile(target.c_str(), old.data(), old.size()));
  std::string big(100000, 'n');
  int err = 0;
  {
    // The device "fills up" after 4096 bytes: the new file cannot be written.
    FileSizeLimit limit(4096);
    EXPECT_EQ(aErrWrite, path_ReplaceFile(target.c_str(), big.data(), big.size(), &err));
  }
  EXPECT_EQ(EFBIG, err);
  EXPECT_EQ(old, ReadText(target));
  EXPECT_EQ(std::vector<std::string>{"100.bird"}, ListNames(dir.path()));
}

TEST(ReplaceFile, MissingDirectoryAndBadArguments) {
  TempDir dir;
  std::string target = dir / "missing/100.bird";
  int err = 0;
  EXPECT_EQ(aErrNotFound, path_ReplaceFile(target.c_str(), "x", 1, &err));
  EXPECT_EQ(ENOENT, err);
  EXPECT_EQ(aErrParam, path_ReplaceFile(nullptr, "x", 1));
  EXPECT_EQ(aErrParam, path_ReplaceFile("", "x", 1));
  EXPECT_EQ(aErrParam, path_ReplaceFile((dir / "a").c_str(), nullptr, 1));
}

TEST(PathParts, DirectoryAndName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"}, {"c", ".", "c"}, {"/c", "/", "c"}, {"a/b/", "a/b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.dir, path_Directory(c.path)) << c.path;
    EXPECT_EQ(c.name, path_FileName(c.path)) << c.path;
  }
}

// A process killed in the middle of a write (here by SIGXFSZ, as when a
// file-size limit is reached) leaves no temporary file in the folder.
TEST(ReplaceFile, KilledWriterLeavesNothingBehind) {
  TempDir dir;
  std::string target = dir / "100.bird";
  ASSERT_EQ(aErrNone, path_ReplaceFile(target.c_str(), "old", 3));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
    std::string big(100000, 'n');
    path_ReplaceFile(target.c_str(), big.data(), big.size());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was expected to be killed";
  EXPECT_EQ(SIGXFSZ, WTERMSIG(status));
  EXPECT_EQ("old", ReadText(target));
  EXPECT_EQ(std::vector<std::string>{"100.bird"}, ListNames(dir.path()));
}

// Temporary files that processes no longer running left behind are removed
// by the next replacement in the folder; those of running processes and
// other hidden files stay.
TEST(ReplaceFile, LeftoversOfDeadProcessesAreRemoved) {
  TempDir dir;
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
  const std::string deadText = std::to_string(dead);
  const std::string liveText = std::to_string(getppid());
  const std::vector<std::string> gone = {"." + std::string("1240.bird.tmp") + deadText + ".0",
                                         "..settings.tmp" + deadText + ".17"};
  const std::vector<std::string> kept = {".1240.bird.tmp" + liveText + ".3", ".settings", ".notes.tmp12x.1",
                                         "1234.bird"};
  for (const auto& name : gone) WriteText(dir / name, "piece");
  for (const auto& name : kept) WriteText(dir / name, "keep");
  ASSERT_EQ(aErrNone, path_ReplaceFile((dir / "1240.bird").c_str(), "new", 3));
  std::vector<std::string> expected = kept;
  expected.push_back("1240.bird");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, ListNames(dir.path()));
}
