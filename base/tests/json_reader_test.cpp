// parse_json against the reader built on Boost's basic_parser: for every
// text the same value (same kinds, same double bits, same member order) or
// the same refusal with the same message, in default storage and in an arena.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace tolvark::json {
namespace {

namespace bj = boost::json;

// Exact sameness: kinds must match (int64 1 is not uint64 1), doubles by
// their bits (-0.0 is not 0.0), objects member by member in order.
bool same(const bj::value& a, const bj::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null: return true;
    case bj::kind::bool_: return a.get_bool() == b.get_bool();
    case bj::kind::int64: return a.get_int64() == b.get_int64();
    case bj::kind::uint64: return a.get_uint64() == b.get_uint64();
    case bj::kind::double_: {
      double x = a.get_double(), y = b.get_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case bj::kind::string: return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !same(i->value(), j->value())) return false;
      }
      return true;
    }
  }
  return false;
}

// Every value inside `value` (and `value` itself) uses `storage`.
bool all_in(const bj::value& value, const bj::storage_ptr& storage) {
  if (value.storage() != storage) return false;
  if (value.is_array()) {
    for (const auto& item : value.get_array()) {
      if (!all_in(item, storage)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      if (!all_in(member.value(), storage)) return false;
    }
  }
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes.substr(0, 200)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
    out += ' ';
  }
  return out;
}

// How a text fared: the value, or the refusal's message.
struct Outcome {
  bool ok;
  std::string error;
};

// Checks parse_json (both forms) and the single-pass reader against the
// Boost-based reader for `text`; returns whether the text was accepted.
Outcome expect_same(std::string_view text) {
  auto reference = parse_json_with_boost(text, {});
  auto heap = parse_json(text);
  auto arena_storage = bj::make_shared_resource<bj::monotonic_resource>();
  auto arena = parse_json(text, arena_storage);
  auto single = parse_json_single_pass(text, {});
  EXPECT_EQ(heap.ok(), reference.ok()) << hex(text);
  EXPECT_EQ(arena.ok(), reference.ok()) << hex(text);
  if (!reference.ok()) {
    EXPECT_FALSE(single.has_value()) << hex(text);
    if (!heap.ok()) {
      EXPECT_EQ(heap.error(), reference.error()) << hex(text);
    }
    if (!arena.ok()) {
      EXPECT_EQ(arena.error(), reference.error()) << hex(text);
    }
    return {false, reference.error()};
  }
  if (single) {
    EXPECT_TRUE(same(*single, *reference)) << hex(text);
  }
  if (heap.ok()) {
    EXPECT_TRUE(same(*heap, *reference)) << hex(text);
  }
  if (arena.ok()) {
    EXPECT_TRUE(same(*arena, *reference)) << hex(text);
    EXPECT_TRUE(all_in(*arena, arena_storage)) << hex(text);
  }
  return {true, ""};
}

// Texts that are read by the single-pass reader: it must take them itself,
// not only agree by handing them on.
void expect_taken(std::string_view text) {
  EXPECT_TRUE(parse_json_single_pass(text, {}).has_value()) << hex(text);
}

TEST(JsonReaderDifferential, AcceptedTexts) {
  const char* cases[] = {
      "null", "true", "false", "0", "-0", "1", "-1", "7e0", "0.5", "-0.0", "1E+2", "1e-2", "12.5e+3",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
      "-123456789012345678901234567890", "0.30000000000000004", "2.2250738585072011e-308", "4.9e-324",
      "1.7976931348623157e308", "1e00000005", "\"\x7f\"", "\"\"", "\"abc\"", "[]", "{}", "[[]]", "[{}]",
      " \t\r\n[ 1 , 2 ]\n", "{\"a\" : 1 , \"b\":[true,false,null]}", R"({"a":1,"b":0,"a":2})",
      R"({"a":1,"a":{"x":1},"a":[2]})", R"("\"\\\/\b\f\n\r\t")", R"("\u0000\u001f\u0041\u00e9\u4e2d")",
      R"("\uD83D\uDE00 \ud83d\ude00")", R"("\uFFFF\uE000\uD7FF")", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
      R"({"":""})", R"(["a\nb", "c\"d", {"k\\": "v\u0001"}])", "[1,[2,[3,[4]]]]",
  };
  for (const char* text : cases) {
    EXPECT_TRUE(expect_same(text).ok) << text;
    expect_taken(text);
  }
  // Numbers past the double range's edges, and exponents of many digits,
  // are left to the other reader.
  const char* handed_on[] = {"1e-400", "-1e-400", "[1e-330]", "1e000000005", "0.5e+0000000001"};
  for (const char* text : handed_on) {
    EXPECT_TRUE(expect_same(text).ok) << text;
    EXPECT_FALSE(parse_json_single_pass(text, {}).has_value()) << text;
  }
}

