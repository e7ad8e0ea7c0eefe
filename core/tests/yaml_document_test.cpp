/*
 * Tests the YAML loader and the plain-scalar resolver. load_document builds a Document whose nodes
 * are reached by index and carry a kind, style, mark, weight and alias target, while tag, anchor
 * and value text come from Document accessors. Loader failures come back as messages with
 * positions. resolve_plain applies the core schema and reports integers as a magnitude, a sign and
 * a fits flag.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "config/yaml_document.h"
#include "config/yaml_scalar.h"

namespace tolvark::yaml {
namespace {

TEST(YamlDocument, KeepsNodesWithMarksTagsStylesAnchorsAndAliases) {
  const char* text =
      "base: &b {k: 'v'}\n"
      "list:\n"
      "  - !Tag plain\n"
      "  - \"quoted\"\n"
      "  - *b\n";
  auto loaded = load_document(text);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Document& doc = *loaded;

  const Node& root = doc.node(doc.root());
  ASSERT_EQ(root.kind, NodeKind::Mapping);
  // A mapping's children alternate keys and values, so index 1 is the value of base and index 3
  // the value of list.
  const auto entries = doc.children(root);
  ASSERT_EQ(entries.size(), 4u);  // two keys and two values

  const Node& base = doc.node(entries[1]);
  EXPECT_EQ(base.kind, NodeKind::Mapping);
  EXPECT_EQ(doc.anchor(base), "b");
  EXPECT_EQ(base.mark.line, 1u);
  const auto base_entries = doc.children(base);
  ASSERT_EQ(base_entries.size(), 2u);
  const Node& quoted_v = doc.node(base_entries[1]);
  EXPECT_EQ(doc.value(quoted_v), "v");
  EXPECT_EQ(quoted_v.style, ScalarStyle::SingleQuoted);
  // 1 for the mapping, 1 + 1 for "k", 1 + 1 for "v".
  EXPECT_EQ(base.weight, 5u);

  const auto items = doc.children(doc.node(entries[3]));
  ASSERT_EQ(items.size(), 3u);
  const Node& tagged = doc.node(items[0]);
  EXPECT_EQ(doc.tag(tagged), "!Tag");
  EXPECT_EQ(doc.value(tagged), "plain");
  EXPECT_EQ(tagged.style, ScalarStyle::Plain);
  EXPECT_EQ(tagged.mark.line, 3u);
  // On "  - !Tag plain", counting from 1, column 5 is where the tag starts, so a tagged node's
  // mark points at its tag rather than its value.
  EXPECT_EQ(tagged.mark.column, 5u);
  EXPECT_EQ(doc.node(items[1]).style, ScalarStyle::DoubleQuoted);
  EXPECT_TRUE(doc.tag(doc.node(items[1])).empty());

  const Node& alias = doc.node(items[2]);
  EXPECT_EQ(alias.kind, NodeKind::Alias);
  EXPECT_EQ(alias.weight, 1u);
  // An alias is a node of its own with weight 1, whatever its target weighs; target holds the
  // anchored node's index, and follow() returns that very node.
  EXPECT_EQ(alias.target, entries[1]);
  EXPECT_EQ(&doc.follow(items[2]), &base);
  EXPECT_EQ(alias.mark.line, 5u);
}

TEST(YamlDocument, EmptyTextIsOneEmptyPlainScalar) {
  // None of these texts holds a node, and each one loads as a plain empty scalar rather than
  // failing.
  for (const char* text : {"", "# only a comment\n", "\xEF\xBB\xBF"}) {
    auto loaded = load_document(text);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const Node& root = loaded->node(loaded->root());
    EXPECT_EQ(root.kind, NodeKind::Scalar);
    EXPECT_EQ(root.style, ScalarStyle::Plain);
    EXPECT_EQ(loaded->value(root), "");
  }
}

TEST(YamlDocument, LoaderErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      // A syntax error in a later document wins over the second document.
      {"a: 1\n---\nb: [\n", "did not find expected node content at line 4 column 1"},
      {"a: *missing\n", "unknown anchor at line 1 column 4"},
      // A node cannot hold an alias of itself.
      {"a: &s [*s]\n", "unknown anchor at line 1 column 8"},
      // The unknown anchor is reported before the second document.
      {"a: *x\n---\nb: 1\n", "unknown anchor at line 1 column 4"},
      {"[[[]]]\n", ""},
  };
  for (const Case& c : cases) {
    auto loaded = load_document(c.text);
    // An empty expected message means the text must load; otherwise the exact message, position
    // included, is compared.
    if (*c.error == '\0') {
      EXPECT_TRUE(loaded.ok()) << c.text;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.text;
      EXPECT_EQ(loaded.error(), c.error) << c.text;
    }
  }
}

TEST(YamlDocument, NestingLimitCountsCollections) {
  // Each bracket opens one sequence, so this text nests exactly kMaxDepth collections and must
  // load; adding one more bracket of each kind must fail.
  const std::string at_limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(load_document(at_limit).ok());
  const std::string past = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto loaded = load_document(past);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "recursion limit exceeded at line 1 column 129");
}

TEST(YamlDocument, PositionIsLeftOutAtTheStart) {
  EXPECT_EQ(with_position("m", Mark{1, 1}), "m");
  EXPECT_EQ(with_position("m", Mark{1, 2}), "m at line 1 column 2");
  EXPECT_EQ(with_position("m", Mark{3, 1}), "m at line 3 column 1");
}

TEST(YamlScalar, CoreSchemaResolution) {
  struct Case {
    const char* text;
    ScalarKind kind;
  };
  // Nulls and booleans accept only all-lower, capitalised or all-upper spellings, so nULL and tRUE
  // stay strings, as do yes and on; integer prefixes must be lower case with digits valid in their
  // base, and a signed NaN stays a string.
  const Case cases[] = {
      {"", ScalarKind::Null},        {"~", ScalarKind::Null},        {"null", ScalarKind::Null},
      {"Null", ScalarKind::Null},    {"NULL", ScalarKind::Null},     {"nULL", ScalarKind::String},
      {"true", ScalarKind::Bool},    {"True", ScalarKind::Bool},     {"FALSE", ScalarKind::Bool},
      {"yes", ScalarKind::String},   {"on", ScalarKind::String},     {"tRUE", ScalarKind::String},
      {"0", ScalarKind::Int},        {"-12", ScalarKind::Int},       {"+7", ScalarKind::Int},
      {"007", ScalarKind::Int},      {"0x1F", ScalarKind::Int},      {"-0o17", ScalarKind::Int},
      {"0b101", ScalarKind::Int},    {"0x", ScalarKind::String},     {"0X1F", ScalarKind::String},
      {"0b102", ScalarKind::String}, {"1_000", ScalarKind::String},  {"1.5", ScalarKind::Float},
      {"1.", ScalarKind::Float},     {".5", ScalarKind::Float},      {"-1e3", ScalarKind::Float},
      {"2E-2", ScalarKind::Float},   {"1e", ScalarKind::String},     {".", ScalarKind::String},
      {".inf", ScalarKind::Float},   {"-.Inf", ScalarKind::Float},   {"+.INF", ScalarKind::Float},
      {".nan", ScalarKind::Float},   {".NaN", ScalarKind::Float},    {"-.nan", ScalarKind::String},
      {".infinity", ScalarKind::String}, {"1e999", ScalarKind::Float}, {"abc", ScalarKind::String},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_plain(c.text).kind, c.kind) << c.text;
}

TEST(YamlScalar, NumberValues) {
  EXPECT_EQ(resolve_plain("0x1F").integer.magnitude, 31u);
  EXPECT_EQ(resolve_plain("0o17").integer.magnitude, 15u);
  EXPECT_EQ(resolve_plain("-0b101").integer.magnitude, 5u);
  EXPECT_TRUE(resolve_plain("-0b101").integer.negative);
  // The magnitude is a 64-bit unsigned value with a separate sign, so 2^64 - 1 fits and 2^64 sets
  // fits to false.
  EXPECT_EQ(resolve_plain("18446744073709551615").integer.magnitude, 18446744073709551615u);
  EXPECT_FALSE(resolve_plain("18446744073709551616").integer.fits);
  EXPECT_EQ(resolve_plain("-1e3").number, -1000.0);
  // Out-of-range exponents saturate: 1e999 gives infinity, 1e-999 gives zero, and a zero mantissa
  // stays zero even with a huge exponent.
  EXPECT_EQ(resolve_plain("1e999").number, INFINITY);
  EXPECT_EQ(resolve_plain("-1e999").number, -INFINITY);
  EXPECT_EQ(resolve_plain("1e-999").number, 0.0);
  EXPECT_EQ(resolve_plain("0.000e999").number, 0.0);
  EXPECT_TRUE(std::isnan(resolve_plain(".NAN").number));

  // integer_text writes a fitting integer in decimal, with minus zero written as 0, and returns
  // the given text unchanged when the magnitude does not fit.
  EXPECT_EQ(integer_text(resolve_plain("-0x10").integer, "-0x10"), "-16");
  EXPECT_EQ(integer_text(resolve_plain("-0").integer, "-0"), "0");
  EXPECT_EQ(integer_text(resolve_plain("0x1ffffffffffffffff").integer, "0x1ffffffffffffffff"), "0x1ffffffffffffffff");
  // A value that does not fit still converts: 0x1ffffffffffffffff is 2^65 - 1, which rounds to the
  // same double as this literal.
  EXPECT_EQ(integer_to_double(resolve_plain("0x1ffffffffffffffff").integer, "0x1ffffffffffffffff"), 36893488147419103231.0);
  EXPECT_EQ(integer_to_double(resolve_plain("-100000000000000000000").integer, "-100000000000000000000"), -1e20);
}

TEST(YamlScalar, CoreTags) {
  EXPECT_TRUE(is_core_tag("tag:yaml.org,2002:str"));
  EXPECT_TRUE(is_core_tag("tag:yaml.org,2002:map"));
  // Besides the standard str and map tags, the bare "!" counts as core; binary and local tags such
  // as !OnRepeat do not.
  EXPECT_TRUE(is_core_tag("!"));
  EXPECT_FALSE(is_core_tag("tag:yaml.org,2002:binary"));
  EXPECT_FALSE(is_core_tag("!OnRepeat"));
  EXPECT_TRUE(is_string_tag("tag:yaml.org,2002:str"));
  EXPECT_FALSE(is_string_tag("tag:yaml.org,2002:int"));
}

}  // namespace
}  // namespace tolvark::yaml
