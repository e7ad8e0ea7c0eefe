#include "commands/wrap.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "agents/codex_block.h"
#include "agents/proxy_urls.h"
#include "base/system/error_text.h"
#include "base/text/utf8.h"
#include "commands/unwrap.h"
#include "commands/wrap_editors.h"
#include "commands/wrap_opencode.h"
#include "console.h"
#include "proxy_control.h"
#include "system/executable_lookup.h"
#include "system/wrap_lock.h"

namespace tolvark::cli {
namespace {

constexpr std::chrono::milliseconds kAgentPollPeriod{200};

// What the wrap needs to know of an agent that it launches and waits for.
struct AgentProgram {
  std::string_view executable;
  std::string_view display_name;
  std::string_view install_hint;
  std::string_view site;  // named in the launch failure
  bool announces_base_urls = false;
};

constexpr AgentProgram kClaude{"claude", "Claude Code",
                               "Install: npm install -g @anthropic-ai/claude-code\n"
                               "  or visit: https://docs.anthropic.com/en/docs/claude-code",
                               "https://docs.anthropic.com/en/docs/claude-code"};
constexpr AgentProgram kAider{"aider", "aider",
                              "Install: pip install aider-chat\n"
                              "  or visit: https://aider.chat/docs/install.html",
                              "https://aider.chat", true};
constexpr AgentProgram kCodex{"codex", "Codex CLI", "Install: https://github.com/openai/codex",
                              "https://github.com/openai/codex"};

// "Failed to launch {} from: {}. ..." for `agent` at `program`.
std::string launch_failure(const AgentProgram& agent, const std::string& program) {
  return fmt::format("Failed to launch {} from: {}.\nMake sure it's installed and available in PATH.\nSee: {}",
                     agent.display_name, program, agent.site);
}

// The final name of the working directory as valid text, with control
// characters replaced so that the name stays one header line; empty when the
// directory cannot be read or is the root.
std::string project_name() {
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return {};
  std::string name = text::to_valid_utf8(cwd.filename().string());
  std::string clean;
  for (char c : name) {
    bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control) {
      clean += text::kReplacementUtf8;
    } else {
      clean += c;
    }
  }
  return clean;
}

// Claude Code and aider: routed by their environment alone.
CliStatus run_env_routed_agent(const AgentProgram& agent, const WrapOptions& options,
                               std::vector<system::EnvChange> env, const InterruptFlag& interrupted) {
  auto program = find_agent_executable(agent.executable, agent.install_hint);
  if (!program) return std::move(program).failure();
  std::uint16_t port = options.port;
  say("  Wrapping {} via 127.0.0.1:{}\n", agent.display_name, port);
  if (agent.announces_base_urls) {
    say("  Setting OPENAI_API_BASE={}\n", openai_base_url(port));
    say("  Setting ANTHROPIC_BASE_URL={}\n", anthropic_base_url(port));
  }
  say("  Launching {}...\n\n", *program);
  auto child = launch_agent(*program, options.agent_args, std::move(env));
  if (!child) {
    return CliError{fmt::format("Failed to launch {}", agent.display_name),
                    {launch_failure(agent, *program), system::numbered_error_text(child.failure())}};
  }
  return wait_agent_child(*child, agent.display_name, interrupted);
}

// The user's own ANTHROPIC_CUSTOM_HEADERS (one header per line), when set,
// with the project header added as a line of its own.
std::string claude_custom_headers() {
  std::string headers;
  if (const char* own = std::getenv("ANTHROPIC_CUSTOM_HEADERS"); own && *own) {
    headers = own;
    if (!headers.ends_with('\n')) headers += '\n';
  }
  return headers + "X-Project-Name: tolvark-" + project_name();
}

CliStatus wrap_claude(const WrapOptions& options, const InterruptFlag& interrupted) {
  return run_env_routed_agent(
      kClaude, options,
      {{"ANTHROPIC_BASE_URL", anthropic_base_url(options.port)}, {"ANTHROPIC_CUSTOM_HEADERS", claude_custom_headers()}},
      interrupted);
}

CliStatus wrap_aider(const WrapOptions& options, const InterruptFlag& interrupted) {
  return run_env_routed_agent(kAider, options,
                              {{"OPENAI_API_BASE", openai_base_url(options.port)},
                               {"OPENAI_BASE_URL", openai_base_url(options.port)},
                               {"ANTHROPIC_BASE_URL", anthropic_base_url(options.port)}},
                              interrupted);
}

// The Codex steps once the block is written and the proxy runs. Codex's
// configuration is put back however they end.
CliStatus run_codex(const WrapOptions& options, const InterruptFlag& interrupted) {
  auto program = find_agent_executable(kCodex.executable, kCodex.install_hint);
  if (!program) return end_wrap_with_undo(unwrap_codex(), "codex", std::move(program).failure());
  std::string base = openai_base_url(options.port);
  say("  Wrapping Codex CLI via 127.0.0.1:{}\n", options.port);
  say("  Setting OPENAI_BASE_URL={}\n", base);
  say("  Launching {}...\n\n", *program);
  auto child = launch_agent(*program, options.agent_args, {{"OPENAI_BASE_URL", base}});
  if (!child) {
    return end_wrap_with_undo(
        unwrap_codex(), "codex",
        error_with_cause(launch_failure(kCodex, *program), system::numbered_error_text(child.failure())));
  }
  CliStatus waited = wait_agent_child(*child, kCodex.display_name, interrupted);
  return end_wrap_with_undo(unwrap_codex(), "codex", std::move(waited));
}

// The agents whose wraps change files that the wrap's end puts back or
// leaves set: two wraps of one of them at a time would undo each other.
bool changes_files(std::string_view agent) {
  return agent == "codex" || agent == "opencode" || agent == "cursor" || agent == "cline";
}

bool is_supported(std::string_view agent) {
  for (std::string_view known : {"claude", "codex", "aider", "cursor", "opencode", "cline"}) {
    if (agent == known) return true;
  }
  return false;
}

}  // namespace

