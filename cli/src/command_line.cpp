#include "command_line.h"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/text/decimal.h"

namespace tolvark::cli {
namespace {

constexpr std::string_view kPortError = "--port must be a number";
constexpr std::string_view kConnectPortError = "--connect-port must be a number";

Error unknown_option(std::string_view arg) {
  return Error{fmt::format("Unknown option \"{}\". Run `tolvark` for usage.", arg)};
}

// Walks the arguments after the command word.
class Arguments {
 public:
  Arguments(const std::vector<std::string>& args, std::size_t first) : args_(args), next_(first) {}

  bool done() const { return next_ >= args_.size(); }
  const std::string& peek() const { return args_[next_]; }
  const std::string& take() { return args_[next_++]; }

  // The value of option `option`, just taken; null when the option stands
  // last, with the error "{option} needs a value" kept for problem().
  const std::string* take_value(std::string_view option) {
    if (done()) {
      problem_ = fmt::format("{} needs a value", option);
      return nullptr;
    }
    return &take();
  }

  // Reads the port value of `option` into `port`: false when it is missing or
  // not a port (the error is then problem(), or the caller's).
  bool take_port(std::string_view option, std::uint16_t& port) {
    const std::string* value = take_value(option);
    if (!value) return false;
    auto parsed = text::parse_port(*value);
    if (!parsed) return false;
    port = *parsed;
    return true;
  }

  bool take_port(std::string_view option, std::optional<std::uint16_t>& port) {
    std::uint16_t value = 0;
    if (!take_port(option, value)) return false;
    port = value;
    return true;
  }

  bool take_text(std::string_view option, std::string& text) {
    const std::string* value = take_value(option);
    if (value) text = *value;
    return value != nullptr;
  }

  bool take_text(std::string_view option, std::optional<std::string>& text) {
    const std::string* value = take_value(option);
    if (value) text = *value;
    return value != nullptr;
  }

