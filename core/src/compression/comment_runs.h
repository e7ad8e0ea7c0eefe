// How long a run of comments a source text may hold, measured before it is
// parsed. A parser keeps comments that follow one another without code in
// between on its stack and moves the whole run again for each reduction that
// the next token triggers, so a long run makes single parse steps slow; the
// parser looks at its time limit only between steps. Safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolvark::compression {

// The comment forms of one language.
struct CommentSyntax {
  // Openers of comments that run to the end of their line ("//", "#").
  std::span<const std::string_view> line_openers;
  // "/*" ... "*/" comments.
  bool block_comments = false;
  // Block comments nest ("/* /* */ */" is one comment).
  bool nested_block_comments = false;
  // A backslash right before a line feed joins two lines and counts as a
  // comment for the parser.
  bool line_continuations = false;
};

// An upper estimate of the longest run of comments in `text` that no token of
// code interrupts, counting at most `limit` + 1 (the scan stops there). It
// knows nothing of strings, so it errs towards longer runs: every comment
// opener counts, wherever it stands (in a string, inside another comment), and
// a run ends only at a line that begins with code outside a comment. Linear in
// the length of `text`.
std::size_t longest_comment_run(std::string_view text, const CommentSyntax& syntax, std::size_t limit);

}  // namespace tolvark::compression
