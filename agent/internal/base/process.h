#pragma once
// Runs a child program, without a shell, and waits for it, or starts one that lives on by itself:
// dialogs, file-manager calls, the installer's tools and the demo portal's storage-agent runs all
// go through here.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"

namespace base {

// What becomes of a program's standard output and standard error.
enum class ProcessOutput {
  Capture,  // kept in memory and returned
  Discard,  // sent to /dev/null, for programs that may start long-lived programs which would
            // otherwise hold the pipes open after the program itself has ended
};

// How a run of a program ended.
struct ProcessRun {
  bool started = false;
  int exitStatus = -1;         // the status it exited with; -1 when it did not exit by itself
  std::optional<Error> error;  // set unless it started and exited with status 0
  std::string out;             // standard output (Capture only)
  std::string err;             // standard error (Capture only)
};

// Runs program, looked up on PATH, with arguments (after the program name) passed as they are,
// no shell involved, and waits for it to end. The child gets /dev/null as standard input and no
// descriptor of this process besides its standard output and error. Errors read "exit status 1",
// "signal: killed" or `exec: "zenity": executable file not found in $PATH`. Safe to call from
// several threads at once.
ProcessRun runProcess(const std::string& program, const std::vector<std::string>& arguments,
                      ProcessOutput output = ProcessOutput::Capture);

struct StartOptions {
  // The child leads a process group of its own, so that signals sent to this process's group
  // (a terminal's interrupt, a shutdown of the group) do not reach it and it can outlive us.
  bool newProcessGroup = false;
};

// Starts program like runProcess, with standard input, output and error on /dev/null, and does
// not wait for it: returns its process id once it runs. It is reaped when it ends, so it never
// stays behind as a zombie; its exit status is not reported. Errors are those of runProcess that
// come before the program runs.
Result<pid_t> startProcess(const std::string& program, const std::vector<std::string>& arguments,
                           StartOptions options = {});

}  // namespace base
