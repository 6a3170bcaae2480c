// Downloads as a portal page starts them: the headless application on loopback, the reference
// storage agent as a process of its own, and a stand-in for the dialog tool that answers the
// Save As dialog and the folder picker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <map>

#include "tests/support/app.h"
#include "tests/support/dialog_stub.h"
#include "tests/support/downloads.h"
#include "tests/support/files.h"
#include "tests/support/http.h"
#include "tests/support/small_disk.h"

namespace {

using testsupport::bytesOf;
using testsupport::DialogStub;
using testsupport::filesBelow;
using testsupport::readWhole;
using testsupport::SmallDisk;
using testsupport::textOf;
using testsupport::writeWhole;
using Page = testsupport::DownloadPage;
using StorageAgent = testsupport::DownloadAgent;
namespace fs = std::filesystem;

constexpr std::int64_t kChunkSize = testsupport::kDownloadChunkSize;

// The mask removes the file type and keeps the permission bits. A file that cannot be examined
// gives 0, which never equals the 0600 the tests expect.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The application with the dialog stand-in first on PATH and its settings set over HTTP.
class App {
 public:
  // Sets no preferences itself, unlike a ready-made fixture: each test sends its own, as the
  // folder and the asking mode differ.
  explicit App(const DialogStub& dialogs) : app_({}, dialogs.environment()) {}
  int port() const { return app_.port(); }
  pid_t pid() { return app_.process().pid(); }
  std::string home() const { return app_.home(); }
  std::string downloads() const { return app_.home() + "/Downloads"; }
  std::string log() { return app_.process().output(); }

  // Changes settings in the preferences file, as the user may by hand: pages may not choose every
  // folder the user may.
  void settingsByHand(const std::function<void(boost::json::object&)>& edit) const {
    // Reads the file, lets the caller change the parsed object and writes it back whole, so
    // settings not touched by edit survive. Tests call settings() first, and the next transfer is
    // expected to follow the edited file without a restart.
    const std::string file = app_.configDir() + "/preferences.json";
    boost::json::object settings = boost::json::parse(readWhole(file)).as_object();
    edit(settings);
    writeWhole(file, boost::json::serialize(settings));
  }

  // On failure ASSERT returns from this method alone; the test is marked failed and goes on.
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

// Retries are on with two attempts, so where a test finds no attempt field, the transfer ended for
// good although a retry was allowed. The folder is pasted in unescaped and must hold no quote or
// backslash.
std::string settingsJSON(const std::string& downloads, bool askEveryTime) {
  return R"({"downloadDirectory":")" + downloads + R"(","askEveryTime":)" + (askEveryTime ? "true" : "false") +
         R"(,"retryEnabled":true,"retryAttempts":2,"retryIntervalSeconds":5})";
}

TEST(DownloadsE2E, ThePreferredFolderGetsTheFileUnderAFreeName) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  // These two files already take the names the third and fourth case would get, and they keep
  // their content under the original names.
  writeWhole(app.downloads() + "/archive.tar.gz", "older");
  writeWhole(app.downloads() + "/README", "older");

