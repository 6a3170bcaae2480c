/*
 * Turns nanosecond instants into RFC 3339 text and back. Formatting splits the count into whole
 * seconds and a fraction, then the seconds into a day number and a second of the day, and writes
 * the digits into a stack buffer. Parsing moves a Reader over the text, checks its shape before
 * the ranges of date and time, and ends in overflow-checked arithmetic. Nothing is kept between
 * calls; the one outside input is the process's time zone, read when local text is asked for.
 */
#include "agent/internal/base/time.h"

#include <ctime>
#include <limits>

#include "agent/internal/base/strings.h"

namespace base {

namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity, where the built-in division rounds toward zero. For -1 over
// 1'000'000'000 the quotient is 0 with remainder -1, so the result is -1 and appendRFC3339 is left
// with a fraction of 999'999'999 instead of a negative one.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Fills the field from its last digit back, which pads with zeros on the left: 7 in two digits
// gives "07". Digits that do not fit are dropped, so callers pass values within the width.
char* putDigits(char* p, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + count;
}

// The local offset from UTC in seconds at the given instant, 0 when the system cannot say.
long localOffset(std::int64_t unixSeconds) {
  const auto seconds = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

}  // namespace

void appendRFC3339(std::string& out, Time t, bool local) {
  const std::int64_t nanos = t.time_since_epoch().count();
  const std::int64_t seconds = floorDiv(nanos, kNanosPerSecond);
  const auto fraction = static_cast<unsigned>(nanos - seconds * kNanosPerSecond);
  const long offset = local ? localOffset(seconds) : 0;

  // With the offset added first, the calendar arithmetic below yields the local wall time, over
  // day and year borders too.
  const std::int64_t wall = seconds + offset;
  // Rounding down keeps the second of the day in 0..86'399 before 1970: a wall of -1 is day -1,
  // second 86'399, thus 23:59:59.
  const std::int64_t dayNumber = floorDiv(wall, kSecondsPerDay);
  const auto secondOfDay = static_cast<unsigned>(wall - dayNumber * kSecondsPerDay);
  const year_month_day date{sys_days{days{dayNumber}}};

  // Years stay within 1677..2262 for a nanosecond int64, so four digits always suffice.
  char text[40];
  char* p = putDigits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(date.day()), 2);
  *p++ = 'T';
  p = putDigits(p, secondOfDay / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay % 60, 2);
  if (fraction != 0) {
    *p++ = '.';
    // 250'000'000 is written as "250000000" and cut back to "25". The loop ends before the dot
    // because a fraction other than 0 has a digit other than '0'.
    p = putDigits(p, fraction, 9);
    while (p[-1] == '0') --p;
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    // The sign is already written, so the magnitude is split: -18'000 seconds are 300 minutes,
    // giving "-05:00".
    const auto minutes = static_cast<unsigned>((offset < 0 ? -offset : offset) / 60);
    p = putDigits(p, minutes / 60, 2);
    *p++ = ':';
    p = putDigits(p, minutes % 60, 2);
  }
  out.append(text, p);
}

std::string formatRFC3339(Time t, bool local) {
  std::string out;
  appendRFC3339(out, t, local);
  return out;
}

namespace {

// Walks the text left to right; every step either consumes what it expects or reports false.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t offset() const { return pos_; }
  bool atEnd() const { return pos_ == text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  // peek() gives '\0' both at the end and for a NUL byte in the text, so the end is asked for
  // separately.
  bool literal(char c) {
    if (peek() != c || atEnd()) return false;
    ++pos_;
    return true;
  }

  // A failure leaves the position and the value untouched, so the offset in the error is the start
  // of the field: "2024-1-01" fails at 5. The subtraction cannot wrap, as pos_ never passes the
  // size.
  bool digits(int count, int& value) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    int result = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      result = result * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    value = result;
    return true;
  }

