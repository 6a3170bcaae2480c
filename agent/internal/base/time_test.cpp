/*
 * Holds the time functions to tables of fixed texts and nanosecond counts. Canonical texts must
 * survive both directions, other spellings must come out canonical, and refused texts must give
 * the exact error message. The tests for local time share a fixture, because TZ belongs to the
 * whole process and has to be put back after each of them.
 */
#include "agent/internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace base {
namespace {

Time fromNanos(std::int64_t nanos) { return Time{std::chrono::nanoseconds{nanos}}; }

// Times whose text is canonical: formatting gives the text and parsing the text gives the time back.
TEST(Time, CanonicalTextBothWays) {
  // The negative rows need division that rounds down: -1 ns is the last nanosecond of 1969, not a
  // negative fraction of 1970. The last two rows are the ends of int64; INT64_MIN parses because
  // the parser borrows a second before it multiplies.
  const struct {
    std::int64_t nanos;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {123'456'789, "1970-01-01T00:00:00.123456789Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-500'000'000, "1969-12-31T23:59:59.5Z"},
      {1'709'296'205'000'000'000, "2024-03-01T12:30:05Z"},
      {1'709'251'199'000'000'000, "2024-02-29T23:59:59Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(fromNanos(c.nanos)), c.text);
    const Result<Time> parsed = parseRFC3339(c.text);
    // An assertion rather than an expectation, since the next line reads the value, which a failed
    // parse does not have.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->time_since_epoch().count(), c.nanos) << c.text;
  }
}

// Compares through the UTC text, so each row shows the shift: 00:30:05 at -05:30 is 06:00:05 in
// UTC, and +23:59 takes 12:30:05.7 on 1 March back to 12:31:05.7 on 29 February. Trailing zeros in
// the fraction go, and "-00:00" comes back as "Z".
TEST(Time, ParsesOtherSpellingsOfTheSameInstant) {
  const struct {
    std::string_view in;
    std::string_view utc;
  } cases[] = {
      {"2024-03-01T12:30:05.250000000Z", "2024-03-01T12:30:05.25Z"},
      {"2024-03-01T12:30:05.000Z", "2024-03-01T12:30:05Z"},
      {"2024-03-01T13:30:05+01:00", "2024-03-01T12:30:05Z"},
      {"2024-03-01T00:30:05-05:30", "2024-03-01T06:00:05Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-03-01T12:30:05+00:00", "2024-03-01T12:30:05Z"},
      {"2024-03-01T12:30:05-00:00", "2024-03-01T12:30:05Z"},
      {"2024-03-01T12:30:05.7+23:59", "2024-02-29T12:31:05.7Z"},
  };
  for (const auto& c : cases) {
    const Result<Time> parsed = parseRFC3339(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().message();
    EXPECT_EQ(formatRFC3339(*parsed), c.utc) << c.in;
  }
}

// The offsets in the reasons pin down where the reader stops: after "00:00:00." it stands at 20,
// just past the dot. Years 9999 and 0001 overflow in the multiplication to nanoseconds. The last
// two rows lie one nanosecond beyond either end of the range and overflow only when the fraction
// is added.
TEST(Time, RefusesMalformedOrOutOfRangeText) {
  const struct {
    std::string_view in;
    std::string_view reason;
  } cases[] = {
      {"", "expected four-digit year at offset 0"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-01-01T00:00:60Z", "second out of range"},
      {"2024-01-01T00:00:00.1234567890Z", "more than nine fractional digits"},
      {"2024-01-01T00:00:00.Z", "expected fractional digits after '.' at offset 20"},
      {"2024-01-01T00:00:00", "missing time zone"},
      {"2024-01-01T00:00:00.5", "missing time zone"},
      {"2024-01-01T00:00:00Zjunk", "expected end of text after the time zone at offset 20"},
      {"2024-01-01T00:00:00+01:00 ", "expected end of text after the time zone at offset 25"},
      {"2024-01-01t00:00:00Z", "expected 'T' between date and time at offset 10"},
      {"2024-01-01 00:00:00Z", "expected 'T' between date and time at offset 10"},
      {"2024-01-01T00:00:00z", "expected time zone 'Z' or ±hh:mm at offset 19"},
      {"2024-01-01T00:00:00+0100", "expected ':' in the time zone at offset 22"},
      {"2024-01-01T00:00:00+1:00", "expected two-digit zone hour at offset 20"},
      {"2024-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"2024-01-01T00:00:00+01:60", "time zone offset out of range"},
      {"2024-1-01T00:00:00Z", "expected two-digit month at offset 5"},
      {"-2024-01-01T00:00:00Z", "expected four-digit year at offset 0"},
      {"2024-01-01T00:00", "expected ':' after the minute at offset 16"},
      {"9999-12-31T23:59:59Z", "outside the representable years 1677 to 2262"},
      {"0001-01-01T00:00:00Z", "outside the representable years 1677 to 2262"},
      {"2262-04-11T23:47:16.854775808Z", "outside the representable years 1677 to 2262"},
      {"1677-09-21T00:12:43.145224191Z", "outside the representable years 1677 to 2262"},
  };
  for (const auto& c : cases) {
    const Result<Time> parsed = parseRFC3339(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.in;
    // The input goes between the quotes unchanged, so a row for this table must hold nothing that
    // quote() escapes; such input has the test below.
    const std::string want = "parsing time \"" + std::string(c.in) + "\": " + std::string(c.reason);
    EXPECT_EQ(parsed.error().message(), want);
  }
}

TEST(Time, ErrorQuotesHostileInput) {
  // The length is given because the text has a NUL in it, where a view made from the bare literal
  // would end.
  const Result<Time> parsed = parseRFC3339(std::string_view("\"\n\0\xff", 4));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "parsing time \"\\\"\\n\\x00\\xff\": expected four-digit year at offset 0");
}

// -1'000'000 ns is exactly -1 ms, while one nanosecond earlier already counts as -2.
TEST(Time, UnixMillisRoundsDown) {
  const struct {
    std::int64_t nanos;
    std::int64_t millis;
  } cases[] = {{0, 0}, {999'999, 0}, {1'000'000, 1}, {1'500'000'000, 1500}, {-1, -1}, {-1'000'000, -1},
               {-1'000'001, -2}};
  for (const auto& c : cases) EXPECT_EQ(unixMillis(fromNanos(c.nanos)), c.millis) << c.nanos;
}

// Sets TZ for one test and puts the previous value back afterwards.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the pointer from getenv may not survive the setenv in useZone.
    // An unset TZ leaves saved_ empty, which TearDown tells apart from a TZ set to empty text.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library take up the restored zone, so that later tests do not run in this test's
    // zone.
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r, which the formatting uses, is not required to look at TZ again by itself.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Local text is asked for, yet 'Z' is written, because it depends on the offset being zero.
TEST_F(LocalTime, UtcZoneWritesZ) {
  useZone("UTC");
  EXPECT_EQ(formatRFC3339(fromNanos(1'709'296'205'250'000'000), true), "2024-03-01T12:30:05.25Z");
}

// Berlin appears in winter and summer for its two offsets, two rows cross into another year, and
// Kolkata has an offset with a half hour. The zones are looked up by name, so the system needs its
// time zone database.
TEST_F(LocalTime, FixedZonesWriteWallTimeAndOffset) {
  const struct {
    const char* zone;
    std::string_view utc;
    std::string_view local;
  } cases[] = {
      {"Europe/Berlin", "2024-01-15T12:00:00Z", "2024-01-15T13:00:00+01:00"},
      {"Europe/Berlin", "2024-07-15T12:00:00.25Z", "2024-07-15T14:00:00.25+02:00"},
      {"Europe/Berlin", "2024-12-31T23:30:00Z", "2025-01-01T00:30:00+01:00"},
      {"America/New_York", "2024-01-01T03:00:00Z", "2023-12-31T22:00:00-05:00"},
      {"Asia/Kolkata", "2024-01-01T00:00:00Z", "2024-01-01T05:30:00+05:30"},
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    const Result<Time> t = parseRFC3339(c.utc);
    ASSERT_TRUE(t.has_value());
    const std::string local = formatRFC3339(*t, true);
    EXPECT_EQ(local, c.local) << c.zone;
    // A text that fails to parse becomes the epoch here, which is not the instant of any row, so
    // the comparison fails.
    EXPECT_EQ(parseRFC3339(local).value_or(Time{}), *t) << "the local text names the same instant";
  }
}

}  // namespace
}  // namespace base
