#include "compression/comment_runs.h"

#include <algorithm>

namespace tolvark::compression {
namespace {

// Bytes that never end a run: ASCII white space and control bytes, and every
// byte of a multi-byte character (the grammars count some of those as white
// space).
bool is_blank(unsigned char byte) { return byte <= ' ' || byte >= 0x7f; }

// The length of the line-comment opener at `text[at]`, 0 when none.
std::size_t line_opener_at(std::string_view text, std::size_t at, const CommentSyntax& syntax) {
  std::string_view rest = text.substr(at);
  for (std::string_view opener : syntax.line_openers) {
    if (rest.starts_with(opener)) return opener.size();
  }
  return 0;
}

// The length of a backslash line continuation at `text[at]`, 0 when none.
std::size_t continuation_at(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  if (rest.starts_with("\\\n")) return 2;
  if (rest.starts_with("\\\r\n")) return 3;
  return 0;
}

}  // namespace

std::size_t longest_comment_run(std::string_view text, const CommentSyntax& syntax, std::size_t limit) {
  enum class State { Code, LineComment, BlockComment };
  State state = State::Code;
  std::size_t block_depth = 0;
  std::size_t run = 0;
  std::size_t longest = 0;
  bool line_start = true;  // no byte but blanks seen on this line yet
  std::size_t at = 0;
  while (at < text.size() && longest <= limit) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
      if (state == State::LineComment) state = State::Code;
      line_start = true;
      ++at;
      continue;
    }
    if (is_blank(byte)) {
      ++at;
      continue;
    }
    const bool first_on_line = line_start;
    line_start = false;
    // Every opener counts, whatever state the scan is in: a comment opener
    // inside a string or inside a comment costs at most a longer estimate,
    // while one missed could hide a real run.
    std::size_t length = line_opener_at(text, at, syntax);
    if (length > 0) {
      ++run;
      if (state == State::Code) state = State::LineComment;
    } else if (syntax.block_comments && text.substr(at).starts_with("/*")) {
      length = 2;
      ++run;
      if (state == State::Code) {
        state = State::BlockComment;
        block_depth = 1;
      } else if (state == State::BlockComment && syntax.nested_block_comments) {
        ++block_depth;
      }
    } else if (syntax.line_continuations && (length = continuation_at(text, at)) > 0) {
      ++run;
      line_start = true;  // the continuation ends the line
    } else if (state == State::BlockComment && text.substr(at).starts_with("*/")) {
      length = 2;
      if (--block_depth == 0) state = State::Code;
    } else {
      // Code at the start of a line ends the run. Code after a comment on
      // the same line does not: the scan may have taken a string for a
      // comment, so such code may itself sit inside a real comment.
      if (state == State::Code && first_on_line) run = 0;
      length = 1;
    }
    longest = std::max(longest, run);
    at += length;
  }
  return longest;
}

}  // namespace tolvark::compression
