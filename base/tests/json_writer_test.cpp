// The writer against a plain byte-by-byte writer kept here as the reference:
// the output must be the same bytes for every input.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "base/json/writer.h"
#include "base/text/utf8.h"

namespace tolvark::json {
namespace {

namespace bj = boost::json;

// ---------------------------------------------------------------------------
// Reference writer: one byte at a time, small appends.

namespace reference {

template <class Int>
void write_integer(Int number, std::string& out) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, number).ptr;
  out.append(buf, end);
}

void write_escaped_byte(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, sizeof escape);
    }
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void write_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size()) {
      auto c = static_cast<unsigned char>(text[run]);
      if (c >= 0x80 || needs_escape(c)) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      write_escaped_byte(c, out);
      ++i;
      continue;
    }
    std::size_t length = text::valid_sequence_length(text, i);
    if (length == 0) {
      out += text::kReplacementUtf8;
      i += text::invalid_sequence_length(text, i);
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  out += '"';
}

void write_double(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific).ptr;
  std::string_view sci(buf, end - buf);
  std::size_t e_pos = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < -5 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    write_integer(exponent, out);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
}

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_value(const bj::value& value, std::string& out, int indent) {
  switch (value.kind()) {
    case bj::kind::null: out += "null"; return;
    case bj::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case bj::kind::int64: write_integer(value.get_int64(), out); return;
    case bj::kind::uint64: write_integer(value.get_uint64(), out); return;
    case bj::kind::double_: write_double(value.get_double(), out); return;
    case bj::kind::string: write_string(value.get_string(), out); return;
    case bj::kind::array: {
      const auto& array = value.get_array();
      out += '[';
      bool first = true;
      for (const auto& item : array) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent + 1);
        write_value(item, out, indent >= 0 ? indent + 1 : -1);
      }
      if (indent >= 0 && !array.empty()) newline(out, indent);
      out += ']';
      return;
    }
    case bj::kind::object: {
      const auto& object = value.get_object();
      std::vector<const bj::key_value_pair*> members;
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent + 1);
        write_string(member->key(), out);
        out += indent >= 0 ? ": " : ":";
        write_value(member->value(), out, indent >= 0 ? indent + 1 : -1);
      }
      if (indent >= 0 && !object.empty()) newline(out, indent);
      out += '}';
      return;
    }
  }
}

}  // namespace reference

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
    out += ' ';
  }
  return out;
}

// Writes `text` with both writers after a non-empty prefix (the writer
// appends) and compares. The text is handed over as a view into a buffer that
// goes on with continuation bytes and quotes, so reading past its end would
// change the output.
void expect_same_string(std::string_view text) {
  std::string buffer(text);
  buffer += "\x80\x80\x80\\\"" + std::string(32, '\x80');
  std::string_view view(buffer.data(), text.size());
  std::string expected = "[prefix]";
  reference::write_string(view, expected);
  std::string actual = "[prefix]";
  write_string(view, actual);
  ASSERT_EQ(actual, expected) << "input bytes: " << hex(text);
}

// Pieces that need attention, each to be placed at every offset of a block.
const std::vector<std::string> kPieces = {
    // Escapes.
    "\"", "\\", "\n", "\r", "\t", "\b", "\f", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "/",
    // Well-formed sequences, including the edges of each lead byte's range.
    "\xC2\x80", "\xDF\xBF", "\xC3\xA9", "\xE0\xA0\x80", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xEE\x80\x80",
    "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF3\xBF\xBF\xBF",
    "\xF4\x8F\xBF\xBF",
    // Stray and impossible bytes.
    "\x80", "\xBF", "\xC0", "\xC1", "\xF5", "\xF8", "\xFE", "\xFF", "\x80\x80\x80",
    // Overlong forms.
    "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF",
    // Surrogates and beyond U+10FFFF.
    "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0\x80\xED\xB0\x80", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF",
    // Cut-off sequences, alone and followed by ASCII or another lead byte.
    "\xC3", "\xE2", "\xE2\x82", "\xF0", "\xF0\x9F", "\xF0\x9F\x98", "\xC3" "a", "\xE2\x82" "a",
    "\xF0\x9F\x98" "a", "\xE2\xC3\xA9", "\xF0\x9F\xE2\x82\xAC", "\xF4\x8F\xBF",
    // A well-formed sequence followed by a stray continuation byte.
    "\xC3\xA9\x80", "\xE2\x82\xAC\xBF",
};

