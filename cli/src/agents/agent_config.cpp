/*
 * Manages an agent's config file and its one-time backup across wrap and unwrap.
 * rewrite_agent_config backs up the original once, then writes the rewritten text, and removes the
 * backup it just made if a later step fails. undo_agent_config restores the backup only when the
 * file and the backup match once the wrap's addition is stripped from both. Otherwise it strips
 * the addition itself and deletes a file left blank, unless that file is linked. The line-end
 * helpers detect and reproduce CRLF or LF endings.
 */
#include "agents/agent_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/system/error_text.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "system/file_io.h"

namespace tolvark::cli {

namespace fs = std::filesystem;

AgentConfigPaths agent_config_paths(const std::string& dir, std::string_view file_name) {
  std::string config = (fs::path(dir) / file_name).string();
  // The backup path is the config path with kBackupSuffix appended.
  return AgentConfigPaths{config, config + std::string(kBackupSuffix)};
}

CliStatus check_agent_folder(const char* variable) {
  const char* name = variable;
  // When the variable is unset, HOME is checked, and the error names whichever variable was read.
  // If both are unset, the result is Done.
  const char* value = std::getenv(variable);
  if (!value) {
    name = "HOME";
    value = std::getenv(name);
  }
  if (value && !text::is_valid_utf8(value)) {
    return CliError{
        fmt::format("{} is not valid UTF-8 text, so the agent's files cannot be found; left them unchanged", name), {}};
  }
  return Done{};
}

std::string_view unwrap_status_word(UnwrapStatus status) {
  switch (status) {
    case UnwrapStatus::Restored: return "restored";
    case UnwrapStatus::Cleaned: return "cleaned";
    case UnwrapStatus::Removed: return "removed";
    case UnwrapStatus::Noop: return "noop";
  }
  // This return covers values outside the enumerators.
  return "noop";
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  // Errors are swallowed, so a path that cannot be checked counts as missing.
  return fs::exists(path, ignored);
}

bool is_linked(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  // lstat does not follow the link. A symlink, or a file with more than one hard link, counts as
  // linked, and a failed lstat counts as not linked.
  return S_ISLNK(info.st_mode) || info.st_nlink > 1;
}

CliStatus create_config_folder(const std::string& config) {
  fs::path parent = fs::path(config).parent_path();
  // A bare file name has no parent folder to create.
  if (parent.empty()) return Done{};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error)
    return error_with_cause(fmt::format("Failed to create {}", parent.string()),
                            system::numbered_error_text(error.value()));
  return Done{};
}

CliResult<bool> make_backup_once(const std::string& config, const std::string& backup) {
  if (auto folder = create_config_folder(config); !folder) return std::move(folder).failure();
  // An existing backup is never overwritten, so it keeps the pre-wrap file across repeated wraps.
  // When there is no config there is nothing to copy. The bool reports whether a backup was made
  // by this call.
  if (file_exists(backup) || !file_exists(config)) return false;
  auto copied = copy_to_new_file(config, backup);
  if (!copied) return error_with_cause(fmt::format("Failed to backup {}", config), copied.error());
  return true;
}

namespace {

// The line that names a backup left in place because the file changed.
std::string changed_note(const AgentConfigPaths& paths, bool file_exists_now) {
  if (!file_exists_now)
    return fmt::format("  Kept {}: {} was deleted since the wrap began.\n", paths.backup, paths.config);
  return fmt::format("  Kept {}: {} changed since the wrap began, so only what the wrap added was taken out.\n",
                     paths.backup, paths.config);
}

}  // namespace

CliStatus backup_config_once(const std::string& config, const std::string& backup) {
  auto made = make_backup_once(config, backup);
  if (!made) return std::move(made).failure();
  return Done{};
}

CliStatus put_backup_back(const AgentConfigPaths& paths, const OwnedFile& backup) {
  auto written = write_user_file(paths.config, backup.text, backup.mode);
  if (!written) {
    return error_with_cause(fmt::format("Failed to restore {} from backup", paths.config), written.error());
  }
  // The backup is unlinked only after the config was written back.
  unlink(paths.backup.c_str());
  return Done{};
}

