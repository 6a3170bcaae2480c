/*
 * Checks rotation, pruning, clearing, reading and failure handling against real files in temporary
 * folders. Numbered records of a fixed width go through a writer; the folder is then listed and
 * read back without the writer's help, so file counts, sizes and surviving text can be worked out
 * by hand. Failures are provoked through the file system itself, with folders standing where files
 * should go or a file size limit, and a clock that stands still makes segment names predictable.
 * The last test runs several threads against one writer and parses each line left on disk.
 */
#include "agent/internal/connectlog/logfile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"

namespace connectlog {
namespace {

namespace fs = std::filesystem;

// Ten records of 100 bytes fill a segment exactly. Rotation needs the sum to exceed the limit, so
// the tenth record (900 + 100) still fits and the eleventh (1000 + 100) rotates first.
constexpr std::int64_t kSegment = 1000;
constexpr std::size_t kRecordBytes = 100;

// Sets or unsets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before anything is set, because the pointer from getenv may no
    // longer be valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set, which the destructor restores by unsetting it. That
  // differs from a variable set to an empty string.
  std::optional<std::string> old_;
};

// A record of exactly `width` bytes, newline included, numbered so that order can be checked.
std::string record(int number, std::size_t width = kRecordBytes) {
  // The prefix takes 14 bytes for numbers of up to six digits, so width must be at least 15 or
  // resize would cut into the number. A width of 20 gives 14 bytes of prefix, five dots and the
  // newline.
  std::string line = fmt::format("record {:06} ", number);
  line.resize(width - 1, '.');
  line.push_back('\n');
  return line;
}

std::string contents(const std::string& path) {
  auto data = base::readFile(path);
  // The streamed message is evaluated only when the check fails, so error() is not touched on
  // success. After a failure the test goes on with empty text.
  EXPECT_TRUE(data.has_value()) << path << ": " << data.error().message();
  return data.value_or("");
}

void writeFile(const std::string& path, std::string_view data) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller looks at it.
  std::ofstream(path, std::ios::binary) << data;
}

