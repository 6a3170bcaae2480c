#pragma once
// The macOS programs and folders that installing and updating use. They are only run as child
// processes and touched as files, so each can be replaced: tests point them at stand-ins.

#include <string>

namespace install {

struct MacTools {
  std::string ditto = "/usr/bin/ditto";
  std::string pkill = "/usr/bin/pkill";
  std::string xattr = "/usr/bin/xattr";
  std::string open = "/usr/bin/open";
  std::string hdiutil = "/usr/bin/hdiutil";
  std::string shell = "/bin/sh";
  // Opens an installer package; looked up on PATH.
  std::string packageOpener = "open";

  std::string applicationsFolder = "/Applications";
  std::string home = userHomeFolder();  // empty when unknown
  std::string tempFolder = systemTempFolder();

  // The running program's executable as the system reports it (relative on macOS when it was
  // started by a relative path) and the working folder it started in.
  std::string executable = ownExecutablePath();
  std::string startFolder = startWorkingFolder();

  static std::string userHomeFolder();
  static std::string systemTempFolder();
  static std::string ownExecutablePath();
  static std::string startWorkingFolder();
};

}  // namespace install
