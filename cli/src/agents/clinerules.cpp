/*
 * Adds and removes the pqv instruction block in a project's .clinerules. inject_pqv_instructions
 * reads the file, appends the block with rules_with_pqv_block and writes it.
 * remove_pqv_instructions reads it, cuts each marked span and the line ends the wrap added with
 * rules_without_pqv_block, then writes the rest or deletes the file. The notes written right after
 * the start marker are the only state passed from the add to the undo.
 */
#include "agents/clinerules.h"

#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include <fmt/format.h>

#include "agents/agent_config.h"
#include "base/system/error_text.h"
#include "system/file_io.h"

namespace tolvark::cli {
namespace {

// Command entries side by side, each but the last padded to 24 characters.
std::string columns(std::initializer_list<std::string_view> entries) {
  std::string line;
  std::size_t left = entries.size();
  for (std::string_view entry : entries) {
    // left counts the entries still to come, so only the last one gets no padding; an entry of 24
    // or more characters is not cut and leaves no space before the next.
    line += --left > 0 ? fmt::format("{:<24}", entry) : std::string(entry);
  }
  return line;
}

std::string rules_path(const std::string& project_dir) { return project_dir + "/.clinerules"; }

}  // namespace

std::string pqv_instruction_block() {
  const std::string lines[] = {
      std::string(kPqvStartMarker),
      "# PQV (Pared Query View) - Token-Optimized Commands",
      "",
      "When running shell commands, **always prefix with `pqv`**. This reduces context",
      "usage by 60-90% with zero behavior change. If pqv has no filter for a command,",
      "it passes through unchanged — so it is always safe to use.",
      "",
      "## Key Commands",
      "```bash",
      "# Git (59-80% savings)",
      columns({"pqv git status", "pqv git diff", "pqv git log"}),
      "",
      "# Files & Search (60-75% savings)",
      columns({"pqv ls <path>", "pqv read <file>", "pqv grep <pattern>"}),
      columns({"pqv find <pattern>", "pqv diff <file>"}),
      "",
      "# Test (90-99% savings) — shows failures only",
      columns({"pqv pytest tests/", "pqv cargo test", "pqv test <cmd>"}),
      "",
      "# Build & Lint (80-90% savings) — shows errors only",
      columns({"pqv tsc", "pqv lint", "pqv cargo build"}),
      columns({"pqv prettier --check", "pqv mypy", "pqv ruff check"}),
      "",
      "# Analysis (70-90% savings)",
      columns({"pqv err <cmd>", "pqv log <file>", "pqv json <file>"}),
      columns({"pqv summary <cmd>", "pqv deps", "pqv env"}),
      "",
      "# GitHub (26-87% savings)",
      columns({"pqv gh pr view <n>", "pqv gh run list", "pqv gh issue list"}),
      "",
      "# Infrastructure (85% savings)",
      columns({"pqv docker ps", "pqv kubectl get", "pqv docker logs <c>"}),
      "",
      "# Package managers (70-90% savings)",
      columns({"pqv pip list", "pqv pnpm install", "pqv npm run <script>"}),
      "```",
      "",
      "## Rules",
      "- In command chains, prefix each segment: `pqv git add . && pqv git commit -m \"msg\"`",
      "- For debugging, use raw command without pqv prefix",
      "- `pqv proxy <cmd>` runs command without filtering but tracks usage",
      std::string(kPqvEndMarker),
  };
  std::string block;
  // Every line, the end marker too, gets a line feed, so the block starts with the start marker
  // and its rest begins with a line end; callers insert a note there with substr(marker.size()).
  for (const auto& line : lines) block += line + "\n";
  return block;
}

std::optional<std::string> rules_with_pqv_block(const std::optional<std::string>& existing) {
  std::string block = pqv_instruction_block();
  std::string_view marker = kPqvStartMarker;
  // With no file, the block keeps its line feeds and gets kPqvCreatedNote, which later lets the
  // undo delete the file.
  if (!existing) return std::string(marker) + std::string(kPqvCreatedNote) + block.substr(marker.size());
  const std::string& text = *existing;
  if (text.find(marker) != std::string::npos) return std::nullopt;
  std::string_view eol = line_end_of(text);
  // An existing empty file gets the bare block without the created note, so the undo writes an
  // empty file back rather than deleting it.
  if (text.empty()) return block;
  std::string lead(eol);
  std::string note;
  if (!text.ends_with('\n')) {
    lead += eol;
    note = kPqvLineEndAddedNote;
  }
  // For "a\n" this gives "a\n\n" and the block; for "a" it gives "a\n\n", the marker with
  // kPqvLineEndAddedNote, then the block, all in the text's line end.
  return text + lead + std::string(marker) + note + with_line_ends(block.substr(marker.size()), eol);
}

std::optional<RulesWithoutBlock> rules_without_pqv_block(std::string_view text) {
  RulesWithoutBlock without{std::string(text), false};
  std::string& rest = without.rest;
  bool removed = false;
  // Each pass searches from the start of rest again, since the previous pass erased its marker.
  for (std::size_t start; (start = rest.find(kPqvStartMarker)) != std::string::npos;) {
    std::size_t end = rest.find(kPqvEndMarker, start + kPqvStartMarker.size());
    // A start marker with no end marker after it stops the loop: it and all that follows stay,
    // while spans already erased stay erased.
    if (end == std::string::npos) break;
    end += kPqvEndMarker.size();
    end += line_end_at(rest, end);
    std::string_view note = std::string_view(rest).substr(start + kPqvStartMarker.size());
    if (note.starts_with(kPqvCreatedNote)) {
      without.created_by_wrap = true;
    } else {
      // The wrap put an empty line before the block: a line end before the
      // marker that ends no empty line is the user's.
      if (std::size_t one = line_end_before(rest, start); one > 0 && line_end_before(rest, start - one) > 0) {
        start -= one;
      }
      // The line end the wrap added after the user's last line stays when
      // text was written after the block: that text starts a line.
      if (note.starts_with(kPqvLineEndAddedNote) && end == rest.size()) start -= line_end_before(rest, start);
    }
    rest.erase(start, end - start);
    removed = true;
  }
  if (!removed) return std::nullopt;
  return without;
}

CliResult<RulesUndo> remove_pqv_instructions(const std::string& project_dir) {
  std::string path = rules_path(project_dir);
  auto existing = read_file_if_present(path);
  if (!existing) return error_with_cause(fmt::format("Could not read {}", path), existing.error());
  // Without a start marker, the file is not rewritten at all.
  if (!*existing || (*existing)->find(kPqvStartMarker) == std::string::npos) return RulesUndo::NoBlock;
  auto without = rules_without_pqv_block(**existing);
  // Nullopt means there is no complete span, so the file stays as it was read.
  if (!without) return RulesUndo::Broken;
  // Only an exactly empty rest is deleted; white space left around the block is written back.
  if (without->rest.empty() && without->created_by_wrap && !is_linked(path)) {
    if (unlink(path.c_str()) != 0) {
      return error_with_cause(fmt::format("Could not remove {}", path), system::numbered_error_text(errno));
    }
    return RulesUndo::Deleted;
  }
  auto written = write_user_file(path, without->rest);
  if (!written) return error_with_cause(fmt::format("Could not write {}", path), written.error());
  // Blocks before an unmatched start marker are removed and written, and the marker still left
  // makes the result Broken.
  return without->rest.find(kPqvStartMarker) == std::string::npos ? RulesUndo::Removed : RulesUndo::Broken;
}

CliResult<RulesChange> inject_pqv_instructions(const std::string& project_dir) {
  std::string path = rules_path(project_dir);
  auto existing = read_file_if_present(path);
  if (!existing) return error_with_cause(fmt::format("Could not read {}", path), existing.error());
  auto rules = rules_with_pqv_block(*existing);
  // Any start marker, even one without an end marker, counts as present, and nothing is written.
  if (!rules) return RulesChange::AlreadyPresent;
  auto written = write_user_file(path, *rules);
  if (!written) return error_with_cause(fmt::format("Could not write {}", path), written.error());
  return RulesChange::Injected;
}

}  // namespace tolvark::cli
