/*
 * Runs the front end: installs logging from the environment, copies the arguments while checking
 * each one is UTF-8, parses them into one command and dispatches it through a visitor over the
 * command variant. A failing command's CliError goes through format_error to standard error with
 * status 1; status, report and doctor end the process with their own codes.
 */
#include "cli_main.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "cli_error.h"
#include "command_line.h"
#include "commands/doctor.h"
#include "commands/init.h"
#include "commands/proxy.h"
#include "commands/report.h"
#include "commands/run.h"
#include "commands/status.h"
#include "commands/stop.h"
#include "commands/unwrap.h"
#include "commands/wrap.h"
#include "console.h"
#include "usage.h"

namespace tolvark::cli {
namespace {

// Ends the process: the commands that report figures set their own exit status.
[[noreturn]] void exit_with(int status) {
  std::fflush(stderr);
  std::exit(status);
}

CliStatus dispatch(const CliCommand& command) {
  return std::visit(
      [](const auto& parsed) -> CliStatus {
        using T = std::decay_t<decltype(parsed)>;
        if constexpr (std::is_same_v<T, InitCommand>) return run_init(parsed);
        if constexpr (std::is_same_v<T, StopCommand>) return run_stop(parsed.port);
        // These three never return into dispatch: exit_with ends the process with the command's
        // own status, so they produce no CliStatus.
        if constexpr (std::is_same_v<T, StatusCommand>) exit_with(run_status(parsed.port));
        if constexpr (std::is_same_v<T, ReportCommand>) exit_with(run_report(parsed.port));
        if constexpr (std::is_same_v<T, RunCommand>) return run_command(parsed);
        if constexpr (std::is_same_v<T, ProxyCommand>) return run_proxy_command(parsed);
        if constexpr (std::is_same_v<T, WrapCommand>) return run_wrap(parsed.options);
        if constexpr (std::is_same_v<T, UnwrapCommand>) return run_unwrap(parsed.agent, parsed.port);
        if constexpr (std::is_same_v<T, DoctorCommand>) exit_with(run_doctor(parsed.port, parsed.json_output));
      },
      command);
}

int fail(const CliError& error) {
  std::string report = format_error(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace

int cli_main(int argc, char** argv) {
  log::install(log::options_from_env());

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
    // Every argument is checked, the program name included, so one bad byte anywhere stops the run
    // before parsing; the error has no causes.
    if (!text::is_valid_utf8(args.back())) return fail(CliError{"Arguments must be valid UTF-8 text", {}});
  }
  // With only the program name there is no command word, so the usage text is printed instead of
  // an error report, and the status is still 1.
  if (args.size() < 2) {
    print_usage();
    return 1;
  }
  auto command = parse_command_line(args);
  if (!command) return fail(CliError{command.error(), {}});
  auto result = dispatch(*command);
  if (!result) return fail(result.failure());
  return 0;
}

}  // namespace tolvark::cli
