/*
 * Checks the preferences code against real files in a temporary folder. The fixture points HOME
 * and XDG_CONFIG_HOME into that folder, so path lookup, loading and saving run unchanged without
 * touching the user's own settings. Larger tests walk a table of inputs and compare the whole
 * record, the error message or the text on disk. The last two tests call the normalizing functions
 * directly and need no fixture.
 */
#include "agent/internal/connectprefs/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"

namespace connectprefs {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object; nullopt unsets it.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it must outlive the object; the string literals used here
  // do.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned. If the variable was not set, old_ stays empty and the destructor unsets it
    // again.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // An empty string still sets the variable; only nullopt removes it.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Each test gets its own home and configuration folder.
class PrefsTest : public ::testing::Test {
 protected:
  // The fixture only names this folder and does not create it. Code that needs a folder below it
  // has to make it.
  std::string home() const { return dir_.path() + "/home"; }
  // Must match the folder that filePath uses below XDG_CONFIG_HOME, or the tests would write one
  // file and load another.
  std::string configDir() const { return dir_.path() + "/config/TamloConnect"; }
  std::string file() const { return configDir() + "/preferences.json"; }

  // The assertions end only this helper on failure. The calling test is marked as failed but
  // carries on.
  void writePreferencesFile(const std::string& text) const {
    ASSERT_TRUE(base::makeDirectories(configDir(), 0755));
    ASSERT_TRUE(base::writeFileAtomic(file(), text, 0644));
  }
  // The marker text turns an unreadable file into an ordinary failed comparison instead of an
  // access to a missing value.
  std::string fileText() const { return base::readFile(file()).value_or("<unreadable>"); }

  // Has to be declared before the two variables below, whose initializers use its path.
  // Destruction runs the other way, so the environment is restored while this object still exists.
  testsupport::TempDir dir_;
  ScopedEnv homeEnv_{"HOME", home()};
  ScopedEnv configEnv_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
};

TEST_F(PrefsTest, DefaultsAndDerivedValues) {
  // Members left out keep their zero values, which also checks that both speed limits are off and
  // that askEveryTime and alwaysOnTop are false.
  const Preferences want{
      .downloadDirectory = home() + "/Downloads",
      .transferStatusNotifications = true,
      .autoDeliveryNotifications = true,
      .logLevel = "info",
      .theme = "system",
      .transferListCleanup = "manual",
      .lowDiskSpacePercent = 8,
      .queueingEnabled = true,
      .maxConcurrentTransfers = 3,
      .retryEnabled = true,
      .retryAttempts = 3,
      .retryIntervalSeconds = 30,
      .logSizeLimitEnabled = true,
      .logSizeLimitMB = 1024,
  };
  EXPECT_EQ(Default(), want);
  EXPECT_EQ(Default().LogSizeLimitBytes(), 1024LL * 1024 * 1024);
  EXPECT_EQ(Default().RetryInterval(), std::chrono::seconds(30));
  // The size stays at 1024 here; the switch alone makes the result 0.
  Preferences unlimited = Default();
  unlimited.logSizeLimitEnabled = false;
  EXPECT_EQ(unlimited.LogSizeLimitBytes(), 0);

  // Without a file Load gives the defaults and creates nothing.
  const base::Result<Preferences> loaded = Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, want);
  // Looks at the parent of the application's folder, so it would notice either level being
  // created.
  EXPECT_FALSE(fs::exists(dir_.path() + "/config"));

  {
    // HOME is missing only inside these braces; the destructor puts the test's own value back for
    // the next block.
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_EQ(Default().downloadDirectory, "");
  }
  {
    // A trailing slash in HOME must not produce a double slash in the download folder.
    ScopedEnv slashedHome("HOME", home() + "/");
    EXPECT_EQ(Default().downloadDirectory, home() + "/Downloads");
  }
}

