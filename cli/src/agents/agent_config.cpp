#include "agents/agent_config.h"

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/system/error_text.h"
#include "base/text/unicode.h"
#include "system/file_io.h"

namespace tolvark::cli {

namespace fs = std::filesystem;

AgentConfigPaths agent_config_paths(const std::string& dir, std::string_view file_name) {
  std::string config = (fs::path(dir) / file_name).string();
  return AgentConfigPaths{config, config + std::string(kBackupSuffix)};
}

std::string_view unwrap_status_word(UnwrapStatus status) {
  switch (status) {
    case UnwrapStatus::Restored: return "restored";
    case UnwrapStatus::Cleaned: return "cleaned";
    case UnwrapStatus::Removed: return "removed";
    case UnwrapStatus::Noop: return "noop";
  }
  return "noop";
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

CliStatus create_config_folder(const std::string& config) {
  fs::path parent = fs::path(config).parent_path();
  if (parent.empty()) return Done{};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error)
    return error_with_cause(fmt::format("Failed to create {}", parent.string()),
                            system::numbered_error_text(error.value()));
  return Done{};
}

CliStatus backup_config_once(const std::string& config, const std::string& backup) {
  if (auto folder = create_config_folder(config); !folder) return folder;
  if (file_exists(backup) || !file_exists(config)) return Done{};
  auto copied = copy_to_new_file(config, backup);
  if (!copied) return error_with_cause(fmt::format("Failed to backup {}", config), copied.error());
  return Done{};
}

CliResult<std::optional<UnwrapOutcome>> restore_from_backup(const AgentConfigPaths& paths) {
  if (!file_exists(paths.backup)) return std::optional<UnwrapOutcome>();
  auto restored = [&]() -> Result<Done> {
    auto text = read_file_if_present(paths.backup);
    if (!text) return Error{text.error()};
    if (!*text) return Error{system::numbered_error_text(ENOENT)};
    auto written = system::write_file_atomically(paths.config, **text, file_mode(paths.backup));
    if (!written) return Error{system::numbered_error_text(written.failure())};
    return Done{};
  }();
  if (!restored) {
    return error_with_cause(fmt::format("Failed to restore {} from backup", paths.config), restored.error());
  }
  unlink(paths.backup.c_str());
  return std::optional<UnwrapOutcome>(UnwrapOutcome{UnwrapStatus::Restored, paths.config});
}

CliResult<std::string> rewrite_agent_config(
    const AgentConfigPaths& paths, std::string_view agent,
    const std::function<std::string(const std::optional<std::string>&)>& rewrite) {
  if (auto backup = backup_config_once(paths.config, paths.backup); !backup) return std::move(backup).failure();
  auto existing = read_file_if_present(paths.config);
  if (!existing) return error_with_cause(fmt::format("Failed to read {} config", agent), existing.error());
  auto written = system::write_file_atomically(paths.config, rewrite(*existing));
  if (!written)
    return error_with_cause(fmt::format("Failed to write {} config", agent),
                            system::numbered_error_text(written.failure()));
  return paths.config;
}

CliResult<UnwrapOutcome> undo_agent_config(const AgentConfigPaths& paths,
                                           const std::function<std::optional<std::string>(const std::string&)>& clean) {
  auto restored = restore_from_backup(paths);
  if (!restored) return std::move(restored).failure();
  if (*restored) return **restored;
  auto text = read_file_if_present(paths.config);
  if (!text) return error_with_cause(fmt::format("Failed to read {}", paths.config), text.error());
  std::optional<std::string> cleaned = *text ? clean(**text) : std::nullopt;
  if (!cleaned) return UnwrapOutcome{UnwrapStatus::Noop, paths.config};
  if (text::trim(*cleaned).empty()) {
    unlink(paths.config.c_str());
    return UnwrapOutcome{UnwrapStatus::Removed, paths.config};
  }
  auto written = system::write_file_atomically(paths.config, *cleaned);
  if (!written)
    return error_with_cause(fmt::format("Failed to write cleaned {}", paths.config),
                            system::numbered_error_text(written.failure()));
  return UnwrapOutcome{UnwrapStatus::Cleaned, paths.config};
}

}  // namespace tolvark::cli
