/*
 * Builds the launch agent's property list and writes it when the file on disk does not already
 * name the wanted executable. ensureLaunchAgent derives the paths from the home folder, looks for
 * the executable in the existing file, and only then creates folders and writes.
 */
#include "agent/internal/install/launch_agent.h"

#include "agent/internal/base/files.h"
#include "agent/internal/install/app_bundle.h"
#include "agent/internal/install/paths.h"
#include "agent/internal/install/xml_escape.h"

namespace install {

std::string launchAgentPath(std::string_view home) {
  return joinPath(home, "Library/LaunchAgents/com.quorin.connect.plist");
}

std::string launchAgentOutputFolder(std::string_view home) { return joinPath(home, "Library/Logs/QuorinConnect"); }

std::string launchAgentPlist(std::string_view executable, std::string_view outputFolder) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.quorin.connect</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "      <string>";
  // A path such as "/Users/r&d" would make the XML malformed without escaping.
  plist += xmlEscape(executable);
  plist +=
      "</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <dict>\n"
      "      <key>SuccessfulExit</key>\n"
      "      <false/>\n"
      "    </dict>\n"
      "    <key>ThrottleInterval</key>\n"
      "    <integer>30</integer>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>";
  plist += xmlEscape(joinPath(outputFolder, "tamlo-connect.log"));
  plist +=
      "</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>";
  plist += xmlEscape(joinPath(outputFolder, "tamlo-connect.error.log"));
  plist +=
      "</string>\n"
      "  </dict>\n"
      "</plist>\n";
  return plist;
}

base::Status ensureLaunchAgent(std::string_view bundle, const MacTools& tools) {
  if (tools.home.empty()) return base::fail("$HOME is not defined");
  const std::string path = launchAgentPath(tools.home);
  const std::string executable = bundleExecutable(bundle);
  if (auto existing = base::readFile(path)) {
    // The search includes the tags and the escaped path, so the whole element must match: "/Quorin
    // Rededez.app/..." is not found inside "/Applications/Quorin Rededez.app/...". Nothing else is
    // compared, so a changed template does not reach a file that already names this executable. An
    // unreadable or absent file falls through to the write.
    if (existing->find("<string>" + xmlEscape(executable) + "</string>") != std::string::npos) return {};
  }
  const std::string outputFolder = launchAgentOutputFolder(tools.home);
  // Both folders come before the file, so a failure here leaves any earlier agent file as it was.
  if (auto made = base::makeDirectories(outputFolder, 0755); !made) return made;
  if (auto made = base::makeDirectories(parentFolder(path), 0755); !made) return made;
  return base::writeFileAtomic(path, launchAgentPlist(executable, outputFolder), 0644);
}

}  // namespace install
