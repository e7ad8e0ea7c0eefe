// CliError: what a front-end command reports when it fails. The message
// follows "Error: " on standard error; the causes (outermost first, such as the
// operating-system error under "Failed to start ...") are listed below it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tolvark::cli {

struct CliError {
  std::string message;
  std::vector<std::string> causes;
};

template <class T>
using CliResult = Result<T, CliError>;

// The value of a command that only succeeds or fails.
using CliStatus = CliResult<Done>;

// An error whose single cause is `cause`.
CliError error_with_cause(std::string message, std::string cause);

// `inner` placed under a new message: its message becomes the first cause.
CliError wrap_error(std::string message, CliError inner);

// The message and its causes on one line, joined by ": ", for warnings.
std::string one_line(const CliError& error);

// The whole report for standard error: "Error: " and the message, then, when
// there are causes, an empty line, "Caused by:" and the causes indented by
// four spaces (numbered "0: ", "1: " when there are two or more). Every line
// ends with a line feed.
std::string format_error(const CliError& error);

}  // namespace tolvark::cli
