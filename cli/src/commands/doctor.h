// `doctor [--port N] [--json]`: diagnoses whether AI agents on this machine
// reach the local proxy, in eleven checks, as a text report on standard error
// or one JSON document on standard output. Its exit status sums the checks up
// (0 all good, 1 warnings, 2 failures). It never changes anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/doctor_checks.h"

namespace tolvark::cli {

// The JSON report, two-space indented with sorted keys, without a final line
// end: `checks` (each with `hint`, text or null, `name`, `status` and
// `summary`, the detail), `exit_code`, `port` and `version`.
std::string doctor_json(const std::vector<DoctorCheck>& checks, std::uint16_t port);

// The text report: the title box with the version and port, each check with
// its detail and hint, and a closing line counting failures and warnings (or
// saying all passed). Texts from outside are made printable. Every line ends
// with a line feed.
std::string doctor_text(const std::vector<DoctorCheck>& checks, std::uint16_t port);

// Asks who holds `port` (port_use) and, only when it is our tolvark-proxy,
// asks it (5 s per request); anything else holding the port fails the
// "proxy" check, named. Runs the checks, prints the
// report (JSON on standard output with `json_output`, else text on standard
// error) and gives the exit status.
int run_doctor(std::uint16_t port, bool json_output);

}  // namespace tolvark::cli
