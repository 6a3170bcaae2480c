/*
 * Checks the disk space rules mostly against made-up numbers: a lambda replaces the measurement, a
 * string collects the log, and small fakes stand in for sessions and preferences. Only the
 * SystemDiskUsage test touches a real file system, so it compares results with each other instead
 * of with fixed sizes. The refusal and warning cases share one parameterised test, whose table
 * gives the inputs and the exact text expected.
 */
#include "agent/internal/connectbridge/disk_space.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/process.h"

namespace connectbridge {
namespace {

// Most cases use a disk of 1000 of these, so 10 GB is one percent and the expected figures can be
// worked out by eye.
constexpr std::uint64_t kGB = std::uint64_t{1} << 30;

// Keeps everything logged in one string. Returning the full size tells the logger that nothing was
// left unwritten.
class CapturedLog final : public connectlog::Writer {
 public:
  base::Result<std::size_t> write(std::string_view bytes) override {
    text.append(bytes);
    return bytes.size();
  }
  std::string text;
};

TEST(FormatByteSize, StepsOf1024) {
  // Covers both sides of each rule: 1023 stays in bytes, 1536 is 1.5 KB with a decimal, and 10'240
  // reaches 10 and loses it. kGB << 20 is 1024 TB, so twice that shows that the units end at TB.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {10'240, "10 KB"},         {5 * kGB, "5.0 GB"},
      {2 * (kGB << 20), "2048 TB"}, {1024 * 1024 - 1, "1024 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatByteSize(bytes), text) << bytes;
}

TEST(SystemDiskUsage, AMissingPathIsMeasuredOnItsNearestExistingFolder) {
  testsupport::TempDir dir;
  auto existing = systemDiskUsage(dir.path());
  // The doubled slash and the ".." make the path need cleaning before its parents can be walked.
  auto missing = systemDiskUsage(dir.path() + "/not/yet//there/../file.bin");
  ASSERT_TRUE(existing) << existing.error().message();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_GT(missing->totalBytes, 0u);
  // Equal totals show that both paths landed on the same file system. Free space is not compared
  // between the two, since other programs may write between the calls.
  EXPECT_EQ(missing->totalBytes, existing->totalBytes);
  EXPECT_LE(missing->freeBytes, missing->totalBytes);
}

// One row of the table. An empty `expected` also means that no low-space line may be logged, and
// `refused` decides whether the text is looked for in the error or in the result.
struct SpaceCase {
  std::string_view name;
  std::uint64_t freeBytes, totalBytes;
  std::int64_t neededBytes, thresholdPercent, pendingBytes;
  std::string_view expected;  // the warning, or the refusal's text
  bool refused = false;
};

class CheckDownloadSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(CheckDownloadSpace, RefusesOrWarnsAtItsThresholds) {
  const SpaceCase& c = GetParam();
  // Recording the paths proves that the disk is measured exactly once per check, and at the parent
  // of the destination.
  std::vector<std::string> measured;
  const DiskUsageFunc disk = [&](const std::string& path) -> base::Result<DiskUsage> {
    measured.push_back(path);
    return DiskUsage{.freeBytes = c.freeBytes, .totalBytes = c.totalBytes};
  };
  auto captured = std::make_shared<CapturedLog>();
  connectlog::Logger logger(captured, std::make_shared<connectlog::LevelVar>());
  const DownloadSpaceEnvironment environment{disk, logger, [&] { return c.pendingBytes; }};

  auto checked = checkDownloadSpace(environment, "t-1", "/downloads/sub/file.bin", c.neededBytes, c.thresholdPercent);

  EXPECT_EQ(measured, std::vector<std::string>{"/downloads/sub"});
  if (c.refused) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.expected);
    // Both kinds must be found on the same error: the cause, and the mark that makes it permanent.
    EXPECT_TRUE(checked.error().is(base::Kind::NotEnoughDiskSpace));
    EXPECT_TRUE(checked.error().is(base::Kind::Permanent));
    return;
  }
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, c.expected);
  // The log line and the returned warning must come together or not at all.
  EXPECT_EQ(captured->text.find("will leave little free disk space") != std::string::npos, !c.expected.empty())
      << captured->text;
}