// The rotated segments in dir as the file system shows them, oldest first.
std::vector<std::string> segmentPaths(const std::string& dir,
                                      std::string_view stem = "tamlo-connect-") {
  // Walks the folder itself instead of calling rotatedFiles, so the two can be compared. The
  // hyphen that ends the default stem keeps the live file out of the list.
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(stem) && name.ends_with(".log")) {
      paths.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified. Sorting by name gives age order because the time and sequence
  // in a name have a fixed width.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A clock that stands still until moved.
struct ManualClock {
  // Shared, so that a clock already handed to a writer follows later changes to *now. The digits
  // beyond the milliseconds check that names round down: .123456789 must appear as .123.
  std::shared_ptr<base::Time> now =
      std::make_shared<base::Time>(base::parseRFC3339("2025-12-15T10:15:30.123456789Z").value());
  Clock clock() const {
    // Captures the pointer by value, so the function stays usable after the ManualClock is gone.
    return [now = now] { return *now; };
  }
};

// Gives each test a fresh folder and the path of a live file in it. The file does not exist until
// a writer or the test creates it, and a test may open several writers on the same path in turn.
class LogFolderTest : public ::testing::Test {
 protected:
  std::shared_ptr<RotatingWriter> openWriter(std::int64_t segment = kSegment,
                                             Clock clock = nullptr) {
    auto writer = OpenRotating(segment, live, std::move(clock));
    EXPECT_TRUE(writer.has_value()) << writer.error().message();
    // A failed open is recorded as a test failure and yields a null pointer, which callers
    // dereference without checking.
    return writer.value_or(nullptr);
  }

  // Writes records first..last-1 and returns their text.
  std::string writeRecords(RotatingWriter& writer, int first, int last) {
    std::string all;
    for (int i = first; i < last; ++i) {
      const std::string line = record(i);
      auto n = writer.write(line);
      EXPECT_TRUE(n.has_value()) << n.error().message();
      all += line;
    }
    return all;
  }

  // Segments oldest first, then the live file: all the text still kept.
  std::string keptText() {
    std::string text;
    // Segments must come before the live file: the result is compared with the text in the order
    // it was written, so a lost or swapped file shows up as a mismatch.
    for (const auto& segment : segmentPaths(dir.path())) text += contents(segment);
    return text + contents(live);
  }

  // Must be declared before live, whose initializer calls dir.path(); members are initialized in
  // declaration order.
  testsupport::TempDir dir;
  std::string live = dir.path() + "/tamlo-connect.log";
};

// ---- Paths and opening ----

TEST(LogFilePathTest, LiveFileLivesInTheApplicationFolder) {
  testsupport::TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  // The mask is fixed because it is taken off the requested modes: 022 leaves 0755 and 0644
  // intact, while 077 would give 0700 and 0600. It is put back before the first ASSERT, which
  // could leave the test early.
  const mode_t oldMask = ::umask(022);

  const std::string expected = config.path() + "/TamloConnect/tamlo-connect.log";
  EXPECT_EQ(FilePath().value(), expected);

  auto writer = OpenRotating(kSegment);
  ::umask(oldMask);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ASSERT_TRUE((*writer)->write("one\n").has_value());
  EXPECT_EQ(fs::status(config.path() + "/TamloConnect").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(expected).permissions(), fs::perms(0644));
  EXPECT_EQ(Read().value(), "one\n");

  // A writer opened later appends and counts what is already there.
  ASSERT_TRUE((*writer)->Close().has_value());
  // The file already holds four bytes, so four more make 8 > 6 and the old text moves to a segment
  // first. A writer that started counting from zero would append instead and leave no segment.
  auto again = OpenRotating(6);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->write("two\n").has_value());
  EXPECT_EQ(segmentPaths(config.path() + "/TamloConnect").size(), 1u);
  EXPECT_EQ(Read().value(), "two\n");

  ASSERT_TRUE(Clear().has_value());
  EXPECT_EQ(Read().value(), "");
  EXPECT_TRUE(segmentPaths(config.path() + "/TamloConnect").empty());
}

TEST(LogFilePathTest, OpeningFailuresNameTheStep) {
  // setUp prepares the failure and returns the path to open, or nothing to use the default path.
  // An errnum of 0 stands for an error that came from no system call.
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string& tmp)> setUp;
    const char* prefix;
    int errnum;
  };
  const Case cases[] = {
      {"config folder is a regular file",
       [](const std::string& tmp) {
         writeFile(tmp + "/config", "not a folder");
         ::setenv("XDG_CONFIG_HOME", (tmp + "/config").c_str(), 1);
         return std::nullopt;
       },
       "create log directory: mkdir ", ENOTDIR},
      {"live path is a folder",
       [](const std::string& tmp) {
         fs::create_directory(tmp + "/tamlo-connect.log");
         return std::optional<std::string>(tmp + "/tamlo-connect.log");
       },
       "open log file: open ", EISDIR},
      {"no config folder known",
       [](const std::string&) {
         ::unsetenv("XDG_CONFIG_HOME");
         ::unsetenv("HOME");
         return std::nullopt;
       },
       "resolve user config directory: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    // Both guards are made before setUp runs, since setUp changes these variables directly; the
    // guards undo that at the end of each round. HOME is set to its present value, so this guard
    // only arranges the restoring.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", std::getenv("HOME"));
    const std::optional<std::string> path = c.setUp(tmp.path());

    auto writer = OpenRotating(kSegment, path);
    ASSERT_FALSE(writer.has_value());
    EXPECT_TRUE(writer.error().message().starts_with(c.prefix)) << writer.error().message();
    EXPECT_EQ(writer.error().errnum(), c.errnum);
    // OpenRotating must hand on the error of the opening step without another prefix, so calling
    // Open directly has to give the same message.
    auto file = Open(path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message(), writer.error().message());
  }
}

