// Downloads as a portal page starts them: the headless application on loopback, the reference
// storage agent as a process of its own, and a stand-in for the dialog tool that answers the
// Save As dialog and the folder picker.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/app.h"
#include "tests/support/dialog_stub.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/storage_agent.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DialogStub;
using testsupport::HttpAnswer;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t kChunkSize = 65536;

using testsupport::readWhole;
using testsupport::runAgentCommand;

void writeWhole(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string bytesOf(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 7;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// A text field of a status, "<absent>" when it is left out.
std::string text(const boost::json::object& status, const char* key) {
  const auto* value = status.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
}

// Every regular file below the folder, relative to it, sorted.
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::ranges::sort(names);
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The reference storage agent, assigning downloads in 64 KiB chunks.
class StorageAgent : public testsupport::StorageAgent {
 public:
  using testsupport::StorageAgent::StorageAgent;

  void put(const std::string& path, const std::string& bytes) const { writeWhole(data() + "/" + path, bytes); }
  std::string assign(const std::string& id, const std::string& path, const std::vector<std::string>& extra = {}) const {
    return testsupport::StorageAgent::assign(id, "download", path, kChunkSize, extra);
  }
  // An agent that serves a path the portal would never assign.
  void tamperAssignedPath(const std::string& id, const std::string& path) const {
    const std::string file = data() + "/.tamlo-agent/assignments/" + id + ".json";
    boost::json::value assignment = boost::json::parse(readWhole(file));
    assignment.as_object()["path"] = path;
    writeWhole(file, boost::json::serialize(assignment));
  }
};

// One download as the page drives it.
class Page {
 public:
  Page(int port, const std::string& payload)
      : port_(port),
        id_(boost::json::parse(payload).at("transferId").as_string().c_str()),
        token_(boost::json::parse(payload).at("token").as_string().c_str()) {
    EXPECT_EQ(send("POST", "/session", payload, false).status, 204);
  }

  HttpAnswer start() const { return send("POST", "/start", ""); }
  boost::json::object status() const {
    const auto answer = send("GET", "/status", "");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? boost::json::parse(answer.body).as_object() : boost::json::object{};
  }
  // Waits for the run's final status.
  boost::json::object finished() const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto now = status();
      const auto state = now["state"];
      if (state == "completed" || state == "failed" || state == "cancelled") return now;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << id_ << " did not finish";
    return {};
  }
  // Starts the download and waits for its final status.
  boost::json::object run() const {
    const auto started = start();
    EXPECT_EQ(started.status, 202) << started.body;
    return finished();
  }

 private:
  HttpAnswer send(const std::string& method, const std::string& tail, const std::string& body,
                  bool withToken = true) const {
    auto answer = testsupport::transferRequest(port_, id_, withToken ? token_ : "", method, tail, body);
    EXPECT_TRUE(answer) << method << " " << tail;
    return answer ? *answer : HttpAnswer{};
  }

  int port_;
  std::string id_;
  std::string token_;
};

// The application with the dialog stand-in first on PATH and its settings set over HTTP.
class App {
 public:
  explicit App(const DialogStub& dialogs) : app_({}, dialogs.environment()) {}
  int port() const { return app_.port(); }
  std::string home() const { return app_.home(); }
  std::string downloads() const { return app_.home() + "/Downloads"; }
  std::string log() { return app_.process().output(); }

  void settings(const std::string& json) const {
    const auto answer = testsupport::httpRequest(
        app_.port(), "PUT", "/v1/preferences",
        {{"Origin", testsupport::kPortalOrigin}, {"Content-Type", "application/json"}}, json);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

 private:
  testsupport::RunningApp app_;
};

std::string settingsJSON(const std::string& downloads, bool askEveryTime) {
  return R"({"downloadDirectory":")" + downloads + R"(","askEveryTime":)" + (askEveryTime ? "true" : "false") +
         R"(,"retryEnabled":true,"retryAttempts":2,"retryIntervalSeconds":5})";
}

TEST(DownloadsE2E, ThePreferredFolderGetsTheFileUnderAFreeName) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  writeWhole(app.downloads() + "/archive.tar.gz", "older");
  writeWhole(app.downloads() + "/README", "older");

  const struct {
    std::string path, saved;
  } cases[] = {
      {"docs/report.pdf", "report.pdf"},
      {"docs/report.pdf", "report (1).pdf"},
      {"docs/archive.tar.gz", "archive.tar (1).gz"},
      {"docs/README", "README (1)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    const std::string bytes = bytesOf(3 * kChunkSize + 100 + n, n);
    agent.put(c.path, bytes);
    const std::string id = "file-" + std::to_string(n++);
    const Page page(app.port(), agent.assign(id, c.path));
    const auto status = page.run();
    const std::string saved = app.downloads() + "/" + c.saved;
    EXPECT_EQ(text(status, "state"), "completed") << boost::json::serialize(status);
    EXPECT_EQ(text(status, "savedPath"), saved);
    EXPECT_EQ(text(status, "revealPath"), saved);
    EXPECT_EQ(text(status, "fileName"), fs::path(c.path).filename().string());
    EXPECT_EQ(status.at("totalBytes").as_int64(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(status.at("transferredBytes").as_int64(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(readWhole(saved), bytes);
    EXPECT_EQ(modeOf(saved), 0600u);
  }
  EXPECT_EQ(filesBelow(app.downloads()), (std::vector<std::string>{"README", "README (1)", "archive.tar (1).gz",
                                                                    "archive.tar.gz", "report (1).pdf", "report.pdf"}));
  EXPECT_TRUE(dialogs.calls().empty());
}

TEST(DownloadsE2E, SaveAsTakesTheChosenPathOrEndsCancelledWhenClosed) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), true));
  const std::string bytes = bytesOf(2 * kChunkSize + 1, 1);
  agent.put("docs/plan.pdf", bytes);
  const std::string chosen = app.home() + "/elsewhere/mine.pdf";
  writeWhole(chosen, "an older file that the finished download replaces");

  dialogs.answerSaveAs(chosen);
  const auto saved = Page(app.port(), agent.assign("save-1", "docs/plan.pdf")).run();
  EXPECT_EQ(text(saved, "state"), "completed") << boost::json::serialize(saved);
  EXPECT_EQ(text(saved, "savedPath"), chosen);
  EXPECT_EQ(readWhole(chosen), bytes);
  EXPECT_EQ(modeOf(chosen), 0600u);

  dialogs.answerSaveAs("");
  const auto closed = Page(app.port(), agent.assign("save-2", "docs/plan.pdf")).run();
  EXPECT_EQ(text(closed, "state"), "cancelled");
  EXPECT_EQ(text(closed, "error"), "user closed the Save As dialog");
  EXPECT_EQ(text(closed, "fileName"), "plan.pdf");
  EXPECT_EQ(closed.at("totalBytes").as_int64(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_FALSE(closed.contains("attempt"));

  const auto calls = dialogs.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("--save"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("--filename=" + app.downloads() + "/plan.pdf"), std::string::npos) << calls[0];
  EXPECT_EQ(filesBelow(app.home() + "/elsewhere"), std::vector<std::string>{"mine.pdf"});
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{});
}

TEST(DownloadsE2E, ABatchAsksForItsFolderOnceAndAClosedPickerCancelsEveryMember) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), true));
  const std::vector<std::string> paths = {"Projects/Photos/a.jpg", "Projects/Photos/trip/b.jpg",
                                          "Projects/Photos/c.jpg"};
  for (std::size_t i = 0; i < paths.size(); ++i) agent.put(paths[i], bytesOf(kChunkSize + i, static_cast<unsigned>(i)));
  const auto member = [&](const std::string& batch, std::size_t i, std::size_t number) {
    return Page(app.port(), agent.assign(batch + "-" + std::to_string(number), paths[i],
                                         {"--batch-id", batch, "--batch-label", "Photos", "--batch-total", "3",
                                          "--folder-root", "Projects/Photos"}));
  };
  const auto runTogether = [&](const std::string& batch) {
    std::vector<Page> pages;
    for (std::size_t i = 0; i < paths.size(); ++i) pages.push_back(member(batch, i, i));
    for (const auto& page : pages) EXPECT_EQ(page.start().status, 202);
    std::vector<boost::json::object> ends;
    for (const auto& page : pages) ends.push_back(page.finished());
    return ends;
  };

  const std::string picked = app.home() + "/picked";
  dialogs.answerFolder(picked);
  const auto placed = runTogether("chosen");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string saved = picked + "/" + paths[i].substr(std::string("Projects/").size());
    EXPECT_EQ(text(placed[i], "state"), "completed") << boost::json::serialize(placed[i]);
    EXPECT_EQ(text(placed[i], "savedPath"), saved);
    EXPECT_EQ(text(placed[i], "revealPath"), picked + "/Photos");
    EXPECT_EQ(readWhole(saved), bytesOf(kChunkSize + i, static_cast<unsigned>(i)));
  }
  ASSERT_EQ(dialogs.calls().size(), 1u);
  EXPECT_NE(dialogs.calls()[0].find("--directory"), std::string::npos);

  dialogs.answerFolder("");
  auto closed = runTogether("closed");
  closed.push_back(member("closed", 0, paths.size()).run());  // a later member of the same batch
  for (const auto& end : closed) {
    EXPECT_EQ(text(end, "state"), "cancelled");
    EXPECT_EQ(text(end, "error"), "user closed the Save As dialog");
  }
  EXPECT_EQ(dialogs.calls().size(), 2u);
  EXPECT_EQ(filesBelow(picked).size(), 3u);
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{});
}

