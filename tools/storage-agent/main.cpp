// tamlo-storage-agent: the reference storage agent and its helpers, one subcommand each.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/transfer/manifest.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/session_payload.h"
#include "tools/storage-agent/stored_list.h"

namespace {

constexpr std::string_view kProgram = "tamlo-storage-agent";
// Kept in step by hand with the flag sets, ranges and defaults used by the run functions below.
constexpr std::string_view kUsage =
    "usage: tamlo-storage-agent COMMAND [FLAGS]\n"
    "\n"
    "commands:\n"
    "  pki --out DIR [--agent-name NAME]\n"
    "      write a test CA (ca.pem, ca-key.pem), the agent's certificate for NAME (default\n"
    "      agent.local; agent-cert.pem, agent-key.pem) and a client certificate\n"
    "      (client-cert.pem, client-key.pem) to DIR\n"
    "  serve --listen HOST:PORT --pki DIR --data DIR [--port-file FILE] [fault switches]\n"
    "      serve uploads into DIR and downloads from it until SIGINT or SIGTERM; port 0 picks a\n"
    "      free port; the address listened on is printed and written to FILE\n"
    "      fault switches:\n"
    "        --not-ready N                answer \"assignment is not ready\" to the first N hellos\n"
    "        --refuse-chunk K             refuse the upload chunk with index K, every time\n"
    "        --drop-after-bytes N         close the connection after N bytes of chunk data (once)\n"
    "        --ack-delay-ms N             delay every upload acknowledgement by N milliseconds\n"
    "        --corrupt-download-chunk K   flip a byte of download chunk K each time it is sent\n"
    "        --download-window N          send up to N download chunks ahead of their\n"
    "                                     acknowledgements (default 1)\n"
    "  assign --data DIR --pki DIR --address HOST:PORT --transfer-id ID --operation upload|download\n"
    "         --path P [--token T] [--expires-in SECONDS] [--chunk-size N] [--folder]\n"
    "         [--folder-files N --folder-total-bytes N] [--batch-id ID --batch-label L\n"
    "         --batch-total N] [--folder-root R]\n"
    "      record the transfer's assignment in the data folder and print its session payload\n"
    "      (default expiry 3600 seconds, random token)\n"
    "  manifest FILE [--chunk-size N]\n"
    "      print the manifest of FILE (default chunk size 4194304)\n"
    "  list --data DIR\n"
    "      print the files stored in DIR as JSON: {\"files\":[{\"path\":...,\"size\":...,\"modifiedAt\":...}]}\n";

constexpr int kExitFailure = 1;
// Returned when the command line itself is refused, together with the usage text; kExitFailure is
// for a command that was understood but could not be carried out.
constexpr int kExitUsage = 2;

int usageError(std::string_view problem) {
  // A string_view need not end in a null byte, so its length is passed as the precision, which
  // printf expects as an int. Problems go to stderr and leave stdout to the results.
  std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(kProgram.size()), kProgram.data(),
               static_cast<int>(problem.size()), problem.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}

int failure(const base::Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgram.size()), kProgram.data(), error.message().c_str());
  return kExitFailure;
}

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Stdout is usually block-buffered when it is a pipe. Without the flush, a script waiting for
  // serve's "listening on" line would not see it while the server runs.
  std::fflush(stdout);
}

using Flags = std::map<std::string, std::string, std::less<>>;

// The names are views, so the text behind them must outlive the parse; the callers here pass
// string literals. A name in neither set is refused as unknown.
struct FlagSpec {
  std::set<std::string_view> valued;    // "--name value" or "--name=value"
  std::set<std::string_view> switches;  // "--name" alone; parsed as "true"
  std::size_t positionals = 0;          // arguments that are not flags, at most this many
};

struct Arguments {
  Flags flags;
  std::vector<std::string> positionals;