  // The order matters: the second case is numbered because the first one has just saved
  // report.pdf. The number goes before the last extension only, so archive.tar.gz becomes
  // "archive.tar (1).gz", and a name without a dot gets it at the end.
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
    // Length and seed both follow n, so each case has content of its own and a mix-up between
    // files would show. n is raised two lines further down, when the id is made.
    const std::string bytes = bytesOf(3 * kChunkSize + 100 + n, n);
    agent.put(c.path, bytes);
    const std::string id = "file-" + std::to_string(n++);
    const Page page(app.port(), agent.assign(id, c.path));
    const auto status = page.run();
    const std::string saved = app.downloads() + "/" + c.saved;
    EXPECT_EQ(textOf(status, "state"), "completed") << boost::json::serialize(status);
    EXPECT_EQ(textOf(status, "savedPath"), saved);
    EXPECT_EQ(textOf(status, "revealPath"), saved);
    // The status keeps the name the portal uses, not the numbered one on disk: the second case
    // reports report.pdf and is saved as "report (1).pdf".
    EXPECT_EQ(textOf(status, "fileName"), fs::path(c.path).filename().string());
    EXPECT_EQ(status.at("totalBytes").as_int64(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(status.at("transferredBytes").as_int64(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(readWhole(saved), bytes);
    // Downloads are readable and writable for their owner alone.
    EXPECT_EQ(modeOf(saved), 0600u);
  }
  // The list is in byte order: capitals come before small letters, and the space in "archive.tar
  // (1).gz" sorts before the dot in "archive.tar.gz". It also shows that no partial file is left.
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
  // A chosen path is taken literally, so this file is replaced and not stepped around with a
  // number as in the preferred folder.
  writeWhole(chosen, "an older file that the finished download replaces");

  dialogs.answerSaveAs(chosen);
  const auto saved = Page(app.port(), agent.assign("save-1", "docs/plan.pdf")).run();
  EXPECT_EQ(textOf(saved, "state"), "completed") << boost::json::serialize(saved);
  EXPECT_EQ(textOf(saved, "savedPath"), chosen);
  EXPECT_EQ(readWhole(chosen), bytes);
  EXPECT_EQ(modeOf(chosen), 0600u);

  // An empty answer stands for a closed dialog.
  dialogs.answerSaveAs("");
  const auto closed = Page(app.port(), agent.assign("save-2", "docs/plan.pdf")).run();
  EXPECT_EQ(textOf(closed, "state"), "cancelled");
  EXPECT_EQ(textOf(closed, "error"), "user closed the Save As dialog");
  // Name and size are reported even though nothing was saved, so they are known by the time the
  // user answers.
  EXPECT_EQ(textOf(closed, "fileName"), "plan.pdf");
  EXPECT_EQ(closed.at("totalBytes").as_int64(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_FALSE(closed.contains("attempt"));

  const auto calls = dialogs.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("--save"), std::string::npos) << calls[0];
  // The preferred folder still serves as the dialog's suggestion, joined with the portal's file
  // name, even though the user saves elsewhere.
  EXPECT_NE(calls[0].find("--filename=" + app.downloads() + "/plan.pdf"), std::string::npos) << calls[0];
  EXPECT_EQ(filesBelow(app.home() + "/elsewhere"), std::vector<std::string>{"mine.pdf"});
  // The suggestion alone leaves no file behind in the preferred folder.
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{});
}

TEST(DownloadsE2E, ABatchAsksForItsFolderOnceAndAClosedPickerCancelsEveryMember) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), true));
  const std::vector<std::string> paths = {"Projects/Photos/a.jpg", "Projects/Photos/trip/b.jpg",
                                          "Projects/Photos/c.jpg"};
  // The lengths are 65536, 65537 and 65538 with different seeds, so each saved file can be matched
  // to its source.
  for (std::size_t i = 0; i < paths.size(); ++i) agent.put(paths[i], bytesOf(kChunkSize + i, static_cast<unsigned>(i)));
  // The path index and the number in the id are separate, so a file can be asked for again under a
  // new id. member("closed", 0, 3) is transfer closed-3 for the first path.
  const auto member = [&](const std::string& batch, std::size_t i, std::size_t number) {
    return Page(app.port(), agent.assign(batch + "-" + std::to_string(number), paths[i],
                                         {"--batch-id", batch, "--batch-label", "Photos", "--batch-total", "3",
                                          "--folder-root", "Projects/Photos"}));
  };
  // Starts all members before waiting for any. Waiting after each start would let the first answer
  // settle the folder before the others ask, and the single dialog for simultaneous members would
  // go untested.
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
    // The part above the folder root is dropped and the root's own name stays:
    // Projects/Photos/trip/b.jpg lands in picked/Photos/trip/b.jpg.
    const std::string saved = picked + "/" + paths[i].substr(std::string("Projects/").size());
    EXPECT_EQ(textOf(placed[i], "state"), "completed") << boost::json::serialize(placed[i]);
    EXPECT_EQ(textOf(placed[i], "savedPath"), saved);
    // Every member reveals the batch's common folder, also the one saved in a subfolder of it.
    EXPECT_EQ(textOf(placed[i], "revealPath"), picked + "/Photos");
    EXPECT_EQ(readWhole(saved), bytesOf(kChunkSize + i, static_cast<unsigned>(i)));
  }
  ASSERT_EQ(dialogs.calls().size(), 1u);
  EXPECT_NE(dialogs.calls()[0].find("--directory"), std::string::npos);

  dialogs.answerFolder("");
  auto closed = runTogether("closed");
  // It starts after the other three have ended and still asks nothing: the closed picker is
  // remembered for the batch. Four transfers end cancelled after one dialog.
  closed.push_back(member("closed", 0, paths.size()).run());  // a later member of the same batch
  for (const auto& end : closed) {
    EXPECT_EQ(textOf(end, "state"), "cancelled");
    EXPECT_EQ(textOf(end, "error"), "user closed the Save As dialog");
  }
  // One dialog for the batch that was placed and one for the batch that was closed.
  EXPECT_EQ(dialogs.calls().size(), 2u);
  EXPECT_EQ(filesBelow(picked).size(), 3u);
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{});
}

