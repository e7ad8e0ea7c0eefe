// The Codex configuration block: the TOML that `wrap codex` writes into
// Codex's config.toml so that Codex talks to the proxy, how it is removed
// again, and the undo of a Codex wrap.
//
// The wrap writes two marked blocks. The first, at the top of the file, holds
// the root keys `model_provider` and `openai_base_url`; the user's text
// follows; the second block, at the end, holds the [model_providers.tolvark]
// table. Keeping the table last means no key of the user's ever falls into
// it. Where the user's text sets one of the two root keys itself, its lines
// are commented out with kCodexSetAsidePrefix while the wrap runs, since TOML
// refuses a key defined twice; strip_codex_block puts them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_config.h"
#include "cli_error.h"

namespace tolvark::cli {

inline constexpr std::string_view kCodexStartMarker = "# --- Tolvark proxy (auto-injected by tolvark wrap codex) ---";
inline constexpr std::string_view kCodexEndMarker = "# --- end Tolvark ---";
// Follows the start marker of a block before which the wrap also ended the
// user's last line.
inline constexpr std::string_view kCodexLineEndAdded = " (with the line end before it)";
inline constexpr std::string_view kCodexSetAsidePrefix = "# (set aside while tolvark wrap codex runs) ";

// The Codex folder (CODEX_HOME, else ~/.codex) with "config.toml" and
// "config.toml.tolvark-backup".
AgentConfigPaths codex_config_paths();

// The first block: start marker, the two root keys, end marker; each line
// ends with a line feed.
std::string codex_root_block(std::uint16_t port);

// The second block: start marker, the [model_providers.tolvark] table with
// its name, base URL, websocket flag and project header, end marker; each
// line ends with a line feed.
std::string codex_table_block(std::uint16_t port);

// `text` without the wrap's additions, every other byte as it stands: every
// span from a start marker through the first end marker after it and that
// marker's line end is replaced by the lines in it that the wrap did not
// write (a root key or a table that Codex added after the wrap's; lines of
// the wrap's table, its root keys whatever their value, and other start
// markers go), and when none are left and nothing follows the block, the
// line end before it goes too if the start marker is followed by
// kCodexLineEndAdded; a start marker without
// a later end marker stays, with all that follows. The prefix of lines set
// aside is removed.
std::string strip_codex_block(std::string_view text);

// `user_text` (already stripped) with the lines of every root-level statement
// that sets `model_provider` or `openai_base_url` prefixed with
// kCodexSetAsidePrefix. Root level is everything before the first table
// header; strings and multi-line arrays are followed so that brackets or keys
// inside values are not mistaken for headers or statements.
std::string set_aside_root_provider_keys(std::string_view user_text);

// Why the wrap's blocks cannot go into `user_text` (a config.toml without
// them) without a name defined twice, which Codex refuses to read: the file
// already defines something under model_providers.tolvark (a table, a
// dotted key, an inline table under [model_providers]), defines
// `model_providers` itself as a value such as an inline table, or defines
// `model_provider` or `openai_base_url` as a table. Keys are compared as
// TOML reads them (bare, quoted, escaped, dotted with blanks). Nullopt when
// none of these is there.
std::optional<std::string> codex_config_conflict(std::string_view user_text);

// The whole file a wrap writes: the root block, the stripped `existing`
// text with its provider keys set aside, byte for byte, then the table
// block. When that text does not end with a line end, the table block
// begins with one and its start marker is followed by kCodexLineEndAdded.
// The blocks take the text's line ends (CRLF when its first line ends so).
// A byte-order mark at the start of the text stays first, before the root
// block.
std::string codex_wrapped_config(const std::optional<std::string>& existing, std::uint16_t port);

// Backs up config.toml once (backup_config_once), then rewrites it with
// codex_wrapped_config. A file with a codex_config_conflict is left as it
// is, without a backup: "{path} {why}; left it unchanged". Other errors: those of the backup, "Failed to read Codex
// config", "Failed to write Codex config" (each with its cause). Gives the
// configuration path.
CliResult<std::string> write_codex_block(std::uint16_t port);

// Undoes a Codex wrap (undo_agent_config): restores the backup when the
// file, stripped with strip_codex_block, equals the stripped backup; else,
// when the file holds the start marker, writes it back stripped (Cleaned) or
// deletes it when nothing remains (Removed), keeping the backup; else Noop.
// Errors: those of undo_agent_config.
CliResult<UnwrapOutcome> unwrap_codex();

}  // namespace tolvark::cli
