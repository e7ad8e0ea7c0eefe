/*
 * Wraps the editor-based agents Cursor and Cline. Each one writes the proxy's base URLs into the
 * editor's settings file through inject_settings and launches the editor when it is installed.
 * When the editor is not installed, it prints the settings to enter by hand instead. Each then
 * blocks in wait_with_editor until the interrupt flag is set. Cline first adds pqv guidance to the
 * working directory's .clinerules, but only when pqv is on PATH. Settings and rules problems only
 * produce warnings, and both wraps return Done whatever happens to the editor.
 */
#include "commands/wrap_editors.h"

#include <filesystem>
#include <optional>

#include "agents/clinerules.h"
#include "agents/editor_settings.h"
#include "agents/proxy_urls.h"
#include "base/system/error_text.h"
#include "console.h"
#include "system/desktop_app.h"
#include "system/executable_lookup.h"

namespace tolvark::cli {
namespace {

// A function-local static, built on the first call and shared by every later one; it pairs the
// command name with the app location passed to editor_installed and launch_editor.
const EditorApp& cursor_app() {
  static const EditorApp app{"cursor", {"/Applications/Cursor.app"}};
  return app;
}

// Two app locations are listed, the regular and the Insiders build.
const EditorApp& vscode_app() {
  static const EditorApp app{
      "code", {"/Applications/Visual Studio Code.app", "/Applications/Visual Studio Code - Insiders.app"}};
  return app;
}

// Writes `keys` into the settings file at `path` (nullopt: `no_path_error`)
// and reports the outcome; `done_line` is printed with the path on success.
// A file that is left as it was gets the keys to set by hand. True when the
// keys are in the file.
bool inject_settings(const std::optional<std::string>& path, std::string_view no_path_error,
                     const std::vector<SettingsKey>& keys, fmt::format_string<const std::string&> done_line) {
  // A missing path warns with the caller's message and returns false before any file is read or
  // written.
  if (!path) {
    say("  [WARN] Settings injection failed: {}\n", no_path_error);
    return false;
  }
  auto change = apply_editor_settings(*path, keys);
  if (!change) {
    say("  [WARN] Settings injection failed: {}\n", one_line(change.failure()));
    return false;
  }
  // Only Written returns true. The three cases that leave the file untouched fall through to the
  // by-hand key list. An error from apply_editor_settings has already returned above, so no key
  // list is printed for it.
  switch (*change) {
    case SettingsChange::Written: say(done_line, *path); return true;
    case SettingsChange::NotJson:
      say("  [WARN] {} is not valid JSON, even with comments and trailing commas; left it untouched.\n", *path);
      break;
    case SettingsChange::NotAnObject:
      say("  [WARN] {} does not hold a JSON object; left it untouched.\n", *path);
      break;
    case SettingsChange::Unplaceable:
      say("  [WARN] {} has a layout where the wrap cannot add its settings safely; left it untouched.\n", *path);
      break;
  }
  say("  Set these keys in it by hand:\n{}", settings_keys_by_hand(keys));
  return false;
}

// Waits for Ctrl+C, then collects the editor's launcher when it has ended.
void wait_with_editor(const InterruptFlag& interrupted, std::optional<system::ChildProcess>& editor) {
  // After the interrupt the launcher is checked once rather than waited for, so an editor that is
  // still open does not hold up the end of the wrap.
  wait_for_interrupt(interrupted);
  if (editor) editor->try_wait();
}

// Adds the pqv block to the project's .clinerules when pqv is installed;
// guidance to run a program that is not there would only make the agent's
// commands fail.
void add_pqv_guidance(const std::string& project_dir) {
  // The check happens before anything is written, so a machine without pqv gets no .clinerules
  // change at all.
  if (!find_on_path(kPqvProgramName)) {
    say("  Skipped the pqv command guidance in .clinerules: pqv is not installed.\n");
    return;
  }
  auto rules = inject_pqv_instructions(project_dir);
  if (rules) {
    say("  pqv instructions injected into .clinerules\n");
  } else {
    say("  [WARN] {}; left it untouched.\n", one_line(rules.failure()));
  }
}

}  // namespace

CliStatus wrap_cursor(const WrapOptions& options, const InterruptFlag& interrupted) {
  std::string openai = openai_base_url(options.port);
  std::string anthropic = anthropic_base_url(options.port);
  say("\n{}\n", title_box("  ║         TOLVARK WRAP: CURSOR                  ║"));
  std::optional<system::ChildProcess> editor;
  if (editor_installed(cursor_app())) {
    // Computed before the launch, so the "configured" line below reports whether the keys reached
    // the file, independent of whether Cursor then starts.
    bool configured = inject_settings(cursor_settings_path(), "Cannot determine home directory",
                                      cursor_settings_keys(options.port), "  ✅ Proxy settings injected into {}\n");
    auto launched = launch_editor(cursor_app());
    if (!launched) {
      say("  [WARN] Could not launch Cursor: {}\n", "Failed to launch Cursor.app — is it installed?");
      say("\n  To launch Cursor manually and use the proxy:\n");
      say("    OpenAI Override Base URL: {}\n", openai);
      say("    Anthropic Override Base URL: {}\n", anthropic);
    } else {
      // The launcher is kept only after a successful launch; when the launch fails or Cursor is
      // missing, wait_with_editor has nothing to collect.
      editor = std::move(launched).value();
      say("  🚀 Launched Cursor.app\n\n");
      if (configured) say("  Cursor settings have been configured.\n");
      say("  Proxy is running. Press Ctrl+C to stop.\n");
    }
  } else {
    say("  Cursor not found at standard locations.\n");
    say("  To install the 'cursor' command in PATH:\n");
    say("    1. Open Cursor\n");
    say("    2. Cmd+Shift+P → 'Install cursor command in PATH'\n\n");
    say("  Manual proxy configuration:\n");
    say("    OpenAI Override Base URL:  {}\n", openai);
    say("    Anthropic Override Base URL: {}\n\n", anthropic);
    say("  Cursor Settings > Models > Override OpenAI/Anthropic Base URL\n");
  }
  say("\n  Press Ctrl+C to stop the proxy.\n\n");
  wait_with_editor(interrupted, editor);
  return Done{};
}

CliStatus wrap_cline(const WrapOptions& options, const InterruptFlag& interrupted) {
  std::error_code cwd_error;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  // If the working directory cannot be read, the pqv step is skipped without a message and the
  // rest of the wrap goes on.
  if (!cwd_error) add_pqv_guidance(cwd.string());
  say("\n{}\n", title_box("  ║         TOLVARK WRAP: CLINE                   ║"));
  std::optional<system::ChildProcess> editor;
  if (editor_installed(vscode_app())) {
    bool configured = inject_settings(vscode_settings_path(), "Cannot determine VS Code settings path",
                                      cline_settings_keys(options.port), "  [OK] Proxy settings injected into {}\n");
    auto launched = launch_editor(vscode_app());
    if (!launched) {
      say("  [WARN] Could not launch VS Code: {}\n", system::numbered_error_text(launched.failure()));
    } else {
      editor = std::move(launched).value();
      say("  [OK] Launched VS Code\n");
    }
    // Unlike the Cursor wrap, this line is printed even when VS Code failed to launch.
    if (configured) say("\n  Cline settings have been configured.\n");
  } else {
    say("  VS Code not found at standard locations.\n\n");
    say("  Manual proxy configuration:\n");
    say("    Anthropic Base URL:         {}\n", anthropic_base_url(options.port));
    say("    OpenAI Compatible Base URL: {}\n\n", openai_base_url(options.port));
    say("  VS Code Settings > Cline > API Provider\n");
  }
  say("  Press Ctrl+C to stop the proxy.\n\n");
  wait_with_editor(interrupted, editor);
  return Done{};
}

}  // namespace tolvark::cli
