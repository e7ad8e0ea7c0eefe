// The lock that a wrap of an agent holds for its whole life, so that a
// second wrap of the same agent never changes, or puts back, the files that
// the first one is using. Not shared between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/system/descriptor.h"
#include "cli_error.h"

namespace tolvark::cli {

class WrapLock {
 public:
  // Takes the lock of `agent`: the file "tolvark_wrap_{agent}.lock" in the
  // daemon folder (made, mode 0700, when missing), held with flock and
  // holding this process's identifier. The file is opened without following
  // a symbolic link and must be a regular file of this user. Errors: another
  // wrap holds it, "Another `tolvark wrap {agent}` is running (PID {pid}) and
  // holds {path}; this wrap changed nothing." ("PID unknown" when the file
  // names none); and "Failed to take the wrap lock {path}" with the cause.
  static CliResult<WrapLock> take(std::string_view agent);

  WrapLock(WrapLock&&) = default;
  WrapLock& operator=(WrapLock&&) = delete;

  // Removes the file while still holding it, then lets it go: a wrap waiting
  // for it sees that the file it holds is no longer the one at the path and
  // opens the path again.
  ~WrapLock();

 private:
  WrapLock(system::Descriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  system::Descriptor fd_;
  std::string path_;
};

}  // namespace tolvark::cli
