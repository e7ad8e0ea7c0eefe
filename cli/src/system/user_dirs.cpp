/*
 * Finds the home and configuration folders, accepting only environment or user-database values
 * that are non-empty valid UTF-8.
 */
#include "system/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/text/utf8.h"

namespace tolvark::cli {
namespace {

bool usable(const char* value) { return value && *value && text::is_valid_utf8(value); }

// When sysconf gives no suggested size (-1), 16384 bytes are used; a lookup error, no entry, or an
// unusable pw_dir gives nullopt.
std::optional<std::string> home_from_user_database() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!usable(found->pw_dir)) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (usable(home)) return std::string(home);
  return home_from_user_database();
}

std::optional<std::string> user_config_directory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME falls through to the home folder.
  if (usable(xdg) && xdg[0] == '/') return std::string(xdg);
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

}  // namespace tolvark::cli