CliResult<std::string> rewrite_agent_config(const AgentConfigPaths& paths, std::string_view agent,
                                            const ConfigRewrite& rewrite) {
  auto made = make_backup_once(paths.config, paths.backup);
  if (!made) return std::move(made).failure();
  auto undo_backup = [&] {
    // Only a backup made by this call is removed; one left by an earlier wrap stays.
    if (*made) unlink(paths.backup.c_str());
  };
  auto existing = read_file_if_present(paths.config);
  if (!existing) {
    undo_backup();
    return error_with_cause(fmt::format("Failed to read {} config", agent), existing.error());
  }
  auto text = rewrite(*existing);
  if (!text) {
    undo_backup();
    return std::move(text).failure();
  }
  auto written = write_user_file(paths.config, *text);
  if (!written) {
    undo_backup();
    return error_with_cause(fmt::format("Failed to write {} config", agent), written.error());
  }
  return paths.config;
}

CliResult<UnwrapOutcome> undo_agent_config(const AgentConfigPaths& paths, const WrapAddition& addition) {
  auto text = read_file_if_present(paths.config);
  if (!text) return error_with_cause(fmt::format("Failed to read {}", paths.config), text.error());
  UnwrapOutcome outcome{UnwrapStatus::Noop, paths.config, {}};

  // An error leaves the backup alone, a present file is compared, and nullopt means there is no
  // backup.
  auto backup = read_owned_file(paths.backup);
  if (!backup) {
    outcome.kept_backup = fmt::format("  Left {} alone ({}); only what the wrap added was taken out of {}.\n",
                                      paths.backup, backup.error(), paths.config);
  } else if (*backup) {
    // When the config is gone, `now` is nullopt and the comparison fails, so the note reports that
    // the file was deleted.
    std::optional<std::string> now = *text ? addition.without_addition(**text) : std::nullopt;
    // Both sides are stripped before the comparison, so the backup is put back only when nothing
    // but the addition differs.
    if (now && now == addition.without_addition((*backup)->text)) {
      if (auto put = put_backup_back(paths, **backup); !put) return std::move(put).failure();
      outcome.status = UnwrapStatus::Restored;
      return outcome;
    }
    outcome.kept_backup = changed_note(paths, text->has_value());
  }

  // A missing config, or a clean that yields nothing, ends as Noop, possibly with the kept-backup
  // note.
  std::optional<std::string> cleaned = *text ? addition.clean(**text) : std::nullopt;
  if (!cleaned) return outcome;
  // A file that held only the wrap's addition trims to empty and is deleted. A linked file is
  // rewritten empty instead, so its other names keep pointing to a file.
  if (text::trim(*cleaned).empty() && !is_linked(paths.config)) {
    unlink(paths.config.c_str());
    outcome.status = UnwrapStatus::Removed;
    return outcome;
  }
  auto written = write_user_file(paths.config, *cleaned);
  if (!written) return error_with_cause(fmt::format("Failed to write cleaned {}", paths.config), written.error());
  outcome.status = UnwrapStatus::Cleaned;
  return outcome;
}

std::string_view line_end_of(std::string_view text) {
  std::size_t first = text.find('\n');
  // The style is taken from the first line only. For example, "a\r\nb\n" gives "\r\n", and text
  // with no newline gives "\n".
  return first != std::string_view::npos && first > 0 && text[first - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_ends(std::string_view text, std::string_view eol) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

std::size_t line_end_at(std::string_view text, std::size_t pos) {
  // This returns the length of the line end at pos. For example, "a\r\nb" at pos 1 gives 2, and
  // "a\nb" at pos 1 gives 1.
  if (pos < text.size() && text.substr(pos, 2) == "\r\n") return 2;
  return pos < text.size() && text[pos] == '\n' ? 1 : 0;
}

std::size_t line_end_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size() || text[pos - 1] != '\n') return 0;
  // This looks backward from pos. For example, "a\r\nb" at pos 3 gives 2, "a\nb" at pos 2 gives 1,
  // and a lone "\r" is not counted.
  return pos >= 2 && text[pos - 2] == '\r' ? 2 : 1;
}

}  // namespace tolvark::cli
