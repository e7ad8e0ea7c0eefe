#include "commands/unwrap.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/agent_config.h"
#include "agents/clinerules.h"
#include "agents/codex_block.h"
#include "agents/editor_settings.h"
#include "agents/opencode_entry.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "commands/wrap.h"
#include "console.h"
#include "proxy_control.h"
#include "terminal_text.h"

namespace tolvark::cli {
namespace {

constexpr int kStopProbes = 50;
constexpr std::chrono::milliseconds kStopProbePeriod{100};

// The middle line of the title box: the agent upper-cased and padded to 19
// characters after "TOLVARK UNWRAP: ".
std::string unwrap_title(const std::string& agent) {
  return fmt::format("  ║         TOLVARK UNWRAP: {} ║", pad_right(printable_text(text::to_upper(agent)), 19));
}

// The sentence that ends the nothing-to-undo line of Codex when CODEX_HOME
// decides where its configuration lives.
std::string_view codex_home_sentence() {
  const char* value = std::getenv("CODEX_HOME");
  if (value && text::is_valid_utf8(value)) {
    return " If you wrapped Codex with CODEX_HOME, rerun unwrap with the same environment variable.";
  }
  return "";
}

void say_restored(const std::string& path) { say("  Restored prior {} from pre-wrap backup.\n", path); }

// Runs a configuration undo and prints what it did: `addition` names what a
// wrap adds to the file ("block", "provider"); `noop_tail` ends the
// nothing-to-undo line.
CliStatus undo_config(const CliResult<UnwrapOutcome>& outcome, std::string_view addition, std::string_view noop_tail) {
  if (!outcome) return outcome.failure();
  const std::string& path = outcome->path;
  switch (outcome->status) {
    case UnwrapStatus::Restored: say_restored(path); break;
    case UnwrapStatus::Cleaned: say("  Removed Tolvark {} from {}; other content preserved.\n", addition, path); break;
    case UnwrapStatus::Removed: say("  Removed {} (contained only Tolvark-written config).\n", path); break;
    case UnwrapStatus::Noop: say("  Nothing to undo: {} has no Tolvark wrap markers.{}\n", path, noop_tail); break;
  }
  say("{}", outcome->kept_backup);
  return Done{};
}

// What of a wrap an unwrap found left behind, one part per file, such as
// "<path> still sets cursor.general.overrideOpenAIBaseURL".
using Leftovers = std::vector<std::string>;

// Names the copy that the wrap made of an editor's settings file before its
// first change, when there is one.
void mention_settings_backup(const std::string& settings_path) {
  std::string backup = settings_path + std::string(kBackupSuffix);
  if (file_exists(backup)) say("  The settings from before the first wrap are kept in {}.\n", backup);
}

// Takes the wrap's keys out of an editor's settings (or puts back the
// backup of an earlier kind of wrap while the file is as that wrap left it)
// and says so; when keys of a wrap stay, prints `manual_steps` and names
// that backup. Adds what stays to `left`.
CliStatus undo_editor_settings(const std::optional<std::string>& path, SettingsKeysForPort keys_for_port,
                               std::string_view manual_steps, Leftovers& left) {
  if (!path) {
    say("{}", manual_steps);
    return Done{};
  }
  auto undo = restore_editor_settings(*path, keys_for_port);
  if (!undo) return undo.failure();
  using Status = SettingsUndo::Status;
  switch (undo->status) {
    case Status::Restored: say_restored(*path); return Done{};
    case Status::Cleaned: say("  Removed Tolvark settings from {}; other content preserved.\n", *path); break;
    case Status::Removed: say("  Removed {} (contained only Tolvark-written config).\n", *path); break;
    case Status::Nothing: break;
  }
  if (undo->status != Status::Nothing && undo->left.empty()) return Done{};
  say("{}", manual_steps);
  mention_settings_backup(*path);
  if (!undo->left.empty()) left.push_back(fmt::format("{} still sets {}", *path, fmt::join(undo->left, ", ")));
  return Done{};
}

CliStatus undo_cursor(Leftovers& left) {
  return undo_editor_settings(cursor_settings_path(), cursor_settings_keys,
                              "  Cursor uses manual settings configuration.\n"
                              "  To finish unwrapping, revert the base URLs in Cursor Settings:\n"
                              "    Settings > Models > OpenAI API Key > Override OpenAI Base URL > clear it\n",
                              left);
}

// Removes the pqv block from the working directory's .clinerules.
void undo_clinerules(Leftovers& left) {
  std::error_code cwd_error;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  if (cwd_error) return;
  std::string path = (cwd / ".clinerules").string();
  auto undo = remove_pqv_instructions(cwd.string());
  if (!undo) {
    say("  [WARN] {}; left it untouched.\n", one_line(undo.failure()));
  } else {
    switch (*undo) {
      case RulesUndo::NoBlock: return;
      case RulesUndo::Removed: say("  Removed the pqv instructions from {}; other content preserved.\n", path); return;
      case RulesUndo::Deleted: say("  Removed {} (contained only the pqv instructions).\n", path); return;
      case RulesUndo::Broken: say("  You may also want to remove the pqv instructions from .clinerules.\n"); break;
    }
  }
  left.push_back(fmt::format("{} still holds the pqv instructions", path));
}

CliStatus undo_cline(Leftovers& left) {
  auto settings = undo_editor_settings(vscode_settings_path(), cline_settings_keys,
                                       "  Cline uses manual settings configuration.\n"
                                       "  To finish unwrapping, revert the base URLs in Cline's VS Code settings:\n"
                                       "    Settings > Cline > API Provider > clear the base URLs\n",
                                       left);
  if (!settings) return settings;
  undo_clinerules(left);
  return Done{};
}

// Undoes or explains the agent's side of a wrap; adds to `left` what stays.
CliStatus undo_agent(const std::string& agent, Leftovers& left) {
  if (agent == "codex") return undo_config(unwrap_codex(), "block", codex_home_sentence());
  if (agent == "opencode") return undo_config(unwrap_opencode(), "provider", "");
  if (agent == "cursor") return undo_cursor(left);
  if (agent == "cline") return undo_cline(left);
  if (agent == "claude") {
    say("  Claude Code uses runtime-only env vars (ANTHROPIC_BASE_URL).\n");
    say("  No persistent state to clean up.\n");
  } else if (agent == "aider") {
    say("  Aider uses runtime-only env vars (OPENAI_API_BASE, ANTHROPIC_BASE_URL).\n");
    say("  No persistent state to clean up.\n");
  } else {
    return unsupported_agent_error(agent);
  }
  return Done{};
}

// Interrupts a listener on `port` whose /health reply names a process that
// is a tolvark-proxy of this user holding that listener, and waits up to 5 s
// for the port to close; any other listener, and a named process that is not
// that proxy, is left alone. Gives the line that reports what happened.
std::string stop_local_proxy(std::uint16_t port) {
  if (!probe_port(port)) return fmt::format("  No local Tolvark proxy detected on port {}.\n", port);
  auto pid = probe_health_pid(port);
  if (!pid) {
    return fmt::format("  [WARN] Warning: port {} is in use, but it did not look like Tolvark; left it running.\n",
                       port);
  }
  if (!is_own_proxy_on_port(*pid, port)) {
    return fmt::format(
        "  [WARN] Warning: port {} names PID {}, which is not a tolvark-proxy of this user listening there; left it "
        "running.\n",
        port, *pid);
  }
  interrupt_process(*pid, false);
  for (int probe = 0; probe < kStopProbes; ++probe) {
    std::this_thread::sleep_for(kStopProbePeriod);
    if (!probe_port(port)) return fmt::format("  Stopped local Tolvark proxy on port {}.\n", port);
  }
  return fmt::format("  [WARN] Warning: failed to stop Tolvark proxy on port {}; stop it manually.\n", port);
}

// The agent word with its first letter upper-cased: "codex" gives "Codex".
std::string capitalised(const std::string& agent) {
  std::string word = agent;
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

}  // namespace

CliStatus end_wrap_with_undo(const CliResult<UnwrapOutcome>& undo, std::string_view agent, CliStatus result) {
  if (undo) {
    say("{}", undo->kept_backup);
    return result;
  }
  CliError error = undo.failure();
  error.message += fmt::format("; `tolvark unwrap {}` finishes putting it back", agent);
  if (!result) error.causes.push_back("the wrap itself ended with: " + one_line(result.failure()));
  return error;
}

CliStatus run_unwrap(const std::string& agent, std::uint16_t port) {
  say("\n{}\n", title_box(unwrap_title(agent)));
  Leftovers left;
  if (auto undone = undo_agent(agent, left); !undone) return undone;
  say("\n{}", stop_local_proxy(port));
  if (left.empty()) {
    say("\n[OK] {} is no longer durably wrapped by Tolvark.\n\n", capitalised(agent));
  } else {
    say("\n[WARN] {} is still wrapped by Tolvark: {}.\n\n", capitalised(agent), fmt::join(left, "; "));
  }
  return Done{};
}

}  // namespace tolvark::cli