TEST(DownloadsE2E, AManifestPathThatLeavesTheChosenFolderIsRefusedForGood) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), true));
  // The file really exists at the place the altered path leads to, so the download cannot fail
  // merely because the agent has nothing to send.
  writeWhole(agent.data() + "/../outside.txt", "not for this computer's parent folder");
  // The assignment is made with a harmless path first and changed afterwards, since
  // tamperAssignedPath needs one that exists.
  const std::string payload =
      agent.assign("escape", "docs/x.txt", {"--batch-id", "b", "--batch-total", "1", "--folder-root", "Photos"});
  agent.tamperAssignedPath("escape", "../outside.txt");
  // The chosen folder sits one level deeper, so a file written through "../" would land in picked,
  // where the checks below look for it.
  const std::string picked = app.home() + "/picked/inner";
  dialogs.answerFolder(picked);

  const auto status = Page(app.port(), payload).run();
  EXPECT_EQ(textOf(status, "state"), "failed");
  EXPECT_EQ(textOf(status, "error"), "download path \"../outside.txt\" leaves the chosen folder");
  EXPECT_FALSE(status.contains("attempt")) << "never retried";
  EXPECT_EQ(filesBelow(app.home() + "/picked"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(app.home() + "/picked/outside.txt"));
}

TEST(DownloadsE2E, AgentFaultsAreRetriedAsTheRunLoopDecides) {
  // Both runs wait the shortest retry interval once, side by side.
  StorageAgent corrupting({"--corrupt-download-chunk", "1"});
  // 65536 + 1000 = 66536 bytes, a little more than one chunk, so the cut comes once the transfer
  // is under way and well before its 262144 bytes are through.
  StorageAgent vanishing({"--drop-after-bytes", std::to_string(kChunkSize + 1000)});
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  const std::string bytes = bytesOf(4 * kChunkSize, 9);
  corrupting.put("docs/bad.bin", bytes);
  vanishing.put("docs/cut.bin", bytes);

  // The lambdas use the agents, the application and the pages' payloads by reference; get() below
  // waits for both before any of them goes away.
  auto bad = std::async(std::launch::async, [&] { return Page(app.port(), corrupting.assign("bad", "docs/bad.bin")).run(); });
  auto cut = std::async(std::launch::async, [&] { return Page(app.port(), vanishing.assign("cut", "docs/cut.bin")).run(); });

  const auto failed = bad.get();
  EXPECT_EQ(textOf(failed, "state"), "failed");
  // The agent damages the same chunk on the second attempt too, so the limit of two is reached and
  // the text gains the count of attempts.
  EXPECT_EQ(textOf(failed, "error"), "transferring block 1 failed: chunk 1 failed verification (gave up after 2 attempts)");
  EXPECT_EQ(failed.at("attempt").as_int64(), 2);
  EXPECT_EQ(failed.at("maxAttempts").as_int64(), 2);
  // The other agent's fault does not come back on the second attempt, so the same retry settings
  // lead to a complete file.
  const auto completed = cut.get();
  EXPECT_EQ(textOf(completed, "state"), "completed") << boost::json::serialize(completed);
  EXPECT_EQ(completed.at("attempt").as_int64(), 2);
  EXPECT_EQ(readWhole(app.downloads() + "/cut.bin"), bytes);
  // The failed download leaves neither bad.bin nor a partial file.
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{"cut.bin"});
  EXPECT_NE(app.log().find("Quorin Rededez will retry a failed transfer"), std::string::npos);
}

