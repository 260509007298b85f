// An open file descriptor owned by one object: closed when the object ends or is assigned over,
// handed on by moving.
#pragma once

#include <unistd.h>

#include <utility>

namespace file_descriptor {

class Owned {
 public:
  // A negative value owns nothing.
  explicit Owned(int fd = -1) : fd_(fd) {}
  Owned(Owned&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace file_descriptor
