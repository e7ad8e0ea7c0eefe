// The three tree-sitter grammars of the code compressor and, for each, which
// syntax nodes have their bodies elided and which are never looked into.
#pragma once

#include <span>
#include <string_view>

#include <tree_sitter/api.h>

#include "compression/comment_runs.h"

namespace tolvark::compression {

// What the compressor does with one grammar's syntax tree. Immutable; the
// records are static and safe to share between threads.
struct CodeGrammar {
  // The grammar's entry point.
  const TSLanguage* (*language)();
  // Node kinds whose body child is replaced; the walk does not go inside them.
  std::span<const std::string_view> elided_kinds;
  // Kinds of the direct child that counts as the body of an elided node.
  std::span<const std::string_view> body_kinds;
  // True: the text between the body's first and last byte (its braces) is
  // replaced; false: the whole body is.
  bool keep_braces;
  // Node kinds the walk skips with everything inside (strings, comments).
  std::span<const std::string_view> skipped_kinds;
  // The grammar's comments, for the scan that runs before a parse.
  CommentSyntax comments;
};

// The grammar for a language name: "rust"; "python"; "javascript",
// "typescript", "js" and "ts" (all the JavaScript grammar). Null for any
// other name.
const CodeGrammar* grammar_for_language_name(std::string_view language_name);

}  // namespace tolvark::compression
