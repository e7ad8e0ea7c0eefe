#include "compression/code_compressor.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tree_sitter/api.h>

#include "base/text/unicode.h"
#include "compression/code_grammars.h"
#include "compression/parse_memory.h"
#include "compression/parser_cache.h"
#include "text/lines.h"

namespace tolvark::compression {
namespace {

constexpr std::size_t kDetectionLines = 10;

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return line.starts_with(prefix); });
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The language an interpreter line names, "" when it names none we know.
std::string_view language_of_interpreter_line(std::string_view line) {
  if (contains(line, "python")) return "python";
  if (contains(line, "node")) return "javascript";
  for (std::string_view shell : {"bash", "sh", "zsh", "perl", "ruby"}) {
    if (contains(line, shell)) return "unknown";
  }
  return "";
}

// The language one trimmed, non-empty line points to, "" when none.
std::string_view language_of_line(std::string_view line) {
  if (starts_with_any(line, {"fn ", "pub ", "impl", "use ", "struct ", "enum ", "trait ", "type ",
                             "let ", "const ", "async fn", "unsafe ", "#[", "mod "})) {
    return "rust";
  }
  if (starts_with_any(line, {"def ", "class ", "import ", "from ", "async def", "@"}) ||
      line == "if __name__ == '__main__':") {
    return "python";
  }
  if (starts_with_any(line, {"function ", "export ", "require(", "module."}) ||
      contains(line, "=>") || starts_with_any(line, {"interface ", "type ", "class "})) {
    return "javascript";
  }
  return "";
}

// The first `count` lines of `text`, split as text::split_lines does, without
// splitting the rest.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t found = 0; found < count && end < text.size(); ++found) {
    std::size_t newline = text.find('\n', end);
    end = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  return text::split_lines(text.substr(0, end));
}

// True when `text` holds at least `count` lines (a final line feed does not
// start another line).
bool has_at_least_lines(std::string_view text, std::size_t count) {
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < text.size() && lines < count; ++lines) {
    std::size_t newline = text.find('\n', pos);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  return lines >= count;
}

struct ElisionRange {
  std::uint32_t start;
  std::uint32_t end;
};

bool is_one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Records the bodies among the direct children of the node under `cursor`,
// leaving the cursor where it was.
void collect_bodies(TSTreeCursor& cursor, const CodeGrammar& grammar,
                    std::vector<ElisionRange>& ranges) {
  if (!ts_tree_cursor_goto_first_child(&cursor)) return;
  do {
    TSNode child = ts_tree_cursor_current_node(&cursor);
    if (!is_one_of(ts_node_type(child), grammar.body_kinds)) continue;
    std::uint32_t start = ts_node_start_byte(child);
    std::uint32_t end = ts_node_end_byte(child);
    if (end < start || end - start < kMinElidedBodyBytes) continue;
    if (grammar.keep_braces) {
      ranges.push_back({start + 1, end - 1});
    } else {
      ranges.push_back({start, end});
    }
  } while (ts_tree_cursor_goto_next_sibling(&cursor));
  ts_tree_cursor_goto_parent(&cursor);
}

// Walks the tree depth first, children in order, with one cursor and no
// recursion, so deeply nested source cannot exhaust the call stack. Ranges
// come out in ascending order.
std::vector<ElisionRange> collect_elisions(TSNode root, const CodeGrammar& grammar) {
  std::vector<ElisionRange> ranges;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    std::string_view kind = ts_node_type(ts_tree_cursor_current_node(&cursor));
    bool descend = true;
    if (is_one_of(kind, grammar.elided_kinds)) {
      collect_bodies(cursor, grammar, ranges);
      descend = false;
    } else if (is_one_of(kind, grammar.skipped_kinds)) {
      descend = false;
    }
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return ranges;
      }
    }
  }
}

std::string apply_elisions(std::string_view text, const std::vector<ElisionRange>& ranges) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const ElisionRange& range : ranges) {
    // A range that is not ahead of the last one, or that runs past the text,
    // could only come from a damaged tree; it is passed over.
    if (range.start < pos || range.end > text.size()) continue;
    out.append(text.substr(pos, range.start - pos));
    out.append(kElisionMarker);
    pos = range.end;
  }
  out.append(text.substr(pos));
  return out;
}

// The text as tree-sitter reads it: in slices, so that a lexer that runs on
// through a long token asks again now and then, and is told the text has
// ended once the deadline has passed. The runtime's own time limit is looked
// at only between parse actions, and one action can lex a long way.
//
// Once cut off, the reader still answers one kind of request with a byte: a
// request for a position inside the slice it handed out last. The runtime
// asks that when a character seems to run past the end of a slice (a
// multi-byte character split by the slice, or bytes that are not UTF-8), and
// it decodes whatever comes back without looking at its length, so an empty
// answer there would be read through a null pointer. The byte it gets is a
// line feed that is not in the text; the tree of a cut-off parse is thrown
// away.
struct TextReader {
  static constexpr std::uint32_t kSliceBytes = 16 * 1024;

