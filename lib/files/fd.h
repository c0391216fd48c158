// One owned file descriptor, closed when its owner ends; `close` reports the error where it
// matters (a failed close after a write can mean lost data).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace files {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; 0, or the errno of the failed close.
  int close() {
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace files