  // Returns null for an absent flag, which keeps it apart from one given with an empty value. The
  // pointer is into flags and lasts as long as that entry.
  const std::string* find(std::string_view name) const {
    const auto it = flags.find(name);
    return it == flags.end() ? nullptr : &it->second;
  }
  // Absent and empty look the same here; use find or has where the difference matters.
  std::string value(std::string_view name) const {
    const std::string* found = find(name);
    return found != nullptr ? *found : std::string();
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
};

// The known flags, each at most once, and up to spec.positionals other arguments; nothing else.
// On a bad argument, problem says which.
std::optional<Arguments> parseFlags(std::span<const std::string> arguments, const FlagSpec& spec,
                                    std::string& problem) {
  Arguments parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // A single dash does not make a flag, so "-x" counts as a positional argument. A bare "--"
    // becomes a flag with an empty name and is refused as unknown.
    if (!argument.starts_with("--")) {
      // Tested before adding, so with the default of 0 the first such argument is already refused.
      if (parsed.positionals.size() == spec.positionals) {
        problem = "unexpected argument " + std::string(argument);
        return std::nullopt;
      }
      parsed.positionals.emplace_back(argument);
      continue;
    }
    std::string_view name = argument.substr(2);
    std::optional<std::string> value;
    // Splits at the first equals sign: "--token=a=b" gives the name "token" and the value "a=b".
    // "--token=" gives an empty value that is nevertheless present, so the next argument is not
    // consumed.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    if (spec.switches.contains(name)) {
      // "--folder=false" is an error, because accepting it would set the switch that the caller
      // meant to leave off.
      if (value) {
        problem = "flag --" + std::string(name) + " takes no value";
        return std::nullopt;
      }
      value = "true";
    } else if (!spec.valued.contains(name)) {
      problem = "unknown flag --" + std::string(name);
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 == arguments.size()) {
        problem = "flag --" + std::string(name) + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken as it stands, even if it begins with "--", and the increment
      // keeps the loop from parsing it again as a flag.
      value = arguments[++i];
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated flag is
    // noticed. The two spellings "--name value" and "--name=value" share one key.
    if (!parsed.flags.emplace(std::string(name), std::move(*value)).second) {
      problem = "flag --" + std::string(name) + " given twice";
      return std::nullopt;
    }
  }
  return parsed;
}

// The flags that must be there and not empty; the first missing one in problem.
bool requireFlags(const Arguments& arguments, std::initializer_list<std::string_view> names, std::string& problem) {
  for (const std::string_view name : names) {
    // An empty value counts as missing, so "--data=" is refused like no --data at all. The order
    // of names decides which one is reported.
    if (arguments.value(name).empty()) {
      problem = "--" + std::string(name) + " is required";
      return false;
    }
  }
  return true;
}

// A whole number flag within [min, max]; absent flags keep `out`.
bool numberFlag(const Arguments& arguments, std::string_view name, std::int64_t min, std::int64_t max,
                std::int64_t& out, std::string& problem) {
  const std::string* text = arguments.find(name);
  // Absence is success: out keeps the default that the caller put there beforehand.
  if (text == nullptr) return true;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The end check refuses trailing text such as "12k", and ec catches an empty value or one too
  // big for 64 bits. Since out is assigned after these tests, a refused value leaves it unchanged.
  if (ec != std::errc() || end != text->data() + text->size() || value < min || value > max) {
    // With no real upper limit the message reads "from 0 up" instead of showing INT64_MAX.
    problem = "--" + std::string(name) + " needs a whole number from " + std::to_string(min) +
              (max == INT64_MAX ? " up" : " to " + std::to_string(max)) + ", not \"" + *text + "\"";
    return false;
  }
  out = value;
  return true;
}

bool optionalNumberFlag(const Arguments& arguments, std::string_view name, std::optional<std::int64_t>& out,
                        std::string& problem) {
  // Keeps an absent flag distinct from 0, which is a meaningful value: "--refuse-chunk 0" names
  // the first chunk, while no flag leaves the optional as it was.
  if (!arguments.has(name)) return true;
  std::int64_t value = 0;
  if (!numberFlag(arguments, name, 0, INT64_MAX, value, problem)) return false;
  out = value;
  return true;
}

int runPki(std::span<const std::string> arguments) {
  std::string problem;
  const auto parsed = parseFlags(arguments, {.valued = {"out", "agent-name"}}, problem);
  if (!parsed) return usageError("pki: " + problem);
  if (!requireFlags(*parsed, {"out"}, problem)) return usageError("pki: --out DIR is required");
  const std::string* agentName = parsed->find("agent-name");
  // The name may be left out but not given empty, which requireFlags cannot express because it
  // treats the two alike.
  if (agentName != nullptr && agentName->empty()) return usageError("pki: --agent-name is empty");

  const std::string out = parsed->value("out");
  const auto written =
      agentName == nullptr ? testpki::writeTestPKI(out) : testpki::writeTestPKI(out, *agentName);
  if (!written) return failure(base::wrap("write test PKI", written.error()));
  return 0;
}

