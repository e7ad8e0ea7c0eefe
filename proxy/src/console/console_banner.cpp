#include "console/console_banner.h"

#include <unistd.h>

#include <cerrno>

namespace tolvark::proxy::console {

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

bool ConsoleWriter::write(std::string_view text) {
  while (!failed_ && !text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return !failed_;
}

bool ConsoleWriter::write_status(std::string_view frame, std::uint64_t saved) {
  if (!terminal_ && drawn_ && saved == last_saved_) return !failed_;
  drawn_ = true;
  last_saved_ = saved;
  return write("\r" + format_status(frame, saved));
}

}  // namespace tolvark::proxy::console