TEST(JsonReaderDifferential, RefusedTexts) {
  const char* cases[] = {
      "", " ", "\xEF\xBB\xBF{}", "{\"a\":1} word", "[1] [2]", "[1,]", "{\"a\":1,}", "// c\n{}", "/* c */ 1",
      "1e400", "-1e400", "[1E309]", "0e2147483648", "0e99999999999", "1e2147483647",
      "{'a': 1}", "\"\xFF\"", "\"a\nb\"", "\xC2\xA0{}", "NaN", "Infinity", "-Infinity", "01",
      "-01", "1.", ".5", "-", "+1", "1e", "1e+", "1.e5", "0x10", "--1", "1-", "tru", "truex", "nul", "nulll",
      "fals", "True", "[", "]", "{", "}", "[1", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\" 1}", "{1:2}", "[1 2]",
      "{\"a\":1 \"b\":2}", "\"abc", "\"\\", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\uD800\"",
      "\"\\uDC00\"", "\"\\uDC00\\uDC00\"", "\"\\uDFFF\\uDE00\"", "\"\\uD800\\u0041\"", "\"\\uD800x\"", "\"\\uD800\\uD800\"", "\"\\uDBFF\\uE000\"",
      "\"\\u", "\"\\uD83D\\uDE0", "[\"a\",]", "[,1]", "[1,,2]", "{,}",
      "\v1", "\f1", "[1]\v", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(expect_same(text).ok) << text;
  }
  // Texts with NUL bytes inside.
  EXPECT_FALSE(expect_same(std::string_view("[1,\0]", 5)).ok);
  EXPECT_FALSE(expect_same(std::string_view("\"a\0b\"", 5)).ok);
  EXPECT_FALSE(expect_same(std::string_view("\0", 1)).ok);
  EXPECT_FALSE(expect_same(std::string_view("1\0", 2)).ok);
}

TEST(JsonReaderDifferential, DepthLimit) {
  for (int depth : {1, 2, 127, 128, 129, 130, 1000}) {
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(expect_same(arrays).ok, depth <= 128) << depth;
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_EQ(expect_same(objects).ok, depth <= 128) << depth;
    std::string mixed;
    for (int i = 0; i < depth; ++i) mixed += i % 2 ? "{\"k\":" : "[";
    mixed += "0";
    for (int i = depth - 1; i >= 0; --i) mixed += i % 2 ? "}" : "]";
    EXPECT_EQ(expect_same(mixed).ok, depth <= 128) << depth;
  }
}

// Bytes that stand for every class a UTF-8 decoder tells apart in one
// position: ASCII (plain, quote, backslash, control), each continuation
// range, each lead-byte range and the bytes that are never valid.
const unsigned char kByteClasses[] = {0x00, 0x1F, 0x20, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90,
                                      0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                      0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xFF};

// The bytes an exhaustive sweep takes in one of its places: every byte, or
// one of each class under the sanitizers, where each text costs some thirty
// times as much and the full sweeps would take minutes.
std::vector<unsigned char> swept_bytes() {
#ifdef TOLVARK_SANITIZED
  return {std::begin(kByteClasses), std::end(kByteClasses)};
#else
  std::vector<unsigned char> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
#endif
}

// The byte sequence in three places: a string without escapes, after an
// escape in a short string, and after an escape in a string long enough to
// be read in chunks.
std::vector<std::string> in_strings(const std::string& bytes, bool all_places) {
  std::vector<std::string> texts{"\"" + bytes + "\""};
  if (all_places) {
    texts.push_back("[\"\\n" + bytes + "x\"]");
    texts.push_back("\"\\t" + std::string(70, 'a') + bytes + std::string(100, 'b') + "\"");
  }
  return texts;
}

// Compares only the outcome and the string read; cheaper than expect_same
// for the millions of texts below.
void expect_same_string_outcome(const std::string& text) {
  auto single = parse_json_single_pass(text, {});
  auto reference = parse_json_with_boost(text, {});
  if (single.has_value()) {
    ASSERT_TRUE(reference.ok()) << hex(text);
    ASSERT_TRUE(same(*single, *reference)) << hex(text);
  } else {
    // Only refusals are handed on for strings.
    ASSERT_FALSE(reference.ok()) << hex(text);
    auto result = parse_json(text);
    ASSERT_FALSE(result.ok()) << hex(text);
    ASSERT_EQ(result.error(), reference.error()) << hex(text);
  }
}