CliResult<std::string> find_agent_executable(std::string_view name, std::string_view hint) {
  if (auto found = find_on_path(name)) return *found;
  return CliError{fmt::format("Cannot find `{}` binary in PATH. {}", name, hint), {}};
}

Result<system::ChildProcess, system::SystemError> launch_agent(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::vector<system::EnvChange> env) {
  system::ChildOptions launch;
  launch.program = program;
  launch.args = args;
  launch.env_changes = std::move(env);
  return system::spawn_child(launch);
}

CliStatus wait_agent_child(system::ChildProcess& child, std::string_view display_name, const InterruptFlag& interrupted,
                           const system::StopGrace& grace) {
  auto status = system::wait_unless_stopped(child, *interrupted, kAgentPollPeriod);
  if (!status)
    return CliError{
        fmt::format("Failed to check {} status: {}", display_name, system::numbered_error_text(status.failure())), {}};
  if (!*status) {
    // The terminal gave the agent its own Ctrl+C; a SIGTERM or SIGHUP that
    // reached only the front end is passed on.
    int received = received_stop_signal();
    system::stop_child(child, received == SIGINT ? 0 : received, grace);
    return CliError{std::string(kInterruptedByUser), {}};
  }
  const system::ExitStatus& ended = **status;
  if (ended.code == 0) {
    say("\n  {} finished successfully.\n", display_name);
  } else if (ended.signal) {
    say("\n  {} terminated by signal.\n", display_name);
  } else {
    say("\n  {} exited with code {}\n", display_name, *ended.code);
  }
  return Done{};
}

CliError unsupported_agent_error(std::string_view agent) {
  return CliError{fmt::format("Unsupported agent: {}. Supported: claude, codex, aider, cursor, opencode, cline", agent),
                  {}};
}

CliStatus run_wrap(const WrapOptions& given) {
  WrapOptions options = given;
  options.api_key = resolve_api_key(given.api_key);
  const std::string& agent = options.agent;
  if (!is_supported(agent)) {
    return unsupported_agent_error(agent);
  }
  // Held until the wrap ends, in every outcome.
  std::optional<CliResult<WrapLock>> lock;
  if (changes_files(agent)) {
    lock.emplace(WrapLock::take(agent));
    if (!*lock) return std::move(*lock).failure();
  }
  // Looked for before any file is changed, so that a missing proxy program
  // leaves nothing behind.
  auto proxy = locate_proxy_executable();
  if (!proxy) return std::move(proxy).failure();
  if (agent == "opencode") return wrap_opencode(options, *proxy);
  if (agent == "codex") {
    say("  Wrapping Codex CLI via Tolvark proxy on port {}...\n", options.port);
    auto config = write_codex_block(options.port);
    if (!config) return std::move(config).failure();
    say("  Codex config: injected Brindlet provider into {}\n", *config);
  }

  // Held until the agent's steps end, in every outcome: releasing it stops the proxy.
  auto guard = start_proxy_at_and_wait(*proxy, options.port, options.config, options.upstream_url, options.api_key);
  if (!guard) {
    // Codex must not be left pointing at a dead port.
    if (agent == "codex") return end_wrap_with_undo(unwrap_codex(), "codex", std::move(guard).failure());
    return std::move(guard).failure();
  }
  const InterruptFlag& interrupted = guard->interrupted();
  if (agent == "claude") return wrap_claude(options, interrupted);
  if (agent == "aider") return wrap_aider(options, interrupted);
  if (agent == "codex") return run_codex(options, interrupted);
  if (agent == "cursor") return wrap_cursor(options, interrupted);
  return wrap_cline(options, interrupted);
}

}  // namespace tolvark::cli
