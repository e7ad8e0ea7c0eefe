// The instruction block that `wrap cline` adds to a project's .clinerules:
// it teaches the agent to prefix its shell commands with `pqv`, an outside
// token-saving command wrapper that this system neither contains nor calls.
// The wrap adds it only when a `pqv` program is on PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli_error.h"

namespace tolvark::cli {

inline constexpr std::string_view kPqvProgramName = "pqv";
inline constexpr std::string_view kPqvStartMarker = "<!-- tolvark:pqv-instructions -->";
inline constexpr std::string_view kPqvEndMarker = "<!-- /tolvark:pqv-instructions -->";

// The 42 lines of the block, each ending with a line feed.
std::string pqv_instruction_block();

// The rules text with the block added: the block alone when there is no
// text; else the text without white space at either end, two line feeds and
// the block. Nullopt when the text already holds the start marker.
std::optional<std::string> rules_with_pqv_block(const std::optional<std::string>& existing);

enum class RulesChange { Injected, AlreadyPresent };

// The rules text without the block: each span from a start marker through
// the first end marker after it, with the line feed after the end marker and
// the empty line that the wrap put before the block, is removed; all else
// stays byte for byte. Nullopt when the text holds no such span.
std::optional<std::string> rules_without_pqv_block(std::string_view text);

enum class RulesUndo {
  NoBlock,  // no .clinerules, or one without the start marker
  Removed,  // the block was removed, the rest of the file kept
  Deleted,  // the file held nothing but the block (and white space) and was deleted
  Broken,   // a start marker without a later end marker is left in the file
};

// Removes the block from the file ".clinerules" in `project_dir`, writing
// the rest atomically or deleting a file that keeps nothing else. Errors:
// "Could not read {}", "Could not write {}", "Could not remove {}" with their
// causes; the file is then as it was.
CliResult<RulesUndo> remove_pqv_instructions(const std::string& project_dir);

// Adds the block to the file ".clinerules" in `project_dir`, written
// atomically. A file that cannot be read is left untouched: the error "Could
// not read {}" (with its cause); a failed write gives "Could not write {}".
CliResult<RulesChange> inject_pqv_instructions(const std::string& project_dir);

}  // namespace tolvark::cli
