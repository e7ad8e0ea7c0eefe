/*
 * Builds and reports CliError values: helpers attach a cause, nest one error under a new message,
 * and render an error either as one line or as the multi-line report for standard error.
 */
#include "cli_error.h"

#include <utility>

#include <fmt/format.h>

namespace tolvark::cli {

CliError error_with_cause(std::string message, std::string cause) {
  return CliError{std::move(message), {std::move(cause)}};
}

CliError wrap_error(std::string message, CliError inner) {
  // The inner message goes first so that the causes stay outermost first: wrapping {"A", ["B"]}
  // under "C" gives {"C", ["A", "B"]}.
  CliError outer{std::move(message), {std::move(inner.message)}};
  for (auto& cause : inner.causes) outer.causes.push_back(std::move(cause));
  return outer;
}

std::string one_line(const CliError& error) {
  std::string line = error.message;
  for (const auto& cause : error.causes) line += ": " + cause;
  return line;
}

std::string format_error(const CliError& error) {
  std::string out = fmt::format("Error: {}\n", error.message);
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    out += fmt::format("    {}\n", error.causes.front());
    return out;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) out += fmt::format("    {}: {}\n", i, error.causes[i]);
  return out;
}

}  // namespace tolvark::cli
