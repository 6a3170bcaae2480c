// Self-update on Linux, for real: an installed bundle of the application runs; a newer bundle and
// its update manifest are published by a local HTTP server; the update check downloads, verifies
// and installs it; the old process ends and the new version starts from the same place.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/cmd/tamlo-connect/version.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/httpserver/listener.h"
#include "agent/internal/httpserver/server.h"
#include "agent/internal/install/linux_bundle.h"
#include "agent/internal/install/linux_update.h"
#include "agent/internal/install/running_copies.h"
#include "agent/internal/install/update_check.h"
#include "tests/support/app.h"
#include "tests/support/http.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNewerVersion = "99991231235959-e2etest";

std::string sha256Of(const std::string& path) {
  const base::ProcessRun run = base::runProcess("sha256sum", {path});
  return run.out.substr(0, 64);
}

// A bundle folder around a copy of `program`.
void makeBundle(const std::string& folder, const std::string& program) {
  fs::create_directories(folder + "/icons");
  fs::copy_file(program, install::linuxBundleExecutable(folder));
  std::ofstream(folder + "/" + std::string(install::kBundleMarker)) << "bundle\n";
  std::ofstream(folder + "/" + std::string(install::kBundleIcon)) << "<svg/>";
}

// Sets environment variables for the life of the object, and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Serves the files of a folder under /downloads/.
class Publisher {
 public:
  explicit Publisher(std::string folder)
      : folder_(std::move(folder)), server_([this](httpserver::Request& request, httpserver::Response& response) {
          const std::string path = request.path();
          auto bytes = base::readFile(folder_ + "/" + path.substr(path.rfind('/') + 1));
          if (!path.starts_with("/downloads/") || !bytes) {
            response.writeHeader(404);
            return;
          }
          response.writeHeader(200);
          response.write(*bytes);
        }) {
    auto listener = httpserver::Listener::open("127.0.0.1", "0");
    port_ = listener.value().port();
    thread_ =
        std::thread([this, listener = std::move(*listener)]() mutable { (void)server_.serve(std::move(listener)); });
  }
  ~Publisher() {
    (void)server_.shutdown(std::chrono::steady_clock::now() + 1s);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/downloads"; }

 private:
  std::string folder_;
  httpserver::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class UpdateE2E : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::TempDir work;
  std::string installed = home.path() + "/.local/share/quorin-rededez";
  std::string published = work.path() + "/dist";
  int port = testsupport::freePort();
  std::map<std::string, std::string> environment = [this] {
    auto isolated = testsupport::isolatedEnvironment(home.path());
    isolated["TAMLO_CONNECT_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    return isolated;
  }();
  std::unique_ptr<testsupport::ChildProcess> app;
  std::unique_ptr<Publisher> publisher;

  void SetUp() override {
    makeBundle(installed, testsupport::binDir() + "/tamlo-connect");
    app = std::make_unique<testsupport::ChildProcess>(install::linuxBundleExecutable(installed),
                                                      std::vector<std::string>{"--headless"}, environment);
    ASSERT_TRUE(app->waitForOutput("Quorin Rededez is listening", 10s)) << app->errors();

    // The newer release, packed as scripts/package packs it.
    makeBundle(work.path() + "/quorin-rededez", testsupport::binDir() + "/tamlo-connect-newer");
    fs::create_directories(published);
    const std::string tarball = published + "/quorin-rededez-" + std::string(kNewerVersion) + "-linux-x86_64.tar.gz";
    ASSERT_FALSE(base::runProcess("tar", {"-C", work.path(), "-czf", tarball, "quorin-rededez"}).error);
    publish(sha256Of(tarball));
    publisher = std::make_unique<Publisher>(published);
  }

  void TearDown() override {
    // Whichever copy runs from the installed folder now goes.
    install::endProcessesRunning(install::linuxBundleExecutable(installed));
  }

  void publish(const std::string& digest) {
    std::ofstream(published + "/tamlo-connect-version.json")
        << "{\"linux\": {\"version\": \"" << kNewerVersion << "\", \"url\": \"quorin-rededez-" << kNewerVersion
        << "-linux-x86_64.tar.gz\", \"sha256\": \"" << digest << "\"}}";
  }

  install::UpdateCheckResult check(std::function<base::Status(const std::string&, const std::string&)> swap = {}) {
    // The restart script starts the new copy with the environment of whoever asked for the update:
    // the application's own.
    const ScopedEnvironment asTheApplication(environment);
    install::UpdateEnvironment update{
        .ownVersion = tamlo::kVersion,
        .updateBase = publisher->base(),
        .launchInstaller = [&](const std::string& path) {
          return install::installBundleUpdate(
              path, {.bundle = installed,
                     .pid = app->pid(),
                     // The application's quit hook ends it in order, as its termination signal does.
                     .quit = [this] { app->signal(SIGTERM); },
                     .swap = swap});
        }};
    return install::checkForUpdate(base::Context::background(), update, "");
  }

  std::string installedProgram() const { return *base::readFile(install::linuxBundleExecutable(installed)); }
};

TEST_F(UpdateE2E, TheNewVersionReplacesTheRunningOneAndStartsInItsPlace) {
  const install::UpdateCheckResult result = check();
  EXPECT_TRUE(result.updateAvailable);
  EXPECT_EQ(result.version, kNewerVersion);
  EXPECT_EQ(result.status, "launched-linux-update") << result.message;

  EXPECT_EQ(app->wait(10s), 0);  // the old copy ended in order
  EXPECT_EQ(installedProgram(), *base::readFile(testsupport::binDir() + "/tamlo-connect-newer"));
  EXPECT_FALSE(fs::exists(installed + ".update"));
  // The new copy starts from the installed folder, on the same address, and says which it is.
  const std::string log = home.path() + "/.config/TamloConnect/tamlo-connect.log";
  ASSERT_TRUE(testsupport::eventually([&] {
    auto text = base::readFile(log);
    return text && text->find("\"version\":\"" + std::string(kNewerVersion) + "\"") != std::string::npos;
  })) << base::readFile(log).value_or("");
  ASSERT_TRUE(testsupport::waitForListener(port, 10s));
  EXPECT_EQ(install::processesRunning(install::linuxBundleExecutable(installed)).size(), 1u);
}

TEST_F(UpdateE2E, ATamperedDownloadIsRefusedAndChangesNothing) {
  publish(std::string(64, 'a'));
  const install::UpdateCheckResult result = check();
  EXPECT_EQ(result.status, "error");
  EXPECT_TRUE(result.message.starts_with("Could not download the update: downloaded installer checksum"))
      << result.message;
  EXPECT_FALSE(app->wait(0ms));  // still running
  EXPECT_EQ(installedProgram(), *base::readFile(testsupport::binDir() + "/tamlo-connect"));
}

TEST_F(UpdateE2E, AFailedSwapLeavesTheOldBundleInPlaceAndRunning) {
  const install::UpdateCheckResult result = check([](const std::string&, const std::string&) -> base::Status {
    return base::fail("rename: device or resource busy");
  });
  EXPECT_EQ(result.status, "error");
  EXPECT_TRUE(result.message.starts_with("Downloaded the update but could not start the installer: "))
      << result.message;
  EXPECT_FALSE(app->wait(0ms));
  EXPECT_EQ(installedProgram(), *base::readFile(testsupport::binDir() + "/tamlo-connect"));
  EXPECT_FALSE(fs::exists(installed + ".update"));
  EXPECT_TRUE(testsupport::httpRequest(port, "GET", "/v1/health"));
}

}  // namespace
