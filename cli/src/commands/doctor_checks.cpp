/*
 * Builds the doctor's eleven checks from the proxy's replies, the user's agent configuration files
 * and the environment, each a DoctorCheck with a status, a detail and an optional hint. File
 * checks read the file when it is present, look for a wrap's marker, then compare the local port
 * they find with the probed one through routed_file or check_routing_url. doctor_exit_status folds
 * the list into 0, 1 or 2.
 */
#include "commands/doctor_checks.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "admin_replies.h"
#include "agents/clinerules.h"
#include "agents/codex_block.h"
#include "base/system/daemon_files.h"
#include "agents/opencode_entry.h"
#include "base/admin_keys.h"
#include "base/json/reader.h"
#include "base/text/decimal.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "system/file_io.h"
#include "system/user_dirs.h"
#include "usage.h"

namespace tolvark::cli {
namespace {

namespace fs = std::filesystem;

// Its presence in config.toml, matched exactly as written, is what marks a Codex wrap.
constexpr std::string_view kCodexProviderTable = "[model_providers.tolvark]";
constexpr std::string_view kNoSavingsHint = "route a client through the proxy and make a request";

// A local proxy address: scheme, loopback host, and the port captured.
const RE2& local_url_prefix() {
  static const RE2 pattern(R"(^https?://(?:127\.0\.0\.1|localhost):(\d+))");
  return pattern;
}

// The first base_url assignment in a Codex configuration that names a local address.
const RE2& codex_local_base_url() {
  // Unanchored, so PartialMatch finds the first such assignment anywhere in the file, whichever
  // table it sits in; only the opening quote is required.
  static const RE2 pattern(R"re(base_url\s*=\s*"https?://(?:127\.0\.0\.1|localhost):(\d+))re");
  return pattern;
}

// The whole baseURL of an OpenCode provider on a local address.
const RE2& opencode_local_base_url() {
  static const RE2 pattern(R"(https?://(?:127\.0\.0\.1|localhost):(\d+)/v1)");
  return pattern;
}

// Captured port digits; 0 when they do not fit in 16 bits.
std::uint16_t port_or_zero(const std::string& digits) { return text::parse_port(digits).value_or(0); }

DoctorCheck warn(std::string_view name, std::string detail, std::optional<std::string> hint = std::nullopt) {
  return DoctorCheck{std::string(name), CheckStatus::Warn, std::move(detail), std::move(hint)};
}

DoctorCheck pass(std::string_view name, std::string detail) {
  return DoctorCheck{std::string(name), CheckStatus::Pass, std::move(detail), std::nullopt};
}

DoctorCheck skip(std::string_view name, std::string detail, std::optional<std::string> hint = std::nullopt) {
  return DoctorCheck{std::string(name), CheckStatus::Skip, std::move(detail), std::move(hint)};
}

std::string wrap_hint(std::string_view agent) { return fmt::format("wrap it: tolvark wrap {}", agent); }

// The result for an agent file routed to `found_port`: "pass" on the probed
// port, else the port-mismatch warning.
DoctorCheck routed_file(std::string_view name, const std::string& path, std::uint16_t found_port,
                        std::uint16_t probed_port) {
  // Equal ports pass; otherwise the hint names the port the file uses, so a file on 9090 probed on
  // 8080 suggests --port 9090.
  if (found_port == probed_port) return pass(name, fmt::format("routed ({})", path));
  return warn(name, fmt::format("routed to port {}, but doctor probed port {}", found_port, probed_port),
              fmt::format("re-run with: tolvark doctor --port {}", found_port));
}

// The value of environment variable `name` when it is set to valid, non-empty text.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // An unset, empty or non-UTF-8 value counts as unset, which lets check_env_routing move on to
  // the next variable.
  if (!value || !*value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The text at `keys` inside nested objects of `value`, when every level is there.
const boost::json::string* text_at_path(const boost::json::value& value, std::initializer_list<std::string_view> keys) {
  // Walks one key per level; any level that is not an object or lacks its key gives null, and so
  // does a final value that is not text.
  const boost::json::value* current = &value;
  for (std::string_view key : keys) {
    const auto* object = current->if_object();
    if (!object) return nullptr;
    current = object->if_contains(key);
    if (!current) return nullptr;
  }
  return current->if_string();
}

// The text at `key` of an object reply, or "unknown".
std::string reply_text(const boost::json::value& reply, std::string_view key) {
  // Only a text value is used; a number, or a missing key, both give "unknown".
  if (const auto* text = text_at_path(reply, {key})) return std::string(*text);
  return "unknown";
}

DoctorCheck check_proxy(const std::string& base, const ProxyReplies& replies) {
  // Checked first: a foreign holder fails the check even when the port answers.
  if (replies.other_holder) {
    return DoctorCheck{"proxy", CheckStatus::Fail, *replies.other_holder,
                       std::string("agents routed to this port send it their requests and keys; "
                                   "run yours on another port: tolvark init --port <port>")};
  }
  if (!replies.health) {
    // A daemon directory that fails its check is why `init` cannot start one.
    auto dir = system::inspect_daemon_dir(system::daemon_dir());
    // The hint depends on the daemon directory: when it passes inspection the user is told to
    // start the proxy; otherwise its error is shown, with a request to fix it before init.
    return DoctorCheck{"proxy", CheckStatus::Fail, fmt::format("not reachable at {}", base),
                       dir ? std::string("start it with: tolvark proxy")
                           : dir.error() + "; fix it before: tolvark init"};
  }
  return pass("proxy",
              fmt::format("running at {} (status: {})", base, reply_text(*replies.health, admin_keys::kStatus)));
}

DoctorCheck check_version(const ProxyReplies& replies) {
  // Without a health reply there is nothing to report, so the check is skipped rather than failed.
  if (!replies.health) return skip("version", "proxy not reachable");
  return pass("version",
              fmt::format("proxy {} (installed v{})", reply_text(*replies.health, admin_keys::kService), kVersion));
}

DoctorCheck check_savings(const ProxyReplies& replies) {
  const auto* stats = replies.stats ? replies.stats->if_object() : nullptr;
  // A stats reply without a savings key, or no stats at all, is a warning, not a failure.
  if (!stats || !stats->contains("savings")) {
    return warn("savings", "no savings recorded yet", std::string(kNoSavingsHint));
  }
  StatsSavings savings = read_stats_savings(*replies.stats);
  std::uint64_t saved = savings.compression + savings.loop;
  // The total is compression plus loop savings; an overflow shows up because an unsigned sum that
  // wrapped is smaller than compression.
  if (saved < savings.compression) saved = UINT64_MAX;  // never wrap around
  if (saved == 0 && savings.blocked == 0) return warn("savings", "no tokens saved yet", std::string(kNoSavingsHint));
  return pass("savings", fmt::format("{} tokens saved, {} calls blocked (proxy /admin/stats)", saved, savings.blocked));
}

DoctorCheck check_budget(const ProxyReplies& replies) {
  if (!replies.stats) return skip("budget", "proxy not reachable");
  return skip("budget", "budget tracking not yet implemented in Tolvark proxy");
}

}  // namespace

std::string_view check_status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "pass";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
    case CheckStatus::Skip: return "skip";
  }
  return "skip";
}

DoctorCheck check_routing_url(std::string_view name, std::string_view url, std::string_view label,
                              std::uint16_t probed_port) {
  // Whitespace around the url is trimmed before matching, but a warning shows the url untrimmed.
  std::string_view trimmed = text::trim(url);
  std::string digits;
  if (!RE2::PartialMatch(trimmed, local_url_prefix(), &digits)) {
    return warn(name, fmt::format("points at {}, not the local Tolvark proxy ({})", url, label));
  }
  // Digits beyond 16 bits become 0, so "localhost:70000" is reported as port 0.
  std::uint16_t found = port_or_zero(digits);
  if (found == probed_port) return pass(name, fmt::format("routed via {}", label));
  return warn(name, fmt::format("routed to port {}, but doctor probed port {} ({})", found, probed_port, label),
              fmt::format("re-run with: tolvark doctor --port {}", found));
}

DoctorCheck check_env_routing(std::string_view name, const std::vector<std::string_view>& variables,
                              std::uint16_t probed_port, std::string_view hint) {
  for (std::string_view variable : variables) {
    // The first variable that holds usable text decides the check and later ones are not looked
    // at, so for aider OPENAI_API_BASE outranks OPENAI_BASE_URL.
    if (auto value = env_text(variable)) return check_routing_url(name, *value, variable, probed_port);
  }
  // Reached only when none of the variables holds usable text; the detail lists them joined by " /
  // ".
  return warn(name, fmt::format("{} unset — this shell bypasses the proxy", fmt::join(variables, " / ")),
              std::string(hint));
}

DoctorCheck check_claude(const std::optional<std::string>& home, std::uint16_t probed_port) {
  constexpr std::string_view kName = "claude";
  if (!home) return warn(kName, "could not determine home directory");
  std::string path = (fs::path(*home) / ".claude" / "settings.json").string();
  auto text = read_file_if_present(path);
  // A read error is kept apart from absence: the outer result fails on the error, while the inner
  // optional is empty when the file does not exist.
  if (!text) return warn(kName, fmt::format("could not read {}: {}", path, text.error()));
  if (!*text) return warn(kName, "not routed (no ~/.claude/settings.json)", wrap_hint(kName));
  auto settings = json::parse_json(**text);
  if (!settings) return warn(kName, fmt::format("could not parse {}", path));
  // The url must be text at env.ANTHROPIC_BASE_URL; a value that is not text is reported as not
  // routed, the same as an empty one.
  const auto* url = text_at_path(*settings, {"env", "ANTHROPIC_BASE_URL"});
  if (!url || url->empty()) {
    return warn(kName, "not routed (no ANTHROPIC_BASE_URL in settings env)", wrap_hint(kName));
  }
  return check_routing_url(kName, *url, path, probed_port);
}

DoctorCheck check_codex(const std::string& config_path, std::uint16_t probed_port) {
  constexpr std::string_view kName = "codex";
  auto text = read_file_if_present(config_path);
  if (!text) return warn(kName, fmt::format("could not read {}: {}", config_path, text.error()));
  if (!*text) return warn(kName, "not routed (no ~/.codex/config.toml)", wrap_hint(kName));
  // A config without the provider table is not routed, whatever base_url it may hold.
  if ((*text)->find(kCodexProviderTable) == std::string::npos) {
    return warn(kName, "not routed (no Tolvark provider in config.toml)", wrap_hint(kName));
  }
  std::string digits;
  // With the table present but no local base_url found, the file counts as routed and no port
  // comparison is made.
  if (!RE2::PartialMatch(**text, codex_local_base_url(), &digits)) {
    return pass(kName, fmt::format("routed ({})", config_path));
  }
  return routed_file(kName, config_path, port_or_zero(digits), probed_port);
}

DoctorCheck check_opencode(const std::string& config_path, std::uint16_t probed_port) {
  constexpr std::string_view kName = "opencode";
  auto text = read_file_if_present(config_path);
  if (!text) return warn(kName, fmt::format("could not read {}: {}", config_path, text.error()));
  if (!*text) return warn(kName, "not routed (no ~/.config/opencode/opencode.json)", wrap_hint(kName));
  const std::string& content = **text;
  // A plain text search for either marker comes before parsing, so a file without them is reported
  // as not routed even when it would not parse.
  if (content.find(kOpenCodeProviderName) == std::string::npos &&
      content.find(kOpenCodeWrapMarker) == std::string::npos) {
    return warn(kName, "not routed (no Tolvark provider in opencode.json)", wrap_hint(kName));
  }
  auto config = opencode_config_value(content);
  if (!config) return warn(kName, fmt::format("could not parse {}", config_path));
  const auto* url = text_at_path(*config, {"provider", "tolvark", "options", "baseURL"});
  std::string digits;
  // A missing baseURL, or one that is not exactly a local address ending in /v1, still passes: the
  // marker alone counts as routed.
  if (!url || !RE2::FullMatch(std::string_view(*url), opencode_local_base_url(), &digits)) {
    return pass(kName, fmt::format("routed ({})", config_path));
  }
  return routed_file(kName, config_path, port_or_zero(digits), probed_port);
}

DoctorCheck check_cline(const std::optional<std::string>& project_dir) {
  constexpr std::string_view kName = "cline";
  constexpr std::string_view kNotRouted = "not routed (no .clinerules in project directory)";
  // Without a working directory there is nowhere to look for .clinerules, so the check reports not
  // routed.
  if (!project_dir) return warn(kName, std::string(kNotRouted), wrap_hint(kName));
  std::string path = (fs::path(*project_dir) / ".clinerules").string();
  auto text = read_file_if_present(path);
  if (!text) return warn(kName, fmt::format("could not read {}: {}", path, text.error()));
  if (!*text) return warn(kName, std::string(kNotRouted), wrap_hint(kName));
  // Only the start marker is searched for; finding it passes the check as likely wrapped.
  if ((*text)->find(kPqvStartMarker) != std::string::npos) {
    return pass(kName, fmt::format("pQV guidance present in {} — likely wrapped", path));
  }
  return warn(kName, fmt::format("{} exists but no Tolvark PQV marker found", path), wrap_hint(kName));
}

std::vector<DoctorCheck> doctor_checks(std::uint16_t port, const std::string& base, const ProxyReplies& replies) {
  std::error_code cwd_error;
  // The error_code overload keeps a failure to get the working directory from throwing;
  // project_dir then stays empty.
  fs::path cwd = fs::current_path(cwd_error);
  std::optional<std::string> project_dir;
  if (!cwd_error) project_dir = cwd.string();

  std::vector<DoctorCheck> checks;
  checks.push_back(check_proxy(base, replies));
  checks.push_back(check_version(replies));
  checks.push_back(check_claude(home_directory(), port));
  checks.push_back(check_codex(codex_config_paths().config, port));
  checks.push_back(check_opencode(opencode_config_paths().config, port));
  // Aider is checked through this shell's environment, not through a file, trying OPENAI_API_BASE
  // first.
  checks.push_back(check_env_routing(
      "aider", {"OPENAI_API_BASE", "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL"}, port,
      fmt::format("export OPENAI_API_BASE=http://127.0.0.1:{}/v1 (or launch via tolvark wrap aider)", port)));
  checks.push_back(skip("cursor", "manual GUI setup — routing cannot be verified programmatically",
                        "run `tolvark wrap cursor` to configure Cursor through the proxy"));
  checks.push_back(check_cline(project_dir));
  checks.push_back(check_env_routing(
      "shell env", {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"}, port,
      fmt::format("export ANTHROPIC_BASE_URL=http://127.0.0.1:{} (or launch via tolvark wrap)", port)));
  checks.push_back(check_savings(replies));
  checks.push_back(check_budget(replies));
  return checks;
}

int doctor_exit_status(const std::vector<DoctorCheck>& checks) {
  bool warned = false;
  for (const auto& check : checks) {
    // Returns at the first failure, since nothing can raise the status above 2; warnings only set
    // a flag.
    if (check.status == CheckStatus::Fail) return 2;
    if (check.status == CheckStatus::Warn) warned = true;
  }
  return warned ? 1 : 0;
}

}  // namespace tolvark::cli
