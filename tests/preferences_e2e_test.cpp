// The settings as a trusted page reads and changes them over the bridge.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/app.h"
#include "tests/support/http.h"

namespace {

using testsupport::httpRequest;
using testsupport::kPortalOrigin;

// Sends the origin that the application trusts without pairing, so these tests need no dialog.
std::optional<testsupport::HttpAnswer> getPreferences(int port) {
  return httpRequest(port, "GET", "/v1/preferences", {{"Origin", kPortalOrigin}});
}

std::optional<testsupport::HttpAnswer> putPreferences(int port, const std::string& body) {
  return httpRequest(port, "PUT", "/v1/preferences", {{"Origin", kPortalOrigin}, {"Content-Type", "application/json"}},
                     body);
}

// A missing file reads as empty text, the same as an empty one.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PreferencesE2E, ReadsDefaultsAndMergesPartialChanges) {
  testsupport::RunningApp app;
  auto defaults = getPreferences(app.port());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->status, 200);
  // The object is taken by value, so it stays valid after the parsed temporary is gone.
  auto object = boost::json::parse(defaults->body).as_object();
  EXPECT_EQ(object["downloadDirectory"].as_string(), app.home() + "/Downloads");
  EXPECT_EQ(object["maxConcurrentTransfers"], 3);
  EXPECT_EQ(object.begin()->key(), "downloadDirectory");  // the file's key order

  auto changed = putPreferences(app.port(), R"({"maxConcurrentTransfers": 5, "uploadLimitEnabled": true,
                                              "uploadLimitMbps": 0.5, "theme": "Dark"})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200) << changed->body;
  auto saved = boost::json::parse(changed->body).as_object();
  EXPECT_EQ(saved["maxConcurrentTransfers"], 5);
  // 0.5 megabits are 500,000 bits, and divided by 8 that gives 62,500 bytes per second. The page
  // sends only the megabit value; the byte rate is derived from it.
  EXPECT_EQ(saved["maxUploadBytesPerSecond"], 62500);
  // The capital letter makes "Dark" an unknown theme. It becomes "system" and does not fail the
  // request, so the other keys sent with it are still saved.
  EXPECT_EQ(saved["theme"], "system");
  EXPECT_EQ(saved["retryAttempts"], 3);  // untouched keys keep their values

  // Only the switch: the megabit value stays stored, the byte rate goes to 0.
  auto off = boost::json::parse(putPreferences(app.port(), R"({"uploadLimitEnabled": false})")->body).as_object();
  EXPECT_EQ(off["uploadLimitMbps"], 0.5);
  EXPECT_EQ(off["maxUploadBytesPerSecond"], 0);
  EXPECT_EQ(off["maxConcurrentTransfers"], 5);

  const std::string file = app.configDir() + "/preferences.json";
  // Both sides are parsed first, so spacing and key order do not affect the comparison.
  EXPECT_EQ(boost::json::parse(readText(file)), boost::json::parse(getPreferences(app.port())->body));
  EXPECT_TRUE(std::filesystem::is_directory(app.home() + "/Downloads"));
}

