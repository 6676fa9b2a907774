// An open file descriptor, closed on every way out so a failure never leaks it.
#pragma once

#include <unistd.h>

#include <utility>

namespace korvel::common {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports close's own error, which some file systems (NFS)
  // use for a write that failed late.
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }
  // Hands the descriptor over to another owner (fdopen, say).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace korvel::common
