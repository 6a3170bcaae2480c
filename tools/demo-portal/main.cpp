// tamlo-demo-portal: a local portal whose page drives the application, with credentials issued by
// the reference storage agent.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/httpserver/listener.h"
#include "agent/internal/httpserver/server.h"
#include "tools/demo-portal/portal.h"

namespace {

// Goes to stderr with exit status 2 after a usage mistake, and to stdout with status 0 for --help.
// The defaults named here are repeated in main, which is where they take effect.
constexpr std::string_view kUsage =
    "usage: tamlo-demo-portal --agent-address HOST:PORT --pki DIR --data DIR [--listen HOST:PORT]\n"
    "                         [--bridge URL] [--agent-program PATH] [--port-file FILE] [--downloads DIR]\n"
    "\n"
    "  --agent-address  the storage agent's data-plane address, as the application dials it\n"
    "  --pki, --data    the agent's PKI folder and data folder (as given to its serve command)\n"
    "  --listen         where the portal listens (default localhost:8470; port 0 picks a free one)\n"
    "  --bridge         where the page finds the application (default http://127.0.0.1:47812)\n"
    "  --agent-program  the tamlo-storage-agent program (default: the one beside this program)\n"
    "  --port-file      write the port listened on to FILE\n"
    "  --downloads      serve the files of DIR under /downloads/ (scripts/package's dist/, for updates)\n";

constexpr auto kShutdownLimit = std::chrono::seconds(5);

// The views need not end in a NUL, so each length is passed as the %.*s precision, which has to be
// an int.
int usageError(std::string_view problem) {
  std::fprintf(stderr, "tamlo-demo-portal: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

int failure(std::string_view what, const base::Error& error) {
  std::fprintf(stderr, "tamlo-demo-portal: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               error.message().c_str());
  return 1;
}

// Follows Linux's link to the running executable, so /opt/demo/tamlo-demo-portal gives
// /opt/demo/tamlo-storage-agent whatever the working directory is. If the link cannot be read, the
// bare name is returned.
std::string besideThisProgram(std::string_view name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(name);
  return (self.parent_path() / name).string();
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed raises SIGPIPE, which ends the process by default;
  // with the signal ignored, the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // The keys double as the list of known flags, and std::less<> lets find take a string_view
  // without building a string. An empty value means not given.
  std::map<std::string, std::string, std::less<>> flags = {{"listen", "localhost:8470"},
                                                           {"bridge", "http://127.0.0.1:47812"},
                                                           {"agent-program", besideThisProgram("tamlo-storage-agent")},
                                                           {"agent-address", ""},
                                                           {"pki", ""},
                                                           {"data", ""},
                                                           {"port-file", ""},
                                                           {"downloads", ""}};
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (!argument.starts_with("--")) return usageError("unexpected argument " + std::string(argument));
    argument.remove_prefix(2);
    std::string value;
    // Splits at the first '=', so a value may hold more of them. Without one, the next argument is
    // the value whatever it looks like: `--pki --data` sets pki to "--data".
    if (const auto equals = argument.find('='); equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usageError("flag --" + std::string(argument) + " needs a value");
    }
    const auto flag = flags.find(argument);
    if (flag == flags.end()) return usageError("unknown flag --" + std::string(argument));
    // A repeated flag overwrites the earlier value.
    flag->second = std::move(value);
  }
  // Tests for an empty value, so `--pki=` is refused like a missing flag.
  for (const char* required : {"agent-address", "pki", "data"}) {
    if (flags[required].empty()) return usageError("--" + std::string(required) + " is required");
  }

  auto handler = demoportal::makePortalHandler({.agent = {.program = flags["agent-program"],
                                                          .dataDir = flags["data"],
                                                          .pkiDir = flags["pki"],
                                                          .address = flags["agent-address"]},
                                                .bridgeOrigin = flags["bridge"],
                                                .downloadsFolder = flags["downloads"]});
  if (!handler) return usageError(handler.error().message());
  auto hostPort = httpserver::splitHostPort(flags["listen"]);
  if (!hostPort) return usageError(hostPort.error().message());

  // Blocked before any thread starts, so every thread inherits the mask and sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto listener = httpserver::Listener::open(hostPort->first, hostPort->second);
  if (!listener) return failure("listen on " + flags["listen"], listener.error());
  // Read from the open listener, because with port 0 the number is known only now, and before the
  // listener is moved into the thread below.
  const std::string port = std::to_string(listener->port());
  if (const std::string& portFile = flags["port-file"]; !portFile.empty()) {
    if (auto written = base::writeFileAtomic(portFile, port + "\n", 0644); !written) {
      return failure("write port file", written.error());
    }
  }

  httpserver::Server server(std::move(*handler));
  // The error returns are all above this point, as a std::thread destroyed while joinable ends the
  // process. The server is captured by reference, so it has to live until the join; the lambda is
  // mutable because it moves the listener out of its capture.
  std::thread serving(
      [&server, listener = std::move(*listener)]() mutable { (void)server.serve(std::move(listener)); });
  // Pages must be opened as localhost: the application pairs with localhost sites, never with IP addresses.
  std::printf("demo portal: http://localhost:%s/\n", port.c_str());
  // Output to a pipe or file is block-buffered, so without this flush a script waiting for the
  // address would see nothing until exit.
  std::fflush(stdout);

  int received = 0;
  // Main waits here for SIGINT or SIGTERM; both are blocked, so they stay pending for sigwait
  // rather than ending the process.
  sigwait(&stopSignals, &received);
  (void)server.shutdown(std::chrono::steady_clock::now() + kShutdownLimit);
  serving.join();
  return 0;
}
