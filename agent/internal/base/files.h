#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "agent/internal/base/error.h"

namespace base {

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config on Linux; $HOME/Library/Application Support on macOS. Fails when the home folder
// is not known ("$HOME is not defined").
Result<std::string> userConfigDir();

// The folder of the application's own files: the configuration folder, then "TamloConnect".
// Fails with "resolve user config directory: <cause>".
Result<std::string> appConfigDir();

// The user's home folder from $HOME; empty when unknown.
std::string homeDir();

// Creates the folder and its missing parents with the given permissions.
Status makeDirectories(const std::string& path, mode_t mode);

// Replaces the file at path with data so that a crash or a full disk never leaves a half-written
// file where a whole one was: the data goes to "<path><tempSuffix>" (mode), is flushed to stable
// storage and renamed over path; then the folder is synced. On failure the temporary file is
// removed and path is untouched.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view tempSuffix = ".tmp");

// Flushes the folder that holds path, so that a rename into it survives a crash. Best effort: a
// folder that cannot be opened is left alone.
void syncParentFolder(const std::string& path);

// The whole file; Kind::NotExist when it is missing.
Result<std::string> readFile(const std::string& path);

// Fills buffer from offset with positioned reads (readers share no file offset) until it is full or
// the file ends; returns how many bytes it holds. A failed read is the system's error.
Result<std::size_t> readAtMost(int fd, std::span<std::byte> buffer, std::int64_t offset);

}  // namespace base