TEST_F(PrefsTest, LoadConvertsAndNormalizes) {
  // Each case pairs a file's text with the changes it should make to the defaults. An empty
  // function therefore means that the text loads as plain defaults.
  const struct {
    const char* text;
    std::function<void(Preferences&)> want;  // applied to Default()
  } cases[] = {
      {"{}", [](Preferences&) {}},
      // Files from versions that stored only byte rates.
      {R"({"maxUploadBytesPerSecond":1250000})",
       [](Preferences& p) {
         p.uploadLimitEnabled = true;
         // 1,250,000 bytes per second divided by 125,000 is 10 Mbps.
         p.uploadLimitMbps = 10;
         p.maxUploadBytesPerSecond = 1'250'000;
       }},
      {R"({"maxDownloadBytesPerSecond":250000})",
       [](Preferences& p) {
         p.downloadLimitEnabled = true;
         p.downloadLimitMbps = 2;
         p.maxDownloadBytesPerSecond = 250'000;
       }},
      {R"({"maxUploadBytesPerSecond":-5})", [](Preferences&) {}},
      // A written switch is taken at its word; only the exact key name counts as written.
      {R"({"uploadLimitEnabled":false,"maxUploadBytesPerSecond":500})", [](Preferences&) {}},
      {R"({"downloadLimitEnabled":false,"maxDownloadBytesPerSecond":500})", [](Preferences&) {}},
      {R"({"UploadLimitEnabled":false,"maxUploadBytesPerSecond":500})",
       [](Preferences& p) {
         // The capital U keeps the key from counting as a written switch, although decoding still
         // accepts it. The file is thus converted as one with only a byte rate, and 500 / 125,000
         // gives 0.004 Mbps.
         p.uploadLimitEnabled = true;
         p.uploadLimitMbps = 0.004;
         p.maxUploadBytesPerSecond = 500;
       }},
      {R"({"uploadLimitEnabled":false,"uploadLimitMbps":20,"maxUploadBytesPerSecond":500})",
       [](Preferences& p) { p.uploadLimitMbps = 20; }},
      // Megabits decide the byte rate: halves away from zero, never below 1.
      {R"({"uploadLimitEnabled":true,"uploadLimitMbps":0.000001})",
       [](Preferences& p) {
         p.uploadLimitEnabled = true;
         p.uploadLimitMbps = 0.000001;
         // 0.000001 Mbps is 0.125 bytes per second, which rounds to 0 and is then raised to 1.
         p.maxUploadBytesPerSecond = 1;
       }},
      {R"({"uploadLimitEnabled":true,"uploadLimitMbps":0.5,"maxUploadBytesPerSecond":7})",
       [](Preferences& p) {
         p.uploadLimitEnabled = true;
         p.uploadLimitMbps = 0.5;
         // 0.5 times 125,000 is 62,500; the 7 in the file is overruled.
         p.maxUploadBytesPerSecond = 62'500;
       }},
      {R"({"downloadLimitEnabled":true,"downloadLimitMbps":0.00002})",
       [](Preferences& p) {
         p.downloadLimitEnabled = true;
         p.downloadLimitMbps = 0.00002;
         // 0.00002 Mbps is 2.5 bytes per second, and the half goes up to 3.
         p.maxDownloadBytesPerSecond = 3;
       }},
      {R"({"uploadLimitEnabled":true,"uploadLimitMbps":0,"maxUploadBytesPerSecond":9000})", [](Preferences&) {}},
      {R"({"downloadLimitEnabled":true,"downloadLimitMbps":-4})", [](Preferences&) {}},
      // Bounds.
      {R"({"maxConcurrentTransfers":0,"retryAttempts":1,"lowDiskSpacePercent":80,"logSizeLimitMB":5,)"
       R"("retryIntervalSeconds":4})",
       [](Preferences& p) {
         // Four of the inputs lie under their lower bound and move up to it. The disk space value
         // of 80 goes the other way, down to 50.
         p.maxConcurrentTransfers = 1;
         p.retryAttempts = 2;
         p.lowDiskSpacePercent = 50;
         p.logSizeLimitMB = 10;
         p.retryIntervalSeconds = 5;
       }},
      {R"({"maxConcurrentTransfers":21,"retryAttempts":11,"lowDiskSpacePercent":-1,"logSizeLimitMB":1048577,)"
       R"("retryIntervalSeconds":3601})",
       [](Preferences& p) {
         // Here four inputs are one above their upper bound, while the disk space value of -1
         // rises to 0.
         p.maxConcurrentTransfers = 20;
         p.retryAttempts = 10;
         p.lowDiskSpacePercent = 0;
         p.logSizeLimitMB = 1'048'576;
         p.retryIntervalSeconds = 3600;
       }},
      {R"({"maxConcurrentTransfers":20,"retryAttempts":10,"lowDiskSpacePercent":0,"logSizeLimitMB":1048576,)"
       R"("retryIntervalSeconds":3600})",
       [](Preferences& p) {
         // Values exactly on a bound must come through unchanged, which shows that the bounds are
         // inclusive.
         p.maxConcurrentTransfers = 20;
         p.retryAttempts = 10;
         p.lowDiskSpacePercent = 0;
         p.logSizeLimitMB = 1'048'576;
         p.retryIntervalSeconds = 3600;
       }},
      // Allowed values, spelled exactly (the log level forgives case and blanks).
      {R"({"theme":"Dark","transferListCleanup":"onsuccess","logLevel":" WARN "})",
       [](Preferences& p) { p.logLevel = "warn"; }},
      {R"({"theme":"light","transferListCleanup":"onSuccess","logLevel":"verbose"})",
       [](Preferences& p) {
         // The log level is not set here because the unknown "verbose" is expected to fall back to
         // "info", which is also the default.
         p.theme = "light";
         p.transferListCleanup = "onSuccess";
       }},
      {R"({"THEME":"dark","unknown":{"x":[1,2]},"logLevel":null})", [](Preferences& p) { p.theme = "dark"; }},
      // The folder is trimmed; blank means the default.
      {R"({"downloadDirectory":"  /data/in box \t"})", [](Preferences& p) { p.downloadDirectory = "/data/in box"; }},
      {R"({"downloadDirectory":" "})", [](Preferences&) {}},
      // Switches with no bounds are kept.
      {R"({"askEveryTime":true,"alwaysOnTop":true,"transferStatusNotifications":false,)"
       R"("autoDeliveryNotifications":false,"queueingEnabled":false,"retryEnabled":false,"logSizeLimitEnabled":false})",
       [](Preferences& p) {
         p.askEveryTime = true;
         p.alwaysOnTop = true;
         p.transferStatusNotifications = false;
         p.autoDeliveryNotifications = false;
         p.queueingEnabled = false;
         p.retryEnabled = false;
         // logSizeLimitMB is still expected to be 1024: switching the limit off does not clear its
         // size.
         p.logSizeLimitEnabled = false;
       }},
  };
  for (const auto& c : cases) {
    writePreferencesFile(c.text);
    // Built anew for each case, so changes from one case cannot leak into the next.
    Preferences want = Default();
    c.want(want);
    const base::Result<Preferences> loaded = Load();
    ASSERT_TRUE(loaded.has_value()) << c.text << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, want) << c.text;
    // Conversion and normalizing happen in memory; the file keeps its text, byte for byte, until
    // something is saved.
    EXPECT_EQ(fileText(), c.text) << "Load must not rewrite the file";
  }
}

