/*
 * Checks how Filter::parse reads directive text and how the installed logger routes messages. A
 * parsed filter answers enabled(level, target), and install() pairs such a filter with a capture
 * callback. That callback receives only messages that pass the filter, and only between install()
 * and uninstall().
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"

namespace tolvark::log {
namespace {

TEST(LogFilter, ParsesDirectives) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  // Each row holds a directive, the level asked, the target asked and the expected answer. A
  // target covers whole path segments only, so tolvark_core reaches tolvark_core::pipeline but not
  // tolvark_corex. The longer target wins whatever its order, and a bare target enables every
  // level.
  const Case cases[] = {
      {"info", Level::Info, "tolvark_core::pipeline", true},
      {"info", Level::Debug, "tolvark_core::pipeline", false},
      {"WARN", Level::Info, "x", false},
      {"warn,tolvark_core=debug", Level::Debug, "tolvark_core::pipeline", true},
      {"warn,tolvark_core=debug", Level::Debug, "tolvark_proxy", false},
      {"warn,tolvark_core=debug", Level::Debug, "tolvark_corex", false},
      {"debug,tolvark_core::pipeline=error", Level::Warn, "tolvark_core::pipeline", false},
      {"tolvark_core::pipeline=error,tolvark_core=trace", Level::Warn, "tolvark_core::pipeline", false},
      {"tolvark_core::pipeline=error,tolvark_core=trace", Level::Trace, "tolvark_core::loop", true},
      {"tolvark_core", Level::Trace, "tolvark_core::x", true},
      {"off", Level::Error, "x", false},
      {" debug , ", Level::Debug, "x", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.text);
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
  }
}

TEST(LogFilter, RefusesDirectivesThatDoNotParse) {
  for (const char* text : {"verbose!", "x=loud", "=info", "info,a=b=c", "a b"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(Log, SilentUntilInstalledAndFiltered) {
  std::vector<std::string> lines;
  info("t", "before {}", 1);
  Options options;
  options.filter = *Filter::parse("info,quiet=error");
  options.capture = [&](Level, std::string_view target, std::string_view message) {
    lines.push_back(std::string(target) + ": " + std::string(message));
  };
  install(options);
  info("t", "shown {}", 2);
  debug("t", "hidden");
  // The quiet target is held to error, so its warn is dropped even though the default level is
  // info.
  warn("quiet", "hidden too");
  error("quiet", "loud {}", "yes");
  uninstall();
  info("t", "after");
  EXPECT_EQ(lines, (std::vector<std::string>{"t: shown 2", "quiet: loud yes"}));
}

}  // namespace
}  // namespace tolvark::log
