#include "agents/clinerules.h"

#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include <fmt/format.h>

#include "base/system/error_text.h"
#include "base/text/unicode.h"
#include "system/file_io.h"

namespace tolvark::cli {
namespace {

// Command entries side by side, each but the last padded to 24 characters.
std::string columns(std::initializer_list<std::string_view> entries) {
  std::string line;
  std::size_t left = entries.size();
  for (std::string_view entry : entries) {
    line += --left > 0 ? fmt::format("{:<24}", entry) : std::string(entry);
  }
  return line;
}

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
  for (const auto& line : lines) block += line + "\n";
  return block;
}

std::optional<std::string> rules_with_pqv_block(const std::optional<std::string>& existing) {
  if (!existing) return pqv_instruction_block();
  if (existing->find(kPqvStartMarker) != std::string::npos) return std::nullopt;
  return std::string(text::trim(*existing)) + "\n\n" + pqv_instruction_block();
}

namespace {

std::string rules_path(const std::string& project_dir) { return project_dir + "/.clinerules"; }

}  // namespace

std::optional<std::string> rules_without_pqv_block(std::string_view text) {
  std::string rest(text);
  bool removed = false;
  std::size_t start;
  while ((start = rest.find(kPqvStartMarker)) != std::string::npos) {
    std::size_t end = rest.find(kPqvEndMarker, start + kPqvStartMarker.size());
    if (end == std::string::npos) break;
    end += kPqvEndMarker.size();
    if (end < rest.size() && rest[end] == '\n') ++end;
    if (start >= 2 && rest.compare(start - 2, 2, "\n\n") == 0) --start;
    rest.erase(start, end - start);
    removed = true;
  }
  if (!removed) return std::nullopt;
  return rest;
}

CliResult<RulesUndo> remove_pqv_instructions(const std::string& project_dir) {
  std::string path = rules_path(project_dir);
  auto existing = read_file_if_present(path);
  if (!existing) return error_with_cause(fmt::format("Could not read {}", path), existing.error());
  if (!*existing || (*existing)->find(kPqvStartMarker) == std::string::npos) return RulesUndo::NoBlock;
  auto rest = rules_without_pqv_block(**existing);
  if (!rest) return RulesUndo::Broken;
  if (text::trim(*rest).empty()) {
    if (unlink(path.c_str()) != 0) {
      return error_with_cause(fmt::format("Could not remove {}", path), system::numbered_error_text(errno));
    }
    return RulesUndo::Deleted;
  }
  auto written = write_user_file(path, *rest);
  if (!written) return error_with_cause(fmt::format("Could not write {}", path), written.error());
  return rest->find(kPqvStartMarker) == std::string::npos ? RulesUndo::Removed : RulesUndo::Broken;
}

CliResult<RulesChange> inject_pqv_instructions(const std::string& project_dir) {
  std::string path = rules_path(project_dir);
  auto existing = read_file_if_present(path);
  if (!existing) return error_with_cause(fmt::format("Could not read {}", path), existing.error());
  auto rules = rules_with_pqv_block(*existing);
  if (!rules) return RulesChange::AlreadyPresent;
  auto written = write_user_file(path, *rules);
  if (!written) return error_with_cause(fmt::format("Could not write {}", path), written.error());
  return RulesChange::Injected;
}

}  // namespace tolvark::cli
