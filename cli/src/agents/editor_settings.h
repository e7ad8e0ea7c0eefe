// The editor settings that the Cursor and Cline wraps set: which keys, in
// which settings file, and how they are merged into it.
//
// Editor settings files often hold comments and trailing commas, which plain
// JSON does not allow. Such a file is never rewritten (that would lose the
// user's settings); the wrap then tells the user which keys to set by hand.
// Before a file is changed for the first time it is copied once to
// "settings.json.tolvark-backup" beside it; unwrap puts that copy back while
// the file is still as the wrap left it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_error.h"

namespace tolvark::cli {

struct SettingsKey {
  std::string name;
  std::string value;
};

// The keys that a wrap on `port` writes into one editor's settings.
using SettingsKeysForPort = std::vector<SettingsKey> (*)(std::uint16_t port);

// cursor.general.overrideOpenAIBaseURL and cursor.general.overrideAnthropicBaseURL.
std::vector<SettingsKey> cursor_settings_keys(std::uint16_t port);

// cline.apiProvider, cline.anthropicBaseUrl, cline.openAiBaseUrl and
// cline.openAiApiKey (a fixed placeholder: the proxy decides which key
// reaches the provider).
std::vector<SettingsKey> cline_settings_keys(std::uint16_t port);

// ~/.cursor/settings.json; nullopt without a home folder.
std::optional<std::string> cursor_settings_path();

// VS Code's user settings: under "Library/Application Support/Code/User" in
// the home folder on macOS, under "Code/User" in the user's configuration
// folder (XDG_CONFIG_HOME or ~/.config) elsewhere; nullopt without a home.
std::optional<std::string> vscode_settings_path();

enum class SettingsChange {
  Written,       // the keys are in the file now
  NotPlainJson,  // the file is not plain JSON (comments, trailing commas...): untouched
  NotAnObject,   // the file is JSON but not an object: untouched
};

// Sets `keys` in the JSON object of the settings file at `path`, creating
// its folder, and the file when missing (an empty file counts as {}). The
// file is backed up once before its first change and written with
// write_user_file (through a symbolic link, never over a file without owner
// write permission) as pretty JSON with sorted keys; when it already holds every key with its
// value nothing is written. Errors ("Failed to create {}", "Failed to read
// {}", "Failed to backup {}", "Failed to write {}", with their causes) leave
// the file as it was.
CliResult<SettingsChange> apply_editor_settings(const std::string& path, const std::vector<SettingsKey>& keys);

// What restore_editor_settings found and did.
struct SettingsUndo {
  bool restored = false;          // the backup replaced the settings file and is gone
  std::vector<std::string> left;  // names of the wrap's keys still set by the file
};

// Undoes a wrap's change to the settings file at `path`. The backup beside
// it is put back (put_backup_back: in one step, through a symbolic link at
// `path` to its target, with the backup's permission bits, then removed) only
// when the backup is a regular file of this user (never a link) and a plain
// JSON object, the file is one too, and the file is the backup with the
// wrap's keys set as a wrap on one port writes them (the port read from the
// 127.0.0.1 URL the file holds), nothing else changed: whatever the user
// changed since the wrap is never overwritten. Otherwise nothing is written
// and `left` names, in the wrap's order, the keys that hold a value a wrap
// writes (a 127.0.0.1 URL of the wrap's shape for any port, or the wrap's
// fixed value) that the usable backup, when there is one, does not hold too;
// in a file that is not plain JSON, the keys whose quoted names it contains.
// A missing file leaves nothing. Errors: "Failed to read {}" with its cause,
// and those of put_backup_back.
CliResult<SettingsUndo> restore_editor_settings(const std::string& path, SettingsKeysForPort keys_for_port);

// The keys as lines to paste into a settings object, each indented by four
// spaces: "name": "value", with a comma after all but the last.
std::string settings_keys_by_hand(const std::vector<SettingsKey>& keys);

}  // namespace tolvark::cli
