/*
 * Checks the zenity backend and the Linux reveal against stub tools that record their arguments
 * and give a prepared answer. For the dialogs, the tests compare the complete argument list and
 * then the result read from the exit status, which is where zenity reports a cancel or a timeout.
 * The reveal involves two tools in a fixed order: `gdbus` is asked first, and `xdg-open` runs only
 * after that has failed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/nativedialog/dialog.h"
#include "agent/internal/nativedialog/stub_tools.h"
#include "tests/support/process.h"

namespace nativedialog {
namespace {

using Arguments = std::vector<std::string>;

// The run error when zenity cannot be found; the expected messages add ": " because dialogError
// appends the standard error even when it is empty.
constexpr std::string_view kNotOnPath = "exec: \"zenity\": executable file not found in $PATH";

// Stubs all three tools, since a reveal may go on from `gdbus` to `xdg-open`. Tests that vary the
// answers build a set of their own for each row.
class ZenityTest : public ::testing::Test {
 protected:
  StubTools stubs{{"zenity", "gdbus", "xdg-open"}};
};

// Texts that a shell or an option parser would change if they reached one.
const std::string kHostileText = "--help \"quoted\" back\\slash $(touch pwned)\nsecond line";

// The rows also fix how the starting path is joined. "/home/u/" and "a.txt" give "/home/u/a.txt"
// without a second slash, while a folder alone gains one, "/data/in box" becoming "/data/in box/",
// so that zenity starts inside it. With neither folder nor name the option is left out.
TEST_F(ZenityTest, PassesEveryTextAsOneUnchangedArgument) {
  const struct {
    std::string_view name;
    std::function<void()> show;
    Arguments want;
  } cases[] = {
      {"save in a folder", [] { (void)zenity::SaveFile("report.pdf", "/home/u/Downloads"); },
       {"--file-selection", "--save", "--title=Save file as",
        "--filename=/home/u/Downloads/report.pdf"}},
      {"save, folder with a slash", [] { (void)zenity::SaveFile("a.txt", "/home/u/"); },
       {"--file-selection", "--save", "--title=Save file as", "--filename=/home/u/a.txt"}},
      {"save, hostile name, no folder", [] { (void)zenity::SaveFile(kHostileText, ""); },
       {"--file-selection", "--save", "--title=Save file as", "--filename=" + kHostileText}},
      {"save, nothing to start from", [] { (void)zenity::SaveFile("", ""); },
       {"--file-selection", "--save", "--title=Save file as"}},
      {"open file, hostile prompt", [] { (void)zenity::ChooseFile(kHostileText, "/data/in box"); },
       {"--file-selection", "--title=" + kHostileText, "--filename=/data/in box/"}},
      {"open file, no folder", [] { (void)zenity::ChooseFile("Choose a file to upload", ""); },
       {"--file-selection", "--title=Choose a file to upload"}},
      {"folder", [] { (void)zenity::ChooseDirectory("/home/u/$(x) \"d\""); },
       {"--file-selection", "--directory", "--title=Choose a download folder",
        "--filename=/home/u/$(x) \"d\"/"}},
      {"question",
       [] { (void)zenity::Confirm("Allow <b>x</b> & y?", kHostileText, "Allow", "Don't Allow"); },
       {"--question", "--title=Allow <b>x</b> & y?", "--text=" + kHostileText,
        "--ok-label=Allow", "--cancel-label=Don't Allow", "--timeout=120", "--no-markup",
        "--icon-name=dialog-warning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.show();
    // The whole list is compared, so an added, missing or reordered option fails the test.
    EXPECT_EQ(stubs.arguments("zenity"), c.want);
  }
}

// What a chooser returns for each way zenity can end; error is the message after the
// operation's own opening words.
struct ChooserOutcome {
  std::string_view name;
  StubAnswer answer;
  // Removes the tool after its answer is set, so that the run cannot start.
  bool missing = false;
  // Compared only in rows whose error is empty.
  Choice want;
  std::string error;
};

// Exit status 1 alone means a cancel, without any text on standard error. Status 5 is a timeout
// only to Confirm, which passes --timeout; a chooser sets no time limit and reports 5 as a
// failure. The first row shows that messages on standard error do not spoil a run that ended with
// 0.
const ChooserOutcome kChooserOutcomes[] = {
    {"chosen", {"/home/u/Downloads/a b.txt\n", "Gtk-Message: no transient parent\n", 0}, false,
     {"/home/u/Downloads/a b.txt", true}, ""},
    {"cancelled", {"", "", 1}, false, {}, ""},
    {"only white space", {" \n\t\n", "", 0}, false, {}, ""},
    {"failed", {"", "\n  cannot open display: :9\n", 255}, false, {},
     ": exit status 255: cannot open display: :9"},
    {"timed out is not a chooser answer", {"", "", 5}, false, {}, ": exit status 5: "},
    {"missing", {}, true, {}, ": " + std::string(kNotOnPath) + ": "},
};

// Puts each of the three choosers through all six outcomes, 18 runs, each with its own stubs so
// that no answer or removal reaches the next.
TEST_F(ZenityTest, ChoosersReportChoiceCancelAndFailure) {
  const struct {
    std::string_view errorOpening;
    std::function<base::Result<Choice>()> show;
  } choosers[] = {
      {"show save dialog", [] { return zenity::SaveFile("a.txt", "/tmp"); }},
      {"show open-file dialog", [] { return zenity::ChooseFile("Choose", "/tmp"); }},
      {"show folder dialog", [] { return zenity::ChooseDirectory("/tmp"); }},
  };
  for (const auto& chooser : choosers) {
    for (const auto& c : kChooserOutcomes) {
      SCOPED_TRACE(std::string(chooser.errorOpening) + ", " + std::string(c.name));
      StubTools local{{"zenity"}};
      local.answer("zenity", c.answer);
      if (c.missing) local.remove("zenity");
      base::Result<Choice> got = chooser.show();
      if (c.error.empty()) {
        // Has to stop the test on failure, as the result is dereferenced on the next line.
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), std::string(chooser.errorOpening) + c.error);
      }
    }
  }
}

// The answer comes from the exit status alone: 0 is true, 1 and 5 are false, and anything else is
// an error. The button labels are not compared, unlike in the osascript backend, so the outputs
// here stay empty.
TEST_F(ZenityTest, ConfirmIsTrueOnlyForOk) {
  const struct {
    std::string_view name;
    StubAnswer answer;
    bool missing;
    std::optional<bool> want;  // nothing: an error
    std::string error;
  } cases[] = {
      {"ok", {"", "", 0}, false, true, ""},
      {"cancel", {"", "", 1}, false, false, ""},
      {"timed out", {"", "", 5}, false, false, ""},
      {"failed", {"", " Gtk-WARNING: cannot open display \n", 255}, false, std::nullopt,
       "show confirmation dialog: exit status 255: Gtk-WARNING: cannot open display"},
      {"missing", {}, true, std::nullopt,
       "show confirmation dialog: " + std::string(kNotOnPath) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubTools local{{"zenity"}};
    local.answer("zenity", c.answer);
    if (c.missing) local.remove("zenity");
    base::Result<bool> got = zenity::Confirm("Quit?", "Transfers will stop.", "Quit", "Cancel");
    // Tests for the presence of an expected answer; a want of false belongs in this branch as
    // well.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The path is encoded twice, first as a URI and then as GVariant text. In "it's\here" the
// apostrophe may stand in a URI, so it survives the first step and gets its backslash in the
// second, while the path's own backslash has already become %5C. Encoding goes byte by byte: the
// two bytes of "é" turn into %C3%A9.
TEST_F(ZenityTest, RevealAsksTheFileManagerForTheItemsURI) {
  const struct {
    std::string path;
    std::string list;  // the GVariant text handed to gdbus
  } cases[] = {
      {"/home/u/Downloads/report.pdf", "['file:///home/u/Downloads/report.pdf']"},
      {"/home/u/my files/a%b#c?.txt", "['file:///home/u/my%20files/a%25b%23c%3F.txt']"},
      {"/tmp/it's\\here\"", "['file:///tmp/it\\'s%5Chere%22']"},
      {"/tmp/caf\xc3\xa9\n", "['file:///tmp/caf%C3%A9%0A']"},
      {"/tmp/keep-._~!$&()*+,;=:@", "['file:///tmp/keep-._~!$&()*+,;=:@']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(zenity::RevealInFileManager(c.path).has_value());
    EXPECT_EQ(stubs.arguments("gdbus"),
              (Arguments{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                         "--object-path", "/org/freedesktop/FileManager1", "--method",
                         "org.freedesktop.FileManager1.ShowItems", c.list, "\"\""}));
    // No recorded call: once `gdbus` has succeeded, the fallback must not open a second window.
    EXPECT_EQ(stubs.arguments("xdg-open"), std::nullopt);
  }
}

TEST_F(ZenityTest, RevealFallsBackToOpeningTheFolder) {
  // A folder that really exists, because the backend asks the file system whether the path is a
  // directory. The other rows' path counts as a file, and its parent, /srv/data, is opened.
  testsupport::TempDir folder;
  const struct {
    std::string_view name;
    std::string path;
    bool gdbusMissing;
    StubAnswer xdgOpen;
    bool xdgOpenMissing;
    std::string wantOpened;  // the argument xdg-open got
    std::string error;
  } cases[] = {
      {"file: its folder", "/srv/data/a.txt", false, {}, false, "/srv/data", ""},
      {"folder: itself", folder.path(), false, {}, false, folder.path(), ""},
      {"no gdbus", "/srv/data/a.txt", true, {}, false, "/srv/data", ""},
      {"xdg-open fails", "/srv/data/a.txt", false, {"", "no method\n", 4}, false, "/srv/data",
       "could not open the file manager: exit status 4"},
      {"neither tool", "/srv/data/a.txt", true, {}, true, "",
       "could not open the file manager: exec: \"xdg-open\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubTools local{{"gdbus", "xdg-open"}};
    // `gdbus` fails in every row, by this answer or by being removed below, so each one reaches
    // the fallback.
    local.answer("gdbus", {"", "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown\n", 1});
    local.answer("xdg-open", c.xdgOpen);
    if (c.gdbusMissing) local.remove("gdbus");
    if (c.xdgOpenMissing) local.remove("xdg-open");
    base::Status got = zenity::RevealInFileManager(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the error of `xdg-open` is reported; the earlier one from `gdbus` is dropped.
      EXPECT_EQ(got.error().message(), c.error);
    }
    // A removed tool has no arguments to compare. The row where `xdg-open` fails is still checked,
    // since it must have been given the right folder.
    if (!c.xdgOpenMissing) {
      EXPECT_EQ(local.arguments("xdg-open"), Arguments{c.wantOpened});
    }
  }
}

}  // namespace
}  // namespace nativedialog
