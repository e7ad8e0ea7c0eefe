// Reading and writing files through descriptors: the one reading loop of the
// system, complete writes, opens that never follow a link to another user's
// file, and replacing a file in one step.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/system/descriptor.h"
#include "base/system/error_text.h"

namespace tolvark::system {

// How a reading by read_pieces ended.
struct ReadEnd {
  enum class Kind { kEndOfFile, kStopped, kFailed };
  Kind kind = Kind::kEndOfFile;
  int error = 0;  // kFailed: the errno of the failed read
};

// Reads `fd` from its offset into `buffer`, handing each piece to `take`,
// until the end of the file, a failed read, or `take` returning false (the
// piece it refused is the last one read). Interrupted reads are retried.
ReadEnd read_pieces(int fd, std::span<char> buffer, const std::function<bool(std::string_view)>& take);

inline constexpr std::size_t kNoReadLimit = SIZE_MAX;

// Appends to `out` what `fd` holds from its offset, `limit` bytes at the
// most. 0 at the end of the file or at the limit; otherwise the errno of the
// failed read, with what came before it kept in `out`.
int read_to_end(int fd, std::string& out, std::size_t limit = kNoReadLimit);

// Writes all of `data`, retrying short and interrupted writes. 0, or the
// errno of the failure (EIO when the system takes no byte at all).
int write_all(int fd, std::string_view data);

// True when `info` describes a regular file owned by this process's user.
bool owned_regular_file(const struct stat& info);

// Opens `path` for reading without following a symbolic link and without
// blocking on a FIFO. The descriptor only when it is a regular file owned by
// this process's user (its status then in `info`); else a closed one.
Descriptor open_owned_file(const std::string& path, struct stat& info);

// Replaces the file at `path` with `content` in one step: the text goes to a
// new temporary file beside it, is flushed to stable storage and renamed over
// `path`, so a reader sees the old file or the new one, never a mix. The new
// file gets `mode` when given; otherwise the permission bits of the regular
// file it replaces, or 0666 less the file-creation mask when there is none. A
// symbolic link at `path` is itself replaced: the file it points to is never
// written. On failure the temporary file is removed and `path` is unchanged.
Result<Done, SystemError> write_file_atomically(const std::string& path, std::string_view content,
                                                std::optional<mode_t> mode = std::nullopt);

}  // namespace tolvark::system
