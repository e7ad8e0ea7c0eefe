/*
 * Writes the console display to one descriptor, latching the first write failure and, off a
 * terminal, skipping status lines whose saved count is unchanged.
 */
#include "console/console_banner.h"

#include <unistd.h>

#include "base/system/file_io.h"

namespace tolvark::proxy::console {

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

bool ConsoleWriter::write(std::string_view text) {
  if (!failed_ && system::write_all(fd_, text) != 0) failed_ = true;
  return !failed_;
}

bool ConsoleWriter::write_status(std::string_view frame, std::uint64_t saved) {
  // The first status line is always drawn.
  if (!terminal_ && drawn_ && saved == last_saved_) return !failed_;
  drawn_ = true;
  last_saved_ = saved;
  return write("\r" + format_status(frame, saved));
}

}  // namespace tolvark::proxy::console
