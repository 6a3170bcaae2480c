#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamlo {

// The command line of the application.
struct Flags {
  std::string listen;
  std::string webOrigin;
  std::string webOriginSuffixes;
  bool headless = false;
};

// The outcome of reading the command line: run, or end at once with a status after printing text
// to standard error (usage, with an error line first when the command line was wrong).
struct FlagParse {
  Flags flags;
  bool exit = false;
  int exitStatus = 0;
  std::string message;
};

// Reads the arguments after the program name. Defaults come from the environment. A flag is
// written with one or two dashes, its value after "=" or as the next argument; -h or -help ask
// for the usage (status 0); an unknown flag or a bad value gives the usage and status 2.
FlagParse parseFlags(std::string_view program, std::span<const std::string> arguments);

// The variable's value when it is set and not blank, untrimmed; otherwise the fallback.
std::string environmentOr(const char* name, std::string fallback);

// Pieces of a comma-separated list, each trimmed, empty ones dropped, in order.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace tamlo