// ---- Rotation ----

TEST_F(LogFolderTest, RotatesIntoSegmentsOfAtMostTheSegmentSize) {
  auto writer = openWriter();
  // Rotation happens before records 10 and 20, which leaves two segments of 1000 bytes and five
  // records, 500 bytes, in the live file.
  const std::string written = writeRecords(*writer, 0, 25);  // 2.5 segments

  const auto segments = segmentPaths(dir.path());
  ASSERT_EQ(segments.size(), 2u);
  for (const auto& segment : segments) EXPECT_EQ(fs::file_size(segment), 1000u) << segment;
  EXPECT_EQ(fs::file_size(live), 500u);
  EXPECT_EQ(keptText(), written);
}

TEST_F(LogFolderTest, RecordLargerThanTheSegmentGoesWholeIntoAFreshFile) {
  auto writer = openWriter();
  const std::string big1 = std::string(1499, 'a') + "\n";
  const std::string small = record(1);
  const std::string big2 = std::string(1499, 'b') + "\n";

  // The first 1500 bytes go into an empty file, which is not rotated. The small record then meets
  // 1500 + 100 > 1000 and the last one 100 + 1500 > 1000, so each of these two starts a new file.
  for (const auto& line : {big1, small, big2}) ASSERT_TRUE(writer->write(line).has_value());

  const auto segments = segmentPaths(dir.path());
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(contents(segments[0]), big1);  // an empty file takes any record without rotating
  EXPECT_EQ(contents(segments[1]), small);
  EXPECT_EQ(contents(live), big2);
}