TEST(DownloadsE2E, AManifestPathThatLeavesTheChosenFolderIsRefusedForGood) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), true));
  writeWhole(agent.data() + "/../outside.txt", "not for this computer's parent folder");
  const std::string payload =
      agent.assign("escape", "docs/x.txt", {"--batch-id", "b", "--batch-total", "1", "--folder-root", "Photos"});
  agent.tamperAssignedPath("escape", "../outside.txt");
  const std::string picked = app.home() + "/picked/inner";
  dialogs.answerFolder(picked);

  const auto status = Page(app.port(), payload).run();
  EXPECT_EQ(text(status, "state"), "failed");
  EXPECT_EQ(text(status, "error"), "download path \"../outside.txt\" leaves the chosen folder");
  EXPECT_FALSE(status.contains("attempt")) << "never retried";
  EXPECT_EQ(filesBelow(app.home() + "/picked"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(app.home() + "/picked/outside.txt"));
}

TEST(DownloadsE2E, AgentFaultsAreRetriedAsTheRunLoopDecides) {
  // Both runs wait the shortest retry interval once, side by side.
  StorageAgent corrupting({"--corrupt-download-chunk", "1"});
  StorageAgent vanishing({"--drop-after-bytes", std::to_string(kChunkSize + 1000)});
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  const std::string bytes = bytesOf(4 * kChunkSize, 9);
  corrupting.put("docs/bad.bin", bytes);
  vanishing.put("docs/cut.bin", bytes);

  auto bad = std::async(std::launch::async, [&] { return Page(app.port(), corrupting.assign("bad", "docs/bad.bin")).run(); });
  auto cut = std::async(std::launch::async, [&] { return Page(app.port(), vanishing.assign("cut", "docs/cut.bin")).run(); });

  const auto failed = bad.get();
  EXPECT_EQ(text(failed, "state"), "failed");
  EXPECT_EQ(text(failed, "error"), "transferring block 1 failed: chunk 1 failed verification (gave up after 2 attempts)");
  EXPECT_EQ(failed.at("attempt").as_int64(), 2);
  EXPECT_EQ(failed.at("maxAttempts").as_int64(), 2);
  const auto completed = cut.get();
  EXPECT_EQ(text(completed, "state"), "completed") << boost::json::serialize(completed);
  EXPECT_EQ(completed.at("attempt").as_int64(), 2);
  EXPECT_EQ(readWhole(app.downloads() + "/cut.bin"), bytes);
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{"cut.bin"});
  EXPECT_NE(app.log().find("Quorin Rededez will retry a failed transfer"), std::string::npos);
}

