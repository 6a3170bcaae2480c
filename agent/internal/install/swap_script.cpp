/*
 * Builds the swap script as text and starts it with the tools' shell. Values known only at the
 * call travel as positional parameters, while the tool paths pass through shellQuote into the text
 * itself.
 */
#include "agent/internal/install/swap_script.h"

#include <vector>

#include "agent/internal/base/process.h"

namespace install {

std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string swapScript(const MacTools& tools) {
  // The paths come as arguments, never as script text; only the tools' paths are written in, quoted.
  std::string script =
      "pid=$1\n"
      "current=$2\n"
      "staged=$3\n"
      "previous=\"$current.previous\"\n"
      "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.5; done\n"
      "if ! { rm -rf -- \"$previous\" && mv -- \"$current\" \"$previous\" && mv -- \"$staged\" \"$current\" &&\n"
      "  rm -rf -- \"$previous\"; }; then\n"
      "  if [ ! -d \"$current\" ]; then mv -- \"$previous\" \"$current\"; fi\n"
      "fi\n";
  // No && links this line to the next, so a failing xattr does not keep the bundle from being
  // opened.
  script += shellQuote(tools.xattr) + " -dr com.apple.quarantine \"$current\" >/dev/null 2>&1\n";
  script += shellQuote(tools.open) + " \"$current\"\n";
  return script;
}

base::Result<pid_t> startSwapScript(pid_t app, const std::string& bundle, const std::string& staged,
                                    const MacTools& tools) {
  // With -c, the first argument after the script becomes $0, so the process id is $1, the bundle
  // $2 and the staged copy $3.
  return base::startProcess(tools.shell,
                            {"-c", swapScript(tools), "quorin-connect-update", std::to_string(app), bundle, staged},
                            {.newProcessGroup = true});
}

}  // namespace install