TEST(DownloadsE2E, StartingAgainWritesOverTheFirstRunsFile) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  agent.put("docs/data.bin", bytesOf(2 * kChunkSize, 1));
  // One Page is used for both runs, so the second is a restart of the same transfer. A new id
  // would get "data (1).bin", as a repeated file does in the first test.
  const Page page(app.port(), agent.assign("again", "docs/data.bin"));
  const auto first = page.run();
  ASSERT_EQ(textOf(first, "state"), "completed");

  // 65539 bytes after 131072: a run that wrote into the old file without shortening it would leave
  // a tail that the comparison catches.
  const std::string newer = bytesOf(kChunkSize + 3, 2);
  agent.put("docs/data.bin", newer);
  const auto second = page.run();
  EXPECT_EQ(textOf(second, "state"), "completed");
  EXPECT_EQ(textOf(second, "savedPath"), textOf(first, "savedPath"));
  EXPECT_EQ(readWhole(app.downloads() + "/data.bin"), newer);
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{"data.bin"});
}

TEST(DownloadsE2E, ADiskTooSmallIsRefusedAtOnceAndANearlyFullOneWarns) {
  // The disk holds 1 MiB in all, so sizes and percentages in the messages below can be worked out
  // exactly.
  SmallDisk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run does not have";
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(disk.path(), false));
  // 3 * 524288 = 1572864 bytes, shown as 1.5 MB with 1024-based units, against 1 MiB free.
  agent.put("docs/huge.bin", bytesOf(3 * (1 << 19), 1));
  // 960 KiB fit on the disk but leave 1024 - 960 = 64 KiB free. That is 6.25 %, shown as 6 % and
  // below the warning level of 8 %.
  agent.put("docs/snug.bin", bytesOf(960 << 10, 2));

  const auto refused = Page(app.port(), agent.assign("huge", "docs/huge.bin")).run();
  EXPECT_EQ(textOf(refused, "state"), "failed");
  EXPECT_EQ(textOf(refused, "error"),
            "not enough disk space: this download needs 1.5 MB but only 1.0 MB is free on the destination disk");
  // Waiting would not make room, so this failure ends the transfer although retries are on.
  EXPECT_FALSE(refused.contains("attempt")) << "never retried";
  EXPECT_NE(app.log().find("Quorin Rededez refused a download that does not fit on the destination disk"),
            std::string::npos);

  // Runs on the same disk after the refusal. The 64 KB in the warning also show that the refused
  // download took up no space.
  const auto warned = Page(app.port(), agent.assign("snug", "docs/snug.bin")).run();
  EXPECT_EQ(textOf(warned, "state"), "completed") << boost::json::serialize(warned);
  // A warning does not stop the download; it stands in the status beside "completed".
  EXPECT_EQ(textOf(warned, "warning"),
            "Low disk space: after this download about 64 KB (6 %) will be free on the destination disk, below the "
            "8 % warning level.");
  EXPECT_EQ(filesBelow(disk.path()), std::vector<std::string>{"snug.bin"});
}

