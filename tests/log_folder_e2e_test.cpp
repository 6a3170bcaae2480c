// The log folder fills up or disappears while the application runs: logging fails quietly, the
// bridge keeps serving pages and a download still completes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/app.h"
#include "tests/support/downloads.h"
#include "tests/support/files.h"
#include "tests/support/http.h"
#include "tests/support/small_disk.h"

namespace {

using testsupport::readWhole;
using testsupport::RunningApp;
namespace fs = std::filesystem;

// A warning record, caused as a page would: asking to pair a site that does not answer. The host
// (a name under .localhost) tells the records apart.
void causeAWarning(const RunningApp& app, const std::string& host) {
  const std::string site = "http://" + host + ":" + std::to_string(testsupport::freePort());
  const auto answer = testsupport::httpRequest(app.port(), "POST", "/v1/pair", {{"Origin", site}});
  ASSERT_TRUE(answer) << "the application stopped answering";
  EXPECT_EQ(answer->status, 403) << answer->body;
  EXPECT_NE(answer->body.find("\"code\":\"not_quorin\""), std::string::npos) << answer->body;
}

// While logging fails: warnings are still answered as usual, a download completes into the
// preferred folder, the settings are still served, and standard output still gets every record.
void expectServingWhileLoggingFails(RunningApp& app, const std::string& tag) {
  for (int i = 0; i < 20; ++i) causeAWarning(app, tag + "-" + std::to_string(i) + ".localhost");

  testsupport::DownloadAgent agent;
  const std::string bytes = testsupport::bytesOf(5 * testsupport::kDownloadChunkSize + 11, 4);
  agent.put("docs/kept.bin", bytes);
  const auto status = testsupport::DownloadPage(app.port(), agent.assign(tag, "docs/kept.bin")).run();
  EXPECT_EQ(testsupport::textOf(status, "state"), "completed") << boost::json::serialize(status);
  EXPECT_EQ(readWhole(app.home() + "/Downloads/kept.bin"), bytes);

  const auto settings = testsupport::httpRequest(app.port(), "GET", "/v1/preferences",
                                                 {{"Origin", testsupport::kPortalOrigin}});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200) << settings->body;
  EXPECT_NE(app.process().output().find(tag + "-19.localhost"), std::string::npos);
}

// Every line of the log file is one whole JSON object.
void expectWholeRecords(const std::string& log) {
  std::istringstream lines(readWhole(log));
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code error;
    const auto record = boost::json::parse(line, error);
    EXPECT_TRUE(!error && record.is_object()) << "a broken record: " << line;
  }
}

TEST(LogFolderE2E, AFullLogDiskIsPassedOverAndLoggingResumesWithWholeRecords) {
  testsupport::SmallDisk disk("64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run does not have";
  RunningApp app({}, {{"XDG_CONFIG_HOME", disk.path()}});
  const std::string log = disk.path() + "/TamloConnect/tamlo-connect.log";
  ASSERT_NE(readWhole(log).find("Quorin Rededez is listening"), std::string::npos);

  const std::string filler = disk.fill();
  expectServingWhileLoggingFails(app, "full");

  fs::remove(filler);
  causeAWarning(app, "later.localhost");
  EXPECT_NE(readWhole(log).find("later.localhost"), std::string::npos) << "logging did not resume";
  expectWholeRecords(log);
  EXPECT_EQ(app.stop(), 0);
}

TEST(LogFolderE2E, ALogFolderRemovedWhileRunningIsPassedOver) {
  RunningApp app;
  ASSERT_TRUE(fs::exists(app.configDir() + "/tamlo-connect.log"));
  fs::remove_all(app.configDir());
  expectServingWhileLoggingFails(app, "removed");
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
