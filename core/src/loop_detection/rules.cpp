/*
 * Compiles configured rules into matchers and tests calls against them. compile turns each matcher
 * kind into its runtime form, with regexes built by RE2, and matches dispatches on whichever
 * alternative the variant holds.
 */
#include "loop_detection/rules.h"

#include <re2/re2.h>

namespace tolvark::loop_detection {

bool tool_pattern_matches(std::string_view pattern, std::string_view tool) {
  // The star works only as a suffix: "*" leaves an empty prefix that every tool starts with, and
  // "fs_*" selects "fs_read" but not "fs". A star anywhere else is compared literally.
  if (pattern.ends_with('*')) return tool.starts_with(pattern.substr(0, pattern.size() - 1));
  return tool == pattern;
}

CompiledRule::CompiledRule(std::string tool_pattern, RuleAction on_match, Matcher matcher)
    : tool_pattern_(std::move(tool_pattern)), on_match_(on_match), matcher_(std::move(matcher)) {}

CompiledRule::CompiledRule(CompiledRule&&) noexcept = default;
CompiledRule& CompiledRule::operator=(CompiledRule&&) noexcept = default;
CompiledRule::~CompiledRule() = default;

Result<CompiledRule> CompiledRule::compile(const RuleConfig& rule) {
  struct Compiler {
    Result<Matcher> operator()(const RegexMatcher& m) const {
      RE2::Options options;
      // Stops RE2 from logging bad patterns itself; its error text is returned to the caller
      // instead.
      options.set_log_errors(false);
      auto regex = std::make_unique<RE2>(m.pattern, options);
      if (!regex->ok()) return Error{regex->error()};
      return Matcher(std::move(regex));
    }
    Result<Matcher> operator()(const ExactMatcher& m) const { return Matcher(m.value); }
    Result<Matcher> operator()(const RequiredFieldsMatcher& m) const { return Matcher(FieldList{m.fields}); }
  };
  auto matcher = std::visit(Compiler{}, rule.matcher);
  if (!matcher.ok()) return Error{matcher.error()};
  return CompiledRule(rule.tool, rule.on_match, std::move(matcher).value());
}

bool CompiledRule::matches(const boost::json::value& args, std::string_view compact) const {
  if (const auto* regex = std::get_if<std::unique_ptr<re2::RE2>>(&matcher_)) {
    // PartialMatch is unanchored, so the pattern may match anywhere in the compact text.
    return RE2::PartialMatch(compact, **regex);
  }
  if (const auto* exact = std::get_if<std::string>(&matcher_)) return compact == *exact;
  const auto& required = std::get<FieldList>(matcher_).fields;
  const auto* object = args.if_object();
  for (const auto& field : required) {
    // Matches on the first absent field. A non-object matches whenever any field is listed, and an
    // empty list never matches.
    if (object == nullptr || !object->contains(field)) return true;
  }
  return false;
}

}  // namespace tolvark::loop_detection
