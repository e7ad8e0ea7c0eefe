/*
 * Holds the usage text as a fixed table of lines. usage_text joins them with a line feed after
 * each, and print_usage writes the result to standard error in one fwrite.
 */
#include "usage.h"

#include <cstdio>

namespace tolvark::cli {
namespace {

// Each element is one output line and an empty element is a blank line, so adding or removing one
// changes the 37 lines that usage.h states.
constexpr std::string_view kUsageLines[] = {
    "Usage: tolvark <command> [options] [-- <agent-args>]",
    "",
    "Commands:",
    "  init          Start proxy daemon + print shell exports (eval \"$(tolvark init)\")",
    "  init --no-daemon  Run proxy in foreground (CI/scripts)",
    "  status        Show proxy status, PID, uptime, savings",
    "  stop          Stop proxy daemon",
    "  wrap <agent>  Start proxy + launch agent (e.g. claude, codex, aider, cursor, opencode, cline)",
    "  unwrap <agent> Undo wrap changes (restore configs, etc.)",
    "  doctor        Run diagnostics (proxy, routing, savings)",
    "  proxy         Start standalone proxy server",
    "  run <cmd>     Run a command through the proxy, starting one if needed",
    "  report        Show per-tool compression report (from attribution data)",
    "",
    "Options:",
    "  --port <N>    Proxy port (default: 8080)",
    "  --connect-port <N>  CONNECT tunnel port (default: 8081)",
    "  --config <P>  Config file path (default: tolvark.yaml)",
    "",
    "Examples:",
    "  tolvark init",
    "  tolvark init --no-daemon",
    "  tolvark init --port 9999",
    "  tolvark status",
    "  tolvark stop",
    "  tolvark wrap claude",
    "  tolvark wrap claude --port 9999 -- --model opus",
    "  tolvark wrap codex",
    "  tolvark wrap aider",
    "  tolvark wrap cursor",
    "  tolvark wrap opencode",
    "  tolvark wrap cline",
    "  tolvark unwrap codex",
    "  tolvark doctor",
    "  tolvark doctor --port 9999 --json",
    "  tolvark proxy --port 8080",
    // The public Anthropic-style API, the proxy's default Anthropic base.
    "  tolvark run -- curl https://api.anthropic.com",
};

}  // namespace

// Every line, the last included, gets '\n', so the text is never empty and always ends with a line
// feed.
std::string usage_text() {
  std::string text;
  for (std::string_view line : kUsageLines) {
    text += line;
    text += '\n';
  }
  return text;
}

// Builds the whole text first so that it reaches stderr in a single fwrite rather than line by
// line.
void print_usage() {
  std::string text = usage_text();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace tolvark::cli
