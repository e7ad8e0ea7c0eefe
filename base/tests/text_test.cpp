/*
 * Checks the UTF-8 helpers and the Unicode text functions against known cases. The UTF-8 tests
 * cover repair, validity, sequence length and decode–encode round trips. Sequence lengths are
 * checked against a reference built by encoding every scalar value with append_utf8. The Unicode
 * tests check the White_Space set, trimming, and full case mapping, where one character may map to
 * several.
 */
#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace tolvark::text {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string output;
  };
  const std::string r(kReplacementUtf8);
  // Each invalid subpart becomes one copy of r, so the count of r shows how the input was split: a
  // cut-off sequence gives one r, while bytes that no valid sequence can extend give one r each.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // cut-off sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                   // overlong lead byte, stray continuation
      {"\xED\xA0\x80", r + r + r},           // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.output) << c.input;
    // Input counts as valid exactly when repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output) << c.input;
  }
}

TEST(Utf8, SequenceLengthsFollowTheEncodingOfEveryScalarValue) {
  // From the encodings of all scalar values: every proper prefix (and every
  // whole sequence of up to three bytes), and each lead byte's length.
  std::unordered_set<std::string> prefixes;
  std::unordered_set<std::string> whole;
  // Stays zero for any byte that no encoding starts with, such as continuation bytes, so those
  // bytes get valid length 0 and subpart 1.
  std::array<std::size_t, 256> length_of_lead{};
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and have no encoding to learn from.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string encoded;
    append_utf8(cp, encoded);
    length_of_lead[static_cast<unsigned char>(encoded[0])] = encoded.size();
    for (std::size_t k = 1; k < encoded.size(); ++k) prefixes.insert(encoded.substr(0, k));
    if (encoded.size() <= 3) whole.insert(encoded);
  }
  // Four-byte encodings are not stored whole, since there are too many; `prefixes` still holds
  // their three-byte starts.
  auto is_whole = [&](const std::string& bytes) {
    if (bytes.size() <= 3) return whole.contains(bytes);
    // A four-byte sequence: a proper prefix and a continuation byte.
    auto last = static_cast<unsigned char>(bytes[3]);
    return prefixes.contains(bytes.substr(0, 3)) && last >= 0x80 && last <= 0xBF;
  };
  std::size_t checked = 0;
  for (int first = 0x80; first < 0x100; ++first) {
    for (int second = 0; second < 0x100; ++second) {
      // 0x41 is not a continuation byte; 0x80 and 0xBF are the two ends of the continuation range.
      for (int third : {0x41, 0x80, 0xBF}) {
        for (int fourth : {0x41, 0x80}) {
          const std::string all = {static_cast<char>(first), static_cast<char>(second), static_cast<char>(third),
                                   static_cast<char>(fourth)};
          for (std::size_t available = 1; available <= 4; ++available) {
            const std::string text = all.substr(0, available);
            std::size_t length = length_of_lead[first];
            // For example, with lead 0xC3 (length 2) and available 1, valid is 0 and the loop
            // below finds the one-byte prefix, so subpart is 1.
            std::size_t valid = length != 0 && length <= available && is_whole(text.substr(0, length)) ? length : 0;
            // The maximal invalid subpart: the longest proper prefix there, else one byte.
            std::size_t subpart = 1;
            for (std::size_t k = 1; k < length && k <= available; ++k) {
              if (prefixes.contains(text.substr(0, k))) subpart = k;
            }
            ASSERT_EQ(valid_sequence_length(text, 0), valid) << first << " " << second << " " << available;
            if (valid == 0) {
              ASSERT_EQ(invalid_sequence_length(text, 0), subpart) << first << " " << second << " " << available;
            }
            ++checked;
          }
        }
      }
    }
  }
  // 128 lead bytes × 256 second bytes × 3 third × 2 fourth × 4 lengths = 786432 checks.
  EXPECT_EQ(checked, 128u * 256 * 3 * 2 * 4);
}

TEST(Utf8, DecodesAndEncodes) {
  std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  std::vector<char32_t> points;
  std::string again;
  // decode_next advances pos itself, so the loop has no step.
  for (std::size_t pos = 0; pos < text.size();) {
    points.push_back(decode_next(text, pos));
    append_utf8(points.back(), again);
  }
  EXPECT_EQ(points, (std::vector<char32_t>{U'a', 0xE9, 0x4E2D, 0x1F600}));
  EXPECT_EQ(again, text);
}

TEST(Unicode, WhiteSpaceIsExactlyThe25Characters) {
  int count = 0;
  // Runs over every code point, surrogates included.
  for (char32_t c = 0; c < 0x110000; ++c) count += is_white_space(c);
  EXPECT_EQ(count, 25);
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));  // zero-width space has no White_Space property
  EXPECT_FALSE(is_white_space(0x1C));
}

TEST(Unicode, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(trim_start("\xE2\x80\xA8 x "), "x ");
  EXPECT_EQ(trim_end(" x\xE2\x80\x83"), " x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  // Invalid bytes are content, not white space.
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim_end("a\xA0"), "a\xA0");
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_upper("error: fail"), "ERROR: FAIL");
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");       // ß -> SS
  EXPECT_EQ(to_upper("\xC5\xBF"), "S");                     // long s
  EXPECT_EQ(to_upper("\xEF\xAC\x81le"), "FILE");            // fi ligature
  EXPECT_EQ(to_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(to_lower(" JSON_Array "), " json_array ");
  EXPECT_EQ(to_lower("\xE2\x84\xAA"), "k");                 // Kelvin sign
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");             // capital I with dot
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");
  // The invalid byte comes out as the replacement encoding, not dropped.
  EXPECT_EQ(to_upper("a\xFF"), "A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tolvark::text
