// One owner for one descriptor: sockets, local files and the directories of
// the walk that opens them.
#pragma once

#include <unistd.h>

#include "core/log.h"

// Owns one descriptor and closes it exactly once (on destruction or reset).
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  // The descriptor, or -1 when none is held; ownership stays here.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it now.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (debug "Closing fd %d") and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      DEBUGP(("Closing fd %d\n", fd_));
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