TEST_F(PrefsTest, DecodeAppliesOverBaseWithoutNormalizing) {
  Preferences base;
  // All three values would be changed or refused by normalize: the theme would become "system", 99
  // would drop to 10 and the relative folder would be an error. Their survival shows that Decode
  // leaves them alone.
  base.theme = "Purple";
  base.retryAttempts = 99;
  base.downloadDirectory = "relative";
  // The lower-case key still reaches retryAttempts, and its 0 stays although normalize would raise
  // it to 2.
  const base::Result<Preferences> decoded = Decode(R"({"retryattempts":0,"maxUploadBytesPerSecond":7})", base);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  Preferences want = base;
  want.retryAttempts = 0;
  want.uploadLimitEnabled = true;
  // The record's == compares doubles exactly, so the expected value is the same division that the
  // conversion performs.
  want.uploadLimitMbps = 7 / 125'000.0;
  want.maxUploadBytesPerSecond = 7;
  EXPECT_EQ(*decoded, want);
}

TEST_F(PrefsTest, LoadFailures) {
  const struct {
    const char* text;
    const char* error;  // the whole message, or its beginning when it ends in "..."
  } cases[] = {
      {"not json", "parse preferences: ..."},
      {R"({"theme":"dark"} {})", "parse preferences: ..."},
      {"", "parse preferences: ..."},
      {"null", "parse preferences: json: cannot unmarshal null into value of type object"},
      {"[]", "parse preferences: json: cannot unmarshal array into value of type object"},
      {R"({"theme":5})", "parse preferences: ..."},
      {R"({"maxConcurrentTransfers":2.5})", "parse preferences: ..."},
      {R"({"uploadLimitMbps":"fast"})", "parse preferences: ..."},
      {R"({"maxUploadBytesPerSecond":9223372036854775808})", "parse preferences: ..."},
      {R"({"downloadDirectory":" downloads "})", R"(download directory "downloads" must be an absolute path)"},
      {R"({"downloadDirectory":"~/Downloads"})", R"(download directory "~/Downloads" must be an absolute path)"},
      {R"({"downloadDirectory":"/tmp/x\u0000/../etc"})",
       R"(download directory "/tmp/x\x00/../etc" must not contain a NUL character)"},
  };
  for (const auto& c : cases) {
    writePreferencesFile(c.text);
    const base::Result<Preferences> loaded = Load();
    ASSERT_FALSE(loaded.has_value()) << c.text;
    const std::string want = c.error;
    if (want.ends_with("...")) {
      // The three dots are cut off before comparing, leaving "parse preferences: " as the required
      // beginning.
      EXPECT_TRUE(loaded.error().message().starts_with(want.substr(0, want.size() - 3)))
          << c.text << ": " << loaded.error().message();
      // want still counts the three dots, so the message must have at least four characters after
      // the prefix. A bare prefix without a reason would fail.
      EXPECT_GT(loaded.error().message().size(), want.size()) << "the codec's reason is kept";
    } else {
      EXPECT_EQ(loaded.error().message(), want) << c.text;
    }
    // A file that cannot be loaded stays as it is, so its content can still be corrected by hand.
    EXPECT_EQ(fileText(), c.text);
  }

  // A folder in place of the file exists but cannot be read as text. Load must report that and not
  // fall back to the defaults as it does for a missing file.
  fs::remove(file());
  fs::create_directory(file());
  const base::Result<Preferences> unreadable = Load();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("read preferences: ")) << unreadable.error().message();
}

