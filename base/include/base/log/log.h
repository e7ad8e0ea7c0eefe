// Diagnostic logging: one line per event (time, level, target, message) on
// standard output. Targets name the module that writes, such as
// "tolvark_core::pipeline". Until a program calls install() nothing is
// written, so the engine stays silent inside the Python module.
//
// All functions are safe to call from any thread; install() is meant to be
// called once at start-up (and by tests).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace tolvark::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// A level filter read from comma-separated directives: "level" sets the
// default, "target=level" the level of a target and the targets below it
// (the longest matching target wins), a bare target enables it fully.
// Level words: error, warn, info, debug, trace, off, in any letter case.
class Filter {
 public:
  // The filter of `text`, or nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  static Filter info() { return Filter(); }

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any target can reach.
  Level most_verbose() const;

 private:
  Level default_level_ = Level::Info;
  std::vector<std::pair<std::string, Level>> targets_;
};

struct Options {
  Filter filter = Filter::info();
  bool colours = true;
  // When set, lines go here instead of standard output (tests).
  std::function<void(Level, std::string_view target, std::string_view message)> capture;
};

// Reads the filter from TOLVARK_LOG ("info" when unset or when it does not
// parse) and turns colours off when NO_COLOR is set to a non-empty value.
Options options_from_env();

void install(Options options);
// Back to writing nothing.
void uninstall();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tolvark::log