// The space check passed, then the disk filled up under the download (someone else took the space),
// or the folder was read-only from the start: the attempt ends for good with the system's reason,
// leaves no partial file, and the destination is missing or still holds its older whole content.
TEST(DownloadsE2E, AFullOrReadOnlyDiskEndsTheDownloadForGoodAndKeepsTheOlderFile) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  // 768 KiB at 1 Mbps: about six seconds of writing, time enough to fill the disk meanwhile.
  const std::string bytes = bytesOf(12 * kChunkSize, 3);
  // 786432 bytes fit on the empty disk of 1 MiB, so the space check lets the download start. At 1
  // Mbps they take 6291456 / 1000000, or about 6.3 seconds.
  agent.put("docs/big.bin", bytes);
  const std::string older = "an older whole file";
  enum class Fault { Full, ReadOnly };
  // <partial> stands for the partial file's path.
  constexpr const char* kNoSpace = "writing to disk failed: write <partial>: no space left on device";
  constexpr const char* kReadOnly = "could not create the file: open <partial>: read-only file system";
  // Each fault runs with and without an older file, because a failed download must neither leave a
  // new file nor harm an existing one. Each error text contains <partial>, which the replacement
  // further down relies on.
  const struct {
    const char* name;
    Fault fault;
    bool existed;
    std::string error;
  } cases[] = {
      {"disk fills up, new file", Fault::Full, false, kNoSpace},
      {"disk fills up, older file", Fault::Full, true, kNoSpace},
      {"read-only folder, new file", Fault::ReadOnly, false, kReadOnly},
      {"read-only folder, older file", Fault::ReadOnly, true, kReadOnly},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so each case has its own empty disk and the filling or read-only state
    // of one does not reach the next.
    SmallDisk disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run does not have";
    const std::string folder = disk.path() + "/saved";
    const std::string destination = folder + "/big.bin";
    fs::create_directories(folder);
    // The older file has to be written while the disk still accepts writes, before makeReadOnly.
    if (c.existed) writeWhole(destination, older);
    // Asking is on so that the Save As answer names the exact destination; in the preferred folder
    // an older file would lead to a numbered name and would not be at stake.
    app.settings(R"({"downloadDirectory":")" + folder +
                 R"(","askEveryTime":true,"downloadLimitEnabled":true,"downloadLimitMbps":1,)"
                 R"("retryEnabled":true,"retryAttempts":2,"retryIntervalSeconds":5})");
    // Comes after the folder, the older file and the settings are in place, since none of the
    // files could be created afterwards.
    if (c.fault == Fault::ReadOnly && !disk.makeReadOnly()) GTEST_SKIP() << "remounting read-only is not allowed";
    dialogs.answerSaveAs(destination);

    const Page page(app.port(), agent.assign("fault-" + std::to_string(n++), "docs/big.bin"));
    ASSERT_EQ(page.start().status, 202);
    if (c.fault == Fault::Full) {
      // The disk may be filled only once bytes are flowing. Filled earlier, it would make the
      // space check refuse the download with its own message, and the write error would not occur.
      ASSERT_EQ(textOf(page.reached("transferring"), "state"), "transferring");
      disk.fill();
    }
    const auto status = page.finished();
    std::string error = c.error;
    // Puts the real partial path in place of the marker, whose 9 characters are the length given
    // to replace. The partial file lies next to the destination and adds .tamlopart to its name.
    error.replace(error.find("<partial>"), 9, destination + ".tamlopart");
    EXPECT_EQ(textOf(status, "state"), "failed");
    EXPECT_EQ(textOf(status, "error"), error);
    EXPECT_FALSE(status.contains("attempt")) << "never retried";
    // In the read-only cases nothing could be created; in the full-disk cases the list shows that
    // the partial file was removed again.
    EXPECT_EQ(filesBelow(folder), c.existed ? std::vector<std::string>{"big.bin"} : std::vector<std::string>{});
    // The download writes to the partial file, so the older one is still whole when the attempt
    // breaks off.
    if (c.existed) {
      EXPECT_EQ(readWhole(destination), older);
    }
  }
  // One look at the end covers all four cases, as they share one application and its log.
  EXPECT_EQ(app.log().find("Quorin Rededez will retry a failed transfer"), std::string::npos);
}