  // The error of the last value that was missing, or `otherwise`.
  Error problem(std::string_view otherwise) const {
    return Error{problem_ ? *problem_ : std::string(otherwise)};
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t next_;
  std::optional<std::string> problem_;
};

// The options init and run share: "--port", "--connect-port" and "--config".
// True when `arg` was one of them; the error when its port value is not one.
Result<bool> take_launch_option(const std::string& arg, Arguments& in, std::uint16_t& port,
                                std::optional<std::uint16_t>& connect_port, std::string& config) {
  if (arg == "--port") {
    if (!in.take_port(arg, port)) return in.problem(kPortError);
  } else if (arg == "--connect-port") {
    if (!in.take_port(arg, connect_port)) return in.problem(kConnectPortError);
  } else if (arg == "--config") {
    if (!in.take_text(arg, config)) return in.problem("");
  } else {
    return false;
  }
  return true;
}

std::uint16_t connect_port_for(std::uint16_t port, const std::optional<std::uint16_t>& given) {
  return given ? *given : static_cast<std::uint16_t>(port + 1);
}

Result<CliCommand> parse_wrap(Arguments in) {
  if (in.done() || in.peek().starts_with("--")) {
    return Error{"Usage: tolvark wrap <agent> [options] [-- <agent-args>]"};
  }
  WrapOptions options;
  options.agent = in.take();
  while (!in.done()) {
    const std::string& arg = in.take();
    if (arg == "--") {
      // Everything after it is the agent's, "--" and our own option words included.
      while (!in.done()) options.agent_args.push_back(in.take());
    } else if (arg == "--port") {
      if (!in.take_port(arg, options.port)) return in.problem(kPortError);
    } else if (arg == "--config") {
      if (!in.take_text(arg, options.config)) return in.problem("");
    } else if (arg == "--upstream-url") {
      if (!in.take_text(arg, options.upstream_url)) return in.problem("");
    } else if (arg == "--api-key") {
      if (!in.take_text(arg, options.api_key)) return in.problem("");
    } else {
      return Error{fmt::format("Unknown option: {}", arg)};
    }
  }
  return CliCommand{WrapCommand{std::move(options)}};
}

Result<CliCommand> parse_unwrap(Arguments in) {
  if (in.done() || in.peek().starts_with("--")) return Error{"Usage: tolvark unwrap <agent>"};
  UnwrapCommand command;
  command.agent = in.take();
  while (!in.done()) {
    const std::string& arg = in.take();
    if (arg != "--port") return Error{fmt::format("Unknown option: {}. Valid: --port <N>", arg)};
    if (!in.take_port(arg, command.port)) return in.problem(kPortError);
  }
  return CliCommand{std::move(command)};
}

Result<CliCommand> parse_doctor(Arguments in) {
  DoctorCommand command;
  while (!in.done()) {
    const std::string& arg = in.take();
    if (arg == "--port") {
      if (!in.take_port(arg, command.port)) return in.problem(kPortError);
    } else if (arg == "--json") {
      command.json_output = true;
    } else {
      return unknown_option(arg);
    }
  }
  return CliCommand{command};
}

Result<CliCommand> parse_proxy(Arguments in) {
  ProxyCommand command;
  while (!in.done()) {
    const std::string& arg = in.take();
    if (arg == "--port") {
      if (!in.take_port(arg, command.port)) return in.problem(kPortError);
    } else if (arg == "--config") {
      if (!in.take_text(arg, command.config)) return in.problem("");
    } else {
      return unknown_option(arg);
    }
  }
  return CliCommand{std::move(command)};
}

Result<CliCommand> parse_init(Arguments in) {
  InitCommand command;
  std::optional<std::uint16_t> connect_port;
  while (!in.done()) {
    const std::string& arg = in.take();
    auto launch = take_launch_option(arg, in, command.port, connect_port, command.config);
    if (!launch) return Error{launch.error()};
    if (*launch) continue;
    if (arg == "--no-daemon") {
      command.no_daemon = true;
    } else if (arg == "--upstream-url") {
      if (!in.take_text(arg, command.upstream_url)) return in.problem("");
    } else if (arg == "--api-key") {
      if (!in.take_text(arg, command.api_key)) return in.problem("");
    } else if (arg == "--stop" || arg == "--kill") {
      // The rest of the line is never looked at.
      return CliCommand{StopCommand{command.port}};
    } else {
      return unknown_option(arg);
    }
  }
  command.connect_port = connect_port_for(command.port, connect_port);
  return CliCommand{std::move(command)};
}

// stop, status and report take nothing but "--port <N>" pairs.
Result<std::uint16_t> parse_port_pairs(Arguments in) {
  std::uint16_t port = kDefaultPort;
  while (!in.done()) {
    const std::string& arg = in.take();
    if (arg != "--port") return unknown_option(arg);
    if (!in.take_port(arg, port)) return in.problem(kPortError);
  }
  return port;
}

Result<CliCommand> parse_run(Arguments in) {
  RunCommand command;
  std::optional<std::uint16_t> connect_port;
  std::vector<std::string> words;
  while (!in.done()) {
    const std::string& arg = in.take();
    if (arg == "--") {
      // Everything after it is the command's, "--" and our own option words included.
      while (!in.done()) words.push_back(in.take());
      break;
    }
    auto launch = take_launch_option(arg, in, command.port, connect_port, command.config);
    if (!launch) return Error{launch.error()};
    if (*launch) continue;
    // Before the command, a word in option form is an option of ours that
    // does not exist (and may be followed by a secret): never a command.
    if (words.empty() && arg.starts_with("-")) return unknown_option(arg);
    words.push_back(arg);
  }
  if (words.empty()) return Error{"Usage: tolvark run -- <command> [args...]"};
  command.connect_port = connect_port_for(command.port, connect_port);
  command.program = std::move(words.front());
  command.program_args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return CliCommand{std::move(command)};
}

}  // namespace

Result<CliCommand> parse_command_line(const std::vector<std::string>& args) {
  if (args.size() < 2) return Error{"Usage: tolvark <command> [options] [-- <agent-args>]"};
  const std::string& word = args[1];
  Arguments rest(args, 2);
  if (word == "wrap") return parse_wrap(rest);
  if (word == "unwrap") return parse_unwrap(rest);
  if (word == "doctor") return parse_doctor(rest);
  if (word == "proxy") return parse_proxy(rest);
  if (word == "init" || word == "start") return parse_init(rest);
  if (word == "run") return parse_run(rest);
  bool stop = word == "stop" || word == "deinit" || word == "kill";
  bool status = word == "status";
  bool report = word == "report" || word == "compression-report" || word == "savings";
  if (stop || status || report) {
    auto port = parse_port_pairs(rest);
    if (!port) return Error{port.error()};
    if (stop) return CliCommand{StopCommand{*port}};
    if (status) return CliCommand{StatusCommand{*port}};
    return CliCommand{ReportCommand{*port}};
  }
  return Error{fmt::format(
      "Unknown command: \"{}\". Available: init, status, stop, wrap, unwrap, doctor, proxy, run, report, dash. "
      "Run `tolvark` alone to see full usage.",
      word)};
}

}  // namespace tolvark::cli
