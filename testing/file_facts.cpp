/*
 * Reads facts about files through stat and std::filesystem. Permission bits are masked to 07777,
 * keeping the setuid, setgid, sticky and rwx bits. Entry names are sorted, so results do not
 * depend on directory order.
 */
#include "file_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace tolvark::testing {

mode_t mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tolvark::testing
