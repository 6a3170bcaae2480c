#include "agent/internal/install/mac_tools.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "agent/internal/base/files.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#endif

namespace install {

namespace {

std::string currentFolder() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Taken before main runs, so that a later change of folder cannot move a relative executable path.
const std::string kStartFolder = currentFolder();

}  // namespace

std::string MacTools::userHomeFolder() { return base::homeDir(); }

std::string MacTools::systemTempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

std::string MacTools::ownExecutablePath() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
  return std::string(buffer.data(), std::strlen(buffer.data()));
#else
  // A link to the executable, which the bundle lookup resolves like any other link.
  return "/proc/self/exe";
#endif
}

std::string MacTools::startWorkingFolder() { return kStartFolder; }

}  // namespace install
