/*
 * Runs wrk as a subprocess and turns its text report into LoadFigures. run_wrk first writes a Lua
 * script that loads the body file and sets a JSON POST. It then runs wrk through popen with stderr
 * merged into stdout, collects all the output, and passes it to parse_wrk_report. The parser scans
 * each line for latency percentiles and throughput, then adds up error counts.
 */
#include "wrk_load.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tolvark::bench {

namespace {

// A duration as wrk writes it ("812.00us", "1.25ms", "2.01s") in milliseconds.
double milliseconds(const std::string& text) {
  std::size_t used = 0;
  // stod stops at the first character that is not part of the number, and `used` marks where the
  // unit begins. For example, "812.00us" gives 0.812, "2.01s" gives 2010, and "1.25ms" falls
  // through as 1.25.
  double value = std::stod(text, &used);
  const std::string unit = text.substr(used);
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return value;
}

// The number after `label` in `report`, or 0 when `label` is missing.
std::uint64_t count_after(const std::string& report, const std::string& label) {
  std::size_t at = report.find(label);
  if (at == std::string::npos) return 0;
  // stoull skips the whitespace that follows the label.
  return std::stoull(report.substr(at + label.size()));
}

}  // namespace

LoadFigures parse_wrk_report(const std::string& report) {
  LoadFigures figures;
  std::istringstream lines(report);
  std::string line;
  // Latency lines read as "50%  1.25ms", so the first word is the percentile and the second is the
  // duration.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    std::string second;
    words >> first >> second;
    if (first == "50%") figures.p50_ms = milliseconds(second);
    if (first == "99%") figures.p99_ms = milliseconds(second);
    if (first == "Requests/sec:") figures.requests_per_second = std::stod(second);
  }
  figures.errors = count_after(report, "Non-2xx or 3xx responses:");
  std::size_t at = report.find("Socket errors:");
  if (at != std::string::npos) {
    // Counting is confined to the Socket errors line so that words such as "read " elsewhere are
    // not counted. For example, "connect 0, read 3, write 0, timeout 2" adds 5.
    std::string errors = report.substr(at, report.find('\n', at) - at);
    for (const char* kind : {"connect ", "read ", "write ", "timeout "}) figures.errors += count_after(errors, kind);
  }
  // Both throughput and median must be present; otherwise the whole report becomes the failure
  // text.
  figures.ok = figures.requests_per_second > 0 && figures.p50_ms > 0;
  if (!figures.ok) figures.failure = "no figures in wrk's report: " + report;
  return figures;
}

LoadFigures run_wrk(std::uint16_t port, const std::string& path, const std::string& body_file,
                    const std::string& script_file, int connections, int seconds) {
  {
    std::ofstream script(script_file);
    script << "local file = io.open(\"" << body_file << "\", \"rb\")\n"
           << "wrk.body = file:read(\"*a\")\nfile:close()\n"
           << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
  }
  // The thread count never exceeds the connection count.
  const int threads = std::min(connections, 4);
  const std::string command = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                              " -d" + std::to_string(seconds) + "s -s " + script_file + " http://127.0.0.1:" +
                              std::to_string(port) + path + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return LoadFigures{.failure = "cannot run wrk"};
  std::string report;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) report.append(chunk, n);
  // A nonzero exit status keeps wrk's output as the reason.
  if (::pclose(pipe) != 0) return LoadFigures{.failure = "wrk failed: " + report};
  return parse_wrk_report(report);
}

}  // namespace tolvark::bench
