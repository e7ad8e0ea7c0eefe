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

// `text` without the wrap's additions: every span from a start marker through
// the first end marker after it is removed (a start marker without a later
// end marker stays, with all that follows); lines set aside get their prefix
// removed; carriage returns before line feeds are dropped; white space is
// trimmed from both ends, so no line end remains at the end.
std::string strip_codex_block(std::string_view text);

// `user_text` (already stripped) with the lines of every root-level statement
// that sets `model_provider` or `openai_base_url` prefixed with
// kCodexSetAsidePrefix. Root level is everything before the first table
// header; strings and multi-line arrays are followed so that brackets or keys
// inside values are not mistaken for headers or statements.
std::string set_aside_root_provider_keys(std::string_view user_text);

// The whole file a wrap writes: the root block, then (when the stripped
// `existing` text is not empty) two empty lines, the user's text with its
// provider keys set aside and one empty line, then the table block. Without
// an existing file, or with one that held only earlier blocks, the root block,
// an empty line and the table block.
std::string codex_wrapped_config(const std::optional<std::string>& existing, std::uint16_t port);

// Backs up config.toml once (backup_config_once), then rewrites it with
// codex_wrapped_config. Errors: those of the backup, "Failed to read Codex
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
