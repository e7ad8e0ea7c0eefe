// The editor settings that the Cursor and Cline wraps set: which keys, in
// which settings file, and how they are put in and taken out again.
//
// Both editors read their settings as JSON with comments and trailing
// commas, so a wrap edits the file as text: its keys go in as one span
// marked by a begin and an end comment at the start of the settings object,
// and the undo takes out exactly that span, also after the user or the
// editor has changed the rest of the file. A member of the user's with a key
// the wrap sets would overrule the wrap's (the later key wins in both
// editors), so it is set aside in a comment of its own while wrapped and put
// back by the undo. Every other byte stays as the user wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The comments that open and close the span of a wrap. The two other
// begin comments open a span that also holds the braces of the settings
// object: one that the wrap wrote into a file holding no object, and one
// that the wrap wrote into a file it created.
inline constexpr std::string_view kSettingsSpanBegin = "/* tolvark wrap: begin */";
inline constexpr std::string_view kSettingsSpanBeginWithBraces = "/* tolvark wrap: begin, braces included */";
inline constexpr std::string_view kSettingsSpanBeginNewFile = "/* tolvark wrap: begin, in a file it created */";
inline constexpr std::string_view kSettingsSpanEnd = "/* tolvark wrap: end */";

enum class SettingsChange {
  Written,      // the keys are in the file now
  NotJson,      // not JSON even with comments and trailing commas: untouched
  NotAnObject,  // JSON but not an object: untouched
  Unplaceable,  // a layout where the span cannot be placed safely: untouched
};

// The settings text (nullopt: no file) with the span of `keys` put in at
// the start of the root object: on lines of its own after a "{" that ends
// its line, else right after the "{"; each key on a line of its own
// indented like the user's members, a comma after the last when members
// follow, the text's line ends. Members of the user's with those keys are
// set aside (with the comma after them) in comments. In a text with no
// object (blank or only comments) a span with braces goes at its start,
// after a byte-order mark. A span of an earlier wrap is taken out first.
// The error: the SettingsChange that says why the text is left as it is.
Result<std::string, SettingsChange> settings_with_keys(const std::optional<std::string>& existing,
                                                       const std::vector<SettingsKey>& keys);

// A settings text without the spans of wraps.
struct SettingsWithoutKeys {
  std::string rest;
  bool created_by_wrap = false;  // a span said the wrap created the file
};

// `text` without every span of a wrap (with its indent and last line end
// when it stands on lines of its own, the braces around one that holds
// them) and with the members set aside put back; nullopt when it holds
// neither. Members that are not the wrap's but stand inside a span (an
// editor adds a setting after the last member) are kept. Every other byte
// stays.
std::optional<SettingsWithoutKeys> settings_without_keys(std::string_view text);

// Puts `keys` into the settings file at `path` (settings_with_keys),
// creating its folder, and the file when missing. Written with
// write_user_file (through a symbolic link, in place when hard-linked,
// never over a file without owner write permission); nothing is written when
// the text would not change. A file the span cannot go into is left as it
// is (the SettingsChange says why). Errors ("Failed to create {}", "Failed
// to read {}", "Failed to write {}", with their causes) leave the file as
// it was.
CliResult<SettingsChange> apply_editor_settings(const std::string& path, const std::vector<SettingsKey>& keys);

// What restore_editor_settings found and did.
struct SettingsUndo {
  enum class Status {
    Nothing,   // no span of a wrap, and no backup put back
    Cleaned,   // the wrap's spans were taken out, the rest kept
    Removed,   // the wrap had created the file, which held nothing else, and it was deleted
    Restored,  // a backup made by an earlier kind of wrap replaced the file and is gone
  };
  Status status = Status::Nothing;
  std::vector<std::string> left;  // names of the wrap's keys still set by the file
};

// Undoes a wrap's change to the settings file at `path`. The wrap's spans
// are taken out (settings_without_keys) when what is left still parses;
// the file is then written with write_user_file, or deleted when the wrap
// created it and nothing else is left (never a linked file, is_linked).
// Without spans, a backup beside the file left by an earlier kind of wrap
// (which rewrote the whole file) is put back (put_backup_back) only when it
// is a regular file of this user holding a JSON object and the file is that
// object with the wrap's keys set as a wrap on one port writes them (the
// port read from the 127.0.0.1 URL the file holds), nothing else changed.
// `left` names, in the wrap's order, the keys that the file still sets to a
// value a wrap writes (a 127.0.0.1 URL of the wrap's shape for any port, or
// the wrap's fixed value) that the usable backup, when there is one, does
// not hold too; a file that does not parse, the keys whose quoted names it
// contains. A missing file leaves nothing. Errors: "Failed to read {}" and
// "Failed to write {}" with their causes, and those of put_backup_back.
CliResult<SettingsUndo> restore_editor_settings(const std::string& path, SettingsKeysForPort keys_for_port);

// The keys as lines to paste into a settings object, each indented by four
// spaces: "name": "value", with a comma after all but the last.
std::string settings_keys_by_hand(const std::vector<SettingsKey>& keys);

}  // namespace tolvark::cli
