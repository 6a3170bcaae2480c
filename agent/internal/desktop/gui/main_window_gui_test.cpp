// The main window's page in a real WebKitGTK window, calling the script API of a real bridge while
// a real download runs from the reference storage agent. Run through gui/run (a virtual display).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/internal/base/json_value.h"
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

TEST(MainWindowPage, SteersARealDownloadAndAppliesTheLogLevel) {
  if (!guitest::toolkitReady()) GTEST_SKIP() << "no display";
  testsupport::TempDir pki, data, downloads, logs;
  ASSERT_TRUE(testpki::writeTestPKI(pki.path()));
  auto agent =
      storageagent::AgentServer::start({.listenAddress = "127.0.0.1:0", .pkiDir = pki.path(), .dataDir = data.path()});
  ASSERT_TRUE(agent) << agent.error().message();
  const std::string stored = storageagent::DataFolder(data.path()).fileFor("films/big.bin");
  std::filesystem::create_directories(std::filesystem::path(stored).parent_path());
  std::ofstream(stored, std::ios::binary) << std::string(kFileBytes, 'q');

  // Slow enough that the download is still running while the page steers it.
  auto preferences = std::make_shared<connectbridge::testing::MemoryPreferences>();
  connectprefs::Preferences settings = connectprefs::Default();
  settings.downloadDirectory = downloads.path();
  settings.maxDownloadBytesPerSecond = 256 << 10;
  ASSERT_TRUE(preferences->Save(settings));
  auto logFile = connectlog::OpenRotating(connectlog::kDefaultSegmentBytes, logs.path() + "/tamlo-connect.log").value();
  connectbridge::testing::TestBridge bridge{connectbridge::Options{.logFile = logFile, .preferences = preferences}};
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

  const auto stateOf = [&] {
    return runScript(*window, "const rows = await listTransfers(); return rows.length ? rows[0].state : 'none';");
  };
  ASSERT_TRUE(pumpUntil([&] { return stateOf() == "\"transferring\""; })) << stateOf();
  // The page's own list shows it too.
  EXPECT_TRUE(
      pumpUntil([&] { return runScript(*window, "return document.querySelectorAll('.transfer').length;") == "1"; }));

  EXPECT_EQ(runScript(*window, "await pauseTransfer('dl-1'); return (await listTransfers())[0].state;"), "\"paused\"");
  EXPECT_EQ(runScript(*window, "await resumeTransfer('dl-1'); return (await listTransfers())[0].state;"),
            "\"transferring\"");
  EXPECT_EQ(runScript(*window, "try { await deleteTransfer('dl-1'); return 'deleted'; } catch (e) { return e; }"),
            "\"transfer \\\"dl-1\\\" is still active - cancel it before deleting it\"");

  EXPECT_EQ(runScript(*window, "return (await setPreferences({logLevel: 'debug'})).logLevel;"), "\"debug\"");
  EXPECT_EQ(level->level(), connectlog::Level::Debug);

  EXPECT_EQ(runScript(*window, "await cancelTransfer('dl-1'); return (await listTransfers())[0].state;"),
            "\"cancelled\"");
  window.reset();
  bridge.bridge->Close();
  (*agent)->close();
}

}  // namespace
}  // namespace desktop
