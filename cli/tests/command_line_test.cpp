/*
 * Tests the command-line parser through a helper that puts the program word in front of the typed
 * words. The tests cover which command variant each word or alias yields, the default and
 * overridden option values, and what is passed through after "--". They also pin the exact error
 * texts. parse_as<T> checks both that parsing succeeded and that the variant holds T, and returns
 * a default T otherwise so the caller's field checks still run. Further groups check the
 * port-number parser, the shape of the usage text, and how errors with causes are formatted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/error_text.h"
#include "base/text/decimal.h"
#include "cli_error.h"
#include "command_line.h"
#include "usage.h"

namespace tolvark::cli {
namespace {

// Puts the program word first, as parse_command_line receives the whole argument vector, so each
// test lists only the words a user types after it.
Result<CliCommand> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tolvark");
  return parse_command_line(words);
}

// A wrong parse is reported twice: once with the parser's error text if parsing failed, once as
// "another command". The default-constructed T returned then lets the caller compare fields
// without reading an absent alternative.
template <class T>
T parse_as(std::vector<std::string> words) {
  auto parsed = parse(words);
  // The ternary calls error() only when parsing failed.
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
  if (!parsed.ok() || !std::holds_alternative<T>(*parsed)) {
    ADD_FAILURE() << "parsed as another command";
    return T{};
  }
  return std::get<T>(*parsed);
}

// The table pins the accepted form. One optional leading '+' is allowed, then decimal digits only,
// leading zeros allowed, with a value of at most 65535. A minus sign (even on zero), surrounding
// spaces, hex, exponents, a letter O for zero and a digit string far beyond 64 bits all give no
// port.
TEST(PortValue, AcceptsUnsigned16BitDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8080", 8080},
      {"+8081", 8081},
      {"0", 0},
      {"65535", 65535},
      {"007", 7},
      {"65536", {}},
      {"70000", {}},
      {"-1", {}},
      {"-0", {}},
      {"abc", {}},
      {"", {}},
      {"+", {}},
      {" 80", {}},
      {"80 ", {}},
      {"8o", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"++1", {}},
      {"99999999999999999999999", {}},
  };
  // The text is printed in quotes on failure so the empty and space-padded cases stay visible.
  for (const auto& c : cases) EXPECT_EQ(text::parse_port(c.text), c.port) << '"' << c.text << '"';
}

// Each alias yields the same variant as its main word: start as init, deinit and kill as stop, and
// compression-report and savings as report. wrap and unwrap are given an agent word and run a
// program, since those commands need one to parse.
TEST(CommandLine, CommandWordsAndAliases) {
  EXPECT_TRUE(std::holds_alternative<InitCommand>(*parse({"init"})));
  EXPECT_TRUE(std::holds_alternative<InitCommand>(*parse({"start"})));
  EXPECT_TRUE(std::holds_alternative<StopCommand>(*parse({"stop"})));
  EXPECT_TRUE(std::holds_alternative<StopCommand>(*parse({"deinit"})));
  EXPECT_TRUE(std::holds_alternative<StopCommand>(*parse({"kill"})));
  EXPECT_TRUE(std::holds_alternative<StatusCommand>(*parse({"status"})));
  EXPECT_TRUE(std::holds_alternative<ReportCommand>(*parse({"report"})));
  EXPECT_TRUE(std::holds_alternative<ReportCommand>(*parse({"compression-report"})));
  EXPECT_TRUE(std::holds_alternative<ReportCommand>(*parse({"savings"})));
  EXPECT_TRUE(std::holds_alternative<DoctorCommand>(*parse({"doctor"})));
  EXPECT_TRUE(std::holds_alternative<ProxyCommand>(*parse({"proxy"})));
  EXPECT_TRUE(std::holds_alternative<WrapCommand>(*parse({"wrap", "claude"})));
  EXPECT_TRUE(std::holds_alternative<UnwrapCommand>(*parse({"unwrap", "codex"})));
  EXPECT_TRUE(std::holds_alternative<RunCommand>(*parse({"run", "--", "ls"})));
}

// connect_port defaults to one above port (8080 gives 8081), and the optional upstream URL and API
// key stay empty unless given.
TEST(CommandLine, Defaults) {
  auto init = parse_as<InitCommand>({"init"});
  EXPECT_EQ(init.port, 8080);
  EXPECT_EQ(init.connect_port, 8081);
  EXPECT_EQ(init.config, "tolvark.yaml");
  EXPECT_FALSE(init.no_daemon);
  EXPECT_FALSE(init.upstream_url);
  EXPECT_FALSE(init.api_key);
  EXPECT_EQ(parse_as<StopCommand>({"stop"}).port, 8080);
  EXPECT_EQ(parse_as<StatusCommand>({"status"}).port, 8080);
  EXPECT_EQ(parse_as<ReportCommand>({"savings"}).port, 8080);
  auto doctor = parse_as<DoctorCommand>({"doctor"});
  EXPECT_EQ(doctor.port, 8080);
  EXPECT_FALSE(doctor.json_output);
  auto proxy = parse_as<ProxyCommand>({"proxy"});
  EXPECT_EQ(proxy.port, 8080);
  EXPECT_EQ(proxy.config, "tolvark.yaml");
  // Without a "--" no agent arguments are collected.
  auto wrap = parse_as<WrapCommand>({"wrap", "claude"}).options;
  EXPECT_EQ(wrap.agent, "claude");
  EXPECT_EQ(wrap.port, 8080);
  EXPECT_EQ(wrap.config, "tolvark.yaml");
  EXPECT_TRUE(wrap.agent_args.empty());
  // run takes its program without a "--" separator, as the first word that is not one of its
  // options.
  auto run = parse_as<RunCommand>({"run", "ls"});
  EXPECT_EQ(run.port, 8080);
  EXPECT_EQ(run.connect_port, 8081);
  EXPECT_EQ(run.config, "tolvark.yaml");
  EXPECT_EQ(run.program, "ls");
}

// Moving --port carries connect_port with it (9000 gives 9001) unless --connect-port is given, and
// an explicit --connect-port wins in either order.
TEST(CommandLine, InitOptions) {
  auto init = parse_as<InitCommand>({"start", "--port", "9000", "--config", "my.yaml", "--no-daemon", "--upstream-url",
                                     "http://up", "--api-key", "sk-1"});
  EXPECT_EQ(init.port, 9000);
  EXPECT_EQ(init.connect_port, 9001);
  EXPECT_EQ(init.config, "my.yaml");
  EXPECT_TRUE(init.no_daemon);
  EXPECT_EQ(init.upstream_url, "http://up");
  EXPECT_EQ(init.api_key, "sk-1");

  EXPECT_EQ(parse_as<InitCommand>({"init", "--connect-port", "7000", "--port", "9000"}).connect_port, 7000);
  EXPECT_EQ(parse_as<InitCommand>({"init", "--port", "9000", "--connect-port", "7000"}).connect_port, 7000);
  // connect_port is port plus one in 16 bits, so 65535 wraps to 0.
  auto wrapped = parse_as<InitCommand>({"init", "--port", "65535"});
  EXPECT_EQ(wrapped.connect_port, 0);
  // A later repeat wins.
  EXPECT_EQ(parse_as<InitCommand>({"init", "--port", "9000", "--port", "9100"}).port, 9100);
  // An option that takes a value consumes the next word even when it looks like an option, so
  // "--no-daemon" becomes the config path here.
  EXPECT_EQ(parse_as<InitCommand>({"init", "--config", "--no-daemon"}).config, "--no-daemon");
}

// Inside init, --stop or --kill turns the result into a stop command and ends parsing. Options
// already read carry over, and nothing after the flag is examined, neither "bogus" nor a later
// --port. Words before it are still checked, so "bogus" ahead of --stop is an error.
TEST(CommandLine, InitStopEndsParsing) {
  EXPECT_EQ(parse_as<StopCommand>({"init", "--port", "9000", "--stop", "bogus"}).port, 9000);
  // The flag comes before --port, so the port stays at its default of 8080.
  EXPECT_EQ(parse_as<StopCommand>({"init", "--kill", "--port", "9000"}).port, 8080);
  EXPECT_EQ(parse_as<StopCommand>({"start", "--port", "9000", "--kill"}).port, 9000);
  auto failed = parse({"init", "bogus", "--stop"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Unknown option \"bogus\". Run `tolvark` for usage.");
}

// These commands take only --port. The visit reads port from whichever variant was produced by way
// of a requires-expression, so one loop covers several command types.
TEST(CommandLine, PortPairCommands) {
  for (const char* word : {"stop", "deinit", "kill", "status", "report", "compression-report", "savings"}) {
    auto parsed = parse({word, "--port", "+8081"});
    ASSERT_TRUE(parsed.ok()) << word;
    std::uint16_t port = std::visit(
        [](const auto& command) -> std::uint16_t {
          // A variant without a port field yields 0, which fails the 8081 check.
          if constexpr (requires { command.port; }) return command.port;
          return 0;
        },
        *parsed);
    EXPECT_EQ(port, 8081) << word;
    // Port 0 is accepted for every command in this list.
    EXPECT_EQ(parse({word, "--port", "0"}).ok(), true) << word;
  }
  // As with init, the last --port given wins.
  EXPECT_EQ(parse_as<StopCommand>({"stop", "--port", "9000", "--port", "9100"}).port, 9100);
}

TEST(CommandLine, DoctorProxyAndUnwrapOptions) {
  auto doctor = parse_as<DoctorCommand>({"doctor", "--json", "--port", "9999"});
  EXPECT_TRUE(doctor.json_output);
  EXPECT_EQ(doctor.port, 9999);
  auto proxy = parse_as<ProxyCommand>({"proxy", "--config", "my.yaml", "--port", "9000"});
  EXPECT_EQ(proxy.port, 9000);
  EXPECT_EQ(proxy.config, "my.yaml");
  // The agent word is kept as typed, upper case included.
  auto unwrap = parse_as<UnwrapCommand>({"unwrap", "Codex", "--port", "9000"});
  EXPECT_EQ(unwrap.agent, "Codex");
  EXPECT_EQ(unwrap.port, 9000);
}

TEST(CommandLine, WrapOptionsAndPassThrough) {
  // After the first "--" every argument is the agent's, unchanged: our own
  // option words and later "--" included.
  auto wrap = parse_as<WrapCommand>({"wrap", "claude", "--port", "9999", "--config", "mine.yaml", "--", "--model",
                                     "opus", "--config", "c.yaml", "--", "x", "--port", "1", "--api-key", "k"})
                  .options;
  EXPECT_EQ(wrap.agent, "claude");
  EXPECT_EQ(wrap.port, 9999);
  EXPECT_EQ(wrap.config, "mine.yaml");
  // This --api-key comes after the separator, so it goes to the agent and the wrap's own key stays
  // unset.
  EXPECT_EQ(wrap.api_key, std::nullopt);
  EXPECT_EQ(wrap.agent_args, (std::vector<std::string>{"--model", "opus", "--config", "c.yaml", "--", "x", "--port",
                                                       "1", "--api-key", "k"}));
  // The agent's own --config after the separator leaves the wrap's config at its default.
  auto codex = parse_as<WrapCommand>({"wrap", "codex", "--", "--config", "model=o3"}).options;
  EXPECT_EQ(codex.config, "tolvark.yaml");
  EXPECT_EQ(codex.agent_args, (std::vector<std::string>{"--config", "model=o3"}));
  auto keyed = parse_as<WrapCommand>({"wrap", "aider", "--upstream-url", "http://u", "--api-key", "k"}).options;
  EXPECT_EQ(keyed.upstream_url, "http://u");
  EXPECT_EQ(keyed.api_key, "k");
  auto extra = parse_as<WrapCommand>({"wrap", "claude", "--", "extra"}).options;
  EXPECT_EQ(extra.agent_args, (std::vector<std::string>{"extra"}));
}

// program is the first word that is not one of our options. program_args collects later non-option
// words, and after the first "--" it takes everything verbatim with that "--" dropped. Each check
// rebuilds program plus args into one list to compare.
TEST(CommandLine, RunCollectsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
    std::uint16_t connect_port;
    std::string config;
    std::vector<std::string> command;  // program first
  };
  const Case cases[] = {
      // After the first "--" everything is the command's, unchanged.
      {{"run", "--", "curl", "--port", "5", "x"}, 8080, 8081, "tolvark.yaml", {"curl", "--port", "5", "x"}},
      {{"run", "--port", "5", "--", "printf", "%s", "--", "--port", "1"},
       5, 6, "tolvark.yaml", {"printf", "%s", "--", "--port", "1"}},
      {{"run", "--", "printf", "[%s] ", "--config", "my.yaml", "--", "--port", "23508", "file"},
       8080, 8081, "tolvark.yaml", {"printf", "[%s] ", "--config", "my.yaml", "--", "--port", "23508", "file"}},
      {{"run", "--", "npm", "run", "dev", "--", "--port", "3000"},
       8080, 8081, "tolvark.yaml", {"npm", "run", "dev", "--", "--port", "3000"}},
      // Before it, our options are ours wherever they stand.
      {{"run", "--config", "c.yaml", "git", "--connect-port", "7000", "--", "log", "--connect-port", "1", "-n"},
       8080, 7000, "c.yaml", {"git", "log", "--connect-port", "1", "-n"}},
      {{"run", "--port", "65535", "ls"}, 65535, 0, "tolvark.yaml", {"ls"}},
  };
  // The last argument labels each case in failure output.
  for (const Case& c : cases) {
    auto run = parse_as<RunCommand>(c.args);
    std::vector<std::string> command{run.program};
    command.insert(command.end(), run.program_args.begin(), run.program_args.end());
    EXPECT_EQ(command, c.command) << c.args.back();
    EXPECT_EQ(run.port, c.port) << c.args.back();
    EXPECT_EQ(run.connect_port, c.connect_port) << c.args.back();
    EXPECT_EQ(run.config, c.config) << c.args.back();
  }
}

// init, stop, status, report, doctor, proxy and run share the 'Unknown option "X". Run ... for
// usage.' text, while wrap and unwrap use their own wording. A value that parse_port rejects,
// including 70000 and -1, gives "<option> must be a number", and an option standing last gives
// "<option> needs a value". The "--port=9000" form and short flags are unknown options.
TEST(CommandLine, ErrorTexts) {
  // Ends every unknown-command message; its leading quote closes the quoted word. Command matching
  // is case-sensitive, so "Init" is unknown.
  const std::string unknown_command_tail =
      "\". Available: init, status, stop, wrap, unwrap, doctor, proxy, run, report, dash. Run `tolvark` alone to see "
      "full usage.";
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // wrap needs its agent word first, so an option before it gives the usage line. Likewise, unwrap
  // with only "--port" and run with no program give their usage lines.
  const Case cases[] = {
      {{"status", "9999"}, "Unknown option \"9999\". Run `tolvark` for usage."},
      {{"stop", "--port", "abc"}, "--port must be a number"},
      {{"stop", "--port", "70000"}, "--port must be a number"},
      {{"report", "--json"}, "Unknown option \"--json\". Run `tolvark` for usage."},
      {{"stop", "--port", "9000", "extra"}, "Unknown option \"extra\". Run `tolvark` for usage."},
      {{"init", "--port", "-1"}, "--port must be a number"},
      {{"init", "--connect-port", "x"}, "--connect-port must be a number"},
      {{"init", "--port=9000"}, "Unknown option \"--port=9000\". Run `tolvark` for usage."},
      {{"init", "-p"}, "Unknown option \"-p\". Run `tolvark` for usage."},
      {{"init", "--json"}, "Unknown option \"--json\". Run `tolvark` for usage."},
      {{"doctor", "--config", "x"}, "Unknown option \"--config\". Run `tolvark` for usage."},
      {{"doctor", "--port", "x"}, "--port must be a number"},
      {{"proxy", "--no-daemon"}, "Unknown option \"--no-daemon\". Run `tolvark` for usage."},
      {{"proxy", "--port", "65536"}, "--port must be a number"},
      {{"wrap"}, "Usage: tolvark wrap <agent> [options] [-- <agent-args>]"},
      {{"wrap", "--port", "9000", "claude"}, "Usage: tolvark wrap <agent> [options] [-- <agent-args>]"},
      {{"wrap", "claude", "extra"}, "Unknown option: extra"},
      {{"wrap", "claude", "--port", "x"}, "--port must be a number"},
      {{"unwrap"}, "Usage: tolvark unwrap <agent>"},
      {{"unwrap", "--port"}, "Usage: tolvark unwrap <agent>"},
      {{"unwrap", "codex", "--json"}, "Unknown option: --json. Valid: --port <N>"},
      {{"unwrap", "codex", "--port", "x"}, "--port must be a number"},
      {{"run"}, "Usage: tolvark run -- <command> [args...]"},
      {{"run", "--"}, "Usage: tolvark run -- <command> [args...]"},
      {{"run", "--port", "9000"}, "Usage: tolvark run -- <command> [args...]"},
      {{"run", "--port", "x", "--", "ls"}, "--port must be a number"},
      {{"run", "ls", "--connect-port", "-5"}, "--connect-port must be a number"},
      // Before the command, a word in option form is an unknown option, whatever follows.
      {{"run", "--api-key", "sk-secret", "--", "cmd"}, "Unknown option \"--api-key\". Run `tolvark` for usage."},
      {{"run", "--port", "9000", "-v", "cmd"}, "Unknown option \"-v\". Run `tolvark` for usage."},
      // An option that takes a value may not stand last.
      {{"init", "--port"}, "--port needs a value"},
      {{"init", "--port", "9000", "--port"}, "--port needs a value"},
      {{"init", "--connect-port"}, "--connect-port needs a value"},
      {{"init", "--config"}, "--config needs a value"},
      {{"init", "--upstream-url"}, "--upstream-url needs a value"},
      {{"init", "--api-key"}, "--api-key needs a value"},
      {{"status", "--port"}, "--port needs a value"},
      {{"stop", "--port", "9000", "--port"}, "--port needs a value"},
      {{"report", "--port"}, "--port needs a value"},
      {{"doctor", "--port"}, "--port needs a value"},
      {{"proxy", "--config"}, "--config needs a value"},
      {{"unwrap", "codex", "--port"}, "--port needs a value"},
      {{"wrap", "claude", "--api-key"}, "--api-key needs a value"},
      {{"run", "ls", "--port"}, "--port needs a value"},
      {{"--help"}, "Unknown command: \"--help" + unknown_command_tail},
      {{"-h"}, "Unknown command: \"-h" + unknown_command_tail},
      {{"dash"}, "Unknown command: \"dash" + unknown_command_tail},
      {{"Init"}, "Unknown command: \"Init" + unknown_command_tail},
      {{"version"}, "Unknown command: \"version" + unknown_command_tail},
      {{""}, "Unknown command: \"" + unknown_command_tail},
  };
  // shown joins the words with spaces so a failure names its input.
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    ASSERT_FALSE(parsed.ok()) << shown;
    EXPECT_EQ(parsed.error(), c.error) << shown;
  }
}

// The loop splits on newlines and stops the test if any line, the last included, lacks a closing
// '\n'. Exactly 37 lines are required, a few of them pinned by index. Aliases and the hidden init
// options must not appear anywhere in the text.
TEST(Usage, ThirtySevenLinesNamingNoAliases) {
  std::string text = usage_text();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_EQ(lines[0], "Usage: tolvark <command> [options] [-- <agent-args>]");
  EXPECT_EQ(lines[3], "  init          Start proxy daemon + print shell exports (eval \"$(tolvark init)\")");
  EXPECT_EQ(lines[16], "  --connect-port <N>  CONNECT tunnel port (default: 8081)");
  EXPECT_EQ(lines[36], "  tolvark run -- curl https://api.anthropic.com");
  // Each alias is searched for twice: as a command in an example line ("tolvark <alias>") and as
  // an indented entry in the command list.
  for (const std::string alias : {"start", "deinit", "kill", "compression-report", "savings"}) {
    EXPECT_EQ(text.find("tolvark " + alias), std::string::npos) << alias;
    EXPECT_EQ(text.find("\n  " + alias + " "), std::string::npos) << alias;
  }
  for (const char* option : {"--stop", "--kill", "--upstream-url", "--api-key"}) {
    EXPECT_EQ(text.find(option), std::string::npos) << option;
  }
}

// A message with no causes prints on one line. A single cause is indented under "Caused by:"
// without a number. With two or more, wrap_error's new message goes on top and the wrapped error's
// message and cause follow, numbered from 0.
TEST(ErrorReport, CausesFollowTheMessage) {
  EXPECT_EQ(format_error(CliError{"--port must be a number", {}}), "Error: --port must be a number\n");
  EXPECT_EQ(format_error(error_with_cause("Failed to run command: nope", "No such file or directory (os error 2)")),
            "Error: Failed to run command: nope\n\nCaused by:\n    No such file or directory (os error 2)\n");
  CliError chained =
      wrap_error("Failed to start supervised proxy daemon",
                 error_with_cause("Failed to open log file /x/tolvark.log", system::numbered_error_text(2)));
  EXPECT_EQ(format_error(chained),
            "Error: Failed to start supervised proxy daemon\n\nCaused by:\n"
            "    0: Failed to open log file /x/tolvark.log\n"
            "    1: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace tolvark::cli
