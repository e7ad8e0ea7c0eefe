// What tests look at in the files a program left: permission bits and the
// entries of a folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvark::testing {

// The permission bits of `path` (links followed). Throws std::runtime_error
// when nothing is there.
mode_t mode_of(const std::string& path);

// The names of the entries directly inside the folder `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir);

}  // namespace tolvark::testing