TEST(RotatingWriterNamesTest, SegmentNamesCarryUtcMillisecondsAndTheSequence) {
  struct Case {
    const char* live;
    std::vector<std::string> segments;
  };
  // The extension starts at the last dot: "archive.tar.gz" keeps "archive.tar" as its stem, and
  // "plain" has no extension to put back.
  const Case cases[] = {
      {"tamlo-connect.log",
       {"tamlo-connect-20251215T101530.123-000001.log",
        "tamlo-connect-20251215T101530.123-000002.log"}},
      {"plain", {"plain-20251215T101530.123-000001", "plain-20251215T101530.123-000002"}},
      {"archive.tar.gz",
       {"archive.tar-20251215T101530.123-000001.gz", "archive.tar-20251215T101530.123-000002.gz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.live);
    testsupport::TempDir tmp;
    ManualClock clock;  // both rotations fall in the same millisecond
    auto writer = OpenRotating(10, tmp.path() + "/" + c.live, clock.clock());
    ASSERT_TRUE(writer.has_value());
    // Each 20-byte record is over the limit of 10. The first goes into the empty file and the
    // other two rotate, giving sequence numbers 1 and 2. With the clock standing still, the number
    // alone keeps the second rename from replacing the first segment.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*writer)->write(record(i, 20)).has_value());

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      names.push_back(entry.path().filename().string());
    }
    // The live file has no fixed place in the order: "plain" sorts before its segments, but
    // "tamlo-connect.log" after them, since '-' comes before '.'. Both lists are therefore sorted.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = c.segments;
    expected.push_back(c.live);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

// ---- Pruning ----

TEST_F(LogFolderTest, PruningDeletesOldestFirstCountingTheLiveFileAsFull) {
  struct Case {
    std::int64_t total;
    std::size_t segments;        // kept at the end
    std::uintmax_t segmentSize;  // each kept segment
  };
  // Without a limit, 55 records leave five segments and a live file of 500 bytes. With 3500, a
  // live file counted as 1000 plus two segments makes 3000, and a third would make 4000. With 1500
  // the segment limit is 750, so seven records fit (an eighth makes 800), and 750 + 700 = 1450
  // leaves room for one segment.
  const Case cases[] = {
      {0, 5, 1000},     // no limit: all kept
      {4000, 3, 1000},  // live (counted as 1000) + 3 segments
      {3500, 2, 1000},  // only because the empty live file counts as a full one
      {1500, 1, 700},   // half the total (750) becomes the segment limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    testsupport::TempDir tmp;
    const std::string path = tmp.path() + "/tamlo-connect.log";
    auto writer = OpenRotating(kSegment, path);
    ASSERT_TRUE(writer.has_value());
    // Set before the first write, so that the lowered segment limit already applies to the first
    // segment.
    ASSERT_TRUE((*writer)->SetMaxTotalBytes(c.total).has_value());
    std::string written;
    for (int i = 0; i < 55; ++i) {
      written += record(i);
      ASSERT_TRUE((*writer)->write(record(i)).has_value());
    }

    const auto segments = segmentPaths(tmp.path());
    ASSERT_EQ(segments.size(), c.segments);
    std::string kept;
    for (const auto& segment : segments) {
      EXPECT_EQ(fs::file_size(segment), c.segmentSize);
      kept += contents(segment);
    }
    kept += contents(path);
    // Kept text must be an unbroken tail of what was written; deleting a newer segment before an
    // older one would leave a gap and fail here.
    EXPECT_TRUE(written.ends_with(kept)) << "kept text is not the newest";
  }
}

TEST_F(LogFolderTest, LoweringTheTotalPrunesAtOnceAndZeroTurnsPruningOff) {
  auto writer = openWriter();
  std::string written = writeRecords(*writer, 0, 55);
  ASSERT_EQ(segmentPaths(dir.path()).size(), 5u);

  ASSERT_TRUE(writer->SetMaxTotalBytes(-1).has_value());  // negative means no limit
  EXPECT_EQ(segmentPaths(dir.path()).size(), 5u);

  // The count starts at 1000 + 5 × 1000 = 6000, and four deletions bring it to 2000. Half of 2500
  // is above the segment size, so the segment limit stays at 1000.
  ASSERT_TRUE(writer->SetMaxTotalBytes(2500).has_value());  // live 500 counted as 1000
  EXPECT_EQ(segmentPaths(dir.path()).size(), 1u);
  EXPECT_TRUE(written.ends_with(keptText()));

  ASSERT_TRUE(writer->SetMaxTotalBytes(0).has_value());
  // Five records fill the live file to 1000 bytes, then records 60, 70 and 80 rotate. Three new
  // segments join the one left over; under the earlier limit of 2500 only one would remain.
  written += writeRecords(*writer, 55, 85);
  EXPECT_EQ(segmentPaths(dir.path()).size(), 4u);
  EXPECT_TRUE(written.ends_with(keptText()));
}

TEST_F(LogFolderTest, ForeignFilesAreNeverCountedListedOrDeleted) {
  // Larger than the total limit used below, so counting even one of these files would make pruning
  // delete all real segments.
  const std::string bigForeign(20000, 'f');
  const std::vector<std::string> foreignFiles = {
      "other-20250101T000000.000-000001.log",          // another stem
      "tamlo-connect-20250101T000000.000-000001.txt",  // another extension
      "tamlo-connect.log.1",
      "tamlo-connectX.log",  // no hyphen after the stem
  };
  for (const auto& name : foreignFiles) writeFile(dir.path() + "/" + name, bigForeign);
  // Its name matches a segment exactly and sorts before the real ones, so only the check of the
  // file type keeps it off the list.
  const std::string folderLikeSegment =
      dir.path() + "/tamlo-connect-20250101T000000.000-000001.log";
  fs::create_directory(folderLikeSegment);
  writeFile(folderLikeSegment + "/inside", "kept");

  auto writer = openWriter();
  ASSERT_TRUE(writer->SetMaxTotalBytes(3500).has_value());
  writeRecords(*writer, 0, 55);

  auto listed = rotatedFiles(live);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);  // as many as without the foreign files
  EXPECT_EQ((*listed)[0].path, segmentPaths(dir.path())[0]);
  EXPECT_EQ((*listed)[0].size, 1000);
  EXPECT_LT((*listed)[0].path, (*listed)[1].path);

  // Clears through the writer and then through the free function, since both delete segments and
  // must leave the foreign files alone.
  ASSERT_TRUE(writer->Clear().has_value());
  ASSERT_TRUE(Clear(live).has_value());
  for (const auto& name : foreignFiles) EXPECT_EQ(contents(dir.path() + "/" + name), bigForeign);
  EXPECT_EQ(contents(folderLikeSegment + "/inside"), "kept");
}

TEST(RotatedFilesTest, MissingFolderIsAnEmptyList) {
  testsupport::TempDir tmp;
  auto listed = rotatedFiles(tmp.path() + "/missing/tamlo-connect.log");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  // A path that runs through a regular file gives ENOTDIR, not ENOENT, so it is reported instead
  // of counting as an empty list.
  writeFile(tmp.path() + "/file", "");
  auto notFolder = rotatedFiles(tmp.path() + "/file/tamlo-connect.log");
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_TRUE(notFolder.error().message().starts_with("list log folder: "))
      << notFolder.error().message();
}

// ---- Clearing ----

TEST_F(LogFolderTest, ClearRemovesEverySegmentAndWritingGoesOnInTheEmptyFile) {
  auto writer = openWriter();
  // Leaves 500 bytes in the live file. If clearing kept that count, the sixth record written
  // afterwards would already rotate.
  writeRecords(*writer, 0, 35);
  ASSERT_EQ(segmentPaths(dir.path()).size(), 3u);

  ASSERT_TRUE(writer->Clear().has_value());
  EXPECT_TRUE(segmentPaths(dir.path()).empty());
  EXPECT_EQ(contents(live), "");

  // The count starts again from zero: ten records fill the live file without rotating.
  const std::string after = writeRecords(*writer, 100, 110);
  EXPECT_TRUE(segmentPaths(dir.path()).empty());
  EXPECT_EQ(contents(live), after);
}

TEST_F(LogFolderTest, ClearWithoutAWriter) {
  struct Case {
    const char* name;
    bool removeLive;
  };
  for (const Case c : {Case{"live file present", false}, Case{"live file missing", true}}) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope drops the writer, and with it the open descriptor, before the free Clear
      // runs. The second round starts on the emptied file that the first one left.
      auto writer = openWriter();
      writeRecords(*writer, 0, 25);
    }
    if (c.removeLive) fs::remove(live);
    ASSERT_EQ(segmentPaths(dir.path()).size(), 2u);

    ASSERT_TRUE(Clear(live).has_value());
    EXPECT_TRUE(segmentPaths(dir.path()).empty());
    // Truncating does not create a missing file, and a missing live file must not stop the
    // segments from being deleted.
    EXPECT_EQ(fs::exists(live), !c.removeLive);
    EXPECT_EQ(Read(live).value(), "");
  }
}