  // As many digits as follow (at least one is checked by the caller), scaled to nanoseconds.
  // Reads past nine digits only to count them.
  int fractionDigits(std::int64_t& nanos) {
    int count = 0;
    std::int64_t value = 0;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      // Later digits are left out of the value, so a long run of them cannot overflow it.
      if (count < 9) value = value * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    // For ".25" the value 25 is multiplied by ten seven times, giving 250'000'000.
    for (int i = count; i < 9; ++i) value *= 10;
    nanos = value;
    return count;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Time> parseRFC3339(std::string_view text) {
  Reader in(text);
  const auto bad = [&](std::string_view reason) {
    std::string message = "parsing time ";
    message += quote(text);
    message += ": ";
    message += reason;
    return fail(std::move(message));
  };
  // The reader is captured by reference, so the offset is where reading stands when the error is
  // made.
  const auto expected = [&](std::string_view what) {
    std::string reason = "expected ";
    reason += what;
    reason += " at offset ";
    reason += std::to_string(in.offset());
    return bad(reason);
  };

  int yearValue = 0, monthValue = 0, dayValue = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, yearValue)) return expected("four-digit year");
  if (!in.literal('-')) return expected("'-' after the year");
  if (!in.digits(2, monthValue)) return expected("two-digit month");
  if (!in.literal('-')) return expected("'-' after the month");
  if (!in.digits(2, dayValue)) return expected("two-digit day");
  if (!in.literal('T')) return expected("'T' between date and time");
  if (!in.digits(2, hour)) return expected("two-digit hour");
  if (!in.literal(':')) return expected("':' after the hour");
  if (!in.digits(2, minute)) return expected("two-digit minute");
  if (!in.literal(':')) return expected("':' after the minute");
  if (!in.digits(2, second)) return expected("two-digit second");

  std::int64_t fraction = 0;
  if (in.literal('.')) {
    const int count = in.fractionDigits(fraction);
    if (count == 0) return expected("fractional digits after '.'");
    if (count > 9) return bad("more than nine fractional digits");
  }

  long offset = 0;
  // Asked before 'Z' is tried, so that text without a zone gets a reason of its own.
  if (in.atEnd()) return bad("missing time zone");
  if (!in.literal('Z')) {
    const char sign = in.peek();
    if (sign != '+' && sign != '-') return expected("time zone 'Z' or ±hh:mm");
    in.literal(sign);
    int offsetHours = 0, offsetMinutes = 0;
    if (!in.digits(2, offsetHours)) return expected("two-digit zone hour");
    if (!in.literal(':')) return expected("':' in the time zone");
    if (!in.digits(2, offsetMinutes)) return expected("two-digit zone minute");
    if (offsetHours > 23 || offsetMinutes > 59) return bad("time zone offset out of range");
    // "-05:30" gives 330 minutes, thus -19'800 seconds; subtracting that below moves the instant
    // later, to UTC.
    offset = (offsetHours * 60L + offsetMinutes) * 60L;
    if (sign == '-') offset = -offset;
  }
  if (!in.atEnd()) return expected("end of text after the time zone");

  // Date and time ranges wait until the whole text has the right shape. The month is checked by
  // itself because date.ok() would also refuse month 13, but under the reason for the day.
  if (monthValue < 1 || monthValue > 12) return bad("month out of range");
  const year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                            day{static_cast<unsigned>(dayValue)}};
  // Knows the length of each month and leap years: 2024-02-29 passes, 1900-02-29 does not.
  if (!date.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  // Four-digit years keep these seconds far from overflow; only the nanosecond count can overflow.
  const std::int64_t seconds = sys_days{date}.time_since_epoch().count() * kSecondsPerDay +
                               hour * 3600L + minute * 60L + second - offset;
  // Borrowing a second for negative times keeps the earliest representable instant in range.
  std::int64_t wholeSeconds = seconds;
  if (wholeSeconds < 0 && fraction > 0) {
    // The earliest instant arrives as -9'223'372'037 seconds plus 145'224'192 ns, and those
    // seconds alone would overflow as nanoseconds. It becomes -9'223'372'036 seconds and
    // -854'775'808 ns, which adds up to exactly INT64_MIN.
    wholeSeconds += 1;
    fraction -= kNanosPerSecond;
  }
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(wholeSeconds, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, fraction, &nanos)) {
    return bad("outside the representable years 1677 to 2262");
  }
  return Time{std::chrono::nanoseconds{nanos}};
}

// The floor matters before the epoch: -1 ns gives -1, where duration_cast would give 0.
std::int64_t unixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace base
