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

// Follows the start marker of a block that the wrap put into a file it
// created: the undo removes the file when nothing else is left in it.
inline constexpr std::string_view kPqvCreatedNote = " <!-- tolvark created this file -->";
// Follows the start marker of a block before which the wrap also ended the
// user's last line: the undo takes out two line ends before the marker.
inline constexpr std::string_view kPqvLineEndAddedNote = " <!-- with the line end before it -->";

// The rules text with the block added at its end, every byte of `existing`
// kept: the block alone, its marker noted kPqvCreatedNote, when there is no
// file; the block alone in an empty text; else one line end (an empty line
// between the text and the block) and the block, with a second line end
// and kPqvLineEndAddedNote when the text does not end with a line end. The
// block takes the text's line ends. Nullopt when the text already holds the
// start marker.
std::optional<std::string> rules_with_pqv_block(const std::optional<std::string>& existing);

enum class RulesChange { Injected, AlreadyPresent };

// The rules text without the wrap's blocks.
struct RulesWithoutBlock {
  std::string rest;
  bool created_by_wrap = false;  // a removed block said the wrap created the file
};

// The rules text without the block: each span from a start marker through
// the first end marker after it and that marker's line end is removed, with
// the line ends before the start marker that the wrap put there: the one
// that made an empty line before it, and when the marker is noted
// kPqvLineEndAddedNote and nothing follows the block, the one that ended
// the user's last line. Every other byte stays. Nullopt when the text holds
// no such span.
std::optional<RulesWithoutBlock> rules_without_pqv_block(std::string_view text);

enum class RulesUndo {
  NoBlock,  // no .clinerules, or one without the start marker
  Removed,  // the block was removed, the rest of the file kept
  Deleted,  // the wrap had created the file, which held nothing else, and it was deleted
  Broken,   // a start marker without a later end marker is left in the file
};

// Removes the block from the file ".clinerules" in `project_dir`, writing
// the rest with write_user_file (through a symbolic link, into the file in
// place when it has other hard links), or deleting a file that the wrap
// created and that keeps nothing else (never a symbolic link). Errors:
// "Could not read {}", "Could not write {}", "Could not remove {}" with their
// causes; the file is then as it was.
CliResult<RulesUndo> remove_pqv_instructions(const std::string& project_dir);

// Adds the block to the file ".clinerules" in `project_dir`, written with
// write_user_file. A file that cannot be read is left untouched: the error "Could
// not read {}" (with its cause); a failed write gives "Could not write {}".
CliResult<RulesChange> inject_pqv_instructions(const std::string& project_dir);

}  // namespace tolvark::cli
