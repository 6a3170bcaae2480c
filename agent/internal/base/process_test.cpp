/*
 * Runs real shell commands through runProcess and startProcess and checks what the caller gets
 * back: output, exit status, error text and process id. The scripts report on themselves, through
 * their exit status, their output or a file, because what a child inherited is visible only from
 * inside it. Tests that leave a long-running sleep behind kill it themselves, by a process id that
 * the script wrote down or startProcess returned.
 */
#include "agent/internal/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace base {
namespace {

TEST(RunProcess, CapturesBothStreamsAndPassesArgumentsUnchanged) {
  // $1.. printed back one per NUL: any shell between us and the tool would have changed them.
  const std::vector<std::string> texts = {"a b", "", "\"q\" \\ $(id) `id` *", "--x\nnext"};
  // The "sh" after the script becomes $0, so the texts start at $1. printf repeats its format for
  // each argument, so the empty text shows up as a lone NUL instead of vanishing.
  std::vector<std::string> arguments = {"-c", "printf '%s\\0' \"$@\"; printf 'to err' >&2", "sh"};
  arguments.insert(arguments.end(), texts.begin(), texts.end());

  ProcessRun run = runProcess("sh", arguments);

  ASSERT_FALSE(run.error) << run.error->message();
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exitStatus, 0);
  std::string want;
  for (const std::string& text : texts) want += text + '\0';
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.err, "to err");
}

TEST(RunProcess, ReportsHowTheProgramEnded) {
  // An exitStatus of -1 covers both a program killed by a signal and one that never ran; started
  // tells them apart. A bare name is searched on PATH and gets the $PATH message, while a name
  // with a slash gets the system's own error text.
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    bool started;
    int exitStatus;
    std::string error;
  } cases[] = {
      {"sh", {"-c", "echo partial; exit 3"}, true, 3, "exit status 3"},
      {"sh", {"-c", "kill -TERM $$"}, true, -1, "signal: terminated"},
      {"sh", {"-c", "kill -KILL $$"}, true, -1, "signal: killed"},
      {"tamlo-no-such-tool", {}, false, -1, "exec: \"tamlo-no-such-tool\": executable file not found in $PATH"},
      {"/nonexistent/tool", {}, false, -1, "exec: \"/nonexistent/tool\": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.arguments.empty() ? "" : c.arguments.back()));
    ProcessRun run = runProcess(c.program, c.arguments);
    EXPECT_EQ(run.started, c.started);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    // Stops here when no error is set, since the next line dereferences it.
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->message(), c.error);
  }
}

TEST(RunProcess, ReadsBothStreamsWhileTheProgramWrites) {
  // Far more than a pipe holds, on both streams, the error stream first: reading one stream to
  // its end before the other would leave both processes waiting for ever.
  constexpr int kBytes = 4 << 20;
  // Each large write is 4 << 20 = 4194304 bytes. The last 10 go to the error stream after the
  // output stream's data, so the reader must still be serving it then: 4194314 bytes in all.
  const std::string script = "head -c " + std::to_string(kBytes) + " /dev/zero >&2; head -c " + std::to_string(kBytes) +
                             " /dev/zero; head -c 10 /dev/zero >&2";
  ProcessRun run = runProcess("sh", {"-c", script});
  ASSERT_FALSE(run.error) << run.error->message();
  EXPECT_EQ(run.out.size(), static_cast<std::size_t>(kBytes));
  EXPECT_EQ(run.err.size(), static_cast<std::size_t>(kBytes) + 10);
}

TEST(RunProcess, ChildGetsOnlyItsStandardStreams) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
  // A descriptor that this process would pass on if nothing closed it.
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  // The number goes into the script so that the shell can look for that same descriptor under
  // /proc/$$, its own process. A failed check makes the shell exit with a nonzero status, which
  // arrives as run.error.
  const std::string fd = std::to_string(inheritable);
  const struct {
    std::string_view name;
    std::string check;
  } cases[] = {
      {"no other descriptor", "[ ! -e /proc/$$/fd/" + fd + " ]"},
      {"standard input is /dev/null", "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]"},
  };
  for (const auto& c : cases) {
    ProcessRun run = runProcess("sh", {"-c", c.check});
    EXPECT_FALSE(run.error) << c.name;
  }
  ::close(inheritable);
}

