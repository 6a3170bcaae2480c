#pragma once
// A file descriptor that is closed when its owner goes, on every way out.

#include <unistd.h>

#include <utility>

namespace base {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Gives up ownership without closing, for a caller that closes it itself to see close's answer.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace base
