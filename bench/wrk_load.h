// Load on an HTTP server from wrk (installed by scripts/setup): the same
// POST over and over on a number of keep-alive connections, for the load
// benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace tolvark::bench {

// What one wrk run measured. `ok` is false when wrk could not be run or its
// report not read; `failure` then says why.
struct LoadFigures {
  bool ok = false;
  std::string failure;
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  // Replies not 2xx or 3xx, plus connect, read, write and timeout errors.
  std::uint64_t errors = 0;
};

// Runs wrk for `seconds` with `connections` connections (on up to four
// threads) against http://127.0.0.1:`port``path`, each request a POST of the
// JSON body in the file `body_file`. `script_file` is where the wrk script
// that sends it is written.
LoadFigures run_wrk(std::uint16_t port, const std::string& path, const std::string& body_file,
                    const std::string& script_file, int connections, int seconds);

// Reads the figures from wrk's report `report` (as printed with --latency).
LoadFigures parse_wrk_report(const std::string& report);

}  // namespace tolvark::bench
