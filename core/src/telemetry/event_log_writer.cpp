#include "tolvark/event_log_writer.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/system/descriptor.h"
#include "base/system/error_text.h"
#include "base/system/file_io.h"

namespace tolvark {
namespace {

void report(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
}

// Opens the events file for appending; a closed descriptor, with `error`
// set, when it cannot be used.
system::Descriptor open_events_file(const std::string& path, std::string& error) {
  system::Descriptor fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    error = system::error_text(errno);
    return fd;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !system::owned_regular_file(st)) {
    error = "not a regular file owned by the current user";
    return system::Descriptor();
  }
  // A line cut short by an earlier crash gets its end, so the next record
  // starts on a line of its own.
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    if (int err = system::write_all(fd.get(), "\n"); err != 0) {
      error = system::error_text(err);
      return system::Descriptor();
    }
  }
  return fd;
}

}  // namespace

void event_log_writer(BoundedReceiver<ToolCallEvent> receiver, std::string path) {
  std::string error;
  system::Descriptor fd = open_events_file(path, error);
  if (fd.get() < 0) {
    report(fmt::format("[tolvark] Failed to open event log at {}: {}\n", path, error));
    return;
  }
  while (auto event = receiver.receive()) {
    std::string line;
    event_to_json(*event, line);
    line += '\n';
    if (int err = system::write_all(fd.get(), line); err != 0) {
      report(fmt::format("[tolvark] Failed to write event: {}\n", system::error_text(err)));
      break;
    }
  }
}

}  // namespace tolvark