// The less obvious rows: OthersOweMoreThanIsLeft gives 100 - 60 - 80 = -40, shown as 0 B.
// RoundsThePercent leaves 67 of 1000 GB, so 6.7 prints as 7. ExactlyAtTheLevel leaves 100 GB,
// which is 10 % and not below it. UnknownDiskSize has a total of 0, so no percentage is formed and
// nothing is warned about.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDownloadSpace,
    ::testing::Values(
        SpaceCase{"EmptyFileOnAFullDisk", 0, 1000 * kGB, 0, 0, 0, ""},
        SpaceCase{"EmptyFileAboveTheLevel", 500 * kGB, 1000 * kGB, 0, 10, 0, ""},
        SpaceCase{"TooLarge", 1 * kGB, 1000 * kGB, 2 * kGB, 10, 0,
                  "not enough disk space: this download needs 2.0 GB but only 1.0 GB is free on the destination disk",
                  true},
        SpaceCase{"TooLargeEvenWithoutALevel", 1023, 1000 * kGB, 1024, 0, 0,
                  "not enough disk space: this download needs 1.0 KB but only 1023 B is free on the destination disk",
                  true},
        SpaceCase{"FitsExactlyWithoutALevel", 5 * kGB, 1000 * kGB, 5 * kGB, 0, 0, ""},
        SpaceCase{"OtherDownloadsPushItBelowTheLevel", 100 * kGB, 1000 * kGB, 60 * kGB, 10, 35 * kGB,
                  "Low disk space: after this download about 5.0 GB (0 %) will be free on the destination disk, "
                  "below the 10 % warning level."},
        SpaceCase{"OthersOweMoreThanIsLeft", 100 * kGB, 1000 * kGB, 60 * kGB, 10, 80 * kGB,
                  "Low disk space: after this download about 0 B (0 %) will be free on the destination disk, "
                  "below the 10 % warning level."},
        SpaceCase{"RoundsThePercent", 167 * kGB, 1000 * kGB, 100 * kGB, 20, 0,
                  "Low disk space: after this download about 67 GB (7 %) will be free on the destination disk, "
                  "below the 20 % warning level."},
        SpaceCase{"ExactlyAtTheLevel", 200 * kGB, 1000 * kGB, 100 * kGB, 10, 0, ""},
        SpaceCase{"UnknownDiskSize", 200 * kGB, 0, 100 * kGB, 10, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckDownloadSpaceMeasuring, AFailedMeasurementIsLoggedAndPasses) {
  const DiskUsageFunc disk = [](const std::string&) -> base::Result<DiskUsage> {
    return base::fail("no existing folder found above x");
  };
  auto captured = std::make_shared<CapturedLog>();
  connectlog::Logger logger(captured, std::make_shared<connectlog::LevelVar>());
  // The null callback is harmless here because a failed measurement returns before pending bytes
  // are asked for. A level of 50 is set, so the empty result comes from the failure and not from a
  // disabled warning.
  auto checked = checkDownloadSpace({disk, logger, nullptr}, "t-9", "x/file", 1 << 30, 50);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, "");
  EXPECT_NE(captured->text.find("\"msg\":\"Quorin Rededez could not measure free disk space before a download; "
                                "continuing without the check\",\"transfer_id\":\"t-9\",\"error\":\"no existing "
                                "folder found above x\""),
            std::string::npos)
      << captured->text;
}

// Has just the members that pendingDownloadBytes reads, under the same names, which is all the
// template asks of a session.
struct FakeSession {
  std::mutex mu;
  struct {
    std::string Operation;
  } creds;
  struct {
    std::string state;
    std::int64_t totalBytes = 0;
    std::int64_t transferredBytes = 0;
  } status;
};

std::shared_ptr<FakeSession> session(std::string operation, std::string state, std::int64_t total, std::int64_t done) {
  // Filled in after creation and held by shared pointer, because the mutex makes the struct
  // impossible to copy or move, while the function under test copies the map's values.
  auto s = std::make_shared<FakeSession>();
  s->creds.Operation = std::move(operation);
  s->status.state = std::move(state);
  s->status.totalBytes = total;
  s->status.transferredBytes = done;
  return s;
}

