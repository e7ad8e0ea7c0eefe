/*
 * Runs the doctor command: learns who holds the port, fetches the proxy's health and stats only
 * when it is ours, runs doctor_checks on them and renders the list as JSON or as a boxed text
 * report. The JSON exit_code and the returned status both come from doctor_exit_status.
 */
#include "commands/doctor.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "admin_replies.h"
#include "base/json/writer.h"
#include "base/text/unicode.h"
#include "console.h"
#include "proxy_control.h"
#include "terminal_text.h"
#include "usage.h"

namespace tolvark::cli {
namespace {

constexpr std::string_view kDoctorTitle = "  ║         TOLVARK DOCTOR                         ║";

ProxyReplies ask_proxy(std::uint16_t port) {
  ProxyReplies replies;
  PortUse use = port_use(port);
  // A foreign or unidentified holder is only described and never queried; check_proxy then fails
  // the proxy check with that description.
  if (use.kind == PortUse::Kind::kOther || use.kind == PortUse::Kind::kUnknown) {
    replies.other_holder = use.description;
    return replies;
  }
  auto client = HttpClient::create(kReportRequestLimit);
  // When no client can be created or use.ours() is false, the replies stay empty and the proxy
  // check reports the proxy as unreachable.
  if (!client || !use.ours()) return replies;
  replies.health = fetch_admin_json(*client, admin_url(port, "/health"));
  // Stats are fetched only after health has answered, so a missing health reply leaves stats empty
  // too.
  if (replies.health) replies.stats = fetch_admin_json(*client, admin_url(port, "/admin/stats"));
  return replies;
}

}  // namespace

std::string doctor_json(const std::vector<DoctorCheck>& checks, std::uint16_t port) {
  boost::json::array list;
  for (const auto& check : checks) {
    boost::json::object entry;
    entry["hint"] = check.hint ? boost::json::value(*check.hint) : boost::json::value(nullptr);
    entry["name"] = check.name;
    entry["status"] = check_status_word(check.status);
    entry["summary"] = check.detail;
    list.push_back(std::move(entry));
  }
  boost::json::object report;
  report["checks"] = std::move(list);
  report["exit_code"] = doctor_exit_status(checks);
  report["port"] = port;
  report["version"] = kVersion;
  return json::to_pretty(report);
}

std::string doctor_text(const std::vector<DoctorCheck>& checks, std::uint16_t port) {
  std::string out = "\n" + title_box(kDoctorTitle) + fmt::format("  v{} · port {}\n\n", kVersion, port);
  int failures = 0;
  int warnings = 0;
  for (const auto& check : checks) {
    std::string word = text::to_upper(check_status_word(check.status));
    out += fmt::format("  {} {}  {}\n", word, word, check.name);
    out += fmt::format("         {}\n", printable_text(check.detail));
    if (check.hint) out += fmt::format("         > {}\n", printable_text(*check.hint));
    out += "\n";
    if (check.status == CheckStatus::Fail) ++failures;
    if (check.status == CheckStatus::Warn) ++warnings;
  }
  // Skipped checks count toward neither figure, so a run made only of passes and skips says all
  // passed.
  if (failures != 0 || warnings != 0) {
    out += fmt::format("  {} failure(s), {} warning(s)\n", failures, warnings);
  } else {
    out += "  All checks passed [OK]\n";
  }
  return out;
}

int run_doctor(std::uint16_t port, bool json_output) {
  std::vector<DoctorCheck> checks = doctor_checks(port, admin_url(port, ""), ask_proxy(port));
  if (json_output) {
    print_output_line(doctor_json(checks, port));
  } else {
    say("{}", doctor_text(checks, port));
  }
  return doctor_exit_status(checks);
}

}  // namespace tolvark::cli
