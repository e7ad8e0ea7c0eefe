// The current user's home and configuration folders.
#pragma once

#include <optional>
#include <string>

namespace tolvark::cli {

// HOME when it is set, not empty and valid text; else the home folder that
// the user database records for the current user; nullopt when neither gives
// one.
std::optional<std::string> home_directory();

// The folder for per-user configuration: XDG_CONFIG_HOME when it is an
// absolute path, else the home folder joined with ".config"; nullopt without
// a home folder.
std::optional<std::string> user_config_directory();

}  // namespace tolvark::cli
