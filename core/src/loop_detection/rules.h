// Configured rules made ready for checking: a tool pattern, a matcher over
// the call's arguments and the action taken when both match.
//
// A CompiledRule is immutable after compilation; matching is safe from any
// number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.h"
#include "tolvark/config.h"

namespace re2 {
class RE2;
}

namespace tolvark::loop_detection {

// True when `pattern` selects `tool`: "*" selects every tool, a pattern that
// ends in "*" every tool that begins with the rest of the pattern, and any
// other pattern only the tool of exactly that name.
bool tool_pattern_matches(std::string_view pattern, std::string_view tool);

class CompiledRule {
 public:
  // Compiles `rule`. Fails only for a Regex pattern that does not compile;
  // the error carries the compiler's message.
  static Result<CompiledRule> compile(const RuleConfig& rule);

  CompiledRule(CompiledRule&&) noexcept;
  CompiledRule& operator=(CompiledRule&&) noexcept;
  ~CompiledRule();

  const std::string& tool_pattern() const { return tool_pattern_; }
  RuleAction on_match() const { return on_match_; }

  bool applies_to(std::string_view tool) const { return tool_pattern_matches(tool_pattern_, tool); }

  // Whether the matcher matches a call whose arguments parsed to `args`;
  // `compact` is the compact text of `args` (keys sorted, nothing removed).
  // Regex: the expression is found anywhere in `compact`. Exact: `compact`
  // equals the value byte for byte. RequiredFields: at least one listed name
  // is not a key of `args` (a value that is not an object has no keys).
  bool matches(const boost::json::value& args, std::string_view compact) const;

 private:
  struct FieldList {
    std::vector<std::string> fields;
  };
  using Matcher = std::variant<std::unique_ptr<re2::RE2>, std::string, FieldList>;

  CompiledRule(std::string tool_pattern, RuleAction on_match, Matcher matcher);

  std::string tool_pattern_;
  RuleAction on_match_;
  Matcher matcher_;
};

}  // namespace tolvark::loop_detection