TEST(JsonReaderDifferential, EveryOneAndTwoByteSequenceInStrings) {
  for (int a = 0; a < 256; ++a) {
    for (const auto& text : in_strings(std::string(1, static_cast<char>(a)), true)) expect_same_string_outcome(text);
    for (int b = 0; b < 256; ++b) {
      std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      for (const auto& text : in_strings(bytes, true)) expect_same_string_outcome(text);
    }
  }
}

TEST(JsonReaderDifferential, EveryThreeByteSequenceInStrings) {
  // Every sequence starting with a byte of 0x80 or above (one starting with
  // ASCII is an ASCII byte and a two-byte sequence, covered above); in all
  // three places when it starts with a lead byte of a three-byte sequence.
  // The third byte is each of swept_bytes().
  const std::vector<unsigned char> third = swept_bytes();
  for (int a = 0x80; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (unsigned char c : third) {
        std::string bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        for (const auto& text : in_strings(bytes, a >= 0xE0 && a <= 0xEF)) expect_same_string_outcome(text);
      }
    }
  }
}

TEST(JsonReaderDifferential, FourByteSequencesInStrings) {
  // Every lead byte and each of swept_bytes() as the second byte, with each
  // byte class in the third and fourth places.
  const std::vector<unsigned char> second = swept_bytes();
  for (int a = 0x80; a < 256; ++a) {
    for (unsigned char b : second) {
      for (unsigned char c : kByteClasses) {
        for (unsigned char d : kByteClasses) {
          std::string bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          for (const auto& text : in_strings(bytes, a >= 0xF0 && a <= 0xF4)) expect_same_string_outcome(text);
        }
      }
    }
  }
}

TEST(JsonReaderDifferential, EscapesAtEveryOffsetOfLongStrings) {
  // Each escape (and a few invalid ones) at each offset of a long string,
  // so it starts, straddles and ends every chunk boundary.
  const char* escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041", "\\u00e9",
                           "\\u4e2d", "\\uD83D\\uDE00", "\\uD83D", "\\uDE00", "\\u12", "\\x", "\xC3\xA9",
                           "\xF0\x9F\x98\x80", "\xC3", "\x01"};
  for (const char* escape : escapes) {
    for (std::size_t before = 0; before < 200; ++before) {
      for (std::size_t after : {0, 1, 15, 16, 63, 64, 65, 130}) {
        std::string text = "[\"\\n" + std::string(before, 'a') + escape + std::string(after, 'b') + "\", 1]";
        expect_same(text);
      }
    }
  }
}

// Random values whose strings carry escapes, control characters and
// non-ASCII text, and whose numbers cover every kind.
bj::value random_value(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, 99);
  int kind = depth > 5 ? pick(rng) % 45 : pick(rng);
  if (kind < 5) return nullptr;
  if (kind < 10) return pick(rng) % 2 == 0;
  if (kind < 17) {
    // Any 64-bit pattern, or a small number.
    auto bits = static_cast<std::int64_t>((static_cast<std::uint64_t>(rng()) << 32) | rng());
    return pick(rng) % 2 ? bits : bits % 1000;
  }
  if (kind < 20) return std::uint64_t{18446744073709551615ULL} - rng() % 100000;
  if (kind < 27) {
    std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
    double number;
    std::memcpy(&number, &bits, sizeof number);
    if (!std::isfinite(number)) number = 1.5;
    return number;
  }
  if (kind < 45) {
    static const char* kPieces[] = {"a", "bc", "\"", "\\", "\n", "\t", "\x01", "/", "\xC3\xA9", "\xE4\xB8\xAD",
                                    "\xF0\x9F\x98\x80", " ", "{", "}", "[", "]", ":", ","};
    std::string text;
    std::size_t length = static_cast<std::size_t>(pick(rng) < 10 ? pick(rng) * 10 : pick(rng) % 12);
    while (text.size() < length) text += kPieces[pick(rng) % 18];
    return bj::string(text);
  }
  if (kind < 70) {
    bj::array array;
    std::size_t size = static_cast<std::size_t>(pick(rng) % 6);
    for (std::size_t i = 0; i < size; ++i) array.push_back(random_value(rng, depth + 1));
    return array;
  }
  bj::object object;
  std::size_t size = static_cast<std::size_t>(pick(rng) % 6);
  static const char* kKeys[] = {"a", "b", "", "key", "\xC3\xA9", "q\"", "n\n", "id"};
  for (std::size_t i = 0; i < size; ++i) object[kKeys[pick(rng) % 8]] = random_value(rng, depth + 1);
  return object;
}

