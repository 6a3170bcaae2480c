// The main window's page in a real WebKitGTK window, calling the script API of a real bridge while
// a real download runs from the reference storage agent. Run through gui/run (a virtual display).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json_value.h"
#include "agent/internal/connectprefs/prefs.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "agent/internal/desktop/gui/gui_test_support.h"
#include "agent/internal/desktop/main_window_api.h"
#include "agent/internal/desktop/pages.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"

namespace desktop {
namespace {

using guitest::pumpUntil;
using guitest::runScript;

constexpr std::int64_t kFileBytes = 8 << 20;

// Runs `body` against the row of the main page that shows `name`, in a page function where `row`
// is that row's element, or null while there is none.
std::string onRow(WebWindow& window, const std::string& name, const std::string& body) {
  return runScript(window, "const row = [...document.querySelectorAll('#list .row')].find((r) => "
                           "r.querySelector('.name')?.textContent === " +
                               base::json::encode(name).value() + ") ?? null; " + body);
}

std::string rowState(WebWindow& window) { return onRow(window, "big.bin", "return row?.querySelector('.state').textContent ?? '';"); }

// Clicks the row's button of that label; false when the row shows no such button.
bool clickRowButton(WebWindow& window, const std::string& label) {
  return onRow(window, "big.bin",
               "const b = row && [...row.querySelectorAll('button')].find((b) => !b.hidden && b.textContent === " +
                   base::json::encode(label).value() + "); if (!b) return false; b.click(); return true;") == "true";
}

TEST(MainWindowPage, SteersARealDownloadAndSavesItsSettingsToTheFile) {
  if (!guitest::toolkitReady()) GTEST_SKIP() << "no display";
  testsupport::TempDir pki, data, downloads, logs;
  ASSERT_TRUE(testpki::writeTestPKI(pki.path()));
  auto agent =
      storageagent::AgentServer::start({.listenAddress = "127.0.0.1:0", .pkiDir = pki.path(), .dataDir = data.path()});
  ASSERT_TRUE(agent) << agent.error().message();
  const std::string stored = storageagent::DataFolder(data.path()).fileFor("films/big.bin");
  std::filesystem::create_directories(std::filesystem::path(stored).parent_path());
  std::ofstream(stored, std::ios::binary) << std::string(kFileBytes, 'q');

  // The preferences file of this test's own home (gui/run gives a fresh one); the download limit
  // keeps the download running while the page steers it.
  const std::string preferencesFile = connectprefs::filePath().value();
  auto logFile = connectlog::OpenRotating(connectlog::kDefaultSegmentBytes, logs.path() + "/tamlo-connect.log").value();
  connectbridge::testing::TestBridge bridge{
      connectbridge::Options{.logFile = logFile, .preferences = std::make_shared<connectprefs::FileStore>()}};
  ASSERT_TRUE(bridge.bridge->UpdatePreferences(base::json::encode(boost::json::object{
      {"downloadDirectory", downloads.path()}, {"downloadLimitEnabled", true}, {"downloadLimitMbps", 2}}).value()));
  auto payload = storageagent::assign({.dataDir = data.path(),
                                       .pkiDir = pki.path(),
                                       .address = (*agent)->address(),
                                       .transferId = "dl-1",
                                       .operation = "download",
                                       .path = "films/big.bin",
                                       .chunkSizeBytes = 65536},
                                      std::chrono::system_clock::now());
  ASSERT_TRUE(payload);
  ASSERT_EQ(bridge.serve("POST", "/v1/transfers/dl-1/session", base::json::encode(*payload).value()).status, 204);
  ASSERT_EQ(bridge.call("POST", "dl-1", "/start", payload->token).status, 202);

  auto level = std::make_shared<connectlog::LevelVar>();
  connectlog::Logger logger{logFile, level};
  connectbridge::NoDialogs dialogs;
  const MainWindowServices services{.engine = *bridge.bridge,
                                    .dialogs = dialogs,
                                    .logger = logger,
                                    .level = level,
                                    .logFile = logFile,
                                    .version = "20261123224741-239d43a",
                                    .reveal = [](const std::string&) -> base::Status { return {}; },
                                    .openDetail = [](const std::string&, const std::string&) {},
                                    .checkForUpdate = [] { return install::UpdateCheckResult{}; }};
  auto window = WebWindow::create({.title = "Quorin Rededez"}, logger);
  for (const auto& binding : mainWindowBindings(services)) window->bind(binding);
  window->setHtml(std::string(kMainPageHtml));

  // Listed, paused and resumed through the row's own buttons.
  ASSERT_TRUE(pumpUntil([&] { return rowState(*window).starts_with("\"Transferring · "); })) << rowState(*window);
  ASSERT_TRUE(clickRowButton(*window, "Pause"));
  EXPECT_TRUE(pumpUntil([&] { return bridge.status("dl-1").state == "paused"; }));
  EXPECT_TRUE(pumpUntil([&] { return rowState(*window).starts_with("\"Paused · "); })) << rowState(*window);
  EXPECT_FALSE(clickRowButton(*window, "Pause")) << "a paused row offers Resume instead";
  ASSERT_TRUE(clickRowButton(*window, "Resume"));
  EXPECT_TRUE(pumpUntil([&] { return rowState(*window).starts_with("\"Transferring · "); })) << rowState(*window);

  // Settings, as a user changes them: the log level applies at once, and switching the download
  // limit off lets the download finish; both are in the preferences file.
  EXPECT_EQ(runScript(*window, R"js(
    showSettingsPanel();
    const level = document.getElementById('log-level');
    level.value = 'debug';
    level.dispatchEvent(new Event('change'));
    const limit = document.getElementById('download-limit-enabled');
    limit.click();
    return [window.currentPanel, limit.checked];)js"),
            R"(["settings",false])");
  EXPECT_TRUE(pumpUntil([&] { return level->level() == connectlog::Level::Debug; }));
  const auto saved = [&](std::string_view key) -> std::string {
    auto text = base::readFile(preferencesFile);
    if (!text) return "unreadable";
    auto parsed = base::json::parse(*text);
    if (!parsed || !parsed->is_object() || !parsed->as_object().contains(key)) return "missing";
    return base::json::encode(parsed->as_object().at(key)).value();
  };
  EXPECT_TRUE(pumpUntil([&] { return saved("downloadLimitEnabled") == "false" && saved("logLevel") == "\"debug\""; }))
      << saved("downloadLimitEnabled") << " " << saved("logLevel");
  EXPECT_EQ(saved("downloadDirectory"), base::json::encode(downloads.path()).value()) << "kept as it was";

  // Finished: the row says so and where the file went.
  EXPECT_TRUE(pumpUntil([&] { return rowState(*window).starts_with("\"Completed · "); })) << rowState(*window);
  EXPECT_EQ(onRow(*window, "big.bin", "return row.querySelector('.saved').textContent;"),
            base::json::encode("Saved to " + downloads.path() + "/big.bin").value());
  EXPECT_EQ(base::readFile(downloads.path() + "/big.bin").value_or(""), std::string(kFileBytes, 'q'));
  EXPECT_TRUE(clickRowButton(*window, "Delete"));
  EXPECT_TRUE(pumpUntil([&] { return bridge.bridge->ListTransfers().empty(); }));
  window.reset();
  bridge.bridge->Close();
  (*agent)->close();
}

}  // namespace
}  // namespace desktop
