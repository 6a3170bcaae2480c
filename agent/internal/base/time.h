#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace base {

// A point in time with nanosecond precision, covering the years 1677 to 2262. There is no separate
// "zero time" value: a time that may be absent is a std::optional<Time>. Time{} is simply the Unix
// epoch.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// RFC 3339 text such as "2024-03-01T12:30:05.25Z": up to nine fractional digits with trailing zeros
// dropped (no dot at all for whole seconds). In UTC by default; with `local`, the local wall time
// with its offset ("+01:00"), still "Z" where the local offset is zero. Thread-safe; a change of the
// TZ variable takes effect after tzset().
std::string formatRFC3339(Time t, bool local = false);
// The same text appended to `out`, without a temporary string.
void appendRFC3339(std::string& out, Time t, bool local = false);

// Reads "YYYY-MM-DDThh:mm:ss[.fraction]" followed by "Z" or "±hh:mm", strictly: upper-case T and Z,
// at most nine fractional digits, every field range-checked. Errors read
// `parsing time "<text>": <reason>`.
Result<Time> parseRFC3339(std::string_view text);

// Milliseconds since the Unix epoch, rounded down (what pages get).
std::int64_t unixMillis(Time t);

}  // namespace base
