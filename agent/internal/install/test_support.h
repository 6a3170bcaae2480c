#pragma once
// For the installer's tests: stand-ins for the macOS tools that record every call, a log that
// keeps its records, and a bounded wait.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/install/mac_tools.h"
#include "agent/internal/install/swap_script.h"
#include "tests/support/process.h"

namespace install::testing {

using testsupport::eventually;

inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps every record, without its time, so that tests can compare whole records.
class CapturedLog final : public connectlog::Writer {
 public:
  base::Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    records_.push_back(withoutTime(bytes));
    return bytes.size();
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  // The record the logger writes for these values, without its time.
  static std::string record(connectlog::Level level, std::string_view msg,
                            std::initializer_list<connectlog::Attr> attrs = {}) {
    std::string line;
    connectlog::appendRecord(line, base::Time(std::chrono::system_clock::now()), level, msg, attrs);
    return withoutTime(line);
  }

 private:
  static std::string withoutTime(std::string_view line) {
    const auto level = line.find("\"level\"");
    if (level == std::string_view::npos) return std::string(line);
    std::string kept = "{" + std::string(line.substr(level));
    if (kept.ends_with('\n')) kept.pop_back();
    return kept;
  }

  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// A logger that writes into a CapturedLog.
struct TestLog {
  std::shared_ptr<CapturedLog> captured = std::make_shared<CapturedLog>();
  connectlog::Logger logger{captured, std::make_shared<connectlog::LevelVar>(connectlog::Level::Debug)};
};

// One run of a stand-in tool.
struct ToolCall {
  std::string tool;
  std::vector<std::string> arguments;
  bool operator==(const ToolCall&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ToolCall& call) {
    out << call.tool;
    for (const std::string& argument : call.arguments) out << " [" << argument << "]";
    return out;
  }
};

// Shell scripts standing in for tools. Each records its name and arguments in one call log shared
// by all of them (so the order across tools shows), then runs its own body.
class StandIns {
 public:
  explicit StandIns(std::string folder) : folder_(std::move(folder)), log_(folder_ + "/calls") {
    std::filesystem::create_directories(folder_);
  }

  // Writes the stand-in and returns its path.
  std::string add(const std::string& name, const std::string& body = "exit 0") const {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "#!/bin/sh\n"
        << "{ printf '%s\\0' " << shellQuote(name) << " \"$@\"; printf '\\036'; } >> " << shellQuote(log_) << "\n"
        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Every call so far, in order.
  std::vector<ToolCall> calls() const {
    std::vector<ToolCall> calls;
    const std::string all = fileText(log_);
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\036', start)) != std::string::npos; start = end + 1) {
      std::vector<std::string> fields;
      const std::string call = all.substr(start, end - start);
      std::size_t from = 0;
      for (std::size_t to; (to = call.find('\0', from)) != std::string::npos; from = to + 1) {
        fields.push_back(call.substr(from, to - from));
      }
      if (fields.empty()) continue;
      calls.push_back({fields.front(), {fields.begin() + 1, fields.end()}});
    }
    return calls;
  }

 private:
  std::string folder_;
  std::string log_;
};

// Tools that all stand in and record their calls: ditto copies like the real one, the others only
// record. Folders live under root: Applications, home and tmp (created).
inline MacTools standInTools(const StandIns& standIns, const std::string& root) {
  MacTools tools;
  tools.ditto = standIns.add("ditto", "cp -R -- \"$1\" \"$2\"");
  tools.pkill = standIns.add("pkill", "exit 1");  // no process matched
  tools.xattr = standIns.add("xattr");
  tools.open = standIns.add("open");
  tools.hdiutil = standIns.add("hdiutil");
  tools.shell = standIns.add("sh");
  tools.packageOpener = standIns.add("package-opener");
  tools.applicationsFolder = root + "/Applications";
  tools.home = root + "/home";
  tools.tempFolder = root + "/tmp";
  tools.executable = "";
  tools.startFolder = "/";
  for (const std::string& folder : {tools.applicationsFolder, tools.home, tools.tempFolder}) {
    std::filesystem::create_directories(folder);
  }
  return tools;
}

// Ends, at the end of a scope, a process group this test started, should it still run.
class KillGroupAtEnd {
 public:
  explicit KillGroupAtEnd(pid_t leader) : leader_(leader) {}
  ~KillGroupAtEnd() {
    if (leader_ > 0) ::kill(-leader_, SIGKILL);
  }
  KillGroupAtEnd(const KillGroupAtEnd&) = delete;
  KillGroupAtEnd& operator=(const KillGroupAtEnd&) = delete;

 private:
  pid_t leader_;
};

// A bundle folder with an executable whose text tells the copies apart.
inline void makeBundle(const std::string& bundle, const std::string& version) {
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::ofstream(bundle + "/Contents/MacOS/tamlo-connect", std::ios::binary | std::ios::trunc) << version;
  std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary | std::ios::trunc) << "info " << version;
}

// The version text of a bundle made by makeBundle; empty when it is missing.
inline std::string bundleVersion(const std::string& bundle) {
  return fileText(bundle + "/Contents/MacOS/tamlo-connect");
}

}  // namespace install::testing