// Parses serve's flags into options; false with problem set on a bad one.
bool serveOptions(const Arguments& parsed, storageagent::AgentOptions& options, std::string& problem) {
  if (!requireFlags(parsed, {"listen", "pki", "data"}, problem)) return false;
  options.listenAddress = parsed.value("listen");
  options.pkiDir = parsed.value("pki");
  options.dataDir = parsed.value("data");
  storageagent::FaultSwitches& faults = options.faults;
  // Parsed as a plain number because numberFlag writes an int64, then turned into a duration
  // below. The limit of 24 * 3600 * 1000 is 86,400,000 milliseconds, one day.
  std::int64_t ackDelayMs = 0;
  // Evaluation stops at the first flag that fails, so problem describes that one. Options may be
  // partly filled by then and must not be used after a false return.
  if (!numberFlag(parsed, "not-ready", 0, INT64_MAX, faults.notReady, problem) ||
      !optionalNumberFlag(parsed, "refuse-chunk", faults.refuseChunk, problem) ||
      !optionalNumberFlag(parsed, "drop-after-bytes", faults.dropAfterBytes, problem) ||
      !numberFlag(parsed, "ack-delay-ms", 0, 24 * 3600 * 1000, ackDelayMs, problem) ||
      !optionalNumberFlag(parsed, "corrupt-download-chunk", faults.corruptDownloadChunk, problem) ||
      !numberFlag(parsed, "download-window", 1, INT64_MAX, faults.downloadWindow, problem)) {
    return false;
  }
  faults.ackDelay = std::chrono::milliseconds(ackDelayMs);
  return true;
}

int runServe(std::span<const std::string> arguments) {
  std::string problem;
  const auto parsed =
      parseFlags(arguments,
                 {.valued = {"listen", "pki", "data", "port-file", "not-ready", "refuse-chunk", "drop-after-bytes",
                             "ack-delay-ms", "corrupt-download-chunk", "download-window"}},
                 problem);
  if (!parsed) return usageError("serve: " + problem);
  storageagent::AgentOptions options;
  if (!serveOptions(*parsed, options, problem)) return usageError("serve: " + problem);
  // The lambda captures nothing, so it stays valid when options is moved into the server. Log
  // lines go to stderr and do not mix with the address printed on stdout.
  options.log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(kProgram.size()), kProgram.data(),
                 static_cast<int>(line.size()), line.data());
  };

  // Blocked before any thread starts, so every thread inherits the mask and sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Unblocked, either signal would by default end the process before close() runs. A signal that
  // arrives during startup stays pending, and sigwait picks it up later.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Options is moved from here and must not be read afterwards; the address is therefore taken
  // from the server.
  auto server = storageagent::AgentServer::start(std::move(options));
  if (!server) return failure(base::wrap("serve", server.error()));
  // Asked of the running server rather than taken from --listen, because with port 0 the real port
  // is known once it listens.
  const std::string address = (*server)->address();
  // The file is written before the line is printed, so whoever waits for "listening on" can then
  // read it. An empty --port-file counts as none.
  if (const std::string portFile = parsed->value("port-file"); !portFile.empty()) {
    if (auto written = base::writeFileAtomic(portFile, address + "\n", 0644); !written) {
      return failure(base::wrap("write port file", written.error()));
    }
  }
  printLine("listening on " + address);
  int received = 0;
  // Holds this thread until SIGINT or SIGTERM comes. Which one it was does not matter: both lead
  // to close() and exit code 0.
  sigwait(&stopSignals, &received);
  (*server)->close();
  return 0;
}

