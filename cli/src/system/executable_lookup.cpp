/*
 * Resolves a program name against the PATH entries in order. It accepts only regular files that
 * this process may execute.
 */
#include "system/executable_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tolvark::cli {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_path(std::string_view name, const char* path_env) {
  if (!path_env) return std::nullopt;
  std::string_view rest(path_env);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry, as in "a::b" or a leading colon, tries the bare name, which resolves against
    // the working directory.
    std::string candidate = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
    if (is_executable_file(candidate)) return candidate;
    // The last entry has no colon after it, so npos there ends the search.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_on_path(std::string_view name) { return find_on_path(name, std::getenv("PATH")); }

}  // namespace tolvark::cli
