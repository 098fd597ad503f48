// The updater executable end to end: for each command line, the exact text
// on standard output and standard error and the exit status. Every run that
// reaches the store uses -i with a scratch directory, never $HOME.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "common/aDirectory.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using testsupport::ProcessResult;
using testsupport::RunProgram;

namespace {

// Reads the named usage file from the test data directory as raw bytes, so the expected text
// compares byte for byte with what the tool prints.
std::string read_data(const char* name) {
  std::ifstream in(std::string(UPDATER_APP_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Banner lines on standard output: in the table, runs that stop after parsing expect both, while
// runs that get as far as a command expect the version line alone.
const std::string kVersion = "Updater (Version: 2.12.2 Mar 13 2026)\n";
const std::string kCopyright = "Copyright (c) 2026 Corvanta. All rights reserved.\n";

// Usage texts are joined from data files in the order the tool prints them; full_extended puts the
// extended section between the parameters and the samples, which the table expects when -X comes
// before -h.
std::string brief() { return read_data("usage_brief.txt"); }
std::string full() {
  return read_data("usage_brief.txt") + read_data("usage_parameters.txt") + read_data("usage_samples.txt");
}
std::string full_extended() {
  return read_data("usage_brief.txt") + read_data("usage_parameters.txt") + read_data("usage_extended.txt") +
         read_data("usage_samples.txt");
}

// Replaces every {DIR} (the scratch directory) and {BIN} (the executable).
std::string expand(std::string text, const std::string& dir) {
  const std::pair<std::string, std::string> keys[] = {{"{DIR}", dir}, {"{BIN}", UPDATER_BINARY}};
  for (const auto& key : keys) {
    // Searching again from just past the inserted value keeps a value that itself contains the key
    // from being replaced again without end; for text "a{DIR}b" and dir "/t", the key is found at
    // 1, the text becomes "a/tb", at moves to 3 and the next search finds nothing.
    for (size_t at = text.find(key.first); at != std::string::npos; at = text.find(key.first, at)) {
      text.replace(at, key.first.size(), key.second);
      at += key.second.size();
    }
  }
  return text;
}

class CommandLineTest : public testing::Test {
 protected:
  // Prepends the executable path and expands {DIR} and {BIN} in every argument, since the table is
  // written without knowing the scratch path; every test then checks timedOut before reading the
  // output.
  ProcessResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {UPDATER_BINARY};
    for (const std::string& a : args) argv.push_back(expand(a, dir_));
    return RunProgram(argv, {}, 30000);
  }

  // tmp_ must stay declared before dir_: members are initialized in declaration order, and dir_
  // reads tmp_.path() while it is being initialized.
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// One row of the table: arguments with {DIR} and {BIN} placeholders, the exact standard output and
// standard error expected, and the exit status.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// Test names show the case name rather than its bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }


// Warning text for an option that needs a value but is last on the line or followed by another
// option word, as in the -Z and -m rows.
std::string needsValue(const char* option) {
  return std::string("Warning: ignored option [") + option + "]: it needs a value, and none follows it\n";
}

std::vector<CliCase> cli_cases() {
  const std::string multiple =
      "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n";
  const std::string noDevice = "Must specify the specific device to be updated\n";
  const std::string noPort = "Must specify the serial port used for connecting\n";
  // Rows come in groups: help and warnings ending in usage with status 0, parse errors that are
  // all printed before the brief usage with status 1, runs given -i that get past parsing and fail
  // in a command, and -X rows where the log mask decides which extra lines reach standard error.
  return {
      {"NoArguments", {}, kVersion + kCopyright, brief(), 0},
      {"NoCommandBriefUsage", {"-i", "{DIR}", "-d", "40F5849A"}, kVersion + kCopyright, brief(), 0},
      {"Help", {"-h"}, kVersion + kCopyright, full(), 0},
      {"HelpUpper", {"-H"}, kVersion + kCopyright, full(), 0},
      {"HelpLong", {"--help"}, kVersion + kCopyright, full(), 0},
      {"HelpAbbreviated", {"--he"}, kVersion + kCopyright, full(), 0},
      {"LogMaskBeforeHelpAddsExtended", {"-X", "1", "-h"}, kVersion + kCopyright, full_extended(), 0},
      {"LogMaskAfterHelpIgnored", {"-h", "-X", "1"}, kVersion + kCopyright, full(), 0},
      {"HelpIgnoresLaterServerChoices", {"-h", "--http", "--https"}, kVersion + kCopyright, full(), 0},
      {"HelpAfterCommand", {"-D", "-h"}, kVersion + kCopyright, full(), 0},
      {"OverrideIsNotACommand", {"-OVERRIDE"}, kVersion + kCopyright, brief(), 0},
      {"ClusterIgnored", {"-DU"}, kVersion + kCopyright,
       "Warning: ignored option [-DU]: options are given one per word (-D -U, not -DU)\n" + brief(), 0},
      {"HelpWithValueIgnored", {"-h=1"}, kVersion + kCopyright,
       "Warning: ignored option [-h=1]: this option takes no value\n" + brief(), 0},
      {"ZWithoutValueIgnored", {"-Z"}, kVersion + kCopyright, needsValue("-Z") + brief(), 0},
      // -Z counts as a command but runs nothing.
      {"ZRunsNothing", {"-Z", "5", "-i", "{DIR}"}, kVersion, "", 0},
      {"UnhandledCommand", {"-Y"}, kVersion + kCopyright, "Unhandled command: [-Y]\n" + brief(), 1},
      {"TwoServers", {"--https", "--http", "-U"}, kVersion + kCopyright, multiple + brief(), 1},
      {"SameServerTwice", {"--http", "--http", "-D"}, kVersion + kCopyright, multiple + brief(), 1},
      {"UTwice", {"-u", "a:1", "-u", "b:2", "-D"}, kVersion + kCopyright, multiple + brief(), 1},
      {"BadSerial", {"-d", "XYZ", "-U"}, kVersion + kCopyright,
       "Invalid serial number obtained from argument [XYZ]\n" + brief(), 1},
      {"BareSerialPrefix", {"-d", "0x", "-U"}, kVersion + kCopyright,
       "Invalid serial number obtained from argument []\n" + brief(), 1},
      {"BadRouter", {"-r", "nothex", "-D"}, kVersion + kCopyright,
       "Invalid router serial number obtained from argument [nothex]\n" + brief(), 1},
      {"BadTransport", {"-t", "usb", "-D"}, kVersion + kCopyright,
       "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n" + brief(), 1},
      {"EveryParseErrorReported", {"-Y", "-t", "x", "-d", "0xQ"}, kVersion + kCopyright,
       "Unhandled command: [-Y]\nInvalid transport type:[x]\nMust be one of the following: USB, TCPIP, RECOVER\n"
       "Invalid serial number obtained from argument [Q]\n" +
           brief(),
       1},
      // An error before the help option is still printed, and help wins.
      {"ErrorThenHelp", {"-Y", "-h"}, kVersion + kCopyright, "Unhandled command: [-Y]\n" + full(), 0},
      {"UpdateWithoutDevice", {"-U", "-i", "{DIR}"}, kVersion, noDevice, 1},
      {"UpdateOverTcpWithoutDevice", {"-U", "-t", "TCPIP", "-i", "{DIR}"}, kVersion, noDevice, 1},
      // Attached values are not read: the serial stays unset.
      {"AttachedSerialIgnored", {"-U", "-d40F5849A", "-i", "{DIR}"}, kVersion,
       "Warning: ignored option [-d40F5849A]: a value is given after a space or \"=\" (-d 40F5849A or "
       "-d=40F5849A)\n" + noDevice,
       1},
      // -m takes no value from an option word; -U is still read.
      {"ValueNotTakenFromOption", {"-m", "-U", "-i", "{DIR}"}, kVersion, needsValue("-m") + noDevice, 1},
      // --htt is ambiguous and ignored, so only one server choice remains.
      {"AmbiguousServerIgnored", {"--htt", "--https", "-U", "-i", "{DIR}"}, kVersion,
       "Warning: ignored option [--htt]: it is ambiguous; write the option out in full\n" + noDevice, 1},
      {"UnknownOptionNamed", {"--verbose", "-U", "-i", "{DIR}"}, kVersion,
       "Warning: ignored option [--verbose]: it is not an option of this tool (see --help)\n" + noDevice, 1},
      {"BuildNotANumber", {"-b", "12abc", "-G", "-d", "1"}, kVersion + kCopyright,
       "Invalid build number [12abc]: a build number is decimal digits, such as -b 1234\n" + brief(), 1},
      {"BaudRateNotListed", {"-o", "9601", "-N"}, kVersion + kCopyright,
       "Invalid baud rate [9601]: use one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400\n" + brief(),
       1},
      {"BaudRateWithLetters", {"-o=9600x", "-N"}, kVersion + kCopyright,
       "Invalid baud rate [9600x]: use one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400\n" + brief(),
       1},
      {"FingerprintWithoutPort", {"-N", "-i", "{DIR}"}, kVersion, noPort, 1},
      // A missing port ends the run before any later command.
      {"FingerprintWithoutPortStopsRun", {"-N", "-U", "-i", "{DIR}"}, kVersion, noPort, 1},
      {"GetWithoutDevice", {"-G", "-i", "{DIR}"}, kVersion,
       "-G must specify a specific device via -d\n--help for usage information\n", 1},
      // A missing serial ends the run before the later command.
      {"GetWithoutDeviceStopsRun", {"-G", "-U", "-i", "{DIR}"}, kVersion,
       "-G must specify a specific device via -d\n--help for usage information\n", 1},
      {"BuildsWithoutDevice", {"-B", "-i", "{DIR}"}, kVersion,
       "Error must supply a serial number for the List Builds command\n" + brief(), 1},
      {"LocalBuildsWithoutDevice", {"-L", "-i", "{DIR}"}, kVersion,
       "Error must supply a serial number for the List Local Builds command\n" + brief(), 1},
      {"TokenWithoutDevice", {"-J", "-i", "{DIR}"}, kVersion,
       "Error must supply a serial number for the Get JWT command\n" + brief(), 1},
      // Only the first of -D -U -B -L -J runs, whatever the order on the line.
      {"UpdateBeforeBuilds", {"-J", "-L", "-B", "-U", "-i", "{DIR}"}, kVersion, noDevice, 1},
      {"BuildsBeforeLocal", {"-J", "-L", "-B", "-i", "{DIR}"}, kVersion,
       "Error must supply a serial number for the List Builds command\n" + brief(), 1},
      {"LocalBeforeToken", {"-J", "-L", "-i", "{DIR}"}, kVersion,
       "Error must supply a serial number for the List Local Builds command\n" + brief(), 1},
      {"LogMaskLeftoverIsNotFatal", {"-X", "12abc", "-U", "-i", "{DIR}"}, kVersion,
       "Invalid format for \"-X\" parameter, unprocessed characters [abc]\n" + noDevice, 1},
      {"LogShowsSerialPrefix", {"-X", "1", "-d", "0x40F5849A", "-N", "-i", "{DIR}"}, kVersion,
       "Discarding '0x' serial number prefix\n" + noPort, 1},
      {"LogShowsRouterPrefix", {"-X=0x1", "-r", "0XD272031D", "-N", "-i", "{DIR}"}, kVersion,
       "Discarding '0x' router serial number prefix\n" + noPort, 1},
      {"LogShowsParameters", {"-X", "0x10000", "-U", "-i", "{DIR}"}, kVersion,
       "\nApplication parameters:[updater]\n\t[{BIN}]\n\t[-X]\n\t[0x10000]\n\t[-U]\n\t[-i]\n\t[{DIR}]\n" + noDevice,
       1},
      {"LogInactiveForOtherPackages", {"-X", "0x20", "-d", "0x40F5849A", "-N", "-i", "{DIR}"}, kVersion, noPort, 1},
  };
}

// Combines the scratch-directory fixture with the table parameter, so every row runs with its own
// fresh directory.
class CommandLine : public CommandLineTest, public testing::WithParamInterface<CliCase> {};

TEST_P(CommandLine, PrintsExactTextAndStatus) {
  const CliCase& c = GetParam();
  ProcessResult r = run(c.args);
  ASSERT_FALSE(r.timedOut);
  // Expected text is expanded too, because rows such as LogShowsParameters echo the executable
  // path and the scratch directory.
  EXPECT_EQ(r.out, expand(c.out, dir_));
  EXPECT_EQ(r.err, expand(c.err, dir_));
  EXPECT_EQ(r.status, c.status);
}

// The name generator uses CliCase::name; gtest requires these names to be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Updater, CommandLine, testing::ValuesIn(cli_cases()),
                         [](const testing::TestParamInfo<CliCase>& info) { return info.param.name; });

TEST_F(CommandLineTest, StoreDirectoryIsCreatedUnderStorageDirectory) {
  // The path a/b does not exist yet; the checks below show the tool creates it and its updater
  // subdirectory before -N fails for lack of a port.
  ProcessResult r = run({"-N", "-i", "{DIR}/a/b"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);  // -N without a port, after the store was made
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b/updater").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask cannot be read without setting it, so it is set to 0 and put back at once; with a mask
  // of 022 the expected mode is 0755, with 077 it is 0700.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

// Runs the tool as a user without an entry in the user database, whose home
// directory therefore comes from $HOME alone (unset when home is null).
ProcessResult run_as_unknown_user(const std::vector<std::string>& args, const char* home, uid_t* uidOut) {
  // Counts up from 54321 to the first uid that getpwuid does not know, so the tool cannot learn a
  // home directory from the user database.
  uid_t uid = 54321;
  while (getpwuid(uid) != nullptr) ++uid;
  *uidOut = uid;
  std::vector<std::string> argv = {UPDATER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // A std::string cannot be built from a null pointer, so the ternary substitutes empty text and
  // haveHome keeps the difference between an empty and an unset $HOME.
  const std::string homeText = home != nullptr ? home : "";
  const bool haveHome = home != nullptr;
  return RunProgram(argv, {}, 30000, [homeText, haveHome, uid] {
    if (haveHome) {
      setenv("HOME", homeText.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // The group is changed before the user, since once root is given up the process may no longer
    // change its group; if either call fails the hook exits at once with status 126.
    if (setgid(65534) != 0 || setuid(uid) != 0) _exit(126);
  });
}

TEST_F(CommandLineTest, StoreDefaultsToHomeDirectory) {
  // Switching to another uid needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as a user without a database entry";
  uid_t uid = 0;
  // Opens the scratch directory to every user so the unprivileged uid can create the store inside
  // it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ProcessResult r = run_as_unknown_user({"-N"}, dir_.c_str(), &uid);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);  // -N without a port, after the store was made
  EXPECT_EQ(r.err, "Must specify the serial port used for connecting\n");
  struct stat st;
  // With no -i, the store is made under $HOME and owned by the uid the tool ran as.
  ASSERT_EQ(stat((dir_ + "/.corvanta/updater").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, uid);
}

TEST_F(CommandLineTest, NoHomeDirectoryFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as a user without a database entry";
  uid_t uid = 0;
  // No -i, no $HOME and no user database entry leave the tool without a home directory.
  ProcessResult r = run_as_unknown_user({"-N"}, nullptr, &uid);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, kVersion);
  EXPECT_EQ(r.err, "Could not find the home directory; name a storage directory with -i <directory>\n");
  EXPECT_EQ(r.status, 1);

  // The log names the failed call and its result code.
  r = run_as_unknown_user({"-X", "0x10000", "-N"}, nullptr, &uid);
  ASSERT_FALSE(r.timedOut);
  // Searched as a substring, since other log lines surround it.
  EXPECT_NE(r.err.find("Updater: FailedaDirectory_GetHomeDirectory()==> 3\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(CommandLineTest, StoreDirectoryThatCannotBeMadeFails) {
  // A plain file where the store directory should be makes creating the updater subdirectory below
  // it impossible.
  const std::string file = dir_ + "/plain-file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ProcessResult r = run({"-N", "-s", "/dev/null", "-i", "{DIR}/plain-file"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, kVersion);
  EXPECT_EQ(r.err, "Could not find updater directory at " + file + "/updater\nThe reason: " + file +
                       " is not a directory.\nChoose another store directory with -i <directory>.\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CommandLineTest, DiscoveryRunsInsteadOfLaterCommands) {
  // -U would complain about the missing serial; only -D runs.
  ProcessResult r = run({"-U", "-D", "-i", "{DIR}"});
  ASSERT_FALSE(r.timedOut);
  // The absence of that message shows -U never ran; only the start of standard output is compared,
  // as the rest depends on what discovery finds.
  EXPECT_EQ(r.err.find("Must specify the specific device"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.compare(0, kVersion.size(), kVersion), 0) << r.out;
}

// Reads a whole file as raw bytes, for comparing the log the tool writes.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(CommandLineTest, LogFileRecordsHeaderMessagesAndEveryPackage) {
  const std::string log = dir_ + "/run.log";
  // -q is not an option of the tool and yields a warning, and missing.bird does not exist, so the
  // run ends with status 1 after both reach the log.
  ProcessResult r = run({"-k", log, "-C", "-f", "{DIR}/missing.bird", "-i", "{DIR}", "-q"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  // Nothing of the log reaches standard error without -X.
  EXPECT_EQ(r.err.find("Home directory:"), std::string::npos) << r.err;
  std::string text = read_file(log);
  const std::string header = std::string("==== ");
  ASSERT_EQ(text.compare(0, header.size(), header), 0) << text;
  // The first line of the entry names the version and the whole command line as it was run, after
  // expansion.
  const std::string firstLine = text.substr(0, text.find('\n'));
  EXPECT_NE(firstLine.find("Updater (Version: 2.12.2 Mar 13 2026) command line: " UPDATER_BINARY " -k " + log +
                           " -C -f " + dir_ + "/missing.bird -i " + dir_ + " -q"),
            std::string::npos)
      << firstLine;
  // The messages of the run, in order, with the log of every package.
  const std::string warning = "Warning: ignored option [-q]";
  const std::string reason = dir_ + "/missing.bird cannot be used: there is no such file.\n";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  ASSERT_NE(text.find(kVersion), std::string::npos) << text;
  ASSERT_NE(text.find(reason), std::string::npos) << text;
  // The parse warning is logged before the banner, and the banner before the failure reason.
  EXPECT_LT(text.find(warning), text.find(kVersion));
  EXPECT_LT(text.find(kVersion), text.find(reason));
  // Without -X the log file receives the output of every package.
  EXPECT_NE(text.find("Home directory:["), std::string::npos) << text;   // DEBUG_APP
  EXPECT_NE(text.find("BIRDFILE: "), std::string::npos) << text;         // DEBUG_BirdFile

  // A second run appends; with -X only those packages are recorded.
  r = run({"-k", log, "-X", "8", "-C", "-f", "{DIR}/missing.bird", "-i", "{DIR}"});
  ASSERT_FALSE(r.timedOut);
  // The second entry is whatever follows the first run's bytes; this relies on -k appending, since
  // a truncated file would make substr throw or compare the wrong text.
  const std::string second = read_file(log).substr(text.size());
  EXPECT_EQ(second.compare(0, header.size(), header), 0) << second;
  EXPECT_NE(second.find("BIRDFILE: "), std::string::npos) << second;
  EXPECT_EQ(second.find("Home directory:["), std::string::npos) << second;
  EXPECT_NE(r.err.find("BIRDFILE: "), std::string::npos) << r.err;  // -X still writes to standard error
}

TEST_F(CommandLineTest, LogFileThatCannotBeOpenedIsAnError) {
  // Two names that cannot be opened for writing: the scratch directory itself, and a file under
  // directories that do not exist.
  for (const std::string& name : {dir_, dir_ + "/no/such/dir/x.log"}) {
    ProcessResult r = run({"-k", name, "-L", "-d", "40F5849A", "-i", "{DIR}"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, kVersion);
    // Position 0 requires the message to open standard error; the text after the colon is not
    // checked, as it depends on the failure.
    EXPECT_EQ(r.err.find("Cannot open the log file " + name + ": "), 0u) << r.err;
    EXPECT_NE(r.err.find("Name a file that can be written with -k <file>.\n"), std::string::npos) << r.err;
  }
}

}  // namespace
