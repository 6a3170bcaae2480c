#pragma once

// A stand-in for zenity, put first on the application's PATH: the Save As dialog, the folder
// picker and the file picker each print the path written for them, or are closed when there is
// none; a question is confirmed when told so. Every run is recorded with its arguments. For
// end-to-end tests.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class DialogStub {
 public:
  DialogStub() {
    const std::string script = "#!/bin/sh\n"
                               "printf '%s\\n' \"$*\" >> '" + dir_.path() + "/calls'\n"
                               "case \"$*\" in *--directory*) answer='" + dir_.path() + "/folder' ;; "
                               "*--save*) answer='" + dir_.path() + "/save' ;; "
                               "*--question*) answer='" + dir_.path() + "/question' ;; "
                               "*) answer='" + dir_.path() + "/open' ;; esac\n"
                               "if [ -s \"$answer\" ]; then cat \"$answer\"; exit 0; fi\n"
                               "exit 1\n";
    write("zenity", script);
    ::chmod((dir_.path() + "/zenity").c_str(), 0755);
  }

  std::map<std::string, std::string> environment() const {
    return {{"PATH", dir_.path() + ":" + std::getenv("PATH")}};
  }
  // An empty path closes the dialog.
  void answerSaveAs(const std::string& path) const { write("save", path); }
  void answerFolder(const std::string& path) const { write("folder", path); }
  void answerOpenFile(const std::string& path) const { write("open", path); }
  // A question (such as whether to trust a site) is confirmed, or declined.
  void answerQuestion(bool confirm) const { write("question", confirm ? "confirmed" : ""); }

  // The arguments of every run so far, one line each.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_.path() + "/calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_.path() + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }

  TempDir dir_;
};

}  // namespace testsupport