TEST(JsonWriterDifferential, EveryByteAlone) {
  for (int c = 0; c < 256; ++c) {
    expect_same_string(std::string(1, static_cast<char>(c)));
    expect_same_string("ab" + std::string(1, static_cast<char>(c)) + "cd");
  }
  expect_same_string("");
}

TEST(JsonWriterDifferential, EveryByteAtEveryPosition) {
  // Each byte at each position of texts that are short, just below and just
  // above the length where the writer turns to 64-byte chunks, and longer.
  for (std::size_t length : {48, 127, 128, 129, 200}) {
    for (int c = 0; c < 256; ++c) {
      for (std::size_t pos = 0; pos < length; ++pos) {
        std::string text(length, 'x');
        text[pos] = static_cast<char>(c);
        expect_same_string(text);
      }
    }
  }
}

TEST(JsonWriterDifferential, PiecesAtEveryOffset) {
  // Each piece after 0..199 plain bytes and before a few lengths of plain
  // bytes: the piece starts, straddles and ends every 16- and 64-byte
  // boundary, in the chunks and in the last bytes, and ends the text.
  for (const auto& piece : kPieces) {
    for (std::size_t before = 0; before < 200; ++before) {
      for (std::size_t after : {0, 1, 2, 3, 4, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 140}) {
        expect_same_string(std::string(before, 'a') + piece + std::string(after, 'b'));
      }
    }
  }
}

TEST(JsonWriterDifferential, PairsOfPieces) {
  // Two pieces next to each other and further apart, around the first 16-
  // and 64-byte boundaries, with enough text after them to be in a chunk.
  for (const auto& first : kPieces) {
    for (const auto& second : kPieces) {
      for (std::size_t gap : {0, 1, 5, 40}) {
        for (std::size_t before : {0, 13, 15, 16, 61, 63, 64}) {
          expect_same_string(std::string(before, 'a') + first + std::string(gap, 'c') + second + std::string(130, 'z'));
        }
      }
    }
  }
}

TEST(JsonWriterDifferential, LongRuns) {
  const std::string units[] = {"a", "\"", "\\\"", "\n", "\x01", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                               "\xFF", "\xE2\x82", "ab\"cd\\n"};
  for (const auto& unit : units) {
    for (std::size_t count : {1, 15, 16, 17, 100, 1000, 5000}) {
      std::string text;
      for (std::size_t i = 0; i < count; ++i) text += unit;
      expect_same_string(text);
    }
  }
}

// Random texts of up to `max_length` bytes drawn from a mix that makes every
// path likely: plain runs, escapes, well-formed sequences, and bytes of any
// value.
std::string random_text(std::mt19937& rng, std::size_t max_length = 120) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::size_t length = std::uniform_int_distribution<std::size_t>(0, max_length)(rng);
  std::string text;
  while (text.size() < length) {
    int kind = pick(rng);
    if (kind < 40) {
      text.append(std::uniform_int_distribution<std::size_t>(1, 24)(rng), static_cast<char>('a' + pick(rng) % 26));
    } else if (kind < 55) {
      static const char kSpecial[] = {'"', '\\', '\n', '\r', '\t', '\b', '\f', '\x01', '\x1f', '\0', '\x7f'};
      text += kSpecial[pick(rng) % sizeof kSpecial];
    } else if (kind < 70) {
      text += kPieces[static_cast<std::size_t>(pick(rng)) % kPieces.size()];
    } else {
      text += static_cast<char>(any_byte(rng));
    }
  }
  return text;
}

