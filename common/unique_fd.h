// One owner for a file descriptor: closes it when destroyed or reset, moves but never copies. -1
// is the empty owner. get() borrows the descriptor; release() hands it over to the caller, who
// then closes it.
//
// A close is never retried: on Linux the descriptor is gone whatever close returns (EINTR
// included), and a second close could hit a descriptor another thread has just been given.
// errno is kept across the close, so that a failure path can still report what failed before it.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace velkor {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // The descriptor, no longer owned; the owner is left empty.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the owned descriptor (unless it is `fd` itself) and owns `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace velkor