TEST(PendingDownloadBytes, CountsWhatRunningDownloadsStillOwe) {
  std::mutex bridgeMu;
  const std::map<std::string, std::shared_ptr<FakeSession>, std::less<>> sessions{
      {"self", session("download", "transferring", 1000, 0)},
      {"starting", session("download", "starting", 100, 0)},
      {"transferring", session("download", "transferring", 100, 40)},
      {"paused", session("download", "paused", 100, 90)},
      {"size-unknown", session("download", "starting", 0, 0)},
      {"overcounted", session("download", "transferring", 100, 150)},
      {"queued", session("download", "queued", 100, 0)},
      {"retrying", session("download", "retrying", 100, 0)},
      {"completed", session("download", "completed", 100, 0)},
      {"upload", session("upload", "transferring", 100, 0)},
  };
  // Starting owes 100, transferring 100 - 40 = 60 and paused 100 - 90 = 10. The overcounted
  // download, the other states and the upload add nothing. Leaving out "starting" instead brings
  // in the 1000 of "self", so the exclusion follows the id given.
  EXPECT_EQ(pendingDownloadBytes(bridgeMu, sessions, "self"), 100 + 60 + 10);
  EXPECT_EQ(pendingDownloadBytes(bridgeMu, sessions, "starting"), 1000 + 60 + 10);
}

// Answers every Load with the same preferences or the same error, whichever it was built with;
// Save accepts and discards.
class FixedPreferences final : public connectprefs::Store {
 public:
  explicit FixedPreferences(base::Result<connectprefs::Preferences> settings) : settings(std::move(settings)) {}
  base::Result<connectprefs::Preferences> Load() override { return settings; }
  base::Status Save(const connectprefs::Preferences&) override { return {}; }
  base::Result<connectprefs::Preferences> settings;
};

TEST(DownloadDiskSpace, SummarisesThePreferredFolder) {
  struct Case {
    std::uint64_t freeBytes, totalBytes;
    std::int64_t threshold;
    std::string_view json;
  };
  // With a level of 10, 5 % is low and exactly 10 % is not. The third row has 1 % free but no
  // level, and the last has no known size, so neither is low.
  const Case cases[] = {
      {5, 100, 10, R"({"path":"/dl","freeBytes":5,"totalBytes":100,"freePercent":5,"thresholdPercent":10,"low":true})"},
      {10, 100, 10, R"({"path":"/dl","freeBytes":10,"totalBytes":100,"freePercent":10,"thresholdPercent":10,"low":false})"},
      {1, 100, 0, R"({"path":"/dl","freeBytes":1,"totalBytes":100,"freePercent":1,"thresholdPercent":0,"low":false})"},
      {0, 0, 10, R"({"path":"/dl","freeBytes":0,"totalBytes":0,"freePercent":0,"thresholdPercent":10,"low":false})"},
  };
  for (const Case& c : cases) {
    connectprefs::Preferences settings;
    settings.downloadDirectory = "/dl";
    settings.lowDiskSpacePercent = c.threshold;
    FixedPreferences store(settings);
    std::string measured;
    auto space = DownloadDiskSpace(store, [&](const std::string& path) -> base::Result<DiskUsage> {
      measured = path;
      return DiskUsage{.freeBytes = c.freeBytes, .totalBytes = c.totalBytes};
    });
    ASSERT_TRUE(space) << space.error().message();
    EXPECT_EQ(measured, "/dl");
    // Comparing the encoded text also pins the field names and their order.
    EXPECT_EQ(base::json::encode(*space).value(), c.json);
  }
}

TEST(DownloadDiskSpace, ErrorsReachTheWindowAsTheyAre) {
  FixedPreferences unreadable(base::fail("decode preferences: bad"));
  // Load fails first, so this measurement must not influence the result; it succeeds so that the
  // only possible error is the one from the preferences.
  const DiskUsageFunc unused = [](const std::string&) -> base::Result<DiskUsage> { return DiskUsage{}; };
  EXPECT_EQ(DownloadDiskSpace(unreadable, unused).error().message(), "decode preferences: bad");

  FixedPreferences readable(connectprefs::Preferences{});
  const DiskUsageFunc failing = [](const std::string&) -> base::Result<DiskUsage> {
    return base::fail("no existing folder found above ");
  };
  EXPECT_EQ(DownloadDiskSpace(readable, failing).error().message(), "no existing folder found above ");
}

}  // namespace
}  // namespace connectbridge
