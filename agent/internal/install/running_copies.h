#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace install {

// This user's processes, other than this one, whose executable is exactly `executable` (a
// resolved absolute path). Other programs of the same name do not count.
std::vector<pid_t> processesRunning(const std::string& executable);

// Asks each of them to end (SIGTERM) and waits until they have, at most `limit`; the count of
// those asked.
int endProcessesRunning(const std::string& executable, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace install