int runAssign(std::span<const std::string> arguments) {
  std::string problem;
  const auto parsed = parseFlags(
      arguments,
      {.valued = {"data", "pki", "address", "transfer-id", "operation", "path", "token", "expires-in", "chunk-size",
                  "folder-files", "folder-total-bytes", "batch-id", "batch-label", "batch-total", "folder-root"},
       .switches = {"folder"}},
      problem);
  if (!parsed) return usageError("assign: " + problem);
  // Checks presence alone. The content of operation, path and the others is passed on to assign,
  // whose refusal ends in kExitFailure without the usage text.
  if (!requireFlags(*parsed, {"data", "pki", "address", "transfer-id", "operation", "path"}, problem)) {
    return usageError("assign: " + problem);
  }
  // Optional text flags that are absent arrive as empty strings. The number fields not set here
  // keep the request's own defaults unless a flag below replaces them.
  storageagent::AssignRequest request{.dataDir = parsed->value("data"),
                                      .pkiDir = parsed->value("pki"),
                                      .address = parsed->value("address"),
                                      .transferId = parsed->value("transfer-id"),
                                      .operation = parsed->value("operation"),
                                      .path = parsed->value("path"),
                                      .token = parsed->value("token"),
                                      .folderScoped = parsed->has("folder"),
                                      .batchId = parsed->value("batch-id"),
                                      .batchLabel = parsed->value("batch-label"),
                                      .folderRoot = parsed->value("folder-root")};
  // Starts from the request's own default, so that leaving out --expires-in writes the same value
  // back.
  std::int64_t expiresIn = request.expiresIn.count();
  // The limit is 100 years of 365 days, 3,153,600,000 seconds. That is more than a 32-bit int
  // holds, so the first factor is made 64 bits wide to have the whole product computed that way.
  if (!numberFlag(*parsed, "expires-in", 0, std::int64_t{100} * 365 * 24 * 3600, expiresIn, problem) ||
      !numberFlag(*parsed, "chunk-size", 1, transfer::kMaxChunkSizeBytes, request.chunkSizeBytes, problem) ||
      !numberFlag(*parsed, "folder-files", 0, INT64_MAX, request.folderFiles, problem) ||
      !numberFlag(*parsed, "folder-total-bytes", 0, INT64_MAX, request.folderTotalBytes, problem) ||
      !numberFlag(*parsed, "batch-total", 0, INT64_MAX, request.batchTotal, problem)) {
    return usageError("assign: " + problem);
  }
  request.expiresIn = std::chrono::seconds(expiresIn);

  // The current time is passed in from here, so assign gets the moment its expiry is counted from
  // as an argument.
  auto payload = storageagent::assign(request, std::chrono::system_clock::now());
  if (!payload) return failure(base::wrap("assign", payload.error()));
  // Encoding comes before any printing, so a failure leaves stdout empty rather than holding half
  // a document.
  auto json = base::json::encode(*payload);
  if (!json) return failure(json.error());
  printLine(*json);
  return 0;
}

int runManifest(std::span<const std::string> arguments) {
  std::string problem;
  const auto parsed = parseFlags(arguments, {.valued = {"chunk-size"}, .positionals = 1}, problem);
  if (!parsed) return usageError("manifest: " + problem);
  // The parser has already refused a second positional argument, so this test leaves exactly one
  // and front() below is valid.
  if (parsed->positionals.empty()) return usageError("manifest: FILE is required");
  std::int64_t chunkSize = transfer::kDefaultChunkSizeBytes;
  // The lower bound of 1 rules out a chunk size of zero; without the flag the library's default
  // stays in place.
  if (!numberFlag(*parsed, "chunk-size", 1, transfer::kMaxChunkSizeBytes, chunkSize, problem)) {
    return usageError("manifest: " + problem);
  }
  auto manifest = transfer::BuildManifest(base::Context::background(), parsed->positionals.front(), chunkSize);
  if (!manifest) return failure(base::wrap("manifest", manifest.error()));
  auto json = base::json::encode(*manifest);
  if (!json) return failure(json.error());
  printLine(*json);
  return 0;
}

int runList(std::span<const std::string> arguments) {
  std::string problem;
  const auto parsed = parseFlags(arguments, {.valued = {"data"}}, problem);
  if (!parsed) return usageError("list: " + problem);
  if (!requireFlags(*parsed, {"data"}, problem)) return usageError("list: " + problem);
  // Works on the folder directly and needs no running server, so --data is the one flag it takes.
  auto list = storageagent::listStoredFiles(storageagent::DataFolder(parsed->value("data")));
  if (!list) return failure(base::wrap("list", list.error()));
  auto json = base::json::encode(*list);
  if (!json) return failure(json.error());
  printLine(*json);
  return 0;
}

// run gets the arguments after the command name and returns the process's exit code. It must not
// keep the span, which refers to strings owned by main.
struct Command {
  std::string_view name;
  int (*run)(std::span<const std::string> arguments);
};

// Names are compared whole, so abbreviations do not match. A new command needs an entry here and
// its own text in kUsage.
constexpr Command kCommands[] = {
    {"pki", runPki},
    {"serve", runServe},
    {"assign", runAssign},
    {"manifest", runManifest},
    {"list", runList},
};

}  // namespace

int main(int argc, char** argv) {
  // Copied without the program name. The vector lives until main returns, so the span given to the
  // command stays valid throughout its run.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usageError("no command given");
  for (const Command& command : kCommands) {
    // The command has to come first: in "--data D list" the flag is taken for the command name and
    // reported as unknown. The empty case is handled above, so front() and subspan(1) are valid.
    if (arguments.front() == command.name) return command.run(std::span(arguments).subspan(1));
  }
  return usageError("unknown command " + arguments.front());
}
