// Descriptor: owns one open file descriptor and closes it when it goes out of
// scope. Movable, not copyable; not safe to share between threads.
#pragma once

#include <unistd.h>

#include <utility>

namespace tolvark::system {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // The descriptor, or a negative value when the open failed.
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; false (errno set) when the close reports an error, such as a
  // write that could not be completed.
  bool close_now() { return ::close(release()) == 0; }

 private:
  int fd_;
};

}  // namespace tolvark::system
