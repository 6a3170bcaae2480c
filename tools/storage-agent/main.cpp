// tamlo-storage-agent: the reference storage agent and its helpers, one subcommand each.

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "tools/storage-agent/pki.h"

namespace {

constexpr std::string_view kProgram = "tamlo-storage-agent";
constexpr std::string_view kUsage =
    "usage: tamlo-storage-agent COMMAND [FLAGS]\n"
    "\n"
    "commands:\n"
    "  pki --out DIR [--agent-name NAME]\n"
    "      write a test CA (ca.pem, ca-key.pem), the agent's certificate for NAME (default\n"
    "      agent.local; agent-cert.pem, agent-key.pem) and a client certificate\n"
    "      (client-cert.pem, client-key.pem) to DIR\n";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usageError(std::string_view problem) {
  std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(kProgram.size()), kProgram.data(),
               static_cast<int>(problem.size()), problem.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}

int failure(const base::Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgram.size()), kProgram.data(), error.message().c_str());
  return kExitFailure;
}

using Flags = std::map<std::string, std::string, std::less<>>;

// "--name value" or "--name=value" for the known names, each at most once; nothing else. On a
// bad argument, problem says which.
std::optional<Flags> parseFlags(std::span<const std::string> arguments, const std::set<std::string_view>& known,
                                std::string& problem) {
  Flags flags;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("--")) {
      problem = "unexpected argument " + std::string(argument);
      return std::nullopt;
    }
    std::string_view name = argument.substr(2);
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    if (!known.contains(name)) {
      problem = "unknown flag --" + std::string(name);
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 == arguments.size()) {
        problem = "flag --" + std::string(name) + " needs a value";
        return std::nullopt;
      }
      value = arguments[++i];
    }
    if (!flags.emplace(std::string(name), std::move(*value)).second) {
      problem = "flag --" + std::string(name) + " given twice";
      return std::nullopt;
    }
  }
  return flags;
}

int runPki(std::span<const std::string> arguments) {
  std::string problem;
  const auto flags = parseFlags(arguments, {"out", "agent-name"}, problem);
  if (!flags) return usageError("pki: " + problem);
  const auto out = flags->find("out");
  if (out == flags->end() || out->second.empty()) return usageError("pki: --out DIR is required");
  const auto agentName = flags->find("agent-name");
  if (agentName != flags->end() && agentName->second.empty()) return usageError("pki: --agent-name is empty");

  const auto written = agentName == flags->end() ? storageagent::writeTestPKI(out->second)
                                                 : storageagent::writeTestPKI(out->second, agentName->second);
  if (!written) return failure(base::wrap("write test PKI", written.error()));
  return 0;
}

struct Command {
  std::string_view name;
  int (*run)(std::span<const std::string> arguments);
};

constexpr Command kCommands[] = {
    {"pki", runPki},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usageError("no command given");
  for (const Command& command : kCommands) {
    if (arguments.front() == command.name) return command.run(std::span(arguments).subspan(1));
  }
  return usageError("unknown command " + arguments.front());
}
