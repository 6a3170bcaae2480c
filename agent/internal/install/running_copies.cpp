/*
 * Finds processes by reading the exe links under /proc, and ends them by signal.
 * endProcessesRunning takes its list once, signals everything on it, and only then waits, so the
 * processes shut down side by side.
 */
#include "agent/internal/install/running_copies.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <thread>

namespace install {

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(50);

std::optional<pid_t> pidOf(std::string_view name) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a positive number: "123" passes, while "123a", "self" and a number too
  // large for pid_t do not.
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<pid_t> processesRunning(const std::string& executable) {
  std::vector<pid_t> found;
  std::error_code failed;
  // If /proc cannot be opened the iterator equals the end, and the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
    const auto pid = pidOf(entry.path().filename().native());
    if (!pid || *pid == ::getpid()) continue;
    struct stat owner {};
    if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
    std::error_code unreadable;
    const auto running = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && running.native() == executable) found.push_back(*pid);
  }
  return found;
}

int endProcessesRunning(const std::string& executable, std::chrono::milliseconds limit) {
  const std::vector<pid_t> running = processesRunning(executable);
  for (const pid_t pid : running) (void)::kill(pid, SIGTERM);
  // One deadline covers the whole list: with 5 seconds, if the first process takes 3, the next has
  // 2 left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const pid_t pid : running) {
    // Gone, or a zombie whose program has ended: its exe link no longer reads.
    std::error_code gone;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
      if (gone) break;
      std::this_thread::sleep_for(kPollPause);
    }
  }
  return static_cast<int>(running.size());
}

}  // namespace install
