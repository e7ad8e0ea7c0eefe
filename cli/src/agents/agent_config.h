// What the wraps of Codex and OpenCode share about an agent's configuration
// file: where it and its one-time backup live, making that backup, and the
// first step of every undo, putting the backup back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli_error.h"

namespace tolvark::cli {

// An agent's configuration file and the backup made before a wrap changed it.
struct AgentConfigPaths {
  std::string config;
  std::string backup;  // the configuration path followed by ".tolvark-backup"
};

inline constexpr std::string_view kBackupSuffix = ".tolvark-backup";

// `file_name` in folder `dir`, and its backup beside it.
AgentConfigPaths agent_config_paths(const std::string& dir, std::string_view file_name);

// What an undo did to a configuration file.
enum class UnwrapStatus {
  Restored,  // the pre-wrap backup was copied back and deleted
  Cleaned,   // the wrap's additions were removed, other content kept
  Removed,   // the file held nothing but the wrap's additions and was deleted
  Noop,      // nothing of a wrap was found
};

// "restored", "cleaned", "removed" or "noop".
std::string_view unwrap_status_word(UnwrapStatus status);

struct UnwrapOutcome {
  UnwrapStatus status = UnwrapStatus::Noop;
  std::string path;  // the configuration file
};

// Creates the folder of the configuration file `config` and its parents
// (permission bits 0777 less the file-creation mask); error "Failed to
// create {}" with the folder.
CliStatus create_config_folder(const std::string& config);

// create_config_folder. Then, when the configuration file exists and
// the backup does not, copies the file to the backup (error "Failed to backup
// {}" with the configuration path). An existing backup is never replaced, so
// it keeps the file as it was before the first of several wraps.
CliStatus backup_config_once(const std::string& config, const std::string& backup);

// When the backup exists: its content replaces the configuration file (with
// the backup's permission bits; error "Failed to restore {} from backup"),
// the backup is deleted (a failure is ignored) and the outcome is Restored.
// Nullopt when there is no backup; nothing is touched then.
CliResult<std::optional<UnwrapOutcome>> restore_from_backup(const AgentConfigPaths& paths);

// A wrap's change to the agent's file: backs it up once (backup_config_once),
// reads it (nullopt when it does not exist) and writes `rewrite` of that
// atomically. Errors: those of the backup, "Failed to read {agent} config" and
// "Failed to write {agent} config" with their causes. Gives the file's path.
CliResult<std::string> rewrite_agent_config(
    const AgentConfigPaths& paths, std::string_view agent,
    const std::function<std::string(const std::optional<std::string>&)>& rewrite);

// The undo of a wrap's change: restore_from_backup when there is a backup;
// else, when the file exists and `clean` gives a text for it (nullopt means
// no trace of a wrap: Noop), that text is written back (Cleaned), or the file
// is deleted when the text holds nothing but white space (Removed; a failed
// deletion is ignored). Errors: those of the restore, "Failed to read {}" and
// "Failed to write cleaned {}" with the path.
CliResult<UnwrapOutcome> undo_agent_config(const AgentConfigPaths& paths,
                                           const std::function<std::optional<std::string>(const std::string&)>& clean);

// Whether anything exists at `path` once links are followed.
bool file_exists(const std::string& path);

}  // namespace tolvark::cli
