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

  // The value of an option that was just taken, or null when the option
  // stands last (it is then ignored).
  const std::string* take_value() { return done() ? nullptr : &take(); }

  // Reads a port value into `port` when one follows; false when it is not a port.
  bool take_port(std::uint16_t& port) {
    const std::string* value = take_value();
    if (!value) return true;
    auto parsed = text::parse_port(*value);
    if (!parsed) return false;
    port = *parsed;
    return true;
  }

  bool take_port(std::optional<std::uint16_t>& port) {
    std::uint16_t value = 0;
    bool had_value = !done();
    if (!take_port(value)) return false;
    if (had_value) port = value;
    return true;
  }

  void take_text(std::string& text) {
    if (const std::string* value = take_value()) text = *value;
  }

  void take_text(std::optional<std::string>& text) {
    if (const std::string* value = take_value()) text = *value;
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t next_;
};

// The options init and run share: "--port", "--connect-port" and "--config".
// True when `arg` was one of them; the error when its port value is not one.
Result<bool> take_launch_option(const std::string& arg, Arguments& in, std::uint16_t& port,
                                std::optional<std::uint16_t>& connect_port, std::string& config) {
  if (arg == "--port") {
    if (!in.take_port(port)) return Error{std::string(kPortError)};
  } else if (arg == "--connect-port") {
    if (!in.take_port(connect_port)) return Error{std::string(kConnectPortError)};
  } else if (arg == "--config") {
    in.take_text(config);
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
      if (!in.take_port(options.port)) return Error{std::string(kPortError)};
    } else if (arg == "--config") {
      in.take_text(options.config);
    } else if (arg == "--upstream-url") {
      in.take_text(options.upstream_url);
    } else if (arg == "--api-key") {
      in.take_text(options.api_key);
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
    if (!in.take_port(command.port)) return Error{std::string(kPortError)};
  }
  return CliCommand{std::move(command)};
}

Result<CliCommand> parse_doctor(Arguments in) {
  DoctorCommand command;
  while (!in.done()) {
    const std::string& arg = in.take();
    if (arg == "--port") {
      if (!in.take_port(command.port)) return Error{std::string(kPortError)};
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
      if (!in.take_port(command.port)) return Error{std::string(kPortError)};
    } else if (arg == "--config") {
      in.take_text(command.config);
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
      in.take_text(command.upstream_url);
    } else if (arg == "--api-key") {
      in.take_text(command.api_key);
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
    if (!in.take_port(port)) return Error{std::string(kPortError)};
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
    if (!*launch) words.push_back(arg);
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