TEST(RunProcess, RunsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  // Sized up front, with one element per thread, so the threads write without a lock and the
  // vector never reallocates under them.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string id = std::to_string(t) + "/" + std::to_string(i);
        // The id differs for each run and goes to both streams, so output that strayed in from
        // another thread's child would show as a mismatch.
        ProcessRun run = runProcess("sh", {"-c", "printf %s \"$1\"; printf %s \"$1\" >&2", "sh", id});
        if (run.error || run.out != id || run.err != id) {
          failures[t] = id + ": out=" + run.out + " err=" + run.err;
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(RunProcess, DiscardedOutputDoesNotWaitForProgramsItStarted) {
  // The tool leaves a long-lived program behind, as xdg-open may with a file manager. With its
  // output discarded the run ends with the tool, not with that program.
  testsupport::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  ProcessRun run = runProcess("sh", {"-c", "sleep 600 & echo $! > \"$1\"; echo ignored; exit 2", "sh", pidFile},
                              ProcessOutput::Discard);
  // Stays 0 when the file is missing or holds no number. The check before kill matters, as process
  // id 0 would signal this test's whole process group.
  int leftBehind = 0;
  std::ifstream(pidFile) >> leftBehind;
  // Comes before the assertions, so that a failing one cannot leave the sleep running.
  if (leftBehind > 0) ::kill(leftBehind, SIGKILL);

  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "exit status 2");
  EXPECT_EQ(run.out, "");
}

using testsupport::eventually;

// Gone for good: a child that ended but was not reaped still takes signals.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Reads bytes as they are, NULs included; a file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StartProcess, ReturnsWhileTheProgramRunsAndReapsItWhenItEnds) {
  using namespace std::string_literals;
  for (const bool newGroup : {false, true}) {
    SCOPED_TRACE(newGroup ? "own process group" : "our process group");
    testsupport::TempDir dir;
    const std::string record = dir.path() + "/record";
    // Records its arguments and standard streams, then runs until it is killed.
    const std::string script =
        "f=$1; shift; streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
        "{ printf '%s\\0' \"$@\"; echo \"$streams\"; } > \"$f.tmp\"; mv \"$f.tmp\" \"$f\"; exec sleep 600";
    Result<pid_t> started =
        startProcess("sh", {"-c", script, "sh", record, "a b", "", "$(id) *"}, {.newProcessGroup = newGroup});
    ASSERT_TRUE(started) << started.error().message();
    const pid_t pid = *started;
    // Kills the child when a failing ASSERT returns early, as it would otherwise sleep on for 600
    // seconds.
    struct Kill {
      pid_t pid;
      ~Kill() { ::kill(pid, SIGKILL); }
    } killAtEnd{pid};

    // The script writes to a temporary name and renames it, so once the record exists it is
    // complete.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
    // The s suffix keeps the text past its first NUL. The two NULs in a row are the end of "a b"
    // and the empty argument.
    EXPECT_EQ(fileText(record), "a b\0\0$(id) *\0/dev/null\n/dev/null\n/dev/null\n"s);
    // A group leader's group id is its own process id; otherwise the child stays in the group it
    // inherited from this process.
    EXPECT_EQ(::getpgid(pid), newGroup ? pid : ::getpgrp());
    EXPECT_FALSE(processGone(pid));

    ::kill(pid, SIGKILL);
    // The reaping happens on a detached thread, so the process id may linger briefly after the
    // kill and has to be polled.
    EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "left behind as a zombie";
  }
}

TEST(StartProcess, ReportsAProgramThatCannotStart) {
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {"tamlo-no-such-tool", "exec: \"tamlo-no-such-tool\": executable file not found in $PATH"},
      {"/nonexistent/tool", "exec: \"/nonexistent/tool\": no such file or directory"},
  };
  for (const auto& c : cases) {
    Result<pid_t> started = startProcess(c.program, {}, {.newProcessGroup = true});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().message(), c.error);
  }
}

}  // namespace
}  // namespace base