TEST(JsonWriterDifferential, RandomTexts) {
  std::mt19937 rng(20240501);
  for (int i = 0; i < 3000; ++i) expect_same_string(random_text(rng));
  for (int i = 0; i < 3000; ++i) expect_same_string(random_text(rng, 2000));
  // Uniformly random bytes.
  std::uniform_int_distribution<int> any_byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string text(static_cast<std::size_t>(i % 397), '\0');
    for (char& c : text) c = static_cast<char>(any_byte(rng));
    expect_same_string(text);
  }
}

double random_double(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: {
      // Any bit pattern: subnormals, NaN and infinities included.
      std::uint64_t bits = rng();
      double number;
      std::memcpy(&number, &bits, sizeof number);
      return number;
    }
    case 1: {
      // Around the layout thresholds 1e-5 and 1e16.
      static const double kEdges[] = {1e-5, 1e16, 1e-6, 1e15, 1.0, 0.1};
      double edge = kEdges[rng() % 6];
      double scale = 1.0 + std::ldexp(static_cast<double>(rng() % 2001) - 1000.0, -10);
      return (rng() % 2 ? -1 : 1) * edge * scale;
    }
    case 2:
      return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 1000.0;
    default:
      return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150);
  }
}

TEST(JsonWriterDifferential, Doubles) {
  const double fixed[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          1e-5,
                          9.99999e-6,
                          1e16,
                          9999999999999998.0,
                          1e300,
                          5e-324,
                          -5e-324,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(),
                          0.30000000000000004,
                          123456789012345.67,
                          1.5e-7};
  for (double number : fixed) {
    std::string expected = "x";
    reference::write_double(number, expected);
    std::string actual = "x";
    write_double(number, actual);
    EXPECT_EQ(actual, expected) << number;
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double number = random_double(rng);
    std::string expected;
    reference::write_double(number, expected);
    std::string actual;
    write_double(number, actual);
    ASSERT_EQ(actual, expected) << number;
  }
}

bj::value random_value(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, 99);
  int kind = depth > 4 ? pick(rng) % 60 : pick(rng);
  if (kind < 10) return nullptr;
  if (kind < 15) return pick(rng) % 2 == 0;
  if (kind < 25) return static_cast<std::int64_t>(rng()) - (1LL << 31);
  if (kind < 28) return std::uint64_t{18446744073709551615ULL} - rng() % 1000;
  if (kind < 38) {
    std::mt19937_64 wide(rng());
    return random_double(wide);
  }
  if (kind < 60) return bj::string(random_text(rng, pick(rng) < 20 ? 600 : 120));
  if (kind < 80) {
    bj::array array;
    std::size_t size = static_cast<std::size_t>(pick(rng) % 6);
    for (std::size_t i = 0; i < size; ++i) array.push_back(random_value(rng, depth + 1));
    return array;
  }
  bj::object object;
  // Up to 40 members, so both short and long member lists get sorted; keys
  // share prefixes and hold bytes of every kind.
  std::size_t size = static_cast<std::size_t>(pick(rng) % (depth == 0 ? 40 : 8));
  static const char* kKeys[] = {"a", "ab", "b", "B", "", "\xC3\xA9", "\xFF", "a\"", "k\n", "\x7f"};
  for (std::size_t i = 0; i < size; ++i) {
    std::string key = pick(rng) % 2 ? kKeys[pick(rng) % 10] : random_text(rng).substr(0, 6);
    key += std::to_string(pick(rng) % 4);
    object[key] = random_value(rng, depth + 1);
  }
  return object;
}

TEST(JsonWriterDifferential, RandomValuesCompactAndPretty) {
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    bj::value value = random_value(rng, 0);
    std::string expected;
    reference::write_value(value, expected, -1);
    std::string appended = "prefix";
    write_compact(value, appended);
    ASSERT_EQ(appended, "prefix" + expected);
    ASSERT_EQ(to_compact(value), expected);
    std::string pretty;
    reference::write_value(value, pretty, 0);
    ASSERT_EQ(to_pretty(value), pretty);
  }
}

}  // namespace
}  // namespace tolvark::json
