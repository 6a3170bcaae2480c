#include "agent/cmd/tamlo-connect/startup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include <unistd.h>

#include "agent/cmd/tamlo-connect/single_instance.h"
#include "agent/cmd/tamlo-connect/timings.h"
#include "agent/cmd/tamlo-connect/version.h"
#include "agent/internal/base/context.h"
#include "agent/internal/base/netaddr.h"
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

// Cancels the application context on SIGINT or SIGTERM. While it lives, later signals only
// repeat that; destroying it gives signal handling back to the system.
class TerminationSignals {
 public:
  explicit TerminationSignals(base::Context context) : context_(std::move(context)) {
    arm();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TerminationSignals() {
    io_.stop();
    thread_.join();
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      context_.cancel();
      arm();
    });
  }

  base::Context context_;
  boost::asio::io_context io_;
  boost::asio::signal_set signals_{io_, SIGINT, SIGTERM};
  std::thread thread_;
};

bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Without a window: wait for a termination signal or the end of the HTTP server. Show requests
// have no window to reach; they are noted in the log so that whoever asked can see why.
void runHeadless(const base::Context& application, const base::Mailbox<base::Status>& serverResult,
                 const ShowRequestQueue& showWindowRequests, connectlog::Logger& logger) {
  base::Waiter waiter;
  waiter.add(application);
  waiter.add(serverResult);
  waiter.add(showWindowRequests);
  while (true) {
    if (application.done().closed()) return;
    if (auto ended = serverResult.tryTake()) {
      if (!ended->has_value() && !ended->error().is(base::Kind::ClosedConnection)) {
        logger.error("Quorin Rededez's local bridge stopped listening", {{"error", ended->error()}});
      }
      return;
    }
    if (showWindowRequests.tryTake()) {
      logger.info("Quorin Rededez was asked to show its window but runs without one");
    }
    waiter.wait();
  }
}

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7F) return true;
  }
  return false;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const auto address = base::parseIP(host);
  return address && address->isLoopback();
}

std::string stopRecord(const base::Error& error) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  const std::string& text = error.message();
  return std::string(stamp) + " ERROR Quorin Rededez stopped error=" + (needsQuoting(text) ? base::quote(text) : text) +
         "\n";
}

base::Status run(const Flags& flags) {
  auto level = std::make_shared<connectlog::LevelVar>();
  auto preferences = connectprefs::Load();
  const connectprefs::Preferences settings = preferences ? *preferences : connectprefs::Default();
  level->set(connectlog::ParseLevel(settings.logLevel));

  auto standardOutput = std::make_shared<connectlog::FdWriter>(1);
  std::shared_ptr<connectlog::Writer> output = standardOutput;
  auto logFile = connectlog::OpenRotating(connectlog::kDefaultSegmentBytes);
  struct CloseLogFile {
    std::shared_ptr<connectlog::RotatingWriter> file;
    ~CloseLogFile() {
      if (file) (void)file->Close();
    }
  } closeLogFile{logFile ? *logFile : nullptr};
  if (logFile) {
    (void)(*logFile)->SetMaxTotalBytes(settings.LogSizeLimitBytes());  // pruning trouble must not stop start-up
    output = std::make_shared<connectlog::teeWriter>(*logFile, standardOutput);
  }
  auto logger = std::make_shared<connectlog::Logger>(output, level);
  if (!logFile) {
    logger->warn("Quorin Rededez could not open its log file; logging to stdout only", {{"error", logFile.error()}});
  }

  const std::string listenAddress(base::trimSpace(flags.listen));
  auto hostPort = httpserver::splitHostPort(listenAddress);
  if (!hostPort) return base::failWrap("parse --listen", hostPort.error());
  const auto& [host, port] = *hostPort;
  if (!isLoopbackHost(host)) {
    return base::fail(base::Error("--listen " + base::quote(listenAddress) +
                                  " is not a loopback address; Quorin Rededez must only listen on 127.0.0.1 or ::1"));
  }

  // Destroyed last: it waits for handler threads, which closing the bridge releases.
  std::unique_ptr<httpserver::Server> server;

  ShowRequestQueue showWindowRequests;
  ShowRequestQueue showSettingsRequests;

  connectbridge::Options options;
  options.webOrigin = flags.webOrigin;
  options.webOriginSuffixes = splitCSV(flags.webOriginSuffixes);
  options.logger = logger;
  options.showWindow = [showWindowRequests] { showWindowRequests.post({}); };
  httpserver::ServerOptions serverOptions;
  if (const char* timings = std::getenv(kTestTimingsVariable); timings != nullptr) {
    for (const auto& complaint : applyTestTimings(timings, options, serverOptions)) {
      logger->warn("Quorin Rededez " + complaint);
    }
  }
  auto sameUser = std::make_shared<connectbridge::LocalUserGate>(logger, ::geteuid());
  if (!sameUser->enforced()) {
    logger->warn("Quorin Rededez cannot tell which user opens a connection on this platform; "
                 "every user of this computer can reach its local bridge");
  }
  serverOptions.admitConnection = [sameUser](int fd) { return sameUser->admit(fd); };
  auto bridge = connectbridge::Bridge::New(std::move(options));
  if (!bridge) return base::fail(bridge.error());
  struct CloseBridge {
    connectbridge::Bridge& bridge;
    ~CloseBridge() { bridge.Close(); }
  } closeBridge{**bridge};

  base::Context application = base::withCancel(base::Context::background());
  TerminationSignals signals(application);

  auto listener = httpserver::Listener::open(host, port);
  if (!listener) {
    if (listener.error().is(base::Kind::AddressInUse)) {
      logger->info("Quorin Rededez is already running; asking it to show its window instead of starting a second copy",
                   {{"address", listenAddress}});
      requestExistingInstanceToShowWindow(listenAddress, showWindowOrigin(flags.webOrigin), *logger);
      return {};
    }
    return base::failWrap("listen on " + listenAddress, listener.error());
  }

  server = std::make_unique<httpserver::Server>((*bridge)->Handler(), serverOptions);
  base::Mailbox<base::Status> serverResult;
  std::thread serving([&server = *server, serverResult, listener = std::move(*listener)]() mutable {
    serverResult.post(server.serve(std::move(listener)));
  });
  struct JoinServing {
    std::thread& thread;
    ~JoinServing() { thread.join(); }
  } joinServing{serving};

  logger->info("Quorin Rededez is listening",
               {{"address", listenAddress}, {"web_origin", flags.webOrigin}, {"version", kVersion}});

  if (!flags.headless && hasDisplay()) {
    logger->info("Quorin Rededez has no desktop interface in this build; running without windows");
  } else if (!flags.headless) {
    logger->info("Quorin Rededez found no display; running without its desktop interface");
  }
  runHeadless(application, serverResult, showWindowRequests, *logger);

  if (auto stopped = server->shutdown(std::chrono::steady_clock::now() + kShutdownLimit); !stopped) {
    return base::failWrap("shut down Quorin Rededez", stopped.error());
  }
  return {};
}

}  // namespace tamlo
