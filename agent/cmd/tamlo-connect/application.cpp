#include "agent/cmd/tamlo-connect/application.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent/cmd/tamlo-connect/installation.h"
#include "agent/cmd/tamlo-connect/single_instance.h"
#include "agent/cmd/tamlo-connect/startup.h"
#include "agent/cmd/tamlo-connect/termination_signals.h"
#include "agent/cmd/tamlo-connect/timings.h"
#include "agent/cmd/tamlo-connect/updates.h"
#include "agent/cmd/tamlo-connect/version.h"
#include "agent/internal/base/context.h"
#include "agent/internal/base/mailbox.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/local_user.h"
#include "agent/internal/connectlog/logfile.h"
#include "agent/internal/connectprefs/prefs.h"
#include "agent/internal/httpserver/listener.h"
#include "agent/internal/httpserver/server.h"

namespace tamlo {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The application's log: the rotating file beside standard output, at the level the settings
// name. The file is closed when this goes, after everything that logs.
struct ApplicationLog {
  std::shared_ptr<connectlog::LevelVar> level = std::make_shared<connectlog::LevelVar>();
  std::shared_ptr<connectlog::Logger> logger;
  std::shared_ptr<connectlog::RotatingWriter> file;

  explicit ApplicationLog(const connectprefs::Preferences& settings) {
    level->set(connectlog::ParseLevel(settings.logLevel));
    auto standardOutput = std::make_shared<connectlog::FdWriter>(1);
    std::shared_ptr<connectlog::Writer> output = standardOutput;
    auto opened = connectlog::OpenRotating(connectlog::kDefaultSegmentBytes);
    if (opened) {
      file = *opened;
      (void)file->SetMaxTotalBytes(settings.LogSizeLimitBytes());  // pruning trouble must not stop start-up
      output = std::make_shared<connectlog::teeWriter>(file, standardOutput);
    }
    logger = std::make_shared<connectlog::Logger>(output, level);
    if (!opened) {
      logger->warn("Quorin Rededez could not open its log file; logging to stdout only", {{"error", opened.error()}});
    }
  }
  ~ApplicationLog() {
    if (file) (void)file->Close();
  }
  ApplicationLog(const ApplicationLog&) = delete;
  ApplicationLog& operator=(const ApplicationLog&) = delete;
};

}  // namespace

base::Status runApplication(const Flags& flags, const ShellFactory& makeShell) {
  auto preferences = connectprefs::Load();
  const ApplicationLog log(preferences ? *preferences : connectprefs::Default());
  connectlog::Logger& logger = *log.logger;
  if (runInstallationStep(logger)) return {};

  const std::string listenAddress(base::trimSpace(flags.listen));
  auto hostPort = httpserver::splitHostPort(listenAddress);
  if (!hostPort) return base::failWrap("parse --listen", hostPort.error());
  const auto& [host, port] = *hostPort;
  if (!isLoopbackHost(host)) {
    return base::fail(base::Error("--listen " + base::quote(listenAddress) +
                                  " is not a loopback address; Quorin Rededez must only listen on 127.0.0.1 or ::1"));
  }

  // The address first: a second copy hands over before it shows anything of its own.
  auto listener = httpserver::Listener::open(host, port);
  if (!listener) {
    if (listener.error().is(base::Kind::AddressInUse)) {
      logger.info("Quorin Rededez is already running; asking it to show its window instead of starting a second copy",
                  {{"address", listenAddress}});
      requestExistingInstanceToShowWindow(listenAddress, showWindowOrigin(flags.webOrigin), logger);
      return {};
    }
    return base::failWrap("listen on " + listenAddress, listener.error());
  }
  // Ends with a termination signal or with the HTTP server. Watched from here on: once the
  // address is taken a client can connect, and a signal from then on must end the application
  // in order, not kill it half-started.
  base::Context running = base::withCancel(base::Context::background());
  TerminationSignals signals(running);

  // Outlives the server and the bridge, whose handlers ask it for dialogs and the window.
  const std::unique_ptr<Shell> shell = makeShell(log.logger, flags.headless || !hasDisplay());
  // Destroyed after the bridge is closed: it waits for handler threads, which closing the bridge
  // releases.
  std::unique_ptr<httpserver::Server> server;

  connectbridge::Options options;
  options.webOrigin = flags.webOrigin;
  options.webOriginSuffixes = splitCSV(flags.webOriginSuffixes);
  options.logger = log.logger;
  options.logFile = log.file;
  options.dialogs = shell->dialogs();
  options.showWindow = [&shell = *shell] { shell.showWindow(); };
  const connectbridge::TransitionRelay transitions;
  options.onTransition = transitions.observer();
  httpserver::ServerOptions serverOptions;
  if (const char* timings = std::getenv(kTestTimingsVariable); timings != nullptr) {
    for (const auto& complaint : applyTestTimings(timings, options, serverOptions)) {
      logger.warn("Quorin Rededez " + complaint);
    }
  }
  auto sameUser = std::make_shared<connectbridge::LocalUserGate>(log.logger, ::geteuid());
  if (!sameUser->enforced()) {
    logger.warn(
        "Quorin Rededez cannot tell which user opens a connection on this platform; "
        "every user of this computer can reach its local bridge");
  }
  serverOptions.admitConnection = [sameUser](int fd) { return sameUser->admit(fd); };
  auto bridge = connectbridge::Bridge::New(std::move(options));
  if (!bridge) return base::fail(bridge.error());
  struct CloseBridge {
    connectbridge::Bridge& bridge;
    ~CloseBridge() { bridge.Close(); }
  } closeBridge{**bridge};

  connectbridge::Bridge& engine = **bridge;
  shell->attach({.engine = engine,
                 .level = log.level,
                 .logFile = log.file,
                 .transitions = transitions,
                 .checkForUpdate = [&engine, &flags](const base::Context& context, const std::function<void()>& quit) {
                   return checkForUpdate(
                       context, {.engine = engine,
                                 .origin = [&] { return updateOrigin(flags.webOrigin, engine.TrustedSites()); },
                                 .quit = quit});
                 }});

  server = std::make_unique<httpserver::Server>((*bridge)->Handler(), serverOptions);
  base::Mailbox<base::Status> serverResult;
  std::thread serving([&server = *server, serverResult, running, listener = std::move(*listener)]() mutable {
    serverResult.post(server.serve(std::move(listener)));
    running.cancel();
  });
  struct JoinServing {
    std::thread& thread;
    ~JoinServing() { thread.join(); }
  } joinServing{serving};

  logger.info("Quorin Rededez is listening",
              {{"address", listenAddress}, {"web_origin", flags.webOrigin}, {"version", kVersion}});

  shell->run(running);

  if (auto ended = serverResult.tryTake();
      ended && !ended->has_value() && !ended->error().is(base::Kind::ClosedConnection)) {
    logger.error("Quorin Rededez's local bridge stopped listening", {{"error", ended->error()}});
  }
  // Requests in progress may wait on the engine (a dial retrying an agent that went away, a
  // bandwidth wait): closing it first ends those waits, so the server's shutdown ends in time.
  (*bridge)->Close();
  if (auto stopped = server->shutdown(std::chrono::steady_clock::now() + kShutdownLimit); !stopped) {
    return base::failWrap("shut down Quorin Rededez", stopped.error());
  }
  return {};
}

}  // namespace tamlo
