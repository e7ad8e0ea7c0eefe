// The checks of `doctor`: whether the proxy answers on a port and whether
// each supported agent (or the shell environment it would inherit) is routed
// to it. A check never fails the command: every problem it meets, such as a
// missing home folder or an unreadable or malformed file, becomes its result.
// The checks only read; they change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tolvark::cli {

enum class CheckStatus { Pass, Warn, Fail, Skip };

// "pass", "warn", "fail" or "skip".
std::string_view check_status_word(CheckStatus status);

// One check's result: its name, status, finding and what to do next.
struct DoctorCheck {
  std::string name;
  CheckStatus status = CheckStatus::Skip;
  std::string detail;
  std::optional<std::string> hint;
};

// Judges an agent's base URL `url` (white space around it ignored) against
// `probed_port`: "pass" when it names 127.0.0.1 or localhost on that port
// over http or https (anything may follow the port), "warn" with a re-run
// hint when it names another port (a port above 65535 reads as 0), "warn"
// without a hint when it names neither host. `label` says where the URL was
// found.
DoctorCheck check_routing_url(std::string_view name, std::string_view url, std::string_view label,
                              std::uint16_t probed_port);

// check_routing_url on the first of `variables` set to a non-empty, valid
// text, labelled with that variable's name; "warn" with `hint` when none is.
DoctorCheck check_env_routing(std::string_view name, const std::vector<std::string_view>& variables,
                              std::uint16_t probed_port, std::string_view hint);

// "claude": ANTHROPIC_BASE_URL in the `env` object of
// <home>/.claude/settings.json; nullopt `home` means no home folder.
DoctorCheck check_claude(const std::optional<std::string>& home, std::uint16_t probed_port);

// "codex": the Tolvark provider table in the Codex configuration at
// `config_path`, and the port of the first local base_url in it.
DoctorCheck check_codex(const std::string& config_path, std::uint16_t probed_port);

// "opencode": the Tolvark provider in the OpenCode configuration at
// `config_path`, and the port of its options.baseURL.
DoctorCheck check_opencode(const std::string& config_path, std::uint16_t probed_port);

// "cline": the instruction block's marker in .clinerules of `project_dir`;
// nullopt `project_dir` means the working folder could not be read.
DoctorCheck check_cline(const std::optional<std::string>& project_dir);

// What the proxy answered: the JSON of GET /health and of GET /admin/stats
// (asked only when /health answered); nullopt for no usable answer. Only our
// own proxy is asked: when the port is held by anything else,
// `other_holder` says what, and both replies are nullopt.
struct ProxyReplies {
  std::optional<std::string> other_holder;
  std::optional<boost::json::value> health;
  std::optional<boost::json::value> stats;
};

// The eleven checks, always all of them and in this order: "proxy",
// "version", "claude", "codex", "opencode", "aider", "cursor", "cline",
// "shell env", "savings", "budget". `base` is the proxy's address, as shown.
// Reads the agents' files from the usual places (HOME, CODEX_HOME,
// OPENCODE_HOME, the working folder) and the environment.
std::vector<DoctorCheck> doctor_checks(std::uint16_t port, const std::string& base, const ProxyReplies& replies);

// 2 when a check failed, else 1 when one warned, else 0.
int doctor_exit_status(const std::vector<DoctorCheck>& checks);

}  // namespace tolvark::cli
