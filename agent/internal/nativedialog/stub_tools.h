#pragma once

// For tests: stand-ins for the desktop tools, placed alone on PATH.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace nativedialog {

// How a stub answers: what it prints and the status it exits with.
struct StubAnswer {
  std::string out;
  std::string err;
  int exitStatus = 0;
};

// Writes one stub script per tool into a temporary folder and makes that folder the whole of
// PATH, so no real tool can run; the old PATH comes back on destruction. Each stub records its
// arguments (each ended by a NUL byte, so that line breaks inside arguments survive) and answers
// as told by answer().
class StubTools {
 public:
  explicit StubTools(const std::vector<std::string>& tools) {
    bin_ = dir_.path() + "/bin";
    state_ = dir_.path() + "/state";
    ::mkdir(bin_.c_str(), 0755);
    ::mkdir(state_.c_str(), 0755);
    for (const std::string& tool : tools) install(tool);
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    ::setenv("PATH", bin_.c_str(), 1);
  }
  ~StubTools() {
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  StubTools(const StubTools&) = delete;
  StubTools& operator=(const StubTools&) = delete;

  void answer(const std::string& tool, const StubAnswer& answer) {
    write(state_ + "/" + tool + ".out", answer.out);
    write(state_ + "/" + tool + ".err", answer.err);
    write(state_ + "/" + tool + ".exit", std::to_string(answer.exitStatus));
  }

  // Takes the tool off PATH.
  void remove(const std::string& tool) { std::remove((bin_ + "/" + tool).c_str()); }

  // The arguments of the tool's last run (without the program name); nothing when it did not run.
  std::optional<std::vector<std::string>> arguments(const std::string& tool) const {
    std::ifstream in(state_ + "/" + tool + ".args", std::ios::binary);
    if (!in) return std::nullopt;
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      arguments.push_back(all.substr(start, end - start));
    }
    return arguments;
  }

 private:
  void install(const std::string& tool) {
    const std::string script = bin_ + "/" + tool;
    write(script,
          "#!/bin/sh\n"
          "PATH=/usr/bin:/bin\n"
          "state='" + state_ + "'\n"
          "name=${0##*/}\n"
          "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$state/$name.args\"\n"
          "[ -f \"$state/$name.out\" ] && cat \"$state/$name.out\"\n"
          "[ -f \"$state/$name.err\" ] && cat \"$state/$name.err\" >&2\n"
          "[ -f \"$state/$name.exit\" ] && exit \"$(cat \"$state/$name.exit\")\"\n"
          "exit 0\n");
    ::chmod(script.c_str(), 0755);
  }

  static void write(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
  }

  testsupport::TempDir dir_;
  std::string bin_;
  std::string state_;
  std::optional<std::string> savedPath_;
};

}  // namespace nativedialog
