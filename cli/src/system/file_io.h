// Reading and copying the small text files that the front end edits in
// agents' configuration folders (system::write_file_atomically replaces
// them). Errors carry the system's text, such as "Permission denied (os error
// 13)".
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
// (nothing at `to` is ever replaced or followed); the copy keeps the
// permission bits of `from` and is flushed to stable storage. A partial copy
// is removed again.
Result<Done> copy_to_new_file(const std::string& from, const std::string& to);

// True when `path` itself is a regular file: not a symbolic link, a folder
// or anything else.
bool is_regular_file_itself(const std::string& path);

// The permission bits of the regular file at `path` (links followed).
std::optional<mode_t> file_mode(const std::string& path);

}  // namespace tolvark::cli