// ---- Reading ----

TEST_F(LogFolderTest, ReadReturnsAtMostTheLastTwoMebibytes) {
  struct Case {
    const char* name;
    std::optional<std::size_t> size;  // none: no file
  };
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"empty", 0},
      {"small", 1234},
      {"exactly the limit", 2 * 1024 * 1024},
      {"over the limit", 2 * 1024 * 1024 + 4321},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case; removing one that does not exist is no error here.
    fs::remove(live);
    std::string data;
    if (c.size) {
      data.resize(*c.size);
      // The letters repeat every 26 bytes, and 4321 is not a multiple of 26. For the largest case
      // the right tail therefore starts with 'j', while the first two mebibytes start with 'a', so
      // reading the wrong end is noticed.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
      writeFile(live, data);
    }
    auto text = Read(live);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    const std::size_t expected = std::min<std::size_t>(data.size(), kReadLimitBytes);
    EXPECT_EQ(*text, data.substr(data.size() - expected));
  }
}

TEST_F(LogFolderTest, ReadingAFolderFailsWithTheStep) {
  fs::create_directory(live);
  auto text = Read(live);
  ASSERT_FALSE(text.has_value());
  // Opening a folder for reading succeeds on Linux, and the failure comes only from the read call.
  // That is why the message names the read step and not the open.
  EXPECT_TRUE(text.error().message().starts_with("read log file: read ")) << text.error().message();
  EXPECT_EQ(text.error().errnum(), EISDIR);
}

