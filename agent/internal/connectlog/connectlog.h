#pragma once

// The structured logger: one JSON object per record and line, keys `time`, `level`, `msg`, then the
// record's attributes in call order, each record written whole with one write call.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"

namespace connectlog {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn" and "error" (any case, blanks around) give their levels; anything else, even
// "info" or "warning", gives Info.
Level ParseLevel(std::string_view name);
// Trimmed and lower-cased; one of "debug", "info", "warn", "error" stays, anything else is "info".
std::string NormalizeLevel(std::string_view name);
// "DEBUG", "INFO", "WARN", "ERROR"; a level in between is named after the one below it plus the
// distance, "INFO+2".
std::string levelName(Level level);

// The minimum level of a logger; may change while other threads log.
class LevelVar {
 public:
  explicit LevelVar(Level level = Level::Info) : level_(static_cast<int>(level)) {}
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void set(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all the bytes or fails; the count is the bytes written.
  virtual base::Result<std::size_t> write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own (standard output, an open file), finishing partial
// writes and retrying on EINTR.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<std::size_t> write(std::string_view bytes) override;

 private:
  int fd_;
};

// Writes to `secondary` first and ignores its result, then to `primary` and returns its result.
struct teeWriter final : Writer {
  teeWriter(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> secondary)
      : primary(std::move(primary)), secondary(std::move(secondary)) {}
  base::Result<std::size_t> write(std::string_view bytes) override;

  std::shared_ptr<Writer> primary;
  std::shared_ptr<Writer> secondary;
};

// The value of an attribute. It refers to text it does not own, so build attributes inside the
// logging call, where the strings they come from live until the record is written.
class Value {
 public:
  Value(const char* text) : v_(text != nullptr ? std::string_view(text) : std::string_view()) {}
  Value(std::string_view text) : v_(text) {}
  Value(const std::string& text) : v_(std::string_view(text)) {}
  Value(const base::Error& error) : v_(std::string_view(error.message())) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u) : v_(static_cast<std::uint64_t>(u)) {}
  template <std::floating_point F>
  Value(F f) : v_(static_cast<double>(f)) {}

  // Appends the value as JSON.
  void appendJson(std::string& out) const;

 private:
  std::variant<std::string_view, bool, std::int64_t, std::uint64_t, double> v_;
};

struct Attr {
  Attr(std::string_view key, Value value) : key(key), value(value) {}
  std::string_view key;
  Value value;
};

// Records at or above the level var's level are formatted, then written with one call under a
// mutex, so records from many threads never interleave. Write errors are ignored.
class Logger {
 public:
  Logger(std::shared_ptr<Writer> out, std::shared_ptr<LevelVar> level)
      : out_(std::move(out)), level_(std::move(level)) {}

  bool enabled(Level level) const { return level >= level_->level(); }
  const std::shared_ptr<LevelVar>& levelVar() const { return level_; }

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    if (enabled(level)) write(level, msg, attrs);
  }
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Error, msg, attrs);
  }

 private:
  void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

  std::shared_ptr<Writer> out_;
  std::shared_ptr<LevelVar> level_;
  std::mutex mu_;
};

// JSON lines to standard output at Info, for code that was given no logger.
std::shared_ptr<Logger> defaultLogger();

// The line of one record, newline included, appended to `out` (what Logger writes).
void appendRecord(std::string& out, base::Time time, Level level, std::string_view msg,
                  std::initializer_list<Attr> attrs);

}  // namespace connectlog
