/*
 * Checks the osascript backend against stub tools that take the place of `osascript` and `open`,
 * record the arguments they are run with and give a prepared answer. The tests cover both
 * directions: the script built from the caller's strings, and the result read from exit status,
 * output and standard error. Scripts and messages are compared as whole texts, so a change of
 * wording in the backend has to be made here as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/nativedialog/dialog.h"
#include "agent/internal/nativedialog/stub_tools.h"

namespace nativedialog {
namespace {

using Arguments = std::vector<std::string>;

// The run error when the tool cannot be found. dialogError adds ": " and the standard error after
// it, which is empty here, so the expected dialog messages end in ": ".
constexpr std::string_view kNotOnPath = "exec: \"osascript\": executable file not found in $PATH";
// The backend looks only for "-128" in this text, and only when the run also has an error, so the
// answers that use it exit with 1.
constexpr std::string_view kUserCanceled = "0:98: execution error: User canceled. (-128)\n";

TEST(AppleScriptString, EscapesBackslashesThenQuotes) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain name.txt", R"("plain name.txt")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {R"(\")", R"("\\\"")"},  // quotes escaped first would come out as "\\\\"" instead
      {"two\nlines\r\ttab", "\"two\nlines\r\ttab\""},
  };
  for (const auto& c : cases) EXPECT_EQ(appleScriptString(c.in), c.want) << c.in;
}

class OsascriptTest : public ::testing::Test {
 protected:
  StubTools stubs{{"osascript", "open"}};
};

// The results are thrown away because only the command line matters here. The empty folder still
// yields a location, POSIX file "", as the script has no form without one.
TEST_F(OsascriptTest, RunsTheScriptOfEachDialog) {
  const struct {
    std::string_view name;
    std::function<void()> show;
    std::string script;
  } cases[] = {
      {"save",
       [] { (void)osascript::SaveFile("report \"final\".pdf", "/Users/u/Downloads"); },
       R"(POSIX path of (choose file name with prompt "Save file as" default name "report \"final\".pdf" default location (POSIX file "/Users/u/Downloads")))"},
      {"open file",
       [] { (void)osascript::ChooseFile("--pick\\one\n$(id)", "/Users/u/My \"Docs\""); },
       "POSIX path of (choose file with prompt \"--pick\\\\one\n$(id)\" default location (POSIX "
       "file \"/Users/u/My \\\"Docs\\\"\"))"},
      {"folder", [] { (void)osascript::ChooseDirectory(""); },
       R"(POSIX path of (choose folder with prompt "Choose a download folder" default location (POSIX file "")))"},
      {"alert",
       [] {
         (void)osascript::Confirm("Allow \"x\"?", "a\\b\nc", "Allow", "Don't Allow");
       },
       "button returned of (display alert \"Allow \\\"x\\\"?\" message \"a\\\\b\nc\" as warning "
       "buttons {\"Don't Allow\", \"Allow\"} default button \"Allow\" cancel button \"Don't "
       "Allow\" giving up after 120)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.show();
    // Exactly two arguments: the script must stay whole after -e, with $(id) and the line break in
    // the prompt arriving as plain text.
    EXPECT_EQ(stubs.arguments("osascript"), (Arguments{"-e", c.script}));
  }
}

// Runs each of the three choosers through all five outcomes, since they share one path for reading
// the answer and differ only in the opening words of an error.
TEST_F(OsascriptTest, ChoosersReportChoiceCancelAndFailure) {
  const struct {
    std::string_view errorOpening;
    std::function<base::Result<Choice>()> show;
  } choosers[] = {
      {"show save dialog", [] { return osascript::SaveFile("a.txt", "/tmp"); }},
      {"show open-file dialog", [] { return osascript::ChooseFile("Choose", "/tmp"); }},
      {"show folder dialog", [] { return osascript::ChooseDirectory("/tmp"); }},
  };
  // error is the message after the operation's own opening words.
  const struct {
    std::string_view name;
    StubAnswer answer;
    bool missing;
    // Compared only in rows without an error.
    Choice want;
    std::string error;
  } outcomes[] = {
      {"chosen", {" /Users/u/a b.txt\n", "", 0}, false, {"/Users/u/a b.txt", true}, ""},
      {"cancelled", {"", std::string(kUserCanceled), 1}, false, {}, ""},
      {"only white space", {"\n \n", "", 0}, false, {}, ""},
      {"failed", {"", "  0:5: execution error: File not found. (-43)\n", 1}, false, {},
       ": exit status 1: 0:5: execution error: File not found. (-43)"},
      {"missing", {}, true, {}, ": " + std::string(kNotOnPath) + ": "},
  };
  for (const auto& chooser : choosers) {
    for (const auto& c : outcomes) {
      SCOPED_TRACE(std::string(chooser.errorOpening) + ", " + std::string(c.name));
      // A new set for each row, so that neither an answer nor a removed tool carries over to the
      // next one.
      StubTools local{{"osascript"}};
      local.answer("osascript", c.answer);
      if (c.missing) local.remove("osascript");
      base::Result<Choice> got = chooser.show();
      if (c.error.empty()) {
        // ASSERT rather than EXPECT, because the next line dereferences the result, which must
        // hold a value by then.
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), std::string(chooser.errorOpening) + c.error);
      }
    }
  }
}

TEST_F(OsascriptTest, ConfirmIsTrueOnlyForTheExactConfirmLabel) {
  // osascript prints the label itself and not its AppleScript literal, so Confirm has to compare
  // with the unescaped text. The escaped spelling of this label must therefore count as another
  // button.
  const std::string oddLabel = "Say \"yes\" \\ now";
  const struct {
    std::string_view name;
    std::string confirmLabel;
    StubAnswer answer;
    bool missing;
    std::optional<bool> want;  // nothing: an error
    std::string error;
  } cases[] = {
      {"confirm pressed", "Allow", {"Allow\n", "", 0}, false, true, ""},
      {"other button", "Allow", {"Don't Allow\n", "", 0}, false, false, ""},
      {"other case", "Allow", {"allow\n", "", 0}, false, false, ""},
      {"label with quotes, as passed", oddLabel, {oddLabel + "\n", "", 0}, false, true, ""},
      {"label escaped is not the label", oddLabel, {"Say \\\"yes\\\" \\\\ now\n", "", 0}, false,
       false, ""},
      {"gave up after 120 seconds", "Allow", {"\n", "", 0}, false, false, ""},
      {"cancel button", "Allow", {"", std::string(kUserCanceled), 1}, false, false, ""},
      {"failed", "Allow", {"", "0:12: syntax error\n", 1}, false, std::nullopt,
       "show confirmation dialog: exit status 1: 0:12: syntax error"},
      {"missing", "Allow", {}, true, std::nullopt,
       "show confirmation dialog: " + std::string(kNotOnPath) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubTools local{{"osascript"}};
    local.answer("osascript", c.answer);
    if (c.missing) local.remove("osascript");
    base::Result<bool> got = osascript::Confirm("Allow this site?", "msg", c.confirmLabel, "No");
    // Asks whether an answer is expected at all, not whether it is true: a want of false takes
    // this branch too.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(OsascriptTest, RevealRunsOpenWithTheSelectFlag) {
  // Begins like an option of `open`, and holds quotes, a backslash and $(x); it must still arrive
  // as the single argument after -R.
  const std::string path = "-n \"odd\" \\ $(x).txt";
  const struct {
    std::string_view name;
    StubAnswer answer;
    bool missing;
    // Unlike the dialogs' errors, this one carries no standard error: the reveal discards the
    // tool's output, so "The file does not exist." does not appear in the expected message.
    std::string error;
  } cases[] = {
      {"shown", {}, false, ""},
      {"failed", {"", "The file does not exist.\n", 1}, false,
       "could not open Finder: exit status 1"},
      {"missing", {}, true,
       "could not open Finder: exec: \"open\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubTools local{{"open"}};
    local.answer("open", c.answer);
    if (c.missing) local.remove("open");
    base::Status got = osascript::RevealInFileManager(path);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(local.arguments("open"), (Arguments{"-R", path}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace nativedialog
