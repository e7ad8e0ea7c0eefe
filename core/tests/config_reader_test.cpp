/*
 * Tests parse_config_yaml, the YAML reader that fills a TolvarkConfig. Most checks turn a parsed
 * configuration into one text with dump and compare it with the dump of a default or hand-built
 * configuration, so a mismatch names the section that differs. read_ok parses and records a test
 * failure on error, yet still returns a configuration so the test keeps going. The golden and
 * hostile tables hold inputs whose exact error message, with its path and line and column, must
 * match. The last test captures every log line while the reader runs and expects none.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "repeated_text.h"
#include "tolvark/config_reader.h"

namespace tolvark {
namespace {

// Every field of a configuration in one text, so that two configurations can
// be compared whole and a difference shows where it is.
template <class T>
std::string show(const std::optional<T>& value) {
  // An absent optional prints as the bare word absent, and any present text prints in quotes. So
  // an unset template gives absent while an empty one gives "" (the two quotes), and the tests can
  // tell the two apart.
  if (!value) return "absent";
  // if constexpr drops the branches that do not apply at compile time. Without it std::to_string
  // would have to compile for strings and enumerations too.
  if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + *value + "\"";
  } else if constexpr (std::is_enum_v<T>) {
    // Enumerations print through the same name overload that dump uses for its non-optional
    // enumeration fields, so an optional Strict and a plain Strict read alike.
    return std::string(name(*value));
  } else {
    // Doubles print with six decimals, so a confidence of 0.8 becomes 0.800000 in the expected
    // texts below.
    return std::to_string(*value);
  }
}

// Each entry is quoted and followed by a space, so {a, b} prints as ["a" "b" ] and an empty list
// prints as [].
std::string show(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& text : texts) out += "\"" + text + "\" ";
  return out + "]";
}

// A coupling action prints as budget word, inject_hint as 0 or 1, then the template. A present
// coupling section without per-action keys is expected to give Normal 0 absent.
std::string show(const LoopCouplingAction& action) {
  return std::string(name(action.compression_budget)) + " " + std::to_string(action.inject_hint) + " " +
         show(action.hint_template);
}

// dump writes one line per section plus one per tool, loop rule and instinct rule, in list order.
// A failing EXPECT_EQ on two dumps then shows which line differs.
std::string dump(const TolvarkConfig& c) {
  std::string out;
  // std::to_string on a bool picks an integer overload, so flags print as 0 or 1.
  const auto& l = c.loop_detection;
  out += "loop " + std::to_string(l.enabled) + " " + std::to_string(l.max_repeats) + " " + show(l.history_window) +
         " " + std::string(name(l.strictness)) + " " + std::string(name(l.count_mode)) + " adaptive " +
         std::to_string(l.adaptive.enabled) + " " + std::to_string(l.adaptive.error_reduction) + " " +
         std::to_string(l.adaptive.min_repeats) + " " + l.history_backend + " " + show(l.history_path) + "\n";
  // Optional tool settings print absent when the YAML gave null or an empty value, as for the ls
  // tool in ReadsEveryField.
  for (const auto& t : l.tools) {
    out += "tool " + t.name + " " + show(t.max_repeats) + " " + show(t.count_mode) + " " + show(t.volatile_fields) + "\n";
  }
  for (const auto& r : l.rules) {
    // name of the matcher gives its kind word (Regex, Exact, RequiredFields in the expected
    // texts). Of the three get_if checks below, at most one succeeds, and it appends that kind's
    // own payload.
    out += "rule " + r.tool + " " + std::string(name(r.on_match)) + " " + std::string(name(r.matcher));
    if (const auto* m = std::get_if<RegexMatcher>(&r.matcher)) out += " " + m->pattern;
    if (const auto* m = std::get_if<ExactMatcher>(&r.matcher)) out += " " + m->value;
    if (const auto* m = std::get_if<RequiredFieldsMatcher>(&r.matcher)) out += " " + show(m->fields);
    out += "\n";
  }
  const auto& p = c.compression;
  // The four compressor flags are joined with no spaces, so four true flags print as 1111.
  out += "compression " + std::to_string(p.enabled) + " " + std::to_string(p.content_router.max_input_tokens) + " " +
         std::to_string(p.content_router.append_only) + " " + std::to_string(p.compressors.smart_crusher) +
         std::to_string(p.compressors.code_compressor) + std::to_string(p.compressors.log_compressor) +
         std::to_string(p.compressors.text_compressor) + " ccr " + p.ccr.backend + " " +
         std::to_string(p.ccr.ttl_seconds) + " " + show(p.ccr.path) + "\n";
  const auto& k = c.loop_compression_coupling;
  // Each action's text holds spaces, so a bar separates the two actions on the coupling line.
  out += "coupling " + std::to_string(k.enabled) + " | " + show(k.on_detected) + " | " + show(k.on_error_loop) + "\n";
  const auto& s = c.security;
  // The three security flags are joined as one token, for example 010 for false, true, false.
  out += "security " + std::to_string(s.redaction_enabled) + std::to_string(s.context_detection) +
         std::to_string(s.audit_log) + " " + show(s.custom_patterns) + "\n";
  const auto& h = c.self_healing;
  out += "healing " + std::to_string(h.enabled) + " " + std::string(name(h.mode)) + " " +
         std::to_string(h.instincts.enabled) + "\n";
  // An action may hold spaces (read the error), so the condition-specific values come after the
  // confidence.
  for (const auto& r : h.instincts.rules) {
    out += "instinct " + r.tool + " " + std::string(name(r.condition)) + " " + r.action + " " +
           std::to_string(r.confidence);
    // Only ParamExceeds and OnRepeat carry fields, so a rule with Always or OnError ends at its
    // confidence.
    if (const auto* x = std::get_if<ParamExceedsCondition>(&r.condition)) {
      out += " " + x->param + " " + std::to_string(x->threshold);
    }
    if (const auto* x = std::get_if<OnRepeatCondition>(&r.condition)) out += " " + std::to_string(x->min_repeats);
    out += "\n";
  }
  return out;
}

// On failure the EXPECT_TRUE records a non-fatal failure with the input and the message, and a
// default configuration is returned. A caller's later checks then run against defaults instead of
// stopping the test. error() is read only when ok() is false, and value() only when it is true.
TolvarkConfig read_ok(std::string_view text) {
  auto config = parse_config_yaml(text);
  EXPECT_TRUE(config.ok()) << text << "\n-> " << (config.ok() ? "" : config.error());
  // The parse result is moved out, since config is not used again.
  return config.ok() ? std::move(config).value() : TolvarkConfig{};
}

// Empty text, comments only, a bare document start, a start and end pair, and blank lines must all
// parse to exactly the default configuration.
TEST(ConfigReader, EmptyDocumentsGiveTheDefaults) {
  const std::string defaults = dump(TolvarkConfig{});
  for (const char* text : {"", "# nothing here\n\n# at all\n", "---\n", "--- # empty\n...\n", "\n\n"}) {
    auto config = parse_config_yaml(text);
    // ASSERT_TRUE returns from the whole test on failure, so dump(*config) is never reached for a
    // result that holds an error.
    ASSERT_TRUE(config.ok()) << text << ": " << config.error();
    EXPECT_EQ(dump(*config), defaults) << text;
  }
}

// Setting one key must leave every other field at its default. So each expectation starts from a
// default-built TolvarkConfig and changes only that key.
TEST(ConfigReader, AbsentKeysTakeTheirDefaults) {
  auto config = read_ok("loop_detection:\n  max_repeats: 5\n");
  TolvarkConfig expected;
  expected.loop_detection.max_repeats = 5;
  EXPECT_EQ(dump(config), dump(expected));

  // Here loop_detection has an empty value and still yields its defaults. The error table expects
  // an explicit null for the same section to be rejected as a unit value.
  config = read_ok("loop_detection:\ncompression:\n  compressors:\n    smart_crusher: false\n");
  expected = TolvarkConfig{};
  expected.compression.compressors.smart_crusher = false;
  EXPECT_EQ(dump(config), dump(expected));
}

// The defaults of the coupling actions depend on whether the section is written at all. Absent,
// on_detected is Aggressive and on_error_loop is Maximum with a template. Present, even empty,
// each action falls back to Normal with no hint and no template, and enabled reads true.
TEST(ConfigReader, PresentCouplingSectionUsesPerKeyDefaults) {
  // Absent section: the section default with its template hint.
  auto absent = read_ok("security: {}\n").loop_compression_coupling;
  // Aggressive and Maximum here are the section defaults that ReadsEveryField also prints for its
  // absent coupling section.
  EXPECT_EQ(absent.on_detected.compression_budget, CompressionBudget::Aggressive);
  EXPECT_EQ(absent.on_error_loop.compression_budget, CompressionBudget::Maximum);
  // EXPECT_TRUE on an optional only checks that a template is set; its text is checked in
  // ReadsEveryField.
  EXPECT_TRUE(absent.on_error_loop.hint_template);

  // All three spellings must yield the per-key defaults: an empty value, a section with only
  // enabled, and an empty flow mapping.
  for (const char* text : {"loop_compression_coupling:\n", "loop_compression_coupling:\n  enabled: true\n",
                           "loop_compression_coupling: {}\n"}) {
    auto coupling = read_ok(text).loop_compression_coupling;
    EXPECT_TRUE(coupling.enabled) << text;
    EXPECT_EQ(show(coupling.on_detected), "Normal 0 absent") << text;
    EXPECT_EQ(show(coupling.on_error_loop), "Normal 0 absent") << text;
  }

  // Only on_detected is given, so on_error_loop must take the per-key default. It must not take
  // the section-level Maximum seen in the absent case.
  auto coupling = read_ok(
                      "loop_compression_coupling:\n"
                      "  enabled: false\n"
                      "  on_detected: {compression_budget: Moderate, inject_hint: true, hint_template: 'stop {tool}'}\n")
                      .loop_compression_coupling;
  // An explicit false overrides the true that a present section otherwise gets.
  EXPECT_FALSE(coupling.enabled);
  EXPECT_EQ(show(coupling.on_detected), "Moderate 1 \"stop {tool}\"");
  EXPECT_EQ(show(coupling.on_error_loop), "Normal 0 absent");
}

// One document sets or touches every field, and the whole dump is compared, so a field read into
// the wrong place shows up as a changed line.
TEST(ConfigReader, ReadsEveryField) {
  // The text mixes the YAML spellings the reader must accept: hexadecimal and binary integers,
  // booleans in any case, ~ and empty values for optionals, flow and block collections, a literal
  // block scalar, a number for a rule type, and !-tags on instinct conditions.
  const char* text = R"(
loop_detection:
  enabled: False
  max_repeats: 0x10
  history_window: 20
  strictness: Strict
  count_mode: "ErrorsOnly"
  adaptive: {enabled: FALSE, error_reduction: 0, min_repeats: 0b11}
  tools:
    - name: grep
      max_repeats: 7
      count_mode: All
      volatile_fields: [ts, "id"]
    - name: ls
      max_repeats: ~
      count_mode:
  rules:
    - {tool: "*", on_match: Block, type: Regex, pattern: "rm -rf"}
    - {tool: read_*, type: 1, value: '{"a":1}', pattern: ignored}
    - tool: write
      on_match: Warn
      type: RequiredFields
      fields:
        - path
        - content
  history_backend: sqlite
  history_path: /tmp/h.db
compression:
  enabled: true
  content_router: {max_input_tokens: 18446744073709551615, append_only: false}
  compressors: {text_compressor: true}
  ccr:
    backend: disk
    ttl_seconds: 0
    path: |
      /var/ccr
security:
  redaction_enabled: false
  context_detection: TRUE
  audit_log: false
  custom_patterns: ['sk-[a-z]+', 12]
self_healing:
  mode: Conservative
  instincts:
    enabled: true
    rules:
      - {tool: bash, condition: Always, action: think}
      - {tool: "*", condition: OnError, action: read the error, confidence: 1}
      - tool: fetch
        condition: !ParamExceeds {param: size, threshold: 1e3}
        action: smaller
        confidence: -0.5
      - tool: grep
        condition: !OnRepeat
          min_repeats: 3
        action: narrow it
        confidence: .inf
)";
  // Traced values: 0x10 gives 16 and 0b11 gives 3. The rule with type 1 becomes Exact, its stray
  // pattern is dropped, and its missing on_match reads Allow. Only text_compressor is given, yet
  // all four flags print 1, and the literal block keeps its final newline. The unquoted 12 becomes
  // the text "12", the bash rule's missing confidence reads 0.800000, 1e3 reads 1000 and .inf
  // reads inf.
  EXPECT_EQ(dump(read_ok(text)),
            "loop 0 16 20 Strict ErrorsOnly adaptive 0 0 3 sqlite \"/tmp/h.db\"\n"
            "tool grep 7 All [\"ts\" \"id\" ]\n"
            "tool ls absent absent []\n"
            "rule * Block Regex rm -rf\n"
            "rule read_* Allow Exact {\"a\":1}\n"
            "rule write Warn RequiredFields [\"path\" \"content\" ]\n"
            "compression 1 18446744073709551615 0 1111 ccr disk 0 \"/var/ccr\n\"\n"
            "coupling 1 | Aggressive 0 absent | Maximum 1 \"You are looping on '{tool}'. Try a completely different "
            "approach.\"\n"
            "security 010 [\"sk-[a-z]+\" \"12\" ]\n"
            "healing 1 Conservative 1\n"
            "instinct bash Always think 0.800000\n"
            "instinct * OnError read the error 1.000000\n"
            "instinct fetch ParamExceeds smaller -0.500000 size 1000.000000\n"
            "instinct grep OnRepeat narrow it inf 3\n");
}

// Unknown keys, misspelt keys, non-scalar keys, merge keys and quoted keys must all parse without
// error. The cases with nothing known compare against the defaults.
TEST(ConfigReader, LenientAboutWhatItDoesNotKnow) {
  // Serves as the baseline dump for the cases whose keys are all unknown.
  TolvarkConfig defaults;
  // Unknown keys are skipped with whatever they hold, duplicates included.
  EXPECT_EQ(dump(read_ok("logging:\n  level: [debug, {deep: [1, 2, {x: !tag y}]}]\nlogging: 2\n")), dump(defaults));
  // A misspelt key is an unknown key.
  EXPECT_EQ(read_ok("loop_detection:\n  max_repeat: 9\n").loop_detection.max_repeats, 3u);
  // Keys that are not scalars, and scalar keys of another kind, are unknown keys.
  EXPECT_EQ(dump(read_ok("? [max_repeats]\n: 1\n5: x\n~: y\n")), dump(defaults));
  // The same key once in each of two mappings is fine.
  auto config = read_ok("loop_detection: {max_repeats: 4}\nself_healing: {instincts: {enabled: false}, enabled: false}\n");
  // Both max_repeats and enabled appear in more than one mapping here, and no duplicate error is
  // raised, since duplicates are counted per mapping.
  EXPECT_EQ(config.loop_detection.max_repeats, 4u);
  EXPECT_FALSE(config.self_healing.enabled);
  EXPECT_FALSE(config.self_healing.instincts.enabled);
  // A merge key is an unknown key: the mapping it names is not merged in.
  config = read_ok("base: &base {max_repeats: 9}\nloop_detection:\n  <<: *base\n  enabled: false\n");
  // 3 is the default max_repeats, so the 9 in the merged mapping did not reach loop_detection,
  // while the key written directly did.
  EXPECT_EQ(config.loop_detection.max_repeats, 3u);
  EXPECT_FALSE(config.loop_detection.enabled);
  // Keys are matched by their text whatever their quoting.
  EXPECT_EQ(read_ok("\"loop_detection\": {'max_repeats': 6}\n").loop_detection.max_repeats, 6u);
}

// An anchor may sit on a mapping, a sequence, or a scalar inside a sequence. Each alias is read as
// if that node were written in its place.
TEST(ConfigReader, AnAliasReadsAsItsAnchoredNode) {
  auto config = read_ok(
      "shared: &rule {tool: grep, type: Exact, value: x}\n"
      "patterns: &p ['a.*', &b 'b+']\n"
      "loop_detection:\n"
      "  rules: [*rule, *rule]\n"
      "  history_backend: *b\n"
      "security:\n"
      "  custom_patterns: *p\n");
  // The same anchored rule used twice yields two rules, and the second still carries the Exact
  // matcher with value x.
  ASSERT_EQ(config.loop_detection.rules.size(), 2u);
  EXPECT_EQ(std::get<ExactMatcher>(config.loop_detection.rules[1].matcher).value, "x");
  // b+ was anchored inside the patterns list, yet its alias works alone as a scalar for
  // history_backend.
  EXPECT_EQ(config.loop_detection.history_backend, "b+");
  EXPECT_EQ(show(config.security.custom_patterns), "[\"a.*\" \"b+\" ]");
}

// Integers are checked at the edges of their range and in signed and prefixed forms. Floats accept
// integers, texts accept any scalar, and optionals treat every null spelling as absent.
TEST(ConfigReader, ScalarForms) {
  // Largest u32, zero, signs and prefixes.
  EXPECT_EQ(read_ok("loop_detection: {max_repeats: 4294967295}").loop_detection.max_repeats, 4294967295u);
  // Minus zero is accepted as 0, whereas -1 is an invalid value in the error table.
  EXPECT_EQ(read_ok("loop_detection: {max_repeats: -0}").loop_detection.max_repeats, 0u);
  // The octal prefix with a plus sign: 0o17 is 1*8 + 7 = 15.
  EXPECT_EQ(read_ok("loop_detection: {max_repeats: +0o17}").loop_detection.max_repeats, 15u);
  // An integer is a good f64.
  auto rule = read_ok("self_healing: {instincts: {rules: [{tool: t, condition: Always, action: a, confidence: 1}]}}")
                  .self_healing.instincts.rules.at(0);
  // An unquoted integer is accepted for an f64 field; the quoted '0.5' in the error table is not.
  EXPECT_EQ(rule.confidence, 1.0);
  // Texts: any scalar gives its text as written.
  EXPECT_EQ(read_ok("loop_detection: {history_backend: 0x10}").loop_detection.history_backend, "0x10");
  EXPECT_EQ(read_ok("loop_detection: {history_backend: true}").loop_detection.history_backend, "true");
  // Optional values: a null in any spelling is absent; a quoted null is a text.
  for (const char* text : {"history_path:", "history_path: ~", "history_path: null", "history_path: Null",
                           "history_path: NULL"}) {
    EXPECT_FALSE(read_ok("loop_detection:\n  " + std::string(text) + "\n").loop_detection.history_path) << text;
  }
  // Quoting makes ~ a text, shown in quotes, not absent.
  EXPECT_EQ(show(read_ok("loop_detection: {history_path: '~'}").loop_detection.history_path), "\"~\"");
  // A quoted empty template is present and empty, so it prints as "" and not as absent.
  EXPECT_EQ(show(read_ok("loop_compression_coupling: {on_detected: {compression_budget: Normal, inject_hint: "
                         "false, hint_template: \"\"}}")
                     .loop_compression_coupling.on_detected.hint_template),
            "\"\"");
  // Core-schema tags: !!str keeps a text, !!int resolves a quoted number.
  EXPECT_EQ(read_ok("loop_detection: {history_backend: !!str 5, max_repeats: !!int \"7\"}").loop_detection.max_repeats,
            7u);
  // An empty plain value is an empty list.
  EXPECT_TRUE(read_ok("security:\n  custom_patterns:\n").security.custom_patterns.empty());
}

// Conditions may be a plain or quoted word, a tag on an empty or null value, or a tag on a mapping
// for variants with fields. A verbatim tag counts the same as a short one.
TEST(ConfigReader, InstinctConditionForms) {
  // Places the given text as the condition of a single rule that has the required tool and action,
  // and returns that rule's condition variant.
  auto condition = [](const std::string& written) {
    return read_ok("self_healing:\n  instincts:\n    rules:\n      - tool: t\n        action: a\n        condition: " +
                   written + "\n")
        .self_healing.instincts.rules.at(0)
        .condition;
  };
  // index() tells which condition was read: 0 is Always, 1 is OnError, and 3 is OnRepeat, as the
  // last check in this test shows.
  EXPECT_EQ(condition("Always").index(), 0u);
  // Quoting the word does not change which variant it names.
  EXPECT_EQ(condition("'OnError'").index(), 1u);
  // A variant without fields may also be named by a tag on an empty value.
  EXPECT_EQ(condition("!OnError").index(), 1u);
  // A tag on an explicit null also names a condition without fields.
  EXPECT_EQ(condition("!Always ~").index(), 0u);
  // The extra key note inside the tagged mapping is skipped, and min_repeats is still read as 3.
  EXPECT_EQ(std::get<OnRepeatCondition>(condition("!OnRepeat {min_repeats: 3, note: x}")).min_repeats, 3u);
  // Key order inside the tagged mapping is free, and .5 reads as 0.5.
  auto exceeds = std::get<ParamExceedsCondition>(condition("!ParamExceeds {threshold: .5, param: n}"));
  EXPECT_EQ(exceeds.param, "n");
  EXPECT_EQ(exceeds.threshold, 0.5);
  // The tag is written out in full by the parser; a verbatim tag is the same.
  EXPECT_EQ(condition("!<!OnRepeat> {min_repeats: 1}").index(), 3u);
}

// A rule's matcher is picked by its type key, given as a word, quoted or not, or as an index. Its
// payload comes from the key that kind needs, and keys of the other kinds are ignored.
TEST(ConfigReader, RuleMatcherTypeForms) {
  // Puts the given entries after tool: t in a single flow-mapping rule and returns that rule's
  // matcher.
  auto matcher = [](const std::string& entries) {
    return read_ok("loop_detection:\n  rules:\n    - {tool: t, " + entries + "}\n").loop_detection.rules.at(0).matcher;
  };
  EXPECT_EQ(std::get<RegexMatcher>(matcher("type: Regex, pattern: a+")).pattern, "a+");
  // Type indexes follow the word order Regex, Exact, RequiredFields, so 0 is Regex and 2 is
  // RequiredFields.
  EXPECT_EQ(std::get<RegexMatcher>(matcher("type: 0, pattern: b")).pattern, "b");
  // value belongs to Exact, so the pattern and fields keys of the other kinds are skipped without
  // error.
  EXPECT_EQ(std::get<ExactMatcher>(matcher("type: \"Exact\", value: v, pattern: p, fields: [f]")).value, "v");
  // fields may come before type, so key order does not decide the matcher.
  EXPECT_EQ(show(std::get<RequiredFieldsMatcher>(matcher("fields: [a, b], type: 2")).fields), "[\"a\" \"b\" ]");
  // An empty value for fields gives an empty list, matching the empty-list rule for plain values.
  EXPECT_TRUE(std::get<RequiredFieldsMatcher>(matcher("type: RequiredFields, fields: ")).fields.empty());
  // Unknown keys beside the matcher are ignored, also twice.
  EXPECT_EQ(std::get<ExactMatcher>(matcher("type: Exact, value: v, x: 1, x: [2]")).value, "v");
}

// One row per message kind of the reader, with its exact text, path and
// position.
struct ErrorCase {
  // Used only to label a failing case, since the loops report per row.
  const char* name;
  // YAML input handed to parse_config_yaml as is.
  const char* text;
  // The whole expected message: a dotted path with [index] for list entries, then the message,
  // then a 1-based line and column when the input has one.
  const char* error;
};

const ErrorCase kErrorCases[] = {
    // Required and duplicated keys.
    {"missing field", "loop_detection:\n  tools:\n    - max_repeats: 2\n",
     "loop_detection.tools[0]: missing field `name` at line 3 column 7"},
    {"missing field in an empty entry", "loop_detection:\n  tools:\n    -\n    - name: x\n",
     "loop_detection.tools[0]: missing field `name` at line 3 column 6"},
    {"missing field of a key followed by nothing", "loop_compression_coupling:\n  on_detected:\n",
     "loop_compression_coupling.on_detected: missing field `compression_budget` at line 2 column 15"},
    {"missing second required field", "loop_compression_coupling:\n  on_error_loop: {compression_budget: Maximum}\n",
     "loop_compression_coupling.on_error_loop: missing field `inject_hint` at line 2 column 18"},
    {"instinct rule without tool, condition and action", "self_healing:\n  instincts:\n    rules:\n      - confidence: 1\n",
     "self_healing.instincts.rules[0]: missing field `tool` at line 4 column 9"},
    {"instinct rule without condition and action", "self_healing:\n  instincts:\n    rules:\n      - tool: x\n",
     "self_healing.instincts.rules[0]: missing field `condition` at line 4 column 9"},
    {"duplicate field", "loop_detection:\n  max_repeats: 4\n  max_repeats: 5\n",
     "loop_detection: duplicate field `max_repeats` at line 3 column 3"},
    {"duplicate section", "security: {}\nsecurity: {}\n", "duplicate field `security` at line 2 column 1"},
    {"first wrong entry wins over a duplicate after it", "loop_detection:\n  max_repeats: x\n  max_repeats: 5\n",
     "loop_detection.max_repeats: invalid type: string \"x\", expected u32 at line 2 column 16"},
    {"wrong entry wins over a missing key", "loop_detection:\n  tools:\n    - max_repeats: -2\n",
     "loop_detection.tools[0].max_repeats: invalid value: integer `-2`, expected u32 at line 3 column 20"},

    // Enumeration words.
    {"unknown variant of three", "loop_detection:\n  strictness: strict\n",
     "loop_detection.strictness: unknown variant `strict`, expected one of `Lenient`, `Balanced`, `Strict` at line 2 "
     "column 15"},
    {"unknown variant of two", "loop_detection:\n  count_mode: errorsonly\n",
     "loop_detection.count_mode: unknown variant `errorsonly`, expected `All` or `ErrorsOnly` at line 2 column 15"},
    {"unknown variant of four",
     "loop_compression_coupling:\n  on_detected:\n    compression_budget: normal\n    inject_hint: false\n",
     "loop_compression_coupling.on_detected.compression_budget: unknown variant `normal`, expected one of `Normal`, "
     "`Moderate`, `Aggressive`, `Maximum` at line 3 column 25"},
    {"unknown variant in a tag", "self_healing:\n  mode: !balanced\n",
     "self_healing.mode: unknown variant `balanced`, expected one of `Conservative`, `Balanced`, `Aggressive` at line "
     "2 column 9"},
    {"empty enumeration value", "self_healing:\n  mode:\n",
     "self_healing.mode: unknown variant ``, expected one of `Conservative`, `Balanced`, `Aggressive` at line 2 "
     "column 8"},
    {"enumeration as a map", "loop_detection:\n  strictness: {Strict: 1}\n",
     "loop_detection.strictness: invalid type: map, expected a YAML tag starting with '!' at line 2 column 15"},
    {"tagged variant without fields holding a value", "loop_detection:\n  strictness: !Strict x\n",
     "loop_detection.strictness: invalid type: string \"x\", expected unit variant Strictness::Strict at line 2 "
     "column 15"},

    // Shapes and scalar kinds: every "found" and every "expected".
    {"string for u32", "loop_detection:\n  max_repeats: \"3\"\n",
     "loop_detection.max_repeats: invalid type: string \"3\", expected u32 at line 2 column 16"},
    {"string with quotes for u32", "loop_detection:\n  max_repeats: 'a\"b\\'\n",
     "loop_detection.max_repeats: invalid type: string \"a\\\"b\\\\\", expected u32 at line 2 column 16"},
    {"float for u32", "loop_detection:\n  max_repeats: 2.5\n",
     "loop_detection.max_repeats: invalid type: floating point `2.5`, expected u32 at line 2 column 16"},
    {"whole float for u32", "loop_detection:\n  max_repeats: 1e3\n",
     "loop_detection.max_repeats: invalid type: floating point `1000.0`, expected u32 at line 2 column 16"},
    {"infinity for u32", "loop_detection:\n  max_repeats: -.inf\n",
     "loop_detection.max_repeats: invalid type: floating point `-.inf`, expected u32 at line 2 column 16"},
    {"boolean for u64", "compression:\n  ccr:\n    ttl_seconds: true\n",
     "compression.ccr.ttl_seconds: invalid type: boolean `true`, expected u64 at line 3 column 18"},
    {"integer for a boolean", "loop_detection:\n  enabled: 1\n",
     "loop_detection.enabled: invalid type: integer `1`, expected a boolean at line 2 column 12"},
    {"yes for a boolean", "security:\n  audit_log: yes\n",
     "security.audit_log: invalid type: string \"yes\", expected a boolean at line 2 column 14"},
    {"string for f64",
     "self_healing:\n  instincts:\n    rules:\n      - {tool: t, condition: Always, action: a, confidence: '0.5'}\n",
     "self_healing.instincts.rules[0].confidence: invalid type: string \"0.5\", expected f64 at line 4 column 61"},
    {"empty value for a number", "loop_detection:\n  max_repeats:\n",
     "loop_detection.max_repeats: invalid type: unit value, expected u32 at line 2 column 15"},
    {"null for a string", "loop_detection:\n  tools:\n    - name: ~\n",
     "loop_detection.tools[0].name: invalid type: unit value, expected a string at line 3 column 13"},
    {"map for a string", "loop_detection:\n  history_backend: {a: 1}\n",
     "loop_detection.history_backend: invalid type: map, expected a string at line 2 column 20"},
    {"map for a sequence", "security:\n  custom_patterns: {a: 1}\n",
     "security.custom_patterns: invalid type: map, expected a sequence at line 2 column 20"},
    {"null for a sequence", "security:\n  custom_patterns: ~\n",
     "security.custom_patterns: invalid type: unit value, expected a sequence at line 2 column 20"},
    {"sequence for a record", "security: [a]\n",
     "security: invalid type: sequence, expected struct SecurityConfig at line 1 column 11"},
    {"null for a record", "loop_detection: null\n",
     "loop_detection: invalid type: unit value, expected struct LoopDetectionConfig at line 1 column 17"},
    {"quoted empty text for a record", "compression:\n  ccr: ''\n",
     "compression.ccr: invalid type: string \"\", expected struct CcrConfig at line 2 column 8"},
    {"scalar for a list entry", "loop_detection:\n  rules:\n    - grep\n",
     "loop_detection.rules[0]: invalid type: string \"grep\", expected struct RuleConfig at line 3 column 7"},
    {"tagged value where no variant is expected", "loop_detection:\n  max_repeats: !big 3\n",
     "loop_detection.max_repeats: invalid type: enum, expected u32 at line 2 column 16"},
    {"tagged record", "compression: !z {}\n",
     "compression: invalid type: enum, expected struct CompressionConfig at line 1 column 14"},
    {"root sequence", "- a\n", "invalid type: sequence, expected struct TolvarkConfig"},
    {"root null", "~\n", "invalid type: unit value, expected struct TolvarkConfig"},
    {"root scalar after a blank line", "\n5\n", "invalid type: integer `5`, expected struct TolvarkConfig at line 2 column 1"},
    {"error through an alias points at the anchored node", "x: &x \"3\"\nloop_detection:\n  max_repeats: *x\n",
     "loop_detection.max_repeats: invalid type: string \"3\", expected u32 at line 1 column 4"},

    // Number ranges.
    {"negative u32", "loop_detection:\n  max_repeats: -1\n",
     "loop_detection.max_repeats: invalid value: integer `-1`, expected u32 at line 2 column 16"},
    {"u32 overflow", "loop_detection:\n  max_repeats: 4294967296\n",
     "loop_detection.max_repeats: invalid value: integer `4294967296`, expected u32 at line 2 column 16"},
    {"hexadecimal shown in decimal", "loop_detection:\n  adaptive: {min_repeats: -0x10}\n",
     "loop_detection.adaptive.min_repeats: invalid value: integer `-16`, expected u32 at line 2 column 27"},
    {"u64 overflow", "compression:\n  content_router:\n    max_input_tokens: 18446744073709551616\n",
     "compression.content_router.max_input_tokens: invalid value: integer `18446744073709551616`, expected u64 at "
     "line 3 column 23"},
    {"u64 overflow in hexadecimal", "compression:\n  ccr: {ttl_seconds: 0x10000000000000000}\n",
     "compression.ccr.ttl_seconds: invalid value: integer `0x10000000000000000`, expected u64 at line 2 column 22"},

    // Rules and their matcher.
    {"rule without type", "loop_detection:\n  rules:\n    - {tool: a}\n",
     "loop_detection.rules[0]: missing field `type` at line 3 column 7"},
    {"rule without tool and type", "loop_detection:\n  rules:\n    - {on_match: Block}\n",
     "loop_detection.rules[0]: missing field `tool` at line 3 column 7"},
    {"missing tool wins over a bad type", "loop_detection:\n  rules:\n    - {type: Nope}\n",
     "loop_detection.rules[0]: missing field `tool` at line 3 column 7"},
    {"regex without pattern", "loop_detection:\n  rules:\n    - {tool: a, type: Regex, value: v}\n",
     "loop_detection.rules[0]: missing field `pattern` at line 3 column 7"},
    {"error in the second rule",
     "loop_detection:\n  rules:\n    - {tool: a, type: Exact, value: v}\n    - {tool: b, type: Exact}\n",
     "loop_detection.rules[1]: missing field `value` at line 4 column 7"},
    {"unknown type word", "loop_detection:\n  rules:\n    - {tool: a, type: regex, pattern: p}\n",
     "loop_detection.rules[0].type: unknown variant `regex`, expected one of `Regex`, `Exact`, `RequiredFields` at "
     "line 3 column 23"},
    {"quoted type number", "loop_detection:\n  rules:\n    - {tool: a, type: '1', value: v}\n",
     "loop_detection.rules[0].type: unknown variant `1`, expected one of `Regex`, `Exact`, `RequiredFields` at line 3 "
     "column 23"},
    {"type number out of range", "loop_detection:\n  rules:\n    - {tool: a, type: 3}\n",
     "loop_detection.rules[0].type: invalid value: integer `3`, expected variant index 0 <= i < 3 at line 3 column 23"},
    {"negative type number", "loop_detection:\n  rules:\n    - {tool: a, type: -1}\n",
     "loop_detection.rules[0].type: invalid value: integer `-1`, expected variant index 0 <= i < 3 at line 3 column "
     "23"},
    {"type as a map", "loop_detection:\n  rules:\n    - {tool: a, type: {Regex: x}}\n",
     "loop_detection.rules[0].type: invalid type: map, expected variant identifier at line 3 column 23"},
    {"duplicate tool", "loop_detection:\n  rules:\n    - {tool: a, tool: b, type: 0, pattern: p}\n",
     "loop_detection.rules[0]: duplicate field `tool` at line 3 column 17"},
    {"duplicate on_match", "loop_detection:\n  rules:\n    - {tool: a, on_match: Warn, on_match: Warn}\n",
     "loop_detection.rules[0]: duplicate field `on_match` at line 3 column 33"},
    {"bad on_match", "loop_detection:\n  rules:\n    - {tool: a, on_match: block}\n",
     "loop_detection.rules[0].on_match: unknown variant `block`, expected one of `Allow`, `Warn`, `Block` at line 3 "
     "column 27"},
    {"duplicate type", "loop_detection:\n  rules:\n    - {tool: a, type: 0, pattern: p, type: 1}\n",
     "loop_detection.rules[0]: duplicate field `type` at line 3 column 38"},
    {"duplicate variant key", "loop_detection:\n  rules:\n    - {tool: a, type: 0, pattern: p, pattern: q}\n",
     "loop_detection.rules[0]: duplicate field `pattern` at line 3 column 38"},
    {"merge key in a rule is not merged",
     "base: &base {type: Regex, pattern: p}\nloop_detection:\n  rules:\n    - <<: *base\n      tool: a\n",
     "loop_detection.rules[0]: missing field `type` at line 4 column 7"},
    {"tagged value beside the matcher", "loop_detection:\n  rules:\n    - {tool: a, type: 1, value: v, note: !x n}\n",
     "loop_detection.rules[0].note: untagged and internally tagged enums do not support enum input at line 3 column "
     "42"},
    {"tagged type", "loop_detection:\n  rules:\n    - {tool: a, type: !Regex p}\n",
     "loop_detection.rules[0].type: untagged and internally tagged enums do not support enum input at line 3 column "
     "23"},
    {"null pattern", "loop_detection:\n  rules:\n    - {tool: a, type: Regex, pattern: }\n",
     "loop_detection.rules[0].pattern: invalid type: unit value, expected a string at line 3 column 39"},
    {"fields not a list", "loop_detection:\n  rules:\n    - {tool: a, type: RequiredFields, fields: path}\n",
     "loop_detection.rules[0].fields: invalid type: string \"path\", expected a sequence at line 3 column 47"},

    // Instinct conditions.
    {"untagged condition map",
     "self_healing:\n  instincts:\n    rules:\n      - tool: t\n        action: a\n        condition: {min_repeats: 3}\n",
     "self_healing.instincts.rules[0].condition: invalid type: map, expected a YAML tag starting with '!' at line 6 "
     "column 20"},
    {"condition as a one-key map",
     "self_healing:\n  instincts:\n    rules:\n      - tool: t\n        action: a\n        condition:\n"
     "          OnRepeat:\n            min_repeats: 3\n",
     "self_healing.instincts.rules[0].condition: invalid type: map, expected a YAML tag starting with '!' at line 7 "
     "column 11"},
    {"condition as a sequence",
     "self_healing:\n  instincts:\n    rules:\n      - {tool: t, action: a, condition: [Always]}\n",
     "self_healing.instincts.rules[0].condition: invalid type: sequence, expected a YAML tag starting with '!' at "
     "line 4 column 41"},
    {"unknown condition word", "self_healing:\n  instincts:\n    rules:\n      - {tool: t, action: a, condition: always}\n",
     "self_healing.instincts.rules[0].condition: unknown variant `always`, expected one of `Always`, `OnError`, "
     "`ParamExceeds`, `OnRepeat` at line 4 column 41"},
    {"unknown condition tag",
     "self_healing:\n  instincts:\n    rules:\n      - {tool: t, action: a, condition: !OnRepeats {min_repeats: 1}}\n",
     "self_healing.instincts.rules[0].condition: unknown variant `OnRepeats`, expected one of `Always`, `OnError`, "
     "`ParamExceeds`, `OnRepeat` at line 4 column 41"},
    {"condition with fields as a bare word",
     "self_healing:\n  instincts:\n    rules:\n      - {tool: t, action: a, condition: OnRepeat}\n",
     "self_healing.instincts.rules[0].condition: invalid type: unit variant, expected struct variant "
     "InstinctCondition::OnRepeat at line 4 column 41"},
    {"tagged condition of the wrong shape",
     "self_healing:\n  instincts:\n    rules:\n      - {tool: t, action: a, condition: !ParamExceeds [p, 1]}\n",
     "self_healing.instincts.rules[0].condition: invalid type: sequence, expected struct variant "
     "InstinctCondition::ParamExceeds at line 4 column 41"},
    {"tagged condition without its field",
     "self_healing:\n  instincts:\n    rules:\n      - {tool: t, action: a, condition: !OnRepeat {min: 1}}\n",
     "self_healing.instincts.rules[0].condition: missing field `min_repeats` at line 4 column 41"},
    {"condition field of the wrong type",
     "self_healing:\n  instincts:\n    rules:\n      - {tool: t, action: a, condition: !ParamExceeds {param: p, "
     "threshold: high}}\n",
     "self_healing.instincts.rules[0].condition.threshold: invalid type: string \"high\", expected f64 at line 4 "
     "column 77"},
    {"tagged condition without fields holding a value",
     "self_healing:\n  instincts:\n    rules:\n      - {tool: t, action: a, condition: !Always 1}\n",
     "self_healing.instincts.rules[0].condition: invalid type: integer `1`, expected unit variant "
     "InstinctCondition::Always at line 4 column 41"},

    // The document as a whole.
    {"two documents", "loop_detection: {}\n---\nsecurity: {}\n",
     "deserializing from YAML containing more than one document is not supported"},
    {"two empty documents", "---\n---\n", "deserializing from YAML containing more than one document is not supported"},
    {"unknown anchor", "loop_detection:\n  max_repeats: *nowhere\n", "unknown anchor at line 2 column 16"},
    {"syntax error", "loop_detection:\n  max_repeats: [1, 2\n",
     "did not find expected ',' or ']' at line 3 column 1"},
    {"syntax error in a second document", "a: 1\n---\nb: c: d\n",
     "mapping values are not allowed in this context at line 3 column 5"},
    {"tab indentation", "loop_detection:\n\tmax_repeats: 3\n",
     "found character that cannot start any token at line 2 column 1"},
    {"invalid UTF-8", "security:\n  custom_patterns: [\"a\xFF\"]\n", "invalid leading UTF-8 octet at line 2 column 23"},
};

// Every row runs even after a mismatch, since EXPECT_EQ does not stop the loop and each failure
// names its row.
TEST(ConfigReader, GoldenErrors) {
  for (const ErrorCase& c : kErrorCases) {
    auto config = parse_config_yaml(c.text);
    // An accepted input is a failure on its own. continue keeps error() from being read on a
    // result that holds a value.
    if (config.ok()) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    EXPECT_EQ(config.error(), c.error) << c.name;
  }
}

// Inputs meant to hurt: each must end in an error (or, where the harm sits in
// a part nobody reads, in a result) quickly, without a crash.
struct HostileCase {
  // Used only to label a failing case.
  const char* name;
  // A std::string and not a char pointer, so texts can be built at run time and can hold a NUL
  // byte, as the NUL case builds with an explicit length of 7.
  std::string text;
  const char* error;  // the whole message, or its end after "..."
};

using testing::repeat;

// Nine levels of lists, each holding ten aliases of the level below: 10^9
// leaves when expanded.
std::string laughs(std::string_view where) {
  // Level 0 holds ten plain scalars; every later level holds only aliases.
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Levels 1 to 9 each list the level below ten times: the nine repeated alias-and-comma pieces
  // plus one final alias.
  for (int i = 1; i <= 9; ++i) {
    const std::string below = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + repeat(below + ", ", 9) + below + "]\n";
  }
  return text + std::string(where) + "*l9\n";
}

std::vector<HostileCase> hostile_cases() {
  // A text of 65536 x characters is anchored once and then named many times through aliases.
  const std::string big = "big: &big \"" + std::string(1 << 16, 'x') + "\"\n";
  // f is a list of one thousand aliases of big, which every rule in the many-rules case names
  // again.
  const std::string strings = "fields: &f [" + repeat("*big, ", 999) + "*big]\n";
  // An empty expected message means the input must be accepted. The laughs case under an unknown
  // key expects the reader to skip the whole alias tree without error.
  return {
      {"deep flow nesting", repeat("[", 100000), "recursion limit exceeded at line 1 column 129"},
      {"deep flow nesting of maps", "a: " + repeat("{a: ", 100000), "recursion limit exceeded at line 1 column 512"},
      {"deep block nesting", [] {
         // Builds 1000 lines, each indented one space more than the last, so each key opens a
         // deeper mapping.
         std::string text;
         for (int i = 0; i < 1000; ++i) text += std::string(i, ' ') + "k:\n";
         return text;
       }(),
       "recursion limit exceeded at line 129 column 129"},
      {"deep nesting in a later document", "a: 1\n---\n" + repeat("- ", 5000) + "x\n",
       "recursion limit exceeded at line 3 column 257"},
      {"laughs in a read list", laughs("security:\n  custom_patterns: "),
       "security.custom_patterns[0]: invalid type: sequence, expected a string at line 9 column 5"},
      {"laughs under an unknown key", laughs("logging: "), ""},
      {"one large text many times", big + "security:\n  custom_patterns: [" + repeat("*big, ", 100000) + "*big]\n",
       "security.custom_patterns[18]: repetition limit exceeded at line 3 column 129"},
      {"lists of large texts in many rules",
       big + strings + "loop_detection:\n  rules: [" +
           repeat("{tool: t, type: RequiredFields, fields: *f}, ", 1000) + "{tool: t}]\n",
       "loop_detection.rules[0].fields[17]: repetition limit exceeded at line 2 column 115"},
      {"alias of itself", "a: &a [b, *a]\n", "unknown anchor at line 1 column 11"},
      {"lone continuation byte", "a: \x80\n", "invalid leading UTF-8 octet at line 1 column 4"},
      {"truncated sequence", "a: \xE2\x82", "incomplete UTF-8 octet sequence at line 1 column 4"},
      {"overlong encoding", "a: \xC0\xAF\n", "invalid length of a UTF-8 sequence at line 1 column 4"},
      {"surrogate", "a: \xED\xA0\x80\n", "invalid Unicode character at line 1 column 4"},
      {"UTF-16 byte-order mark", "\xFF\xFE" "a\0:\0", "invalid leading UTF-8 octet"},
      {"NUL byte", std::string("a: b\0c\n", 7), "control characters are not allowed at line 1 column 5"},
      {"unterminated quote", "a: \"" + std::string(100000, 'x'), "found unexpected end of stream at line 1 column 100005"},
      {"many documents", repeat("---\n", 10000), "deserializing from YAML containing more than one document is not supported"},
      {"many anchors", repeat("- &a x\n", 100000) + "- *a\n", "invalid type: sequence, expected struct TolvarkConfig"},
  };
}

// Each case must end in its expected message, or be accepted when that message is empty. A message
// beginning with ... is matched only by its end.
TEST(ConfigReader, HostileInputEndsInAnError) {
  for (const HostileCase& c : hostile_cases()) {
    auto config = parse_config_yaml(c.text);
    // A string_view over the C string, so that starts_with and substr work without copying.
    const std::string_view expected = c.error;
    // Checked before the accepted test below, since for these cases acceptance is the pass
    // condition.
    if (expected.empty()) {
      EXPECT_TRUE(config.ok()) << c.name << ": " << (config.ok() ? "" : config.error());
      continue;
    }
    if (config.ok()) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    // substr(3) drops the three dots and keeps the rest as the required suffix.
    if (expected.starts_with("...")) {
      EXPECT_TRUE(config.error().ends_with(expected.substr(3))) << c.name << ": " << config.error();
    } else {
      EXPECT_EQ(config.error(), expected) << c.name;
    }
  }
}

// Installs a capture at trace level, runs every golden error input and one valid input, and
// expects no log line at all.
TEST(ConfigReader, NeverLogs) {
  std::vector<std::string> lines;
  log::Options options;
  // The parse result is dereferenced at once, so parsing the word trace has to succeed for this
  // setup to work.
  options.filter = *log::Filter::parse("trace");
  // The capture appends to the local lines vector by reference, so it must be uninstalled before
  // lines goes out of scope.
  options.capture = [&](log::Level, std::string_view, std::string_view message) { lines.emplace_back(message); };
  log::install(options);
  // The results are discarded with (void); only whether the reader logs is under test here.
  for (const ErrorCase& c : kErrorCases) (void)parse_config_yaml(c.text);
  (void)parse_config_yaml("loop_detection: {max_repeats: 4}\n");
  // Uninstalled before the check, so nothing logged afterwards reaches the lambda and its
  // reference to lines.
  log::uninstall();
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tolvark