TEST(DownloadsE2E, NoDownloadCreatesAHiddenFileDirectlyInTheHomeFolder) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  // The user chose the home folder itself, by editing the settings by hand.
  app.settingsByHand([&](auto& settings) { settings["downloadDirectory"] = app.home(); });
  agent.put("docs/.profile", bytesOf(kChunkSize, 1));
  // A file with an ordinary name goes to the same folder, which shows that the hidden name is
  // refused and not the home folder.
  agent.put("docs/notes.txt", bytesOf(kChunkSize, 2));
  writeWhole(app.home() + "/.bashrc", "mine");

  // The folder is the home folder and the portal's name starts with a dot, so the destination
  // would be a settings file of the user's.
  const auto hidden = Page(app.port(), agent.assign("hidden-1", "docs/.profile")).run();
  EXPECT_EQ(textOf(hidden, "state"), "failed");
  EXPECT_EQ(textOf(hidden, "error"), "download path \"" + app.home() +
                                         "/.profile\" would be a hidden file in the home folder; "
                                         "Quorin Rededez never creates one there");
  EXPECT_FALSE(fs::exists(app.home() + "/.profile"));

  const auto visible = Page(app.port(), agent.assign("visible-1", "docs/notes.txt")).run();
  EXPECT_EQ(textOf(visible, "state"), "completed") << boost::json::serialize(visible);
  EXPECT_EQ(readWhole(app.home() + "/notes.txt"), bytesOf(kChunkSize, 2));

  // Not even where the user's own Save As answer points.
  app.settingsByHand([](auto& settings) { settings["askEveryTime"] = true; });
  // The portal's name is an ordinary one this time, so the leading dot comes from the user's
  // answer alone.
  dialogs.answerSaveAs(app.home() + "/.bashrc");
  const auto chosen = Page(app.port(), agent.assign("hidden-2", "docs/notes.txt")).run();
  EXPECT_EQ(textOf(chosen, "state"), "failed");
  // The answer names an existing file, which a Save As download would otherwise replace; it keeps
  // its content.
  EXPECT_EQ(readWhole(app.home() + "/.bashrc"), "mine");
  // The partial file's name would start with a dot as well, so it must not appear in the home
  // folder either.
  EXPECT_FALSE(fs::exists(app.home() + "/.bashrc.tamlopart"));
}


TEST(DownloadsE2E, AFolderDownloadStaysInsideANewFolderOfItsOwn) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  // What the user already has in the chosen folder.
  writeWhole(app.downloads() + "/taxes-2025.pdf", "the user's own taxes");
  // A folder with the batch's name already exists. It is not merged into, so the batch gets
  // "Photos (1)".
  writeWhole(app.downloads() + "/Photos/mine.jpg", "the user's own photo");
  // If a served path were joined directly to the chosen folder, home/.bashrc would pass through
  // this link and reach the user's own file.
  fs::create_symlink(app.home(), app.downloads() + "/home");
  writeWhole(app.home() + "/.bashrc", "the user's own shell settings");

  // An agent that names files outside the folder root, through a link, and up out of the root.
  const struct {
    std::string served, saved;
  } cases[] = {
      {"Projects/Photos/a.jpg", "Photos (1)/a.jpg"},
      {"taxes-2025.pdf", "Photos (1)/taxes-2025.pdf"},
      {"home/.bashrc", "Photos (1)/home/.bashrc"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served);
    // Files of 65536, 65537 and 65538 bytes with their own seeds, recomputed below for the
    // comparison.
    agent.put(c.served, bytesOf(kChunkSize + n, n));
    const std::string id = "member-" + std::to_string(n);
    // The three transfers share batch b and run one after another. The folder found for the first
    // is kept for the others; otherwise the second would see "Photos (1)" taken and move on to
    // another number.
    const std::string payload = agent.assign(id, "Projects/Photos/a.jpg",
                                             {"--batch-id", "b", "--batch-total", "3", "--folder-root", "Projects/Photos"});
    // The assignment keeps the proper folder root and just the served path changes, so the root
    // and the path no longer fit together.
    agent.tamperAssignedPath(id, c.served);
    const auto status = Page(app.port(), payload).run();
    EXPECT_EQ(textOf(status, "state"), "completed") << boost::json::serialize(status);
    EXPECT_EQ(textOf(status, "savedPath"), app.downloads() + "/" + c.saved);
    EXPECT_EQ(textOf(status, "revealPath"), app.downloads() + "/Photos (1)");
    EXPECT_EQ(readWhole(app.downloads() + "/" + c.saved), bytesOf(kChunkSize + n, n));
    ++n;
  }
  EXPECT_EQ(readWhole(app.downloads() + "/taxes-2025.pdf"), "the user's own taxes");
  EXPECT_EQ(readWhole(app.home() + "/.bashrc"), "the user's own shell settings");
  // The older folder received nothing, not even the member whose name would have fitted in it.
  EXPECT_EQ(filesBelow(app.downloads() + "/Photos"), std::vector<std::string>{"mine.jpg"});

  // With the home folder itself chosen, a root named like a hidden folder is refused.
  app.settingsByHand([&](auto& settings) { settings["downloadDirectory"] = app.home(); });
  // The folder root itself is hidden here, so it is the batch's own folder that would appear as a
  // hidden entry in the home folder.
  agent.put(".ssh/authorized_keys", "ssh-ed25519 AAAA attacker");
  const std::string payload =
      agent.assign("keys", ".ssh/authorized_keys", {"--batch-id", "h", "--batch-total", "1", "--folder-root", ".ssh"});
  const auto status = Page(app.port(), payload).run();
  EXPECT_EQ(textOf(status, "state"), "failed");
  // Only the fixed part of the message is compared, not the path it names.
  EXPECT_NE(textOf(status, "error").find("would be a hidden file in the home folder"), std::string::npos)
      << boost::json::serialize(status);
  EXPECT_FALSE(fs::exists(app.home() + "/.ssh/authorized_keys"));
}

