#pragma once

// What the data folder holds, for portals that show the stored files.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/time.h"
#include "tools/storage-agent/data_folder.h"

namespace storageagent {

struct ListedFile {
  std::string path;  // relative to the data folder, "/" between elements
  std::int64_t size = 0;
  base::Time modifiedAt;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("path", &ListedFile::path), field("size", &ListedFile::size),
                      field("modifiedAt", &ListedFile::modifiedAt)};
  }
};

struct FileList {
  std::vector<ListedFile> files;

  static constexpr auto jsonFields() { return std::tuple{base::json::field("files", &FileList::files)}; }
};

// Every regular file stored in the folder, in byte order of their paths. The agent's own state
// folder, symbolic links (never followed) and special files are left out. A data folder that does
// not exist yet holds no files.
base::Result<FileList> listStoredFiles(const DataFolder& folder);

}  // namespace storageagent
