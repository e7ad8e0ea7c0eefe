// Reading, copying and writing the small text files that the front end
// edits in agents' configuration folders. Errors carry the system's text,
// such as "Permission denied (os error 13)", or say which check refused.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/system/file_io.h"
#include "cli_error.h"

namespace tolvark::cli {

// The whole content of the regular file at `path` (a symbolic link is
// followed for reading). Nullopt when nothing is there (also a link that
// leads nowhere); an error for anything else that cannot be read, a folder
// included.
Result<std::optional<std::string>> read_file_if_present(const std::string& path);

// Copies the file at `from` to the new file `to`, which must not exist yet
// (nothing at `to` is ever replaced or followed); the copy keeps the read,
// write and execute bits of `from` (never its setuid, setgid or sticky bit)
// and is flushed to stable storage. A partial copy
// is removed again.
Result<Done> copy_to_new_file(const std::string& from, const std::string& to);

// A regular file of this process's user, read whole.
struct OwnedFile {
  std::string text;
  mode_t mode = 0;  // its permission bits
};

// The file at `path` when it is itself a regular file of this process's
// user; it is opened without following a symbolic link, and checked on the
// open descriptor. Nullopt when nothing is there. Errors that say why
// anything else there is not read: "it is a symbolic link", "it is not a
// regular file", "it belongs to another user", or the system's text of a
// failed open or read.
Result<std::optional<OwnedFile>> read_owned_file(const std::string& path);

// Writes `content` as the whole new content of the user's file at `path` in
// one step (system::write_file_atomically), with `mode`, else the bits of
// the file replaced, else 0666 less the file-creation mask. A symbolic link
// at `path` is written through: the regular file it leads to is replaced and
// the link stays as it is. A file with more than one hard link is written in
// place instead, so that it stays one file under all its names: its space is
// reserved first (a full disk leaves it as it was), and a failure after that
// puts its old text back. Refused, with nothing written and an error that
// says why: a link that leads nowhere, a file (or a link's end) that is not
// a regular file of this user, and a file without write permission for its
// owner.
Result<Done> write_user_file(const std::string& path, std::string_view content,
                             std::optional<mode_t> mode = std::nullopt);

}  // namespace tolvark::cli
