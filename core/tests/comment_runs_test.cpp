#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "compression/code_grammars.h"
#include "compression/comment_runs.h"
#include "repeated_text.h"

namespace tolvark::compression {
namespace {

constexpr std::size_t kNoLimit = 1u << 30;

std::size_t longest_run(std::string_view language, std::string_view text, std::size_t limit = kNoLimit) {
  return longest_comment_run(text, grammar_for_language_name(language)->comments, limit);
}

using testing::repeat;

TEST(CommentRuns, CountsCommentsThatNoCodeInterrupts) {
  struct Case {
    std::string_view language;
    std::string text;
    std::size_t longest;
  };
  const Case cases[] = {
      {"rust", "fn f() {}\n", 0},
      {"rust", "// a\n// b\n// c\n", 3},
      // A line that begins with code ends the run; blank lines do not.
      {"rust", "// a\nlet x = 1;\n// b\n", 1},
      {"rust", "// a\n\n   \n\t// b\r\n// c\n", 3},
      {"javascript", "x();\n// a\n// b\ny();\n// c\n", 2},
      {"python", "# a\n# b\nx = 1\n# c\n", 2},
      // Code behind a comment on the same line does not end it.
      {"rust", "/* a */ let x = 1;\n// b\n", 2},
      // A comment behind code starts a run.
      {"javascript", "x(); // a\n// b\n", 2},
      // Many block comments on one line.
      {"rust", "fn f() {}\n/**/ /**/ /**/ /**/\n", 4},
      {"javascript", "f();\n/**/ /**/ /**/\n", 3},
      // The lines inside a block comment do not end a run, whatever they
      // hold, and the openers inside it count.
      {"javascript", "/* a\n let x = 1;\n */\n// b\n", 2},
      {"javascript", "/* // a\n// b */\n", 3},
      // A block opener inside a line comment counts but opens nothing.
      {"rust", "// a /*\nx\n// b\n", 2},
      // Rust block comments nest; JavaScript ones end at the first "*/".
      {"rust", "/* /* */\nx\n*/\n// a\n// b\n", 4},
      {"javascript", "/* /* */\nx\n*/\n// a\n// b\n", 2},
      // HTML-like comments.
      {"javascript", "<!-- a\n--> b\n// c\n", 3},
      // Python line continuations count like comments.
      {"python", "x = \\\n\\\n\\\r\n1\n", 3},
      {"python", "x = 1 \\\ny = 2\n", 1},
      // A backslash that does not end its line is code.
      {"python", "# a\n\\ x\n# b\n", 1},
      // White space of other scripts (here U+00A0 and U+3000) ends no run.
      {"javascript", "\u00a0// a\n\u3000// b\n", 2},
      // Comment openers of other languages are code.
      {"python", "// a\n// b\n", 0},
      {"rust", "# a\n# b\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(longest_run(c.language, c.text), c.longest) << c.language << ": " << c.text;
  }
}

// The scan knows nothing of strings. An opener inside a string starts a
// comment that is not there; the estimate may grow from it but never hides a
// run that the parser sees.
TEST(CommentRuns, AnOpenerInAStringDoesNotHideARun) {
  const int lines = 50;
  struct Case {
    std::string_view language;
    std::string text;
  };
  const Case cases[] = {
      // The scan takes "/*" for a block comment and ends it at the "*/" of
      // each line comment; the code after it stands behind a comment opener
      // on the same line.
      {"rust", "let s = \"/*\";\n" + repeat("// */ x /*\n", lines)},
      {"javascript", "s = '/*';\n" + repeat("// */ x /*\n", lines)},
      // The scan takes the rest of the line for a line comment; the block
      // comments behind the string all count.
      {"rust", "let s = \"//\"; " + repeat("/**/ ", lines) + "\n"},
      {"python", "s = '#'; " + repeat("\\\n", lines)},
  };
  for (const Case& c : cases) {
    EXPECT_GE(longest_run(c.language, c.text), std::size_t{lines}) << c.language << ": " << c.text;
  }
}

TEST(CommentRuns, StopsCountingPastTheLimit) {
  const std::string text = "fn f() {}\n" + repeat("// c\n", 1000);
  EXPECT_EQ(longest_run("rust", text), 1000u);
  EXPECT_EQ(longest_run("rust", text, 10), 11u);
  EXPECT_EQ(longest_run("rust", text, 999), 1000u);
  EXPECT_EQ(longest_run("rust", text, 1000), 1000u);
}

}  // namespace
}  // namespace tolvark::compression