// ---- Failures ----

TEST_F(LogFolderTest, FailedRotationKeepsWritingToTheLiveFile) {
  // Pins the time, so the test can work out the first segment's path and block it beforehand.
  ManualClock clock;
  auto writer = openWriter(kSegment, clock.clock());
  std::string written = writeRecords(*writer, 0, 10);

  // A non-empty folder where the first segment would go makes the rename fail.
  const std::string blocked = dir.path() + "/tamlo-connect-20251215T101530.123-000001.log";
  fs::create_directory(blocked);
  writeFile(blocked + "/inside", "kept");

  // The writer has closed the file by the time the rename fails, reopens it for appending and
  // takes its size from the file system. The record lands after the first 1000 bytes.
  written += writeRecords(*writer, 10, 11);  // rotation fails silently; the file grows on
  EXPECT_EQ(contents(live), written);
  EXPECT_EQ(contents(blocked + "/inside"), "kept");

  // The next record tries again, with the next sequence number, and succeeds.
  const std::string next = writeRecords(*writer, 11, 12);
  // The sequence number goes up before the rename, so the failed attempt used 000001. This segment
  // holds eleven records, 1100 bytes, because the file grew past the limit in between.
  EXPECT_EQ(contents(dir.path() + "/tamlo-connect-20251215T101530.123-000002.log"), written);
  EXPECT_EQ(contents(live), next);
}

TEST_F(LogFolderTest, RotationThatCannotReopenReportsBothAndTheNextWriteRecovers) {
  ManualClock clock;
  auto writer = openWriter(kSegment, clock.clock());
  writeRecords(*writer, 0, 10);

  // The live path becomes a folder (so it cannot be reopened) and the segment's place a non-empty
  // folder (so the rename fails).
  fs::remove(live);
  fs::create_directory(live);
  const std::string blocked = dir.path() + "/tamlo-connect-20251215T101530.123-000001.log";
  fs::create_directory(blocked);
  writeFile(blocked + "/inside", "kept");

  // The size still counts ten records, so this write rotates. The rename and the reopening both
  // fail, which leaves no open file, and only then does write report a failed rotation.
  auto failed = writer->write(record(10));
  ASSERT_FALSE(failed.has_value());
  const std::string& message = failed.error().message();
  EXPECT_TRUE(
      message.starts_with("rename log file before rotating: rename " + live + " " + blocked + ": "))
      << message;
  EXPECT_TRUE(message.ends_with(" (and could not reopen the log file afterward: open " + live +
                                ": is a directory)"))
      << message;
  // The error number is that of the rename, the first cause, and not that of the reopening. POSIX
  // allows either value for a target folder that is not empty.
  EXPECT_TRUE(failed.error().errnum() == ENOTEMPTY || failed.error().errnum() == EEXIST);

  fs::remove(live);
  // The size is still 1000, so this write tries to rotate again. Closing fails because no file is
  // open, and that path reopens the live file, creating it empty. The record goes there without
  // any rename.
  const std::string after = writeRecords(*writer, 11, 12);
  EXPECT_EQ(contents(live), after);
}

// A record that the file system takes only in part (here at a file size limit, as on a full disk)
// is taken out again, so the records written once there is room each stand whole on their own line.
TEST_F(LogFolderTest, ARecordCutShortByTheDiskIsTakenOutWhole) {
  // The segment limit of one mebibyte keeps rotation out of this test.
  auto writer = openWriter(1 << 20);
  const std::string before = writeRecords(*writer, 0, 3);

  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, write fails with EFBIG instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  // 300 bytes are in the file and the limit is 350, so the system takes 50 bytes of the next
  // record and refuses the rest. The writer then cuts the file back from 350 to 300.
  tight.rlim_cur = before.size() + kRecordBytes / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // Checked only after the limit and the signal handler are restored, so a failing ASSERT cannot
  // leave them changed for later tests.
  const auto cut = writer->write(record(3));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().errnum(), EFBIG);
  const std::string after = writeRecords(*writer, 4, 6);
  EXPECT_EQ(contents(live), before + after);
}