// The resident and peak sizes of a process, in KiB, from its status file.
std::pair<long, long> residentAndPeakKiB(pid_t pid) {
  // If the process is gone, the file does not open, the loop does not run and both sizes stay 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long resident = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    // Both labels are 6 characters long. stol skips the blanks after them and stops before the
    // unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with("VmRSS:")) resident = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
  }
  return {resident, peak};
}

TEST(DownloadsE2E, AManifestOfTinyChunksIsRefusedAtOnceForLittleMemory) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  app.settings(settingsJSON(app.downloads(), false));
  // A portal that asks for 1-byte chunks: the agent answers with a manifest of 450,000 chunks, an
  // answer frame of about 50 MB.
  agent.put("docs/tiny.bin", bytesOf(450'000, 4));
  // Read after the settings are sent and before the transfer starts, so the growth measured below
  // is that of the manifest.
  const auto [residentBefore, peakBefore] = residentAndPeakKiB(app.pid());

  // The qualified call reaches the base class's assign, which takes the chunk length as its last
  // argument; here it is 1.
  const auto status = Page(app.port(), agent.StorageAgent::assign("tiny", "download", "docs/tiny.bin", 1)).run();
  EXPECT_EQ(textOf(status, "state"), "failed");
  // Chunk 0 already breaks the rule, so it is the one named. The last chunk is exempt because a
  // file's length is rarely a multiple of the chunk length.
  EXPECT_EQ(textOf(status, "error"),
            "could not connect to the agent: agent sent a download manifest whose chunk 0 is 1 bytes long; every chunk "
            "but the last must hold at least 65536 bytes");
  EXPECT_FALSE(status.contains("attempt")) << "never retried";
  EXPECT_EQ(filesBelow(app.downloads()), std::vector<std::string>{});

  // Read once, never as a document tree: the frame's text and its chunks at 72 bytes each.
  const auto [residentAfter, peakAfter] = residentAndPeakKiB(app.pid());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kPeakGrowthKiB = 512 * 1024;  // shadow memory and quarantined blocks
#else
  // The frame's text of about 50 MB and 450000 * 72 = 32.4 MB of chunks come to some 82 MB, so 160
  // MiB leaves room for the rest but not for a tree of JSON values on top.
  constexpr long kPeakGrowthKiB = 160 * 1024;
#endif
  // The peak never falls, so the size after the refusal could miss what was used in between.
  // Measuring from the resident size before, and not from the earlier peak, also counts growth
  // that stayed below that older peak.
  EXPECT_LT(peakAfter - residentBefore, kPeakGrowthKiB)
      << "resident " << residentBefore << " -> " << residentAfter << " KiB, peak " << peakBefore << " -> " << peakAfter
      << " KiB";
}

TEST(DownloadsE2E, SameNamedDownloadsAtOnceEachGetTheirOwnFile) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  // Without a queue all downloads of a round run at once, and the limit slows them so that they
  // overlap while they choose their names.
  app.settings(R"({"downloadDirectory":")" + app.downloads() +
               R"(","askEveryTime":false,"queueingEnabled":false,"downloadLimitEnabled":true,"downloadLimitMbps":200})");
  int n = 0;
  // n is not reset between the rounds, so the eight downloads of the second one also meet the two
  // files saved by the first.
  for (const std::size_t together : {2u, 8u}) {
    SCOPED_TRACE(together);
    std::vector<Page> pages;
    std::map<std::string, std::string> sources;  // transfer id to its bytes
    for (std::size_t i = 0; i < together; ++i, ++n) {
      // Each source lies in a folder of its own but ends in report.bin, so all of them want the
      // same name in the preferred folder.
      const std::string path = "folder-" + std::to_string(n) + "/report.bin";
      const std::string bytes = bytesOf(16 * kChunkSize + static_cast<std::size_t>(n), static_cast<unsigned>(n));
      agent.put(path, bytes);
      const std::string id = "same-" + std::to_string(n);
      pages.emplace_back(app.port(), agent.assign(id, path));
      sources[id] = bytes;
    }
    // Every download is started before any is waited for, so that they compete for the free names.
    for (const auto& page : pages) EXPECT_EQ(page.start().status, 202);
    std::set<std::string> saved;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto status = pages[i].finished();
      // n has already moved past this round, so the id is counted back: in the second round n is
      // 10 and together is 8, and i = 0 gives same-2.
      const std::string id = "same-" + std::to_string(n - static_cast<int>(together) + static_cast<int>(i));
      ASSERT_EQ(textOf(status, "state"), "completed") << boost::json::serialize(status);
      const std::string path = textOf(status, "savedPath");
      // insert reports false for a path that is already in the set, which would mean two downloads
      // ended in one file.
      EXPECT_TRUE(saved.insert(path).second) << path << " saved twice";
      // Which download gets which number is open, so the bytes are looked up by id. Comparing
      // inside EXPECT_TRUE keeps a mismatch from printing two files of a mebibyte each.
      EXPECT_TRUE(readWhole(path) == sources[id]) << path << " is not the file of " << id;
    }
  }
  std::vector<std::string> expected = {"report.bin"};
  // Ten downloads give report.bin and the numbers 1 to 9 without a gap.
  for (int i = 1; i < n; ++i) expected.push_back("report (" + std::to_string(i) + ").bin");
  // Needed to match the order of filesBelow, where "report (1).bin" comes before report.bin
  // because a space sorts before a dot.
  std::ranges::sort(expected);
  EXPECT_EQ(filesBelow(app.downloads()), expected) << "no partial file is left";
}

