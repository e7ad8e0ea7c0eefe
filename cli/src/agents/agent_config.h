// What the wraps of Codex and OpenCode share about an agent's configuration
// file: where it and its one-time backup live, making that backup, and the
// undo that takes out only what the wrap added, and the line ends a wrap
// writes in it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli_error.h"
#include "system/file_io.h"

namespace tolvark::cli {

// An agent's configuration file and the backup made before a wrap changed it.
struct AgentConfigPaths {
  std::string config;
  std::string backup;  // the configuration path followed by ".tolvark-backup"
};

inline constexpr std::string_view kBackupSuffix = ".tolvark-backup";

// Whether the folder of an agent's files can be told from the environment:
// an error when `variable` (such as CODEX_HOME) is set to a text that is not
// valid UTF-8, or when it is not set and HOME is: "{name} is not valid UTF-8
// text, so the agent's files cannot be found; left them unchanged". Without
// this check the folder would be taken relative to the working folder.
CliStatus check_agent_folder(const char* variable);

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
  // When a backup stays beside the file: one line (two leading spaces, a
  // line feed at the end) that names it and says why it was not put back.
  std::string kept_backup;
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

// backup_config_once, telling whether it made the backup now: a caller whose
// change then fails removes that backup again.
CliResult<bool> make_backup_once(const std::string& config, const std::string& backup);

// Puts `backup`, the content of paths.backup as read_owned_file gave it,
// back as the configuration file with its permission bits (write_user_file),
// then deletes the backup (a failure is ignored). Error "Failed to restore {}
// from backup" with the configuration path and the cause.
CliStatus put_backup_back(const AgentConfigPaths& paths, const OwnedFile& backup);

// A wrap's change to the agent's file: reads it (nullopt when it does not
// exist), asks `rewrite` for the new text, backs the file up once
// (backup_config_once) and writes the new text with write_user_file. When
// `rewrite` refuses, its error is returned and nothing is written (a backup
// made by this call is removed again). Other errors: those of the backup,
// "Failed to read {agent} config" and "Failed to write {agent} config" with
// their causes. Gives the file's path.
using ConfigRewrite = std::function<CliResult<std::string>(const std::optional<std::string>&)>;
CliResult<std::string> rewrite_agent_config(const AgentConfigPaths& paths, std::string_view agent,
                                            const ConfigRewrite& rewrite);

// What a wrap adds to an agent's file, as the undo needs to know it.
struct WrapAddition {
  // The text without the wrap's addition, as the undo writes it back;
  // nullopt when the text shows no trace of a wrap.
  std::function<std::optional<std::string>(const std::string&)> clean;
  // The text with the addition taken out, in a form in which two texts are
  // equal exactly when nothing but the wrap's addition tells them apart;
  // nullopt when the text cannot be read so.
  std::function<std::optional<std::string>(const std::string&)> without_addition;
};

// The undo of a wrap's change. A backup that is a regular file of this user
// is put back byte for byte, with its permission bits, and deleted
// (Restored) only when the file and the backup are equal `without_addition`,
// that is when nothing but the wrap has changed the file since the backup
// was made. Otherwise, and when there is no backup: when the file exists and
// `clean` gives a text for it (nullopt: Noop), that text is written back
// (Cleaned), or the file is deleted when the text holds nothing but white
// space (Removed; a failed deletion is ignored; a linked file, is_linked, is written
// through with the empty text instead, Cleaned). A backup that is kept is
// named in `kept_backup` with the reason; one that is not a regular file of
// this user is never opened or followed. Files are written with
// write_user_file. Errors: "Failed to restore {} from backup", "Failed to
// read {}", "Failed to write cleaned {}", with the configuration path and
// the cause.
CliResult<UnwrapOutcome> undo_agent_config(const AgentConfigPaths& paths, const WrapAddition& addition);

// Whether anything exists at `path` once links are followed.
bool file_exists(const std::string& path);

// Whether `path` is a symbolic link, or a file with more than one hard
// link: deleting that name would not take the content away, only the link.
bool is_linked(const std::string& path);

// The line end a wrap writes in a file whose text is `text`: "\r\n" when its
// first line ends so, else "\n".
std::string_view line_end_of(std::string_view text);

// `text`, written with line feeds, with every line feed made `eol`.
std::string with_line_ends(std::string_view text, std::string_view eol);

// The length of the line end ("\r\n" 2, "\n" 1, else 0) that begins at
// `pos`, and of the one that ends just before `pos`.
std::size_t line_end_at(std::string_view text, std::size_t pos);
std::size_t line_end_before(std::string_view text, std::size_t pos);

}  // namespace tolvark::cli