TEST_F(PrefsTest, SaveThenLoadGivesWhatWasSaved) {
  // The record must already be in normalized form, or it could not come back equal. So 312,500
  // matches 2.5 Mbps, the download limit is off with a byte rate of 0 but keeps its 40 Mbps, and
  // several numbers sit exactly on their bounds.
  const Preferences saved{
      .downloadDirectory = dir_.path() + "/new/downloads",
      .askEveryTime = true,
      .maxUploadBytesPerSecond = 312'500,
      .maxDownloadBytesPerSecond = 0,
      .uploadLimitEnabled = true,
      .uploadLimitMbps = 2.5,
      .downloadLimitEnabled = false,
      .downloadLimitMbps = 40,
      .alwaysOnTop = true,
      .transferStatusNotifications = false,
      .autoDeliveryNotifications = true,
      .logLevel = "debug",
      .theme = "dark",
      .transferListCleanup = "onSuccess",
      .lowDiskSpacePercent = 0,
      .queueingEnabled = false,
      .maxConcurrentTransfers = 20,
      .retryEnabled = false,
      .retryAttempts = 10,
      .retryIntervalSeconds = 3600,
      .logSizeLimitEnabled = false,
      .logSizeLimitMB = 10,
  };
  FileStore files;
  // Calls go through the base class, so the overrides of FileStore are covered as well as the free
  // functions behind them.
  Store& store = files;
  ASSERT_TRUE(store.Save(saved));
  // Neither "new" nor "downloads" existed before, so Save has to create more than one level.
  EXPECT_TRUE(fs::is_directory(saved.downloadDirectory));
  const base::Result<Preferences> loaded = store.Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, saved);

  // What is written is the normalized record.
  Preferences loose = saved;
  loose.downloadDirectory = " " + saved.downloadDirectory + " ";
  // Disagrees with the 2.5 Mbps on purpose; the megabits win and the rate returns to 312,500.
  loose.maxUploadBytesPerSecond = 5;
  loose.theme = "DARK";
  loose.retryAttempts = 0;
  ASSERT_TRUE(Save(loose));
  const base::Result<Preferences> reloaded = Load();
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_EQ(*reloaded, normalize(loose).value());
  // Spelled-out values are checked too, since the comparison above would still pass if normalize
  // itself went wrong.
  EXPECT_EQ(reloaded->theme, "system");
  EXPECT_EQ(reloaded->retryAttempts, 2);
  EXPECT_EQ(reloaded->maxUploadBytesPerSecond, 312'500);
}

