/*
 * Turns a log call into one JSON line and passes it to a writer in a single call. Logger::write
 * takes the time, has appendRecord build the line in a buffer of the calling thread, and holds the
 * mutex just for the writer call, so threads format in parallel. The writers beneath push the
 * bytes to a descriptor or pass them on to two other writers. Level names are read leniently from
 * text, but records carry the upper-case form, which can also name levels between the four.
 */
#include "agent/internal/connectlog/connectlog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "agent/internal/base/json.h"
#include "agent/internal/base/strings.h"

namespace connectlog {

// ---- Level names ----

Level ParseLevel(std::string_view name) {
  const std::string clean = base::toLowerASCII(base::trimSpace(name));
  if (clean == "debug") return Level::Debug;
  if (clean == "warn") return Level::Warn;
  if (clean == "error") return Level::Error;
  return Level::Info;
}

// Must accept the same names as ParseLevel; otherwise a name kept here would take effect there as
// Info.
std::string NormalizeLevel(std::string_view name) {
  std::string clean = base::toLowerASCII(base::trimSpace(name));
  if (clean == "debug" || clean == "info" || clean == "warn" || clean == "error") return clean;
  return "info";
}

namespace {

// Picks the nearest named level at or below the value and appends the signed distance: 2 lies
// between Info (0) and Warn (4) and gives INFO+2. Below Debug there is no lower name, so -6 gives
// DEBUG-2.
void appendLevelName(std::string& out, Level level) {
  const int value = static_cast<int>(level);
  const auto named = [&](std::string_view base, int distance) {
    out.append(base);
    if (distance != 0) fmt::format_to(std::back_inserter(out), "{:+d}", distance);
  };
  if (value < static_cast<int>(Level::Info)) {
    named("DEBUG", value - static_cast<int>(Level::Debug));
  } else if (value < static_cast<int>(Level::Warn)) {
    named("INFO", value - static_cast<int>(Level::Info));
  } else if (value < static_cast<int>(Level::Error)) {
    named("WARN", value - static_cast<int>(Level::Warn));
  } else {
    named("ERROR", value - static_cast<int>(Level::Error));
  }
}

}  // namespace

std::string levelName(Level level) {
  std::string name;
  appendLevelName(name, level);
  return name;
}

// ---- Writers ----

base::Result<std::size_t> FdWriter::write(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // The signal came before any byte was taken, so the same remainder is tried again.
      if (errno == EINTR) continue;
      return base::fail(base::Error::fromErrno(errno));
    }
    // The remainder is not empty here, so looping on a zero could go on without progress.
    if (n == 0) return base::fail("short write");
    written += static_cast<std::size_t>(n);
  }
  return written;
}

base::Result<std::size_t> teeWriter::write(std::string_view bytes) {
  (void)secondary->write(bytes);
  return primary->write(bytes);
}

// ---- Records ----

void Value::appendJson(std::string& out) const {
  std::visit(
      [&out](auto v) {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::string_view>) {
          base::json::appendString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else {
          // NaN and infinities come out as null.
          (void)base::json::appendNumber(out, v);
        }
      },
      v_);
}

void appendRecord(std::string& out, base::Time time, Level level, std::string_view msg,
                  std::initializer_list<Attr> attrs) {
  // Neither the time nor the level name ever needs escaping.
  out.append(R"({"time":")");
  base::appendRFC3339(out, time, /*local=*/true);
  out.append(R"(","level":")");
  appendLevelName(out, level);
  out.append(R"(","msg":)");
  base::json::appendString(out, msg);
  for (const Attr& attr : attrs) {
    out.push_back(',');
    base::json::appendString(out, attr.key);
    out.push_back(':');
    attr.value.appendJson(out);
  }
  out.append("}\n");
}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  const base::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());

  // Each thread formats into its own buffer, kept between records so that a record costs no
  // allocation; a writer that logs from inside write() gets a fresh one.
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  thread_local std::string kept;
  thread_local bool keptInUse = false;
  std::string fresh;
  // Read before the flag is set: a nested call on this thread finds it true and leaves the outer
  // line alone.
  const bool useKept = !keptInUse;
  std::string& line = useKept ? kept : fresh;
  if (useKept) keptInUse = true;

  line.clear();
  appendRecord(line, now, level, msg, attrs);
  {
    // The mutex is not recursive, so a writer may log from inside write() to another Logger, not
    // to this one.
    std::lock_guard lk(mu_);
    (void)out_->write(line);  // a failing log never stops the application
  }

  if (useKept) {
    // One huge record must not hold its memory for the rest of the thread's life; clear() would
    // keep the capacity, the swap gives it up.
    if (line.capacity() > kKeptCapacity) std::string().swap(line);
    keptInUse = false;
  }
}

std::shared_ptr<Logger> defaultLogger() {
  // Never destroyed: code running during static destruction may still log.
  static const auto* logger = new std::shared_ptr<Logger>(std::make_shared<Logger>(
      std::make_shared<FdWriter>(STDOUT_FILENO), std::make_shared<LevelVar>(Level::Info)));
  return *logger;
}

}  // namespace connectlog
