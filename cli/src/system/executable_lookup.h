// Finding programs in the directories of PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvark::cli {

// True when `path` names a regular file (after links) that this process may
// execute.
bool is_executable_file(const std::string& path);

// The first executable file called `name` in the colon-separated directories
// of `path_env`, in order; an empty entry stands for the working directory.
// Nullopt when there is none or `path_env` is null.
std::optional<std::string> find_on_path(std::string_view name, const char* path_env);

// find_on_path with this process's PATH.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace tolvark::cli