TEST_F(PrefsTest, FileTextModeAndPlace) {
  Preferences p = Default();
  // Only the switch and the megabits are set; the 312500 in the expected text must be derived by
  // Save.
  p.uploadLimitEnabled = true;
  p.uploadLimitMbps = 2.5;
  p.downloadDirectory = home() + "/a<b>&c";
  ASSERT_TRUE(Save(p));
  EXPECT_EQ(filePath().value(), file());
  // The complete text is compared, which fixes key order, indentation, number format (0, not 0.0)
  // and the absence of a final newline. A member added to jsonFields needs a line here as well.
  const std::string want = "{\n"
                           "  \"downloadDirectory\": \"" + home() + "/a\\u003cb\\u003e\\u0026c\",\n"
                           "  \"askEveryTime\": false,\n"
                           "  \"maxUploadBytesPerSecond\": 312500,\n"
                           "  \"maxDownloadBytesPerSecond\": 0,\n"
                           "  \"uploadLimitEnabled\": true,\n"
                           "  \"uploadLimitMbps\": 2.5,\n"
                           "  \"downloadLimitEnabled\": false,\n"
                           "  \"downloadLimitMbps\": 0,\n"
                           "  \"alwaysOnTop\": false,\n"
                           "  \"transferStatusNotifications\": true,\n"
                           "  \"autoDeliveryNotifications\": true,\n"
                           "  \"logLevel\": \"info\",\n"
                           "  \"theme\": \"system\",\n"
                           "  \"transferListCleanup\": \"manual\",\n"
                           "  \"lowDiskSpacePercent\": 8,\n"
                           "  \"queueingEnabled\": true,\n"
                           "  \"maxConcurrentTransfers\": 3,\n"
                           "  \"retryEnabled\": true,\n"
                           "  \"retryAttempts\": 3,\n"
                           "  \"retryIntervalSeconds\": 30,\n"
                           "  \"logSizeLimitEnabled\": true,\n"
                           "  \"logSizeLimitMB\": 1024\n"
                           "}";
  EXPECT_EQ(fileText(), want);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The temporary file must be gone once the new text is in place.
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(PrefsTest, SaveFailuresWriteNothing) {
  const std::string downloads = dir_.path() + "/downloads";
  const struct {
    const char* name;
    std::function<void()> arrange;
    // A std::string with an explicit length is needed for the NUL case: the 5 counts '/', 'x',
    // NUL, '/' and 'y', where a plain C string would end after the 'x'.
    std::string downloadDirectory;
    std::string error;  // the beginning of the message
  } cases[] = {
      {"relative download folder", [] {}, " downloads ", R"(download directory "downloads" must be an absolute path)"},
      {"download folder with a NUL", [] {}, dir_.path() + std::string("/x\0/y", 5), "download directory "},
      {"download folder under a file",
       [&] { ASSERT_TRUE(base::writeFileAtomic(dir_.path() + "/plain", "x", 0644)); },
       dir_.path() + "/plain/downloads", "create download directory: "},
      {"configuration folder is a file",
       [&] {
         // Only the parent is made as a folder. The next line puts a plain file where the
         // application's folder belongs, so creating that folder fails.
         ASSERT_TRUE(base::makeDirectories(dir_.path() + "/config", 0755));
         ASSERT_TRUE(base::writeFileAtomic(configDir(), "x", 0644));
       },
       downloads, "create preferences directory: "},
      {"preferences file is a folder", [&] { ASSERT_TRUE(base::makeDirectories(file(), 0755)); }, downloads,
       "write preferences: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case arranged, such as a file in place of the configuration folder.
    // This must come before arrange.
    fs::remove_all(dir_.path() + "/config");
    fs::remove_all(dir_.path() + "/plain");
    c.arrange();
    Preferences p = Default();
    p.downloadDirectory = c.downloadDirectory;
    const base::Status saved = Save(p);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with(c.error)) << saved.error().message();
    // Asks for a regular file rather than for existence, because the last case deliberately has a
    // folder at this path.
    EXPECT_FALSE(fs::is_regular_file(file()));
    EXPECT_FALSE(fs::exists(file() + ".tmp"));
  }
}

TEST_F(PrefsTest, AFailedWriteLeavesTheOldFile) {
  writePreferencesFile(R"({"theme":"dark"})");
  // The temporary file cannot be created.
  ASSERT_TRUE(base::makeDirectories(file() + ".tmp", 0755));
  Preferences p = Default();
  // Differs from the stored "dark", so an overwritten file would show in the final comparison.
  p.theme = "light";
  const base::Status saved = Save(p);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("write preferences: ")) << saved.error().message();
  EXPECT_EQ(fileText(), R"({"theme":"dark"})");
}