// The value as text, in one of several layouts: Boost's serializer, our
// compact and pretty writers, and text with extra blanks between tokens.
std::string random_layout(const bj::value& value, std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return bj::serialize(value);
    case 1: return to_compact(value);
    case 2: return to_pretty(value);
    default: {
      std::string compact = bj::serialize(value);
      std::string spaced;
      bool in_string = false;
      for (std::size_t i = 0; i < compact.size(); ++i) {
        char c = compact[i];
        spaced += c;
        if (in_string) {
          if (c == '\\') spaced += compact[++i];
          if (c == '"') in_string = false;
          continue;
        }
        if (c == '"') in_string = true;
        if (c == ',' || c == ':' || c == '[' || c == '{') spaced += " \t\r\n"[rng() % 4];
      }
      return spaced;
    }
  }
}

std::string mutate(std::string text, std::mt19937& rng) {
  static const char kBytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '0', '-', 'e', '.', 'u', 'n', ' ',
                                '\n', '\x01', '\x80', '\xC3', '\xE2', '\xFF', 'D', '8', 't'};
  if (text.empty()) return text;
  std::size_t pos = rng() % text.size();
  switch (rng() % 5) {
    case 0: text[pos] = kBytes[rng() % sizeof kBytes]; break;
    case 1: text.insert(pos, 1, kBytes[rng() % sizeof kBytes]); break;
    case 2: text.erase(pos, 1 + rng() % 3); break;
    case 3: text.resize(pos); break;
    default: text[pos] = static_cast<char>(rng() % 256); break;
  }
  return text;
}

TEST(JsonReaderDifferential, GeneratedAndMutatedDocuments) {
  std::mt19937 rng(4242);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    bj::value value = random_value(rng, 0);
    std::string text = random_layout(value, rng);
    ASSERT_TRUE(expect_same(text).ok) << text;
    expect_taken(text);
    for (int m = 0; m < 4; ++m) {
      std::string mutated = mutate(text, rng);
      if (m == 3) mutated = mutate(mutated, rng);
      (expect_same(mutated).ok ? accepted : refused) += 1;
    }
  }
  // The mutations must yield both kinds of text for the comparison to mean
  // something.
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 3000);
}

TEST(JsonReaderArena, ValueLivesInTheGivenStorage) {
  const char* texts[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi \"there\"\n"}],"n":[1,2.5,-3,true,null]})",
      "[\"a\", {\"b\": [\"c\", {\"d\": \"e\\u00e9\"}]}]",
      "\"just a string\"",
      "42",
  };
  for (const char* text : texts) {
    auto storage = bj::make_shared_resource<bj::monotonic_resource>();
    auto arena = parse_json(text, storage);
    ASSERT_TRUE(arena.ok()) << text;
    EXPECT_TRUE(arena->storage() == storage) << text;
    EXPECT_TRUE(all_in(*arena, storage)) << text;
    auto heap = parse_json(text);
    ASSERT_TRUE(heap.ok()) << text;
    EXPECT_TRUE(same(*arena, *heap)) << text;
    EXPECT_TRUE(heap->storage() == bj::storage_ptr()) << text;
  }
  // The value keeps its storage alive after the caller lets go of it.
  bj::value kept;
  {
    auto storage = bj::make_shared_resource<bj::monotonic_resource>();
    kept = std::move(*parse_json(R"({"k":["v", "w"]})", storage));
  }
  EXPECT_EQ(to_compact(kept), R"({"k":["v","w"]})");
}

TEST(JsonReaderArena, RefusesWithTheSameMessages) {
  const char* texts[] = {"{", "[1,]", "1e400", "\"\xFF\"", "[1] x", "", "\"\\uD800\""};
  for (const char* text : texts) {
    auto heap = parse_json(text);
    auto arena = parse_json(text, bj::make_shared_resource<bj::monotonic_resource>());
    ASSERT_FALSE(heap.ok()) << text;
    ASSERT_FALSE(arena.ok()) << text;
    EXPECT_EQ(arena.error(), heap.error()) << text;
    EXPECT_FALSE(heap.error().empty()) << text;
  }
}

}  // namespace
}  // namespace tolvark::json
