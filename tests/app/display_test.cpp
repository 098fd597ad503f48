// The display: message routing and muting, and the console display's output
// on a terminal (a real pseudo-terminal) and on redirected output.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/CLI_Display.h"
#include "app/JSON_Display.h"
#include "tests/support/process.h"
#include "tests/support/recording_display.h"
#include "updater/UpdaterDisplayInterface.h"

using testsupport::ProcessResult;
using testsupport::RunInChild;
using testsupport::RecordingDisplay;

namespace {

// message formats its arguments printf style and routes INFO text to info and ERROR text to
// errors; the recording holds no trailing newline.
TEST(DisplayMessage, RoutesByLevelAndFormats) {
  RecordingDisplay display;
  display.message(UpdaterDisplayInterface::INFO, "build %u of %s", 42u, "40F5849A");
  display.message(UpdaterDisplayInterface::ERROR, "failed: %d", 7);
  EXPECT_EQ(display.info, (std::vector<std::string>{"build 42 of 40F5849A"}));
  EXPECT_EQ(display.errors, (std::vector<std::string>{"failed: 7"}));
}

// Text over the limit is cut, not dropped: 3000 characters in, the first 2047 are recorded.
TEST(DisplayMessage, CutsLongTextTo2047Characters) {
  RecordingDisplay display;
  const std::string longText(3000, 'x');
  display.message(UpdaterDisplayInterface::INFO, "%s", longText.c_str());
  ASSERT_EQ(display.info.size(), 1u);
  EXPECT_EQ(display.info[0], std::string(2047, 'x'));
}

// Muting drops messages of both levels but lets spinner and progress calls through, as calls
// shows; unmuting lets messages through again at once.
TEST(DisplayMessage, MutingSilencesMessagesOnly) {
  RecordingDisplay display;
  display.mute_messages(true);
  display.message(UpdaterDisplayInterface::INFO, "hidden");
  display.message(UpdaterDisplayInterface::ERROR, "hidden");
  display.update_spinner(true, nullptr);
  display.update_progress(0.5, nullptr);
  EXPECT_TRUE(display.info.empty());
  EXPECT_TRUE(display.errors.empty());
  EXPECT_EQ(display.calls, (std::vector<std::string>{"spinner", "progress"}));
  display.mute_messages(false);
  display.message(UpdaterDisplayInterface::INFO, "shown");
  EXPECT_EQ(display.info, (std::vector<std::string>{"shown"}));
}

// The body of a drawn bar: filled '=' cells, the '>' head, then pad spaces; bar(34, 34) is 69
// characters.
std::string bar(int filled, int pad) { return std::string(filled, '=') + ">" + std::string(pad, ' '); }

// Return to column 0, blank 88 columns and return again: the bytes that erase a drawn bar or
// spinner.
const std::string kClearLine = "\r" + std::string(88, ' ') + "\r";

// One terminal case: the calls draw makes on a fresh CLI_Display, and the exact bytes expected on
// the pseudo-terminal.
struct TerminalCase {
  const char* name;
  void (*draw)(CLI_Display&);
  std::string expected;  // bytes on the terminal
};

// Test names show the case name rather than its bytes.
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }


// The expected bars follow filled = fraction × 69 truncated and pad = 68 − filled, with the
// fraction held to 0..1: 0.5 gives 34 and 34, 0.999 gives 68.93 cut to 68 and 0; a label such as "
// (Loading) " takes 11 columns, and at 0.5 the bar then has 29 filled and 28 pad.
const TerminalCase kTerminalCases[] = {
    {"HalfBarNoLabel", [](CLI_Display& d) { d.update_progress(0.5, nullptr); },
     "\r[" + bar(34, 34) + "] ( 50% ) "},
    {"EmptyBar", [](CLI_Display& d) { d.update_progress(0.0, nullptr); }, "\r[" + bar(0, 68) + "] (  0% ) "},
    // At 1.0 the pad width is -1, which still prints one space.
    {"FullBar", [](CLI_Display& d) { d.update_progress(1.0, nullptr); }, "\r[" + bar(69, 1) + "] (100% ) "},
    {"LabelShortensBar", [](CLI_Display& d) { d.update_progress(0.5, "Loading"); },
     "\r (Loading) [" + bar(29, 28) + "] ( 50% ) "},
    {"FractionTruncates", [](CLI_Display& d) { d.update_progress(0.999, nullptr); },
     "\r[" + bar(68, 0) + "] ( 99% ) "},
    {"FractionAboveOneHeldAtFull", [](CLI_Display& d) { d.update_progress(1.5, nullptr); },
     "\r[" + bar(69, 1) + "] (100% ) "},
    {"NegativeFractionHeldAtEmpty", [](CLI_Display& d) { d.update_progress(-0.5, nullptr); },
     "\r[" + bar(0, 68) + "] (  0% ) "},
    {"HideClearsLine", [](CLI_Display& d) { d.display_progress(false); }, kClearLine},
    {"ShowWritesNothing", [](CLI_Display& d) { d.display_progress(true); }, ""},
    {"SpinnerCyclesEightFrames",
     [](CLI_Display& d) {
       // Nine calls show the cycle: the dots rise from one to five and fall back, and the ninth
       // frame repeats the first.
       for (int i = 0; i < 9; ++i) d.update_spinner(true, nullptr);
     },
     "\r .      \r\r ..      \r\r ...      \r\r ....      \r\r .....      \r\r ....      \r\r ...      \r"
     "\r ..      \r\r .      \r"},
    {"SpinnerWithLabelThenStop",
     [](CLI_Display& d) {
       // Each frame keeps the label before the dots, and stopping the spinner erases the line
       // instead of drawing a frame.
       d.update_spinner(true, "Downloading");
       d.update_spinner(true, "Downloading");
       d.update_spinner(false, "Downloading");
     },
     "\r (Downloading) .      \r\r (Downloading) ..      \r" + kClearLine},
    {"SpinnerFrameSharedByInstances",
     [](CLI_Display& d) {
       // Both displays write to the same output; other's call draws the second frame and d's next
       // call the third, so the frame count is shared rather than kept per instance.
       CLI_Display other;
       d.update_spinner(true, nullptr);
       other.update_spinner(true, nullptr);
       d.update_spinner(true, nullptr);
     },
     "\r .      \r\r ..      \r\r ...      \r"},
    {"MutedDisplayStillDraws",
     [](CLI_Display& d) {
       // Muting hides the message but not the spinner, whose frame is still written.
       d.mute_messages(true);
       d.message(UpdaterDisplayInterface::INFO, "hidden");
       d.update_spinner(true, nullptr);
     },
     "\r .      \r"},
    {"MessagesBetweenRedraws",
     [](CLI_Display& d) {
       // A message written after the progress is hidden lands on a cleared line and ends with a
       // newline.
       d.update_progress(0.0, nullptr);
       d.display_progress(false);
       d.message(UpdaterDisplayInterface::INFO, "done");
     },
     "\r[" + bar(0, 68) + "] (  0% ) " + kClearLine + "done\n"},
};

