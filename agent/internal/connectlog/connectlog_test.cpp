/*
 * Checks the logger from the finished line down to the descriptor. Most tests log through a Logger
 * into a writer that keeps each call's bytes, then parse the captured lines back as JSON; what
 * parsing would hide, such as escapes and number spelling, is checked in the raw text. Small
 * writers with scripted behaviour stand in for failures and for a writer that itself logs. Time
 * tests change the process-wide TZ variable for their own scope, so they must not run beside other
 * threads that read the time zone.
 */
#include "agent/internal/connectlog/connectlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace connectlog {
namespace {

using namespace std::chrono_literals;

// Keeps every write call apart. Deliberately unsynchronized: the logger must serialize writes.
class CaptureWriter : public Writer {
 public:
  base::Result<std::size_t> write(std::string_view bytes) override {
    // The view points into a line buffer that the logger fills again for its next record, so the
    // bytes are copied.
    writes.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> writes;
};

// Records which writer ran, in order, and answers with a fixed result.
class ScriptedWriter : public Writer {
 public:
  ScriptedWriter(std::string name, std::vector<std::string>& calls, bool fails)
      : name_(std::move(name)), calls_(calls), fails_(fails) {}
  base::Result<std::size_t> write(std::string_view bytes) override {
    // Recorded before the result is chosen, so that a failing call shows up in the order too.
    calls_.push_back(name_ + ":" + std::string(bytes));
    if (fails_) return base::fail(name_ + " failed");
    return bytes.size();
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  bool fails_;
};

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set before is removed again, not left behind empty.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

boost::json::object parseLine(std::string_view line) {
  EXPECT_TRUE(line.ends_with('\n')) << line;
  // The first newline must also be the last character, which rules out a second line in the same
  // write.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line: " << line;
  boost::json::value v = boost::json::parse(line);
  EXPECT_TRUE(v.is_object()) << line;
  // A failed EXPECT does not leave the function, so a value that is no object needs a fallback
  // here.
  return v.is_object() ? v.as_object() : boost::json::object();
}

// "YYYY-MM-DDThh:mm:ss", an optional fraction of 1 to 9 digits not ending in 0, then "Z" or
// "+hh:mm" / "-hh:mm". (Checked by hand: std::regex trips a false warning in sanitizer builds.)
bool hasTimeShape(std::string_view text) {
  // Pattern letters: d a digit, s a sign; anything else stands for itself.
  const auto fits = [](char c, char p) {
    if (p == 'd') return c >= '0' && c <= '9';
    if (p == 's') return c == '+' || c == '-';
    return c == p;
  };
  // Consumes the pattern from the front of the text when it fits and leaves the text untouched
  // when it does not, so an optional part can simply be tried.
  const auto matches = [&](std::string_view pattern) {
    if (text.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (!fits(text[i], pattern[i])) return false;
    }
    text.remove_prefix(pattern.size());
    return true;
  };
  if (!matches("dddd-dd-ddTdd:dd:dd")) return false;
  if (matches(".")) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // The count is tested first, so that digits - 1 cannot wrap below zero. A fraction of .12
    // passes; .120 fails for its trailing zero, and a lone dot for having no digits.
    if (digits < 1 || digits > 9 || text[digits - 1] == '0') return false;
    text.remove_prefix(digits);
  }
  // Nothing may follow the zone: the first form compares the whole rest, the second demands that
  // nothing is left.
  return text == "Z" || (matches("sdd:dd") && text.empty());
}

std::string textOf(const boost::json::object& record, std::string_view key) {
  return std::string(record.at(key).as_string());
}

// Boost.JSON objects iterate in insertion order, so the keys come back in the order the line had
// them.
std::vector<std::string> keysOf(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// The test keeps its own hold on the writer and the level var, to read the output and move the
// level while the logger uses both. The logger is declared last because it is built from the other
// two.
struct LoggerFixture : ::testing::Test {
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::shared_ptr<LevelVar> level = std::make_shared<LevelVar>(Level::Info);
  Logger logger{out, level};
};

// ---- Line format ----

TEST_F(LoggerFixture, RecordIsOneWriteOfOneJsonLineWithKeysInOrderAndTypedValues) {
  const std::string address = "127.0.0.1:53000";
  // The characters <, > and & are there for the escaping checks at the end of this test.
  const std::string_view site = "https://example.test/<a>&b";
  const base::Error error = base::wrap("read preferences", base::Error("permission denied"));
  logger.info("Quorin Rededez is listening", {{"address", address},
                                              {"site", site},
                                              {"version", "1.2.3"},
                                              {"in_flight", 3},
                                              {"size", std::uint64_t{18446744073709551615u}},
                                              {"delta", std::int64_t{-7}},
                                              {"ratio", 0.25},
                                              {"whole", 2.0},
                                              {"headless", true},
                                              {"error", error}});

  ASSERT_EQ(out->writes.size(), 1u);
  const std::string& line = out->writes[0];
  const boost::json::object record = parseLine(line);
  EXPECT_EQ(keysOf(record),
            (std::vector<std::string>{"time", "level", "msg", "address", "site", "version",
                                      "in_flight", "size", "delta", "ratio", "whole", "headless",
                                      "error"}));
  EXPECT_EQ(textOf(record, "level"), "INFO");
  EXPECT_EQ(textOf(record, "msg"), "Quorin Rededez is listening");
  EXPECT_EQ(textOf(record, "site"), site);
  EXPECT_EQ(textOf(record, "version"), "1.2.3");
  EXPECT_EQ(record.at("in_flight").as_int64(), 3);
  // The largest 64-bit unsigned value does not fit a signed integer, so it would come out wrong if
  // the logger narrowed it to int64.
  EXPECT_EQ(record.at("size").as_uint64(), 18446744073709551615u);
  EXPECT_EQ(record.at("delta").as_int64(), -7);
  EXPECT_EQ(record.at("ratio").as_double(), 0.25);
  EXPECT_TRUE(record.at("headless").as_bool());
  EXPECT_EQ(textOf(record, "error"), "read preferences: permission denied");
  // Needs the raw text: the comma right after the 2 proves that no fraction was written.
  EXPECT_NE(line.find(R"("whole":2,)"), std::string::npos) << "no .0 on integral floats: " << line;
  // Parsing turns the escapes back into the plain characters, so just the raw line can show that
  // they were used.
  EXPECT_NE(line.find(R"(\u003ca\u003e\u0026b)"), std::string::npos) << line;
  EXPECT_EQ(line.find("<"), std::string::npos) << line;
}

TEST_F(LoggerFixture, TimeIsLocalRFC3339WithTrimmedFractionAndOffset) {
  // POSIX zone strings count hours west of UTC as positive, so XYZ-5:30 stands for +05:30 and
  // ABC+3 for -03:00.
  for (const char* zone : {"UTC0", "XYZ-5:30", "ABC+3"}) {
    ScopedTimeZone tz(zone);
    const base::Time before = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
    logger.warn("tick");
    const std::string text(parseLine(out->writes.back()).at("time").as_string());
    EXPECT_TRUE(hasTimeShape(text)) << text;
    const base::Result<base::Time> parsed = base::parseRFC3339(text);
    ASSERT_TRUE(parsed) << text;
    // Compared at nanosecond precision: a line that cut digits off its fraction could parse to a
    // moment before the call.
    EXPECT_GE(*parsed, before);
  }
  // The writes line up with the zones of the loop, one record for each.
  EXPECT_TRUE(out->writes[0].find("Z\"") != std::string::npos) << out->writes[0];
  EXPECT_TRUE(out->writes[1].find("+05:30\"") != std::string::npos) << out->writes[1];
  EXPECT_TRUE(out->writes[2].find("-03:00\"") != std::string::npos) << out->writes[2];
}

TEST(RecordTest, WholeLineForAFixedTime) {
  ScopedTimeZone tz("XYZ-5:30");
  // 1'700'000'000 is 2023-11-14T22:13:20 in UTC; five and a half hours more give 03:43:20 on the
  // next day, and the 120 ms shrink to .12.
  const base::Time t{std::chrono::seconds(1'700'000'000) + 120ms};
  std::string line;
  appendRecord(line, t, Level::Error, "Quorin Rededez stopped", {{"error", "boom"}, {"code", 2}});
  EXPECT_EQ(line,
            R"({"time":"2023-11-15T03:43:20.12+05:30","level":"ERROR","msg":"Quorin Rededez stopped","error":"boom","code":2})"
            "\n");
}

// ---- Levels ----

TEST_F(LoggerFixture, RecordsBelowTheLevelAreSkippedAndTheLevelCanChangeWhileRunning) {
  struct Case {
    Level minimum;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
  };
  for (const Case& c : cases) {
    // The logger shares this level var, so the new minimum counts from the next call without
    // building another logger.
    level->set(c.minimum);
    out->writes.clear();
    logger.debug("d");
    logger.info("i");
    logger.warn("w");
    logger.error("e");
    std::vector<std::string> levels;
    for (const auto& line : out->writes) levels.push_back(textOf(parseLine(line), "level"));
    EXPECT_EQ(levels, c.written) << levelName(c.minimum);
    // Debug is the lowest level used here, so it is enabled under a minimum of Debug and under
    // none of the others.
    EXPECT_EQ(logger.enabled(Level::Debug), c.minimum == Level::Debug);
  }
}

TEST(LevelTest, ParseAndNormalize) {
  struct Case {
    std::string_view name;
    Level parsed;
    std::string_view normalized;
  };
  // Blanks are trimmed at the ends but not inside, so "de bug" is unknown. Near misses such as
  // "warning" and "err" fall back to info as well; no prefix or alias is accepted.
  const Case cases[] = {
      {"debug", Level::Debug, "debug"},  {" Warn ", Level::Warn, "warn"},
      {"\tERROR\n", Level::Error, "error"}, {"info", Level::Info, "info"},
      {"INFO", Level::Info, "info"},     {"warning", Level::Info, "info"},
      {"err", Level::Info, "info"},      {"", Level::Info, "info"},
      {"de bug", Level::Info, "info"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLevel(c.name), c.parsed) << c.name;
    EXPECT_EQ(NormalizeLevel(c.name), c.normalized) << c.name;
  }
}

TEST(LevelTest, NamesOfLevelsInBetween) {
  EXPECT_EQ(levelName(Level::Warn), "WARN");
  // The distances are 2 - 0, -6 - (-4) and 12 - 8, so the ends of the scale are covered as well as
  // a gap.
  EXPECT_EQ(levelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(levelName(static_cast<Level>(-6)), "DEBUG-2");
  EXPECT_EQ(levelName(static_cast<Level>(12)), "ERROR+4");
}

// ---- Writers ----

TEST(TeeWriterTest, WritesSecondaryFirstAndAnswersWithPrimarysResult) {
  struct Case {
    bool primaryFails;
    bool secondaryFails;
  };
  // A failing secondary must neither keep the primary from running nor show in the result; a
  // failing primary must show although the secondary succeeded.
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}}) {
    std::vector<std::string> calls;
    teeWriter tee(std::make_shared<ScriptedWriter>("primary", calls, c.primaryFails),
                  std::make_shared<ScriptedWriter>("secondary", calls, c.secondaryFails));
    const base::Result<std::size_t> result = tee.write("line\n");
    EXPECT_EQ(calls, (std::vector<std::string>{"secondary:line\n", "primary:line\n"}));
    if (c.primaryFails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "primary failed");
    } else {
      ASSERT_TRUE(result);
      // Four letters and the newline.
      EXPECT_EQ(*result, 5u);
    }
  }
}

TEST(FdWriterTest, WritesEverythingThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Larger than a pipe's buffer, so the writer sees partial writes while the reader drains it.
  const std::string payload(1 << 20, 'x');
  std::string received;
  // The reader must run beside the writer: once the pipe is full, write() blocks until someone
  // drains it.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  FdWriter writer(fds[1]);
  const base::Result<std::size_t> result = writer.write(payload);
  ::close(fds[1]);
  // The write end has to be closed before this join, since the reader's loop ends when read()
  // reports end of file.
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, payload.size());
  EXPECT_EQ(received, payload);
}

TEST(FdWriterTest, FailureIsAnErrorValueAndTheLoggerCarriesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The descriptor number is already closed, so write() fails with EBADF at once, as long as
  // nothing opens a descriptor in between.
  auto writer = std::make_shared<FdWriter>(fds[1]);
  const base::Result<std::size_t> result = writer->write("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().errnum(), EBADF);
  Logger logger(writer, std::make_shared<LevelVar>());
  // There is no output to compare; the check is that the call returns normally although its writer
  // fails.
  logger.error("nobody hears this");
  ::close(fds[0]);
}

// A writer that logs from inside write(), as a file writer reporting its own trouble might.
class LoggingWriter : public Writer {
 public:
  // The side logger is held by reference and must outlive this writer.
  LoggingWriter(std::shared_ptr<Writer> out, Logger& side) : out_(std::move(out)), side_(side) {}
  base::Result<std::size_t> write(std::string_view bytes) override {
    // Runs while the outer record's bytes are still waiting to be written. The 300 characters
    // outgrow the outer record's 200, so a shared line buffer would be overwritten or moved under
    // the view in `bytes`.
    side_.warn("rotation failed", {{"detail", std::string(300, 'r')}});
    return out_->write(bytes);
  }

 private:
  std::shared_ptr<Writer> out_;
  Logger& side_;
};

TEST(LoggerTest, WriterThatLogsDoesNotDisturbTheRecordBeingWritten) {
  auto sideOut = std::make_shared<CaptureWriter>();
  Logger side(sideOut, std::make_shared<LevelVar>());
  auto mainOut = std::make_shared<CaptureWriter>();
  // The side logger is a separate one with its own mutex, because this logger's mutex is held
  // while its writer runs.
  Logger logger(std::make_shared<LoggingWriter>(mainOut, side), std::make_shared<LevelVar>());
  logger.info("Quorin Rededez started", {{"detail", std::string(200, 'm')}});
  ASSERT_EQ(mainOut->writes.size(), 1u);
  EXPECT_EQ(textOf(parseLine(mainOut->writes[0]), "msg"), "Quorin Rededez started");
  ASSERT_EQ(sideOut->writes.size(), 1u);
  EXPECT_EQ(textOf(parseLine(sideOut->writes[0]), "msg"), "rotation failed");
}

// ---- Concurrency ----

TEST_F(LoggerFixture, ManyThreadsNeverInterleaveRecords) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread has its own letter and length, from 50 characters for thread 0 to 330 for
      // thread 7, so that records differ in size.
      const std::string payload(50 + t * 40, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) {
        logger.info("Quorin Rededez record", {{"thread", t}, {"i", i}, {"payload", payload}});
        // Sets the level it already has, so the store races with the other threads' reads but no
        // record is filtered out.
        if (i == kRecords / 2) level->set(Level::Info);  // level changes while others log
      }
    });
  }
  for (auto& t : threads) t.join();

  // All 8 * 500 = 4000 records must be there. The capture writer has no lock of its own, so
  // overlapping writes could lose or damage some.
  ASSERT_EQ(out->writes.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : out->writes) {
    const boost::json::object record = parseLine(line);
    const auto t = static_cast<int>(record.at("thread").as_int64());
    // Threads may mix in any order, so each has its own counter for the next index expected from
    // it.
    ASSERT_EQ(record.at("i").as_int64(), next[t]++) << "records of one thread stay in order";
    // The length is worked out again from the thread number, which catches a payload that was cut
    // or joined with another.
    ASSERT_EQ(record.at("payload").as_string().size(), 50u + t * 40) << line;
  }
}

TEST(DefaultLoggerTest, IsOneLoggerAtInfo) {
  const std::shared_ptr<Logger> logger = defaultLogger();
  // Compares pointers: a second call must hand out the same logger, not an equal one.
  EXPECT_EQ(logger, defaultLogger());
  EXPECT_TRUE(logger->enabled(Level::Info));
  EXPECT_FALSE(logger->enabled(Level::Debug));
}

}  // namespace
}  // namespace connectlog