TEST(DownloadsE2E, StartingAgainWritesOverTheFirstRunsFile) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  agent.put("docs/data.bin", bytesOf(2 * kChunkSize, 1));
  const Page page(app.port(), agent.assign("again", "docs/data.bin"));
  const auto first = page.run();
  ASSERT_EQ(text(first, "state"), "completed");

  const std::string newer = bytesOf(kChunkSize + 3, 2);
  agent.put("docs/data.bin", newer);
  const auto second = page.run();
  EXPECT_EQ(text(second, "state"), "completed");
  EXPECT_EQ(text(second, "savedPath"), text(first, "savedPath"));
  EXPECT_EQ(readWhole(app.downloads() + "/data.bin"), newer);
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{"data.bin"});
}

// A small file system of its own, so that free space is what the test says.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount(dir_.path().c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

TEST(DownloadsE2E, ADiskTooSmallIsRefusedAtOnceAndANearlyFullOneWarns) {
  SmallDisk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run does not have";
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(disk.path(), false));
  agent.put("docs/huge.bin", bytesOf(3 * (1 << 19), 1));
  agent.put("docs/snug.bin", bytesOf(960 << 10, 2));

  const auto refused = Page(app.port(), agent.assign("huge", "docs/huge.bin")).run();
  EXPECT_EQ(text(refused, "state"), "failed");
  EXPECT_EQ(text(refused, "error"),
            "not enough disk space: this download needs 1.5 MB but only 1.0 MB is free on the destination disk");
  EXPECT_FALSE(refused.contains("attempt")) << "never retried";
  EXPECT_NE(app.log().find("Quorin Rededez refused a download that does not fit on the destination disk"),
            std::string::npos);

  const auto warned = Page(app.port(), agent.assign("snug", "docs/snug.bin")).run();
  EXPECT_EQ(text(warned, "state"), "completed") << boost::json::serialize(warned);
  EXPECT_EQ(text(warned, "warning"),
            "Low disk space: after this download about 64 KB (6 %) will be free on the destination disk, below the "
            "8 % warning level.");
  EXPECT_EQ(filesBelow(disk.path()), std::vector<std::string>{"snug.bin"});
}

}  // namespace
