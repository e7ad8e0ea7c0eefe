/*
 * Parses filter texts such as "info,net::http=debug" into a default level and per-target levels,
 * and routes messages either to a capture callback or to an spdlog logger writing UTC-stamped
 * lines to standard output. install publishes one immutable State through an atomic shared
 * pointer, together with the most verbose level any directive allows. enabled checks that floor
 * first, without touching the state, and only then asks the filter. write sends whatever it is
 * given; the filter is applied only by enabled.
 */
#include "base/log/log.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tolvark::log {
namespace {

// ASCII-only folding, so "WARN" and "Warn" parse while "warning" does not.
std::optional<Level> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Letters, digits, '_', ':' and '-' only, so "net::http" passes but a stray space or second '='
// rejects the directive.
bool is_target_name(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target directive covers the target itself and the modules below it.
bool covers(std::string_view directive, std::string_view target) {
  // A prefix match plus a boundary check: "net" covers "net" and "net::http" but not "network".
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// Writes the level as ERROR, WARN, INFO, DEBUG or TRACE, padded to five.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace: word = "TRACE"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::info: word = " INFO"; break;
      case spdlog::level::warn: word = " WARN"; break;
      default: word = "ERROR"; break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct State {
  Options options;
  std::shared_ptr<spdlog::logger> logger;
};

// Readers take their own reference, so a State outlives a swap while a write still uses it.
std::atomic<std::shared_ptr<const State>> g_state;
// Fast path: nothing at or below this level is ever written.
std::atomic<int> g_min_level{static_cast<int>(Level::Off)};

std::shared_ptr<spdlog::logger> make_stdout_logger(bool colours) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colours ? spdlog::color_mode::always
                                                                             : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // '*' is LevelFlag; %^ and %$ bound the coloured span, here only the level word.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("tolvark", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

// Empty directives such as the middle of "info,,net" are skipped. One bad directive rejects the
// whole text, so "info,net=loud" gives nullopt. A word that is a level name is always read as a
// level, never as a target.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view directive = trim_blanks(text.substr(0, comma));
    if (!directive.empty()) {
      std::size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(directive)) {
          filter.default_level_ = *level;
        } else if (is_target_name(directive)) {
          filter.targets_.emplace_back(directive, Level::Trace);
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim_blanks(directive.substr(0, eq));
        auto level = parse_level(trim_blanks(directive.substr(eq + 1)));
        if (!level || !is_target_name(target)) return std::nullopt;
        filter.targets_.emplace_back(target, *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

// The longest covering directive decides, and because of >= the later one wins a tie. Example:
// with net=Warn and net::http=Debug, the target "net::http::client" is covered by both; the longer
// one gives Debug, so Info passes.
bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  Level limit = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, target_level] : targets_) {
    if (covers(name, target) && (!matched || name.size() >= best)) {
      limit = target_level;
      best = name.size();
      matched = true;
    }
  }
  return level >= limit;
}

Level Filter::most_verbose() const {
  Level most = default_level_;
  for (const auto& entry : targets_) most = std::min(most, entry.second);
  return most;
}

Options options_from_env() {
  Options options;
  if (const char* setting = std::getenv("TOLVARK_LOG")) {
    // An unparsable setting is ignored, keeping the default filter.
    if (auto filter = Filter::parse(setting)) options.filter = *filter;
  }
  const char* no_color = std::getenv("NO_COLOR");
  // Any non-empty NO_COLOR turns colours off; an empty one does not.
  options.colours = !(no_color && *no_color);
  return options;
}

void install(Options options) {
  auto state = std::make_shared<State>();
  // With a capture callback no logger is made, and write hands everything to the callback.
  if (!options.capture) state->logger = make_stdout_logger(options.colours);
  Level most = options.filter.most_verbose();
  state->options = std::move(options);
  // The state is published before the floor drops, so a caller that passes the new floor finds the
  // new filter; uninstall raises the floor first.
  g_state.store(std::move(state));
  g_min_level.store(static_cast<int>(most));
}

void uninstall() {
  g_min_level.store(static_cast<int>(Level::Off));
  g_state.store(nullptr);
}

bool enabled(Level level, std::string_view target) {
  // The relaxed load is only a shortcut; the filter still decides.
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed) || level == Level::Off) return false;
  auto state = g_state.load();
  return state && state->options.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto state = g_state.load();
  if (!state) return;
  if (state->options.capture) {
    state->options.capture(level, target, message);
    return;
  }
  state->logger->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace tolvark::log
