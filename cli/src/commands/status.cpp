/*
 * Builds the `status` output. gather_status collects who holds the port, the daemon file, and, for
 * our proxy only, its /health, /admin/stats and /admin/learning replies, along with log and PID
 * file paths. status_text renders those facts through small line builders without further I/O.
 * Each builder picks among the facts in a fixed priority order. run_status prints the text and
 * turns the health answer into the exit status.
 */
#include "commands/status.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/system/daemon_files.h"
#include "commands/report_sections.h"
#include "console.h"
#include "humanize.h"
#include "proxy_control.h"
#include "terminal_text.h"
#include "usage.h"

namespace tolvark::cli {
namespace {

constexpr std::string_view kStatusTitle = "  ║         TOLVARK STATUS                        ║";
// The placeholder shown wherever a value is unknown or absent.
constexpr std::string_view kNone = "—";

// The error_code overload is used, so a filesystem failure reads as "does not exist" instead of
// throwing.
bool path_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Something that is not our proxy holds the port (or who does cannot be told).
bool held_by_other(const StatusFacts& facts) {
  return facts.use.kind == PortUse::Kind::kOther || facts.use.kind == PortUse::Kind::kUnknown;
}

// The first match wins: a health answer, then a foreign holder, then an unknown holder, then an
// open port, then stopped. Health is only set for our proxy, so RUNNING never describes anyone
// else's server.
std::string status_line(const StatusFacts& facts) {
  if (facts.health) return "  Status:      ● RUNNING\n";
  if (facts.use.kind == PortUse::Kind::kOther) {
    return fmt::format("  Status:      ○ NOT YOUR PROXY: {}\n", facts.use.description);
  }
  if (facts.use.kind == PortUse::Kind::kUnknown) return fmt::format("  Status:      ○ UNKNOWN: {}\n", facts.use.description);
  if (facts.port_open) return "  Status:      ○ PORT OPEN (not responding)\n";
  return "  Status:      ○ STOPPED\n";
}

// The tunnel our proxy holds, which may not be the port after its own;
// port + 1, the usual one, when no proxy of ours holds the port.
std::string tunnel_text(const StatusFacts& facts) {
  if (facts.tunnel_port) return fmt::format("{} (CONNECT tunnel)", *facts.tunnel_port);
  if (facts.use.ours()) return "no CONNECT tunnel";
  return fmt::format("{} (CONNECT tunnel)", static_cast<std::uint16_t>(facts.port + 1));
}

// The identifier comes from the daemon file first, then a daemon's supervisor, then a plain proxy.
std::string pid_line(const StatusFacts& facts) {
  std::optional<std::uint32_t> pid;
  if (facts.daemon_file) pid = facts.daemon_file->pid;
  if (!pid && facts.use.kind == PortUse::Kind::kOwnDaemon) pid = facts.use.supervisor_pid;
  if (!pid && facts.use.kind == PortUse::Kind::kOwnProxy) pid = facts.use.proxy_pid;
  if (pid) return fmt::format("  PID:         {}\n", *pid);
  // An open port with no identifier shows "unknown" only when it is not another's. Foreign holders
  // get the dash, since their status line already names them.
  if (facts.port_open && !held_by_other(facts)) return "  PID:         unknown (port in use)\n";
  return fmt::format("  PID:         {}\n", kNone);
}

std::string savings_section(const StatsSavings& savings) {
  std::uint64_t total = savings.compression + savings.loop;
  // When the sum wraps around, it comes out smaller than one of its parts, and it is then pinned
  // to the maximum.
  if (total < savings.compression) total = UINT64_MAX;  // figures this large are not real; never wrap
  // For a total of 10000, cost is 10000 / 1000 × 0.015 = 0.15, shown as "$0.1500", and time is
  // 10000 × 20 / 1000 = 200.0, shown as "200.0s".
  double cost = static_cast<double>(total) / 1000.0 * 0.015;
  double seconds = static_cast<double>(total) * 20.0 / 1000.0;
  auto value = [](const std::string& text) { return pad_left(text, 12); };
  std::string out = "\n" + section_rule("Savings", 36) + "\n";
  out += fmt::format("  Total tokens saved:  {}\n", value(std::to_string(total)));
  out += fmt::format("    Compression:       {}\n", value(std::to_string(savings.compression)));
  out += fmt::format("    Loop detection:    {}\n", value(std::to_string(savings.loop)));
  out += fmt::format("  Calls blocked:       {}\n", value(std::to_string(savings.blocked)));
  out += fmt::format("  Est. cost savings:  {}\n", value(fmt::format("${:.4f}", cost)));
  out += fmt::format("  Est. time saved:    {}\n", value(fmt::format("{:.1f}s", seconds)));
  return out;
}

std::string files_section(const StatusFacts& facts) {
  // The file the identifier came from is the one shown as valid: a lock file
  // as often as the PID file.
  std::string line = facts.daemon_file ? fmt::format("  PID file:    {} (valid)\n", facts.daemon_file->path)
                                       : fmt::format("  PID file:    {} ({})\n", facts.pid_file_path,
                                                     facts.pid_file_exists ? "stale" : "absent");
  // The section ends with an empty line, which closes the whole output.
  return "\n" + section_rule("Files", 40) + "\n" + line + "\n";
}

}  // namespace

StatusFacts gather_status(std::uint16_t port) {
  StatusFacts facts;
  facts.port = port;
  facts.use = port_use(port);
  // The daemon file is looked up regardless of who holds the port, so pid_line and files_section
  // can use it even when nothing answers.
  facts.daemon_file = counting_daemon_file(port);

  // The requests are nested, so stats and learning are asked only after /health answered, and only
  // when the holder is ours.
  if (auto client = HttpClient::create(kReportRequestLimit); client && facts.use.ours()) {
    if (auto health = fetch_admin_json(*client, admin_url(port, "/health"))) {
      facts.health = read_health(*health);
      if (auto stats = fetch_admin_json(*client, admin_url(port, "/admin/stats"))) {
        facts.savings = read_stats_savings(*stats);
      }
      if (auto learning = fetch_admin_json(*client, admin_url(port, "/admin/learning"))) {
        facts.learning = read_learning(*learning);
      }
    }
  }
  // port + 1 is passed as the preferred tunnel port when asking which one our proxy holds.
  if (facts.use.ours()) facts.tunnel_port = tunnel_port_of(facts.use.proxy_pid, port, static_cast<std::uint16_t>(port + 1));
  // Any holder other than free counts as open without a probe. Only a port reported free is probed
  // directly.
  facts.port_open = facts.use.kind != PortUse::Kind::kFree || probe_port(port);
  facts.log_path = system::log_file_path();
  facts.log_exists = path_exists(facts.log_path);
  facts.pid_file_path = system::pid_file_path();
  facts.pid_file_exists = path_exists(facts.pid_file_path);
  return facts;
}

// The fixed lines are always printed. Savings and self-healing are added only when their replies
// arrived.
std::string status_text(const StatusFacts& facts) {
  std::string out = "\n" + title_box(kStatusTitle) + "\n";
  out += status_line(facts);
  out += fmt::format("  Version:     v{}\n", kVersion);
  out += fmt::format("  Port:        {} (HTTP API)  {}\n", facts.port, tunnel_text(facts));
  out += pid_line(facts);
  out += fmt::format("  Uptime:      {}\n",
                     facts.health ? format_uptime(facts.health->uptime_seconds) : std::string(kNone));
  out += fmt::format("  Log file:    {} ({})\n", facts.log_path, facts.log_exists ? "exists" : kNone);
  if (facts.savings) out += savings_section(*facts.savings);
  if (facts.learning) out += self_healing_section(*facts.learning, ToolListing::AsReplied);
  out += files_section(facts);
  return out;
}

int run_status(std::uint16_t port) {
  StatusFacts facts = gather_status(port);
  say("{}", status_text(facts));
  // Only a /health answer gives 0. A stopped proxy, or a port held by anything else, gives 1.
  return facts.health ? 0 : 1;
}

}  // namespace tolvark::cli
