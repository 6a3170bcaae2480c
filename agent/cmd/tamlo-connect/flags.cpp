/*
 * Turns the command line into a Flags value: environment variables fill in the defaults, then
 * arguments overwrite them from left to right. One table from describe() serves both the parsing
 * loop and the usage text, and its entries point into the Flags being filled. Parsing either
 * returns those flags or stops early with an exit status and a message that ends in the usage.
 */
#include "agent/cmd/tamlo-connect/flags.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "agent/internal/base/strings.h"

namespace tamlo {

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:47812";

// isBool decides which pointer is set: boolean for a switch, text for the others. The parsing loop
// dereferences the matching one without a null check, so a new entry must keep the two in step.
struct FlagInfo {
  std::string name;
  std::string help;
  bool isBool = false;
  std::string defaultText;  // shown in the usage when not empty
  std::string* text = nullptr;
  bool* boolean = nullptr;
};

// The entries point into flags, which must therefore outlive the list. defaultText copies the
// values held at the time of the call, so the environment has to be read first for the usage to
// show it.
std::vector<FlagInfo> describe(Flags& flags) {
  std::vector<FlagInfo> list = {
      {"headless", "run the local bridge without the desktop interface (chosen by itself when no display is available)",
       true, "", nullptr, &flags.headless},
      {"listen", "loopback address Quorin Rededez listens on", false, flags.listen, &flags.listen, nullptr},
      {"web-origin", "the single browser origin (scheme://host[:port]) Quorin Rededez trusts", false, flags.webOrigin,
       &flags.webOrigin, nullptr},
      {"web-origin-suffixes",
       "comma-separated origin suffixes also trusted (e.g. .example.com trusts any portal subdomain of it), in "
       "addition to --web-origin",
       false, flags.webOriginSuffixes, &flags.webOriginSuffixes, nullptr},
  };
  std::sort(list.begin(), list.end(), [](const FlagInfo& a, const FlagInfo& b) { return a.name < b.name; });
  return list;
}

std::string usage(std::string_view program, const std::vector<FlagInfo>& list) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const auto& flag : list) {
    text += "  -" + flag.name + (flag.isBool ? "" : " string") + "\n    \t" + flag.help;
    if (!flag.defaultText.empty()) text += " (default " + base::quote(flag.defaultText) + ")";
    text += "\n";
  }
  return text;
}

// An empty text matches neither list, so "-headless=" is reported as a bad value and not taken as
// true.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string environmentOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || base::isBlank(value)) return fallback;
  return value;
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma left, find gives npos and substr takes the whole rest. For "a, ,b" the
    // pieces are "a", a blank one that is dropped, and "b", after which the loop ends.
    const auto piece = base::trimSpace(text.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

FlagParse parseFlags(std::string_view program, std::span<const std::string> arguments) {
  FlagParse result;
  Flags& flags = result.flags;
  flags.listen = environmentOr("TAMLO_CONNECT_LISTEN", kDefaultListen);
  const char* origin = std::getenv("TAMLO_CONNECT_WEB_ORIGIN");
  flags.webOrigin = origin ? origin : "";
  const char* suffixes = std::getenv("TAMLO_CONNECT_WEB_ORIGIN_SUFFIXES");
  flags.webOriginSuffixes = suffixes ? suffixes : "";
  const auto list = describe(flags);

  // Returns a copy of result, whose flags may be partly filled by then; callers have to look at
  // exit first.
  const auto stop = [&](int status, std::string error) {
    result.exit = true;
    result.exitStatus = status;
    result.message = (error.empty() ? "" : error + "\n") + usage(program, list);
    return result;
  };

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    // An empty argument or a lone "-" is shorter than two characters and also ends the flags.
    if (arg.size() < 2 || arg.front() != '-') break;  // the first non-flag ends the flags
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return stop(2, "bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so the value may contain more of them. "-listen=" gives a present
    // but empty value, which is not the same as a missing one.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const auto flag = std::find_if(list.begin(), list.end(), [&](const FlagInfo& f) { return f.name == name; });
    if (flag == list.end()) {
      // Looked up after the table, so help needs no entry of its own.
      if (name == "h" || name == "help") return stop(0, "");
      return stop(2, "flag provided but not defined: -" + std::string(name));
    }
    if (flag->isBool) {
      // A switch does not take the next argument: "-headless false" sets it to true, and "false"
      // then ends the flags as the first non-flag.
      const auto parsed = value ? parseBool(*value) : std::optional<bool>(true);
      if (!parsed) {
        return stop(2, "invalid boolean value " + base::quote(*value) + " for -" + std::string(name) + ": parse error");
      }
      *flag->boolean = *parsed;
      continue;
    }
    if (!value) {
      if (i + 1 >= arguments.size()) return stop(2, "flag needs an argument: -" + std::string(name));
      // The next argument is taken even when it begins with a dash: "--listen --headless" sets
      // listen to "--headless". The increment keeps the loop from reading it again as a flag.
      value = arguments[++i];
    }
    *flag->text = std::string(*value);
  }
  return result;
}

}  // namespace tamlo