class ConsoleOnTerminal : public testing::TestWithParam<TerminalCase> {};

TEST_P(ConsoleOnTerminal, DrawsInPlace) {
  const TerminalCase& c = GetParam();
  // true puts the child's output on a pseudo-terminal; the redirected tests below pass false.
  ProcessResult r = RunInChild(
      [&c] {
        CLI_Display display;
        c.draw(display);
      },
      true);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  // Output is compared byte for byte, so any extra byte, such as a cursor escape, fails the case.
  EXPECT_EQ(r.out, c.expected);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleOnTerminal, testing::ValuesIn(kTerminalCases),
                         [](const testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

// On redirected output the progress and spinner calls write nothing at all, while messages still
// go out with a newline, information to standard output and errors to standard error.
TEST(ConsoleRedirected, DrawsNothingButMessagesStillArrive) {
  ProcessResult r = RunInChild(
      [] {
        CLI_Display display;
        display.update_progress(0.5, "Loading");
        display.update_spinner(true, "Downloading");
        display.update_spinner(false, nullptr);
        display.display_progress(false);
        display.display_progress(true);
        display.message(UpdaterDisplayInterface::INFO, "info %d", 1);
        display.message(UpdaterDisplayInterface::ERROR, "error %d", 2);
      },
      false);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "info 1\n");
  EXPECT_EQ(r.err, "error 2\n");
}

TEST(ConsoleRedirected, OutputIsUnbuffered) {
  // The child ends without flushing stdio: text that sat in a buffer would
  // be lost.
  ProcessResult r = RunInChild(
      [] {
        CLI_Display display;
        display.info_message("first");
        display.error_message("second");
        display.info_message("third");
      },
      false);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "first\nthird\n");
  EXPECT_EQ(r.err, "second\n");
}

// --json: even on a terminal nothing is drawn; messages go to standard
// error; a burst of progress calls gives the first and the final object
// only; the result comes once, with the error lines of its phase.
TEST(JsonDisplay, ProgressIsRateLimitedAndMessagesGoToStandardError) {
  ProcessResult r = RunInChild(
      [] {
        JSON_Display display;
        // The parse-phase warning goes to standard error but is left out of the result, which
        // carries only the errors of the phase current when Result is called.
        display.SetPhase("parse");
        display.message(UpdaterDisplayInterface::ERROR, "Warning: ignored option [-q]: not an option");
        display.SetPhase("update");
        display.display_progress(true);
        // 1001 calls from 0 to 1 yield only the first and the final object, with done scaled to a
        // total of 100.
        for (int i = 0; i <= 1000; ++i) display.update_progress(i / 1000.0, nullptr);
        display.display_progress(false);
        // A running spinner yields one object whose phase is its label and whose done and total
        // are null; stopping it adds nothing.
        display.update_spinner(true, "Verifying Update");
        display.update_spinner(false, "Verifying Update");
        display.message(UpdaterDisplayInterface::INFO, "Update time: %d", 1);
        // The two errors of the update phase are joined with a newline into the result message,
        // with their quotes escaped for JSON.
        display.message(UpdaterDisplayInterface::ERROR, "first %s", "failure");
        display.message(UpdaterDisplayInterface::ERROR, "its \"reason\"");
        display.Result(1);
        // The second Result writes nothing, since the result is given once.
        display.Result(0);
      },
      true);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out,
            "{\"type\":\"progress\",\"phase\":\"update\",\"done\":0,\"total\":100}\n"
            "{\"type\":\"progress\",\"phase\":\"update\",\"done\":100,\"total\":100}\n"
            "{\"type\":\"progress\",\"phase\":\"Verifying Update\",\"done\":null,\"total\":null}\n"
            "{\"type\":\"result\",\"ok\":false,\"exit\":1,\"error\":{\"phase\":\"update\","
            "\"message\":\"first failure\\nits \\\"reason\\\"\"}}\n");
  // The info message also goes to standard error, so standard output holds only JSON objects.
  EXPECT_EQ(r.err, "Warning: ignored option [-q]: not an option\nUpdate time: 1\nfirst failure\nits \"reason\"\n");
}

}  // namespace