TEST_F(LogFolderTest, CloseWithoutAnOpenFileIsInvalidArgument) {
  auto writer = openWriter();
  ASSERT_TRUE(writer->Close().has_value());
  const auto closedAgain = writer->Close();
  // The file is empty, so write skips rotation and goes straight to the check for an open file.
  const auto written = writer->write("late\n");
  for (const auto& error : {closedAgain.error(), written.error()}) {
    EXPECT_EQ(error.message(), "invalid argument");
    EXPECT_TRUE(error.is(base::Kind::InvalidArgument));
  }
}

// ---- Concurrency ----

// Half the workers log through a Logger, half write formatted records to the writer directly, while
// another thread keeps changing the limit and reading: every line of every file must be one whole
// record, and every record must be somewhere.
TEST_F(LogFolderTest, ConcurrentRecordsAreNeverSplit) {
  constexpr int kWorkers = 8;
  constexpr int kRecords = 400;
  auto writer = openWriter(2048);
  auto logger = std::make_shared<Logger>(writer, std::make_shared<LevelVar>(Level::Info));

  std::atomic<bool> done = false;
  std::thread meddler([&] {
    while (!done.load()) {
      // The limit stays at 0, so this competes for the writer's lock without deleting segments
      // that the final count needs. Read takes no lock; if it runs between the rename and the
      // creation of the new file, it finds none and returns empty text, which is no failure.
      EXPECT_TRUE(writer->SetMaxTotalBytes(0).has_value());
      EXPECT_TRUE(Read(live).has_value());
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker number is copied because the loop variable moves on. The rest is captured by
    // reference, which holds because the threads are joined before those variables go away.
    workers.emplace_back([&, w] {
      std::string line;
      for (int i = 0; i < kRecords; ++i) {
        // Padding runs from 0 to 288 bytes in steps of three, so files fill up unevenly while the
        // padding stays far below the 2048-byte segment limit.
        const std::string padding(static_cast<std::size_t>(i % 97) * 3, 'p');
        if (w % 2 == 0) {
          logger->info("Quorin Rededez test record", {{"worker", w}, {"seq", i}, {"pad", padding}});
        } else {
          line.clear();
          appendRecord(line, base::Time{}, Level::Info, "direct record",
                       {{"worker", w}, {"seq", i}, {"pad", padding}});
          EXPECT_TRUE(writer->write(line).has_value());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Set only after the workers are joined, so the other thread keeps interfering for as long as
  // records are being written.
  done = true;
  meddler.join();

  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  auto files = segmentPaths(dir.path());
  files.push_back(live);
  for (const auto& file : files) {
    const std::string text = contents(file);
    if (file != live) {
      EXPECT_LE(text.size(), 2048u) << file;
    }
    // Also guards the loop below: with a newline at the end, find cannot come back empty-handed.
    ASSERT_TRUE(text.ends_with("\n")) << file;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      boost::system::error_code ec;
      // parse rejects anything left over after the first value, so two records run together on one
      // line fail just as a cut one does.
      const boost::json::value value = boost::json::parse(line, ec);
      ASSERT_FALSE(ec) << file << ": " << line;
      const auto& object = value.as_object();
      seen.emplace(object.at("worker").as_int64(), object.at("seq").as_int64());
    }
  }
  // Each worker and sequence pair counts once, so one lost record leaves fewer than 8 × 400 = 3200
  // entries.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWorkers * kRecords));
}

}  // namespace
}  // namespace connectlog
