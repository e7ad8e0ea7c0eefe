/*
 * Table tests pin down the exact output of compress_log_content and compress_text_content. The log
 * cases set when repeated lines are dropped, how lines are compared, and how the closing
 * suppression note is worded. The text cases set the size below which text is left as is,
 * trimming, squeezing of blank lines, and removal of lines made only of rule characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvark/compressors.h"

namespace tolvark::compression {
namespace {

struct Case {
  std::string input;
  std::string output;
};

// Every copy is followed by "\n", so the result ends in a newline, e.g. repeat_lines("x", 2) is
// "x\nx\n".
std::string repeat_lines(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line + "\n";
  return out;
}

TEST(LogCompressor, DropsRepeatedUnimportantLines) {
  // Two-line inputs come back untouched even when they repeat. From three lines on, the output is
  // rejoined with "\n", losing carriage returns and the final newline. Lines are compared after
  // trimming, including non-ASCII spaces, while the first copy is kept as written. Empty lines are
  // deduplicated too. The note gives the number of dropped lines, e.g. ten copies leave one and
  // report 9.
  const std::vector<Case> cases = {
      {"same\nsame", "same\nsame"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {repeat_lines("same line", 10), "same line\n[... 9 duplicate lines suppressed ...]"},
      {"a\nb\na\nc\nb", "a\nb\nc\n[... 2 duplicate lines suppressed ...]"},
      {"  same\nsame\t\nother", "  same\nother\n[... 1 duplicate lines suppressed ...]"},
      {"\u3000same\u00A0\nsame\nx", "\u3000same\u00A0\nx\n[... 1 duplicate lines suppressed ...]"},
      {"a\r\nb\r\na\r\n", "a\nb\n[... 1 duplicate lines suppressed ...]"},
      {"a\n\nb\n\nc\n", "a\n\nb\nc\n[... 1 duplicate lines suppressed ...]"},
      {"a\nb\nc\n", "a\nb\nc"},
      {"\n\n\n\n", "\n[... 3 duplicate lines suppressed ...]"},
      {"a\n\n", "a\n\n"},
      {"x\ny\nx\r", "x\ny\n[... 1 duplicate lines suppressed ...]"},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_log_content(c.input), c.output) << c.input;
}

TEST(LogCompressor, KeepsEveryImportantLine) {
  const std::vector<std::string> important = {
      "ERROR: disk full",
      "warn: slow",
      "Build Failed",
      "stacktrace follows",
      "Fatal",
      "panic here",
      "java.lang.Exception",
      "trace id 7",
      "error[E0308]: mismatched types",
      "warning[unused]",
      "thread panicked at",
      "panic!",
      ">>> step",
      "=== RUN",
      "-----",
      "process exit code 1",
      "Exit code 2",
      "  indented error  ",
      "caf\u00e9 error",
      "fa\u0131l",  // dotless i upper-cases to I
  };
  for (const auto& line : important) {
    const std::string log = repeat_lines(line, 5);
    // Expected is the whole log minus its last "\n": no line dropped and no note added, yet the
    // final newline still goes.
    EXPECT_EQ(compress_log_content(log), log.substr(0, log.size() - 1)) << line;
  }
  // Important lines never enter the set of seen lines either.
  EXPECT_EQ(compress_log_content("x\nERROR\nx\nERROR\ny"),
            "x\nERROR\nERROR\ny\n[... 1 duplicate lines suppressed ...]");
  // "exit code" is matched as written, not in upper case.
  EXPECT_EQ(compress_log_content("EXIT CODE\nEXIT CODE\nEXIT CODE"),
            "EXIT CODE\n[... 2 duplicate lines suppressed ...]");
}

TEST(TextCompressor, TidiesPlainText) {
  // A run of three or more newlines becomes one blank line, and trailing blank lines go. A trimmed
  // line of three or more '*', '-' or '_' is removed, while "**" stays. Squeezing happens before
  // rule lines are removed, which is why a removed rule can leave two blank lines.
  const std::vector<Case> cases = {
      {"abc      ", "abc      "},  // 9 bytes: unchanged
      {"  abcdef  ", "abcdef"},    // 10 bytes: trimmed
      {"alpha\n\n\n\nbeta", "alpha\n\nbeta"},
      {"alpha\n\n\nbeta\n\n\n\n\n", "alpha\n\nbeta"},
      {"alpha\n**\n*-_\nbeta gamma", "alpha\n**\nbeta gamma"},
      {"alpha\n  ----  \n___\nbeta", "alpha\nbeta"},
      {"alpha\n\n---\n\nbeta", "alpha\n\n\nbeta"},  // not squeezed again
      {"alpha\n\r\n\n\nbeta", "alpha\n\n\nbeta"},   // a carriage return breaks the run
      {"alpha  \t\nbeta\u3000\ngamma", "alpha\nbeta\ngamma"},
      {"alpha\r\nbeta\r\n", "alpha\nbeta"},
      {"alpha\r\r\n---\r\nbeta\r", "alpha\nbeta"},
      {"\u00A0 leading and trailing \u2003\n", "leading and trailing"},
      {"a-b-c and more words", "a-b-c and more words"},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_text_content(c.input), c.output) << c.input;
}

}  // namespace
}  // namespace tolvark::compression
