/*
 * Tests argument canonicalization and the argument hash. A table pairs raw arguments and volatile
 * fields with expected canonical text, and over-deep nesting must survive as text. Fixed digests
 * pin compute_args_hash for several tool and argument pairs, and the hash is shown to cover the
 * raw text, not the canonical one. The hex form is checked for length, digit set and byte order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_detection/canonical.h"
#include "tolvark/args_hash.h"

namespace tolvark::loop_detection {
namespace {

// One row: raw arguments, field names to drop, expected result.
struct CanonicalCase {
  const char* args;
  std::vector<std::string> volatile_fields;
  const char* canonical;
};

// Surrounding whitespace is trimmed from JSON, but any other trailing text, or JSON that does not
// parse, keeps the whole input unchanged. Duplicate keys keep the last value.
TEST(CanonicalizeArgs, WritesJsonCompactWithSortedKeysAndKeepsOtherTextAsIs) {
  const CanonicalCase cases[] = {
      {R"({"b": 1, "a": [3, {"d": 1, "c": 2}]})", {}, R"({"a":[3,{"c":2,"d":1}],"b":1})"},
      {" \n\t{\"a\" : 1 }\r\n", {}, R"({"a":1})"},
      {"ls -la", {}, "ls -la"},
      {"", {}, ""},
      {"   ", {}, "   "},
      {"{\"a\":1} word", {}, "{\"a\":1} word"},
      {"{\"a\":1} ", {}, "{\"a\":1}"},
      {R"({"a":1,})", {}, R"({"a":1,})"},
      {R"({"a": 1, "a": 2})", {}, R"({"a":2})"},
      // Integers stay integers; every other number takes its shortest form.
      {R"({"n": 1e2})", {}, R"({"n":100.0})"},
      {R"({"n": 100})", {}, R"({"n":100})"},
      {R"({"n": 1.50})", {}, R"({"n":1.5})"},
      {R"({"n": 1.0})", {}, R"({"n":1.0})"},
      // Escapes for printable characters and the solidus are undone.
      {R"({"s": "\u0041\/\u00e9\n\u0001"})", {}, "{\"s\":\"A/\xc3\xa9\\n\\u0001\"}"},
      {R"("text")", {}, R"("text")"},
      {"[ 1 , true , null ]", {}, "[1,true,null]"},
      // Volatile fields leave the top-level object only.
      {R"({"ts": 5, "q": {"ts": 6}, "id": 1})", {"ts", "id"}, R"({"q":{"ts":6}})"},
      {R"([{"ts": 5}])", {"ts", "id"}, R"([{"ts":5}])"},
      {R"({"q": "x"})", {"absent"}, R"({"q":"x"})"},
      {R"({"ts": 1})", {"ts"}, "{}"},
      {"ts 1", {"ts"}, "ts 1"},
  };
  // The input is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_args(c.args, c.volatile_fields), c.canonical) << c.args;
  }
}

// 200 nested arrays exceed the reader's limit, so the text comes back unchanged instead of an
// error.
TEST(CanonicalizeArgs, NestingBeyondTheReaderLimitIsKeptAsText) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(canonicalize_args(deep, {}), deep);
}

struct HashCase {
  const char* tool;
  std::string args;
  const char* hex;
};

// Expected digests computed independently of the library under test.
TEST(ArgsHash, MatchesKnownDigests) {
  // The second and third rows share one digest: moving bytes between tool name and arguments does
  // not change the hash. The fourth and fifth rows differ only in whitespace, and their digests
  // differ.
  const HashCase cases[] = {
      {"", "", "639921533ec511f298dbac97bfb97ad91a48d070ac6bf1508b5cb649227b2fe1"},
      {"ab", "c", "95db373b1238fc62252c93e63a21b1f669107c2190eb78535e7f2ed4f364527c"},
      {"a", "bc", "95db373b1238fc62252c93e63a21b1f669107c2190eb78535e7f2ed4f364527c"},
      {"read_file", R"({"path":"/tmp/x"})", "a3fd0590f16bd172cbba59a76e9d54ccd07be8b08f26d11f64c8f606d4b8178a"},
      {"read_file", R"({ "path": "/tmp/x" })", "29fa04c18edf235022f1c9b06e2407fbd1210aa061e3fd306530d346ee08aa66"},
      {"bash", "ls -la", "dd9e44abc4161585180372f7a6db3302e6e52890873ff7a18ff02cdf03c79ed9"},
      {"t", std::string(200, 'x'), "93e38b6db47f72596d11db71c968218d1f96d2deaa75992dfa6b4e5af2492ae5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(args_hash_hex(compute_args_hash(c.tool, c.args)), c.hex) << c.tool << " " << c.args;
  }
}

// The canonical forms are equal, yet the hashes differ.
TEST(ArgsHash, HashesTheRawTextNotTheCanonicalOne) {
  EXPECT_EQ(canonicalize_args(R"({"a":1})", {}), canonicalize_args(R"({ "a": 1 })", {}));
  EXPECT_NE(compute_args_hash("t", R"({"a":1})"), compute_args_hash("t", R"({ "a": 1 })"));
}

// Setting only bytes 0 and 31 pins the order: "ab" first, "0f" last, with 60 zeros between.
TEST(ArgsHash, HexFormIsSixtyFourLowerCaseDigitsFirstByteFirst) {
  ArgsDigest digest{};
  digest[0] = 0xab;
  digest[31] = 0x0f;
  std::string hex = args_hash_hex(digest);
  EXPECT_EQ(hex, "ab" + std::string(60, '0') + "0f");
  for (const char* tool : {"", "x", "read_file"}) {
    std::string text = args_hash_hex(compute_args_hash(tool, "{}"));
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tolvark::loop_detection
