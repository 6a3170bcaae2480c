// The application killed with SIGKILL at random moments while it writes a download over an older
// file, saves the preferences or saves a site the user approved: after a restart every file is
// either its older or its newer whole version, and the restarted copy reads it. The seed is
// printed; TAMLO_TEST_SEED=<seed> repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app.h"
#include "tests/support/dialog_stub.h"
#include "tests/support/downloads.h"
#include "tests/support/files.h"
#include "tests/support/http.h"
#include "tests/support/portal_stub.h"

namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;
using testsupport::kPortalOrigin;
using testsupport::readWhole;
using testsupport::RunningApp;

constexpr int kRounds = 30;
constexpr std::size_t kDownloadBytes = 32 * testsupport::kDownloadChunkSize;

unsigned testSeed() {
  if (const char* given = std::getenv("TAMLO_TEST_SEED"); given != nullptr) {
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

// The file's JSON; null when it is missing, and its text as a JSON string when it is not JSON.
boost::json::value jsonFile(const std::string& path) {
  const std::string text = readWhole(path);
  if (text == "<missing>") return nullptr;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  return error ? boost::json::value(text) : value;
}

// What one round writes, and the longest wait before the kill: a little more than the write takes
// on a quiet machine, so that kills land before, during and after it.
enum class Write { Download, Preferences, Site };
constexpr Write kWrites[] = {Write::Download, Write::Preferences, Write::Site};

std::chrono::microseconds longestDelay(Write write) {
  switch (write) {
    case Write::Download: return 120ms;
    case Write::Preferences: return 4ms;
    case Write::Site: return 30ms;
  }
  return 0ms;
}

const char* nameOf(Write write) {
  switch (write) {
    case Write::Download: return "download";
    case Write::Preferences: return "preferences";
    case Write::Site: return "site";
  }
  return "";
}

// The files an interrupted write may touch.
struct Paths {
  std::string destination, preferences, sites;
};

// Each file's whole version before a round and the one the round writes (the same when the round
// leaves that file alone).
struct Versions {
  std::string download, newerDownload;
  boost::json::value preferences, newerPreferences;
  boost::json::value sites, newerSites;

  // The files as they are now, each its own older and newer version.
  static Versions read(const Paths& paths) {
    Versions now{.download = readWhole(paths.destination),
                 .preferences = jsonFile(paths.preferences),
                 .sites = jsonFile(paths.sites)};
    now.newerDownload = now.download;
    now.newerPreferences = now.preferences;
    now.newerSites = now.sites;
    return now;
  }

  // After a kill each file must be one of its two versions; that one is the next round's older.
  void expectOneOfEach(const Paths& paths) {
    Versions now = read(paths);
    EXPECT_TRUE(now.download == download || now.download == newerDownload)
        << "the download is neither version (" << now.download.size() << " bytes)";
    EXPECT_TRUE(now.preferences == preferences || now.preferences == newerPreferences) << now.preferences;
    EXPECT_TRUE(now.sites == sites || now.sites == newerSites) << now.sites;
    *this = std::move(now);
  }
};

// The restarted copy works from the files as they are.
void expectTheAppReads(const RunningApp& app, const Versions& files) {
  const auto preferences = httpRequest(app.port(), "GET", "/v1/preferences", {{"Origin", kPortalOrigin}});
  ASSERT_TRUE(preferences);
  EXPECT_EQ(preferences->status, 200) << preferences->body;
  EXPECT_EQ(boost::json::parse(preferences->body), files.preferences);
  if (!files.sites.is_object()) return;
  for (const auto& site : files.sites.at("sites").as_array()) {
    const std::string origin(site.as_string());
    EXPECT_EQ(httpRequest(app.port(), "GET", "/v1/health", {{"Origin", origin}})->status, 200) << origin;
  }
}

// A download over the older file: the Save As stand-in answers the destination each time. Runs
// until the download ends or the application is gone.
void startDownload(int port, const std::string& payload) {
  const auto parsed = boost::json::parse(payload).as_object();
  const std::string id(parsed.at("transferId").as_string());
  const std::string token(parsed.at("token").as_string());
  if (!testsupport::transferRequest(port, id, "", "POST", "/session", payload)) return;
  if (!testsupport::transferRequest(port, id, token, "POST", "/start")) return;
  for (int polls = 0; polls < 1000; ++polls) {
    const auto status = testsupport::transferRequest(port, id, token, "GET", "/status");
    if (!status || status->body.find("\"state\":\"completed\"") != std::string::npos ||
        status->body.find("\"state\":\"failed\"") != std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

TEST(KilledE2E, EveryFileIsItsOlderOrNewerWholeVersionAfterAKill) {
  const unsigned seed = testSeed();
  std::cout << "[   SEED   ] TAMLO_TEST_SEED=" << seed << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);

  testsupport::TempDir home;
  testsupport::DownloadAgent agent;
  testsupport::PortalStub portal;
  testsupport::DialogStub dialogs;
  dialogs.answerQuestion(true);
  const std::string destination = home.path() + "/Saved/data.bin";
  dialogs.answerSaveAs(destination);
  const std::string config = home.path() + "/.config/TamloConnect";
  const Paths paths{destination, config + "/preferences.json", config + "/trusted-sites.json"};

  // Where every round starts from: settings that ask where to save, an older download.
  {
    RunningApp app({}, dialogs.environment(), home.path());
    const auto saved = httpRequest(app.port(), "PUT", "/v1/preferences",
                                   {{"Origin", kPortalOrigin}, {"Content-Type", "application/json"}},
                                   R"({"askEveryTime":true,"retryEnabled":false})");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
  }
  testsupport::writeWhole(destination, testsupport::bytesOf(kDownloadBytes, 0));
  Versions files = Versions::read(paths);

  for (int round = 1; round <= kRounds; ++round) {
    const Write write = kWrites[round % 3];
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, longestDelay(write).count())(random));
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << nameOf(write) << ", killed after " << delay.count()
                                    << " us");
    RunningApp app({}, dialogs.environment(), home.path());
    expectTheAppReads(app, files);

    std::function<void()> start;
    switch (write) {
      case Write::Download: {
        files.newerDownload = testsupport::bytesOf(kDownloadBytes, static_cast<unsigned>(round));
        agent.put("docs/data.bin", files.newerDownload);
        start = [port = app.port(), payload = agent.assign("round-" + std::to_string(round), "docs/data.bin")] {
          startDownload(port, payload);
        };
        break;
      }
      case Write::Preferences: {
        const std::string change = R"({"retryIntervalSeconds":)" + std::to_string(100 + round) + "}";
        files.newerPreferences.as_object()["retryIntervalSeconds"] = 100 + round;
        start = [port = app.port(), change] {
          (void)httpRequest(port, "PUT", "/v1/preferences",
                            {{"Origin", kPortalOrigin}, {"Content-Type", "application/json"}}, change);
        };
        break;
      }
      case Write::Site: {
        const std::string site = portal.origin("s" + std::to_string(round) + ".good.localhost");
        boost::json::array sites;
        if (files.sites.is_object()) sites = files.sites.at("sites").as_array();
        sites.emplace_back(site);
        std::ranges::sort(sites, {}, [](const boost::json::value& text) { return std::string(text.as_string()); });
        files.newerSites = boost::json::object{{"sites", sites}};
        start = [port = app.port(), site] {
          (void)httpRequest(port, "POST", "/v1/pair", {{"Origin", site}, {"Content-Type", "application/json"}});
        };
        break;
      }
    }
    auto running = std::async(std::launch::async, start);
    std::this_thread::sleep_for(delay);
    app.kill();
    running.wait();

    files.expectOneOfEach(paths);
    // A killed download may leave its partial file; the next download there starts it afresh.
    for (const auto& name : testsupport::filesBelow(home.path() + "/Saved")) {
      EXPECT_TRUE(name == "data.bin" || name == "data.bin.tamlopart") << name;
    }
    if (HasFailure()) break;
  }

  RunningApp app({}, dialogs.environment(), home.path());
  expectTheAppReads(app, files);
  // Temporary files of killed saves are harmless: the next save starts them afresh.
  for (const auto& name : testsupport::filesBelow(config)) {
    EXPECT_TRUE(name == "preferences.json" || name == "trusted-sites.json" || name == "tamlo-connect.log" ||
                name == "preferences.json.tmp" || name == "trusted-sites.json.tmp")
        << name;
  }
}

}  // namespace
