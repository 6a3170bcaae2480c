#pragma once

// A small file system of its own (a tmpfs), so that free space and writability are what a test
// says. Mounting needs privileges: tests skip when mounted() is false. For end-to-end tests.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"

namespace testsupport {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

  // Makes the whole disk read-only; false when the system does not allow it.
  bool makeReadOnly() const {
    return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  // Takes every free block with the file "<disk>/filler", so that the next write that needs a
  // block meets a full disk. Returns the filler's path.
  std::string fill() const {
    const std::string filler = dir_.path() + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return filler;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {  // the last partly used block
    }
    ::close(fd);
    return filler;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace testsupport