  std::string_view text;
  std::chrono::steady_clock::time_point deadline;
  bool cut_off = false;
  // The slice handed out last: [slice_start, slice_end).
  std::size_t slice_start = 0;
  std::size_t slice_end = 0;
};

const char* read_text(void* payload, std::uint32_t byte, TSPoint, std::uint32_t* bytes_read) {
  auto* reader = static_cast<TextReader*>(payload);
  if (!reader->cut_off && std::chrono::steady_clock::now() >= reader->deadline) reader->cut_off = true;
  if (reader->cut_off && byte >= reader->slice_start && byte < reader->slice_end) {
    static constexpr char kStandIn[] = "\n";
    reader->slice_start = byte;
    reader->slice_end = std::size_t{byte} + 1;
    *bytes_read = 1;
    return kStandIn;
  }
  if (reader->cut_off || byte >= reader->text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(std::min<std::size_t>(reader->text.size() - byte, TextReader::kSliceBytes));
  reader->slice_start = byte;
  reader->slice_end = std::size_t{byte} + *bytes_read;
  return reader->text.data() + byte;
}

// A parser set to `grammar`, or null when the runtime refuses the grammar.
ParserPtr new_parser(const CodeGrammar& grammar) {
  const TSLanguage* language = grammar.language();
  ParserPtr parser(ts_parser_new());
  std::uint32_t abi = ts_language_version(language);
  if (abi != 13 && abi != 14) return nullptr;
  if (!ts_parser_set_language(parser.get(), language)) return nullptr;
  return parser;
}

std::size_t parse_memory_budget(std::size_t text_bytes) {
  return kParseMemoryPerByte * text_bytes + kParseMemoryBase;
}

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

}  // namespace

std::string_view detect_code_language(std::string_view text) {
  std::vector<std::string_view> lines = first_lines(text, kDetectionLines);
  if (!lines.empty()) {
    std::string_view first = text::trim(lines.front());
    if (first.starts_with("#!/")) {
      std::string_view language = language_of_interpreter_line(first);
      if (!language.empty()) return language;
    }
  }
  for (std::string_view line : lines) {
    line = text::trim(line);
    if (line.empty()) continue;
    std::string_view language = language_of_line(line);
    if (!language.empty()) return language;
  }
  if (contains(text, "::") || contains(text, "fn ")) return "rust";
  return "unknown";
}

std::string compress_code_content(std::string_view text, std::string_view language_name,
                                  std::chrono::microseconds time_limit) {
  if (text.size() < kMinCodeBytes || !has_at_least_lines(text, kMinCodeLines)) {
    return std::string(text);
  }
  // A text over the size limit is not parsed (see kMaxCodeBytes). A NUL byte
  // makes the text something other than source code; runs of them are also
  // what a lexer call crawls through without the time limit cutting in.
  if (text.size() > kMaxCodeBytes || text.find('\0') != std::string_view::npos) return std::string(text);
  const CodeGrammar* grammar = grammar_for_language_name(language_name);
  if (grammar == nullptr) return std::string(text);
  // A long run of comments makes single parse steps slow (see
  // kMaxCommentRun); such a text is not parsed.
  if (longest_comment_run(text, grammar->comments, kMaxCommentRun) > kMaxCommentRun) {
    return std::string(text);
  }

  count_parse_memory();
  ParserPtr parser = take_parser_from_cache(language_name);
  if (!parser) {
    parser = new_parser(*grammar);
    if (!parser) return std::string(text);
  }
  // Tree-sitter reads a limit of 0 as none, so the limit is at least 1 µs.
  auto micros = std::max<std::chrono::microseconds::rep>(time_limit.count(), 1);
  ts_parser_set_timeout_micros(parser.get(), static_cast<std::uint64_t>(micros));
  TextReader reader{text, std::chrono::steady_clock::now() + std::chrono::microseconds(micros)};
  TSInput input{&reader, read_text, TSInputEncodingUTF8};
  std::unique_ptr<TSTree, TreeDeleter> tree;
  {
    ParseMemoryBudget budget(parse_memory_budget(text.size()));
    ts_parser_set_cancellation_flag(parser.get(), budget.flag());
    tree.reset(ts_parser_parse(parser.get(), nullptr, input));
    ts_parser_set_cancellation_flag(parser.get(), nullptr);
  }
  // No tree: the parse was cut off by the time limit or the memory budget,
  // or failed; the parser, which may hold a half-done parse, is dropped. A
  // tree of a text cut short at the deadline is no use either.
  if (!tree || reader.cut_off) return std::string(text);

  std::vector<ElisionRange> ranges = collect_elisions(ts_tree_root_node(tree.get()), *grammar);
  return_parser_to_cache(language_name, std::move(parser));
  if (ranges.empty()) return std::string(text);
  return apply_elisions(text, ranges);
}

}  // namespace tolvark::compression
