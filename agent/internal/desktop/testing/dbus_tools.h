#pragma once

// What the desktop's D-Bus tests share: the gdbus command line run as a child process, its answers
// read as GVariant text, and the stub services of testing/ started as child processes.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace desktop::testing {

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `gdbus call --session ARGS...`.
CommandResult gdbusCall(const std::vector<std::string>& arguments);

// The value of a property as gdbus prints it, without the tuple around it: "'text'", "true".
CommandResult getProperty(const std::string& bus, const std::string& path, const std::string& interface,
                          const std::string& name);

// The text of a string value gdbus printed (a quoted string, in a variant or not).
std::string stringIn(const std::string& printed);
// The strings of an array of strings gdbus printed.
std::vector<std::string> stringsIn(const std::string& printed);

// One item of a dbusmenu layout.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string type;  // "separator", or empty for a plain item
};
// The top-level items of the answer to com.canonical.dbusmenu.GetLayout.
std::vector<MenuEntry> menuEntriesIn(const std::string& printed);

// A Python stub service of testing/; ready once it has printed "ready".
class StubService {
 public:
  StubService(const std::string& script, const std::vector<std::string>& arguments);
  testsupport::ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace desktop::testing