TEST(PreferencesE2E, BadChangesAreRefusedAndLeaveTheFile) {
  testsupport::RunningApp app;
  // An empty object is an accepted change. It is saved before the snapshot because readText
  // returns empty text for a missing file, and comparing empty with empty would prove little.
  ASSERT_EQ(putPreferences(app.port(), "{}")->status, 200);
  const std::string file = app.configDir() + "/preferences.json";
  const std::string before = readText(file);
  // The first three bodies are turned down before any saving, so their errors lack the "could not
  // save settings" prefix that the others have. The padded one is well-formed but 1,048,576 + 11
  // bytes long, and is answered like broken JSON. In the last one the JSON escape becomes a real
  // NUL, which the error shows as \x00.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "preferences payload is not valid JSON"},
      {"{\"theme\": \"dark\"} trailing", "preferences payload is not valid JSON"},
      {"{\"pad\": \"" + std::string(1 << 20, 'x') + "\"}", "preferences payload is not valid JSON"},
      {"{\"retryAttempts\": \"many\"}", "could not save settings: preferences payload is not valid JSON: "},
      {"[1, 2]", "could not save settings: preferences payload is not valid JSON: "},
      {"{\"downloadDirectory\": \"relative/dir\"}",
       "could not save settings: download directory \"relative/dir\" must be an absolute path"},
      {"{\"downloadDirectory\": \"/tmp/x\\u0000/../etc\"}",
       "could not save settings: download directory \"/tmp/x\\x00/../etc\" must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    auto answer = putPreferences(app.port(), c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << c.body.substr(0, 60);
    const std::string error(boost::json::parse(answer->body).as_object()["error"].as_string());
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  // One comparison after the loop covers all the cases: a write by any of them that changed the
  // text would show here.
  EXPECT_EQ(readText(file), before);
}

TEST(PreferencesE2E, AFileThatCannotBeReadIsReportedAndKept) {
  testsupport::RunningApp app;
  std::filesystem::create_directories(app.configDir());
  const std::string file = app.configDir() + "/preferences.json";
  // The file is broken after the application has started, so the errors below also show that a
  // request reads the settings from disk.
  std::ofstream(file) << "{ broken";
  auto answer = getPreferences(app.port());
  EXPECT_EQ(answer->status, 500);
  EXPECT_NE(answer->body.find("could not load settings: parse preferences: "), std::string::npos) << answer->body;
  auto put = putPreferences(app.port(), R"({"theme": "dark"})");
  // A change is merged into the current settings, so it cannot be saved when those cannot be
  // loaded, even though this body is valid.
  EXPECT_EQ(put->status, 400);
  EXPECT_NE(put->body.find("could not save settings: could not load the current settings: "), std::string::npos);
  EXPECT_EQ(readText(file), "{ broken");  // never overwritten with defaults
}

TEST(PreferencesE2E, ConcurrentChangesAreAllKept) {
  testsupport::RunningApp app;
  // Each change touches a different key. A save rewrites the merged settings, so if two requests
  // read the same old state, the later write would drop the other's key. All six values survive
  // only if reading, merging and writing happen as one step.
  const std::vector<std::string> changes = {
      R"({"maxConcurrentTransfers": 7})", R"({"retryAttempts": 9})", R"({"lowDiskSpacePercent": 20})",
      R"({"theme": "light"})",           R"({"askEveryTime": true})", R"({"logLevel": "debug"})",
  };
  std::vector<std::thread> pages;
  for (const auto& change : changes) {
    pages.emplace_back([&, change] { EXPECT_EQ(putPreferences(app.port(), change)->status, 200); });
  }
  for (auto& page : pages) page.join();
  auto all = boost::json::parse(getPreferences(app.port())->body).as_object();
  EXPECT_EQ(all["maxConcurrentTransfers"], 7);
  EXPECT_EQ(all["retryAttempts"], 9);
  EXPECT_EQ(all["lowDiskSpacePercent"], 20);
  EXPECT_EQ(all["theme"], "light");
  EXPECT_EQ(all["askEveryTime"], true);
  EXPECT_EQ(all["logLevel"], "debug");
}


TEST(PreferencesE2E, PagesMayNotAimDownloadsAtHiddenFoldersOrTheHome) {
  testsupport::RunningApp app;
  ASSERT_EQ(putPreferences(app.port(), "{}")->status, 200);
  const std::string home = app.home();
  std::filesystem::create_directories(home + "/.config/autostart");
  std::filesystem::create_directories(home + "/Shortcuts");
  // This link has no hidden part in its own name yet leads into .config, so it is caught only if
  // links are resolved.
  std::filesystem::create_symlink(home + "/.config", home + "/Shortcuts/settings");
  const std::string file = app.configDir() + "/preferences.json";
  const std::string before = readText(file);

  for (const std::string& folder : {home + "/.config/autostart", home + "/.ssh", home + "/.local/share/applications",
                                   home, home + "/Downloads/../.config", home + "/Shortcuts/settings"}) {
    SCOPED_TRACE(folder);
    // The key is matched without regard to case, as every key of this body is.
    for (const std::string key : {"downloadDirectory", "DOWNLOADDIRECTORY"}) {
      // The folder is pasted into the JSON unescaped, so it must not contain quotes or
      // backslashes.
      auto answer = putPreferences(app.port(), R"({")" + key + R"(": ")" + folder + R"(", "askEveryTime": false})");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 400);
      const std::string error(boost::json::parse(answer->body).as_object()["error"].as_string());
      // The start names the folder as the page sent it, not the place it resolves to. The reason
      // in between may differ from case to case, so only both ends are checked.
      EXPECT_TRUE(error.starts_with("could not save settings: download directory \"" + folder + "\" ")) << error;
      EXPECT_TRUE(error.ends_with("a page may not choose it")) << error;
    }
  }
  EXPECT_EQ(readText(file), before);
  // A refusal must not leave the folder behind either.
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh"));

  // Music/inbox has to come last: the file then holds that path, and the edit below searches for
  // it.
  for (const std::string& folder : {home + "/Downloads", home + "/Music/inbox"}) {
    auto answer = putPreferences(app.port(), R"({"downloadDirectory": ")" + folder + R"("})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(boost::json::parse(answer->body).as_object()["downloadDirectory"], folder.c_str());
  }

  // A hidden folder the user chose by hand stays, and other changes from a page still apply.
  std::string edited = readText(file);
  // The path must be present, since replace throws when find returns npos.
  edited.replace(edited.find(home + "/Music/inbox"), (home + "/Music/inbox").size(), home + "/.private/dl");
  std::ofstream(file) << edited;
  // The page sends back the hidden folder that the file already holds. That is accepted because it
  // chooses nothing new, whereas the hidden folders above differed from the stored one.
  auto answer = putPreferences(app.port(), R"({"maxConcurrentTransfers": 4, "downloadDirectory": ")" + home +
                                               R"(/.private/dl"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(boost::json::parse(answer->body).as_object()["downloadDirectory"], (home + "/.private/dl").c_str());
}

}  // namespace
