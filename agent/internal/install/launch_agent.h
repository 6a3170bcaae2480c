#pragma once
// The per-user launch agent that starts Quorin Rededez at every login. It is only written, not
// loaded into the running launch service, so a change takes effect at the next login.

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/install/mac_tools.h"

namespace install {

// home/Library/LaunchAgents/com.quorin.connect.plist
std::string launchAgentPath(std::string_view home);
// home/Library/Logs/QuorinConnect: the agent's standard output and error files, apart from the
// application's own log.
std::string launchAgentOutputFolder(std::string_view home);

// The agent's property list: runs the executable at load and again after an unsuccessful exit (at
// most every 30 seconds), with its output in outputFolder/tamlo-connect.log and its errors in
// outputFolder/tamlo-connect.error.log. Paths are XML-escaped.
std::string launchAgentPlist(std::string_view executable, std::string_view outputFolder);

// Makes the agent start bundle/Contents/MacOS/tamlo-connect. An agent file that already names that
// executable is left as it is; otherwise the folders are created (0755) and the file is written
// (0644), replacing an earlier one.
base::Status ensureLaunchAgent(std::string_view bundle, const MacTools& tools = {});

}  // namespace install