TEST_F(PrefsTest, UnknownConfigurationFolder) {
  ScopedEnv noHome("HOME", std::nullopt);
  // A relative path is not accepted as a configuration folder. With HOME missing too, nothing is
  // left to fall back on, and the error is the same as if neither were set.
  ScopedEnv noConfig("XDG_CONFIG_HOME", "relative/config");
  const std::string want = "resolve user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined";
  EXPECT_EQ(filePath().error().message(), want);
  EXPECT_EQ(Load().error().message(), want);
  Preferences p = Default();
  // Without HOME the default download folder is empty, and normalize would refuse it first. An
  // absolute folder lets Save get as far as looking up the configuration folder.
  p.downloadDirectory = dir_.path() + "/downloads";
  EXPECT_EQ(Save(p).error().message(), want);
}

TEST(NormalizeBandwidth, SwitchMegabitsAndByteRateAgree) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Holds the three arguments of normalizeBandwidth in their order, so that a table row reads as
  // before and after.
  struct Limit {
    bool enabled;
    double mbps;
    std::int64_t bytes;
  };
  const struct {
    Limit in;
    Limit want;
  } cases[] = {
      {{true, kNaN, 100}, {false, 0, 0}},
      {{true, kInf, 100}, {false, 0, 0}},
      {{true, -kInf, 100}, {false, 0, 0}},
      {{true, -3, 100}, {false, 0, 0}},
      {{false, kNaN, 250'000}, {true, 2, 250'000}},  // only a byte rate: it becomes the limit
      {{false, 0, 1}, {true, 0.000008, 1}},
      {{false, 0, -5}, {false, 0, 0}},
      {{true, 1, -5}, {true, 1, 125'000}},
      {{false, 3, 100}, {false, 3, 0}},  // off: the megabits stay for the settings to show
      {{true, 0, 100}, {false, 0, 0}},
      {{true, 0.000001, 0}, {true, 0.000001, 1}},
      {{true, 0.000012, 0}, {true, 0.000012, 2}},  // 1.5
      {{true, 0.00002, 0}, {true, 0.00002, 3}},    // 2.5: away from zero, not to even
      {{true, 0.0001, 0}, {true, 0.0001, 13}},     // 12.5
      {{true, 0.5, 9}, {true, 0.5, 62'500}},
      {{true, 1e300, 0}, {true, 1e300, std::numeric_limits<std::int64_t>::max()}},
  };
  for (const auto& c : cases) {
    // The function changes its arguments in place, so it works on a copy and the input stays
    // available for the messages.
    Limit got = c.in;
    normalizeBandwidth(got.enabled, got.mbps, got.bytes);
    EXPECT_EQ(got.enabled, c.want.enabled) << c.in.enabled << " " << c.in.mbps << " " << c.in.bytes;
    // Allows for rounding in the last digits, since values such as 1 / 125,000 have no exact
    // binary form.
    EXPECT_DOUBLE_EQ(got.mbps, c.want.mbps) << c.in.enabled << " " << c.in.mbps << " " << c.in.bytes;
    EXPECT_EQ(got.bytes, c.want.bytes) << c.in.enabled << " " << c.in.mbps << " " << c.in.bytes;
  }
}

TEST(Normalize, AppliesBandwidthToBothLimits) {
  Preferences p = Default();
  // normalize only looks at the text of the path, so the folder need not exist.
  p.downloadDirectory = "/x";
  p.uploadLimitEnabled = true;
  // The two limits get opposite problems, so a mix-up between them would show. The NaN switches
  // the upload limit off, while the lone download rate of 125,000 switches that limit on at 1
  // Mbps.
  p.uploadLimitMbps = std::numeric_limits<double>::quiet_NaN();
  p.maxDownloadBytesPerSecond = 125'000;
  const base::Result<Preferences> normalized = normalize(p);
  ASSERT_TRUE(normalized.has_value()) << normalized.error().message();
  EXPECT_FALSE(normalized->uploadLimitEnabled);
  EXPECT_EQ(normalized->uploadLimitMbps, 0);
  EXPECT_TRUE(normalized->downloadLimitEnabled);
  EXPECT_EQ(normalized->downloadLimitMbps, 1);
}

}  // namespace
}  // namespace connectprefs