TEST(DownloadsE2E, AFileTheUserPutsAtTheDestinationMeanwhileIsLeftAlone) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  // Slow enough to put a file in the way while the download runs.
  app.settings(R"({"downloadDirectory":")" + app.downloads() +
               R"(","askEveryTime":false,"downloadLimitEnabled":true,"downloadLimitMbps":4})");
  // 1 MiB at 4 Mbps takes 8388608 / 4000000, or about 2.1 seconds.
  const std::string bytes = bytesOf(16 * kChunkSize, 7);
  agent.put("docs/report.bin", bytes);
  const Page page(app.port(), agent.assign("meanwhile", "docs/report.bin"));
  ASSERT_EQ(page.start().status, 202);
  // By now the download has begun with report.bin still free. A file put there earlier would
  // simply be numbered around at the start, and the late clash would not be tested.
  ASSERT_EQ(textOf(page.reached("transferring"), "state"), "transferring");
  writeWhole(app.downloads() + "/report.bin", "the user's own report");

  const auto status = page.finished();
  EXPECT_EQ(textOf(status, "state"), "completed") << boost::json::serialize(status);
  // The free name is settled again when the finished file is put in place, so the download moves
  // to the next number and does not replace the newcomer.
  EXPECT_EQ(textOf(status, "savedPath"), app.downloads() + "/report (1).bin");
  // The path to reveal follows the final name as well, not the one the download started with.
  EXPECT_EQ(textOf(status, "revealPath"), app.downloads() + "/report (1).bin");
  EXPECT_EQ(readWhole(app.downloads() + "/report.bin"), "the user's own report");
  EXPECT_TRUE(readWhole(app.downloads() + "/report (1).bin") == bytes);
  // Two whole files and no partial one: the change of name leaves nothing behind.
  EXPECT_EQ(filesBelow(app.downloads()), (std::vector<std::string>{"report (1).bin", "report.bin"}));
}

}  // namespace
