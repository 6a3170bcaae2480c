#pragma once
// The destination paths that live downloads hold. A download holds its path from the moment it
// picks it until its run ends, so two downloads started together never pick, write or rename onto
// the same file.

#include <map>
#include <mutex>
#include <string>

namespace connectbridge {

class DownloadNames {
 public:
  // Holds `path` for the transfer; false when another transfer holds it.
  bool hold(const std::string& path, const std::string& transferID);
  // Lets go of every path the transfer holds.
  void releaseAll(const std::string& transferID);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> holders_;  // guarded by mu_: path to transfer id
};

}  // namespace connectbridge
