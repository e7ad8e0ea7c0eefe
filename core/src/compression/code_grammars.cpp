/*
 * Builds the three static grammar records the code compressor uses and maps a language name to one
 * of them. Each record ties a tree-sitter entry point to its node-kind lists (kinds to elide,
 * kinds that count as bodies, kinds to skip) and to the comment forms used by the pre-parse
 * comment scan. Every list is a namespace-scope constexpr array, so the spans inside the records
 * stay valid for the whole program.
 */
#include "compression/code_grammars.h"

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
}

namespace tolvark::compression {
namespace {

constexpr std::string_view kRustElided[] = {"function_item", "function_signature",
                                            "method_implementation"};
constexpr std::string_view kRustBodies[] = {"block"};
constexpr std::string_view kRustSkipped[] = {"string_literal", "line_comment", "block_comment"};

constexpr std::string_view kPythonElided[] = {"function_definition", "class_definition"};
constexpr std::string_view kPythonBodies[] = {"block", "body"};
constexpr std::string_view kPythonSkipped[] = {"string", "comment"};

constexpr std::string_view kJavaScriptElided[] = {
    "function_declaration", "method_definition", "arrow_function", "class_declaration",
    "generator_function_declaration"};
constexpr std::string_view kJavaScriptBodies[] = {"statement_block", "class_body"};
constexpr std::string_view kJavaScriptSkipped[] = {"string", "comment", "template_string"};

constexpr std::string_view kSlashLineComment[] = {"//"};
constexpr std::string_view kHashLineComment[] = {"#"};
// HTML-like comments ("<!--", and "-->" at the start of a line) also run to
// the end of their line.
constexpr std::string_view kJavaScriptLineComments[] = {"//", "<!--", "-->"};

const CodeGrammar kRust{tree_sitter_rust, kRustElided, kRustBodies, true, kRustSkipped,
                        {.line_openers = kSlashLineComment,
                         .block_comments = true,
                         .nested_block_comments = true}};
// keep_braces is false here because a Python block has no braces, so the whole block is replaced.
// Python has no block comments, but a backslash before a line feed counts toward a comment run.
const CodeGrammar kPython{tree_sitter_python, kPythonElided, kPythonBodies, false, kPythonSkipped,
                          {.line_openers = kHashLineComment, .line_continuations = true}};
// With keep_braces true, only the text between a statement_block's or class_body's first and last
// byte is replaced.
const CodeGrammar kJavaScript{tree_sitter_javascript, kJavaScriptElided, kJavaScriptBodies, true,
                              kJavaScriptSkipped,
                              {.line_openers = kJavaScriptLineComments, .block_comments = true}};

}  // namespace

const CodeGrammar* grammar_for_language_name(std::string_view name) {
  if (name == "rust") return &kRust;
  if (name == "python") return &kPython;
  // Names match exactly and case-sensitively, so "Rust" or "JS" yields null. The TypeScript names
  // share the JavaScript grammar.
  if (name == "javascript" || name == "typescript" || name == "js" || name == "ts") {
    return &kJavaScript;
  }
  return nullptr;
}

}  // namespace tolvark::compression
