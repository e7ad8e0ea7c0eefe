/*
 * Checks two text helpers: split_lines, which returns lines without their terminators and drops
 * one trailing newline, and estimate_tokens, which counts one token per four bytes, rounded up.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "text/lines.h"
#include "tolvark/tokens.h"

namespace tolvark::text {
namespace {

TEST(Lines, SplitsLikeTheRouterAndCompressorsExpect) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a"), V{"a"});
  EXPECT_EQ(split_lines("a\n"), V{"a"});
  EXPECT_EQ(split_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(split_lines("\n"), V{""});
  EXPECT_EQ(split_lines("a\r\nb\r\n"), (V{"a", "b"}));
  // Only a \n ends a line; a \r is removed only when it comes right before one, so a lone or final
  // \r stays in the text.
  EXPECT_EQ(split_lines("a\rb\nc\r"), (V{"a\rb", "c\r"}));
  EXPECT_EQ(split_lines("\r\n\r\n"), (V{"", ""}));
}

TEST(Tokens, EstimateRoundsUp) {
  EXPECT_EQ(estimate_tokens(std::string_view("")), 0u);
  EXPECT_EQ(estimate_tokens(std::string_view("a")), 1u);
  EXPECT_EQ(estimate_tokens(std::string_view("abcd")), 1u);
  EXPECT_EQ(estimate_tokens(std::string_view("abcde")), 2u);
  EXPECT_EQ(estimate_tokens(std::string_view("\xC3\xA9\xC3\xA9\xC3\xA9")), 2u);  // bytes, not characters
  EXPECT_EQ(estimate_tokens(std::optional<std::string>()), 0u);
  // An empty optional counts as empty text; eight bytes give exactly two tokens.
  EXPECT_EQ(estimate_tokens(std::optional<std::string>("12345678")), 2u);
}

}  // namespace
}  // namespace tolvark::text
