/*
 * Checks the quoting by sending text through a real shell, and the swap script by running it
 * against real folders with a sleeping process in the role of the app. The swap test first proves
 * that nothing moves while that process lives, then ends it and waits for the script to finish.
 * Only then does it look at the folders and the recorded tool calls, as they change while the
 * script runs.
 */
#include "agent/internal/install/swap_script.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/install/test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace install {
namespace {

using testing::bundleVersion;
using testing::eventually;
using testing::ToolCall;

// Whether some process has parent as its parent, from /proc.
bool hasChild(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries that are not processes, such as "self" and "meminfo"; only
    // all-digit names are process folders.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read = base::readFile(entry.path().string() + "/stat");  // fails when the process just ended
    const std::string stat = read ? *read : "";
    // "pid (name) state ppid ...": the name may hold anything, so count from its closing bracket.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // close + 2 is the state letter, so the next space precedes the parent's id. In "7 (a b) S 5
    // 1" the bracket is at 6, the state at 8, the space at 9 and the parent's id 5 at 10.
    const auto ppidStart = stat.find(' ', close + 2);
    if (ppidStart == std::string::npos) continue;
    pid_t ppid = 0;
    std::from_chars(stat.data() + ppidStart + 1, stat.data() + stat.size(), ppid);
    if (ppid == parent) return true;
  }
  return false;
}

// Signal 0 delivers nothing and only tests for existence. ESRCH is required because another error,
// such as EPERM, would mean that the process exists.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ShellQuote, KeepsEveryCharacterLiteral) {
  for (const std::string text : {"", "/usr/bin/open", "it's", "''", "a b$(id)`id`\"\\\n*?"}) {
    base::ProcessRun run = base::runProcess("sh", {"-c", "printf %s " + shellQuote(text)});
    ASSERT_FALSE(run.error) << text;
    EXPECT_EQ(run.out, text);
  }
}

TEST(SwapScript, SwapsOnceTheAppHasEndedAndOpensTheBundle) {
  const struct {
    std::string_view name;
    bool staged;
    std::string version;  // of the bundle in place afterwards
  } cases[] = {
      {"the staged bundle goes in", true, "new"},
      {"without a staged bundle the previous one comes back", false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // The tools' folder needs quoting in the script.
    testing::StandIns standIns(dir.path() + "/it's tools");
    MacTools tools;
    // Noisy and failing on purpose: the script must discard the output and still go on to open the
    // bundle.
    tools.xattr = standIns.add("xattr", "echo ignored; echo ignored >&2; exit 1");
    tools.open = standIns.add("open");
    const std::string current = dir.path() + "/Apps/Quorin Rededez.app";
    const std::string staged = current + ".update";
    testing::makeBundle(current, "old");
    if (c.staged) testing::makeBundle(staged, "new");
    // A leftover previous folder has to be removed first, or mv would put the current bundle
    // inside it instead of renaming it.
    testsupport::writeWhole(current + ".previous/stale", "left from before");
    testsupport::ChildProcess app("/bin/sleep", {"600"});

    auto script = startSwapScript(app.pid(), current, staged, tools);
    ASSERT_TRUE(script) << script.error().message();
    testing::KillGroupAtEnd stopScript(*script);

    // Once the script sleeps between its checks, it has seen the app running.
    ASSERT_TRUE(eventually([&] { return hasChild(*script); }));
    EXPECT_EQ(bundleVersion(current), "old");
    EXPECT_EQ(standIns.calls(), std::vector<ToolCall>{});

    app.signal(SIGTERM);
    // Waiting also reaps the process. As a zombie it would still answer kill -0, and the script
    // would keep looping.
    ASSERT_TRUE(app.wait(std::chrono::seconds(10)));
    ASSERT_TRUE(eventually([&] { return gone(*script); }));

    EXPECT_EQ(standIns.calls(),
              (std::vector<ToolCall>{{"xattr", {"-dr", "com.apple.quarantine", current}}, {"open", {current}}}));
    EXPECT_EQ(bundleVersion(current), c.version);
    // The exact file list shows that neither the stale file nor a nested bundle ended up in the
    // folder that is now in place.
    EXPECT_EQ(testsupport::filesBelow(current),
              (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/tamlo-connect"}));
    EXPECT_FALSE(std::filesystem::exists(current + ".previous"));
    EXPECT_FALSE(std::filesystem::exists(staged));
  }
}

}  // namespace
}  // namespace install
