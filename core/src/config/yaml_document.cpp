/*
 * Turns YAML text into a flat Document: every node goes into one vector, every scalar, tag and
 * anchor text is appended to one string, and each collection's child indices are stored as one
 * contiguous run in a shared list. Loader pulls libyaml events one at a time. Scalars, aliases and
 * collection starts are appended as nodes as they arrive. The children of still-open collections
 * wait on a pending stack until the matching end event copies them into the child list and adds up
 * their weights. Only the first document is built; any later one is counted and makes the load
 * fail once the stream ends.
 */
#include "config/yaml_document.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <yaml.h>

namespace tolvark::yaml {

std::string with_position(std::string message, Mark mark) {
  if (mark.line != 1 || mark.column != 1) {
    message += " at line ";
    message += std::to_string(mark.line);
    message += " column ";
    message += std::to_string(mark.column);
  }
  return message;
}

namespace {

constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kUnknownAnchor = "unknown anchor";

// libyaml counts lines and columns from zero, while Mark counts from one.
Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

// libyaml reports decoding problems by byte offset only; this finds the line
// and the column (in characters) of that offset.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  Mark mark;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A CR counts as a line break only when no LF follows it. In CRLF the LF ends the line, so the
    // pair moves down exactly one line.
    if (byte == '\n' || (byte == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++mark.line;
      mark.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++mark.column;
    }
  }
  return mark;
}

std::string syntax_error(const yaml_parser_t& parser, std::string_view text) {
  // A null problem text is reported as "memory error".
  std::string problem = parser.problem != nullptr ? parser.problem : "memory error";
  // Reader errors carry only a byte offset, so the position is worked out from the text itself.
  // Memory errors get no position at all.
  if (parser.error == YAML_READER_ERROR) return with_position(std::move(problem), mark_at_offset(text, parser.problem_offset));
  if (parser.error == YAML_MEMORY_ERROR) return problem;
  return with_position(std::move(problem), to_mark(parser.problem_mark));
}

// A null tag or anchor becomes empty, and add() skips empty ones.
std::string_view event_text(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

ScalarStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// Frees libyaml's internal buffers first, then the heap struct that holds them.
struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const {
    yaml_parser_delete(parser);
    delete parser;
  }
};

// Owns one parsed event until the next one replaces it.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { clear(); }

  // Deletes the previous event only if a parse filled it, so a failed parse never leads to
  // deleting an unfilled event.
  yaml_event_t* reset() {
    clear();
    return &event_;
  }
  // Must follow every successful parse; otherwise clear() and the destructor would not release the
  // event.
  void taken() { held_ = true; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  void clear() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }
  yaml_event_t event_{};
  bool held_ = false;
};

}  // namespace

// Builds a Document from the event stream, one event at a time, with an
// explicit stack of open collections (no recursion).
class Loader {
 public:
  explicit Loader(std::string_view text) : text_(text) {}

  Result<Document> load() {
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
    if (yaml_parser_initialize(parser.get()) == 0) return Error{"memory error"};
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);

    Event event;
    for (;;) {
      // Returning here leaves the last filled event for the Event destructor to free.
      if (yaml_parser_parse(parser.get(), event.reset()) == 0) return Error{syntax_error(*parser, text_)};
      event.taken();
      if (event->type == YAML_STREAM_END_EVENT) break;
      if (auto error = on_event(*event)) return Error{std::move(*error)};
    }

    // An unknown anchor is reported only after the stream ends. A syntax error or the depth limit,
    // which return at once, therefore take precedence over it.
    if (first_error_) return Error{std::move(*first_error_)};
    if (documents_ > 1) return Error{std::string(kMoreThanOneDocument)};
    // An empty stream yields a document whose root is a default Node.
    if (documents_ == 0) {
      doc_.nodes_.push_back(Node{});
      doc_.root_ = 0;
    }
    return std::move(doc_);
  }

 private:
  struct Frame {
    std::size_t node;
    // Position in pending_ where this collection's children begin.
    std::size_t children_start;  // into pending_
  };

  // Returns an error that ends loading at once.
  std::optional<std::string> on_event(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Nodes are built only while this count is 1. Events of later documents are still parsed,
        // but only to count them and check depth.
        ++documents_;
        return std::nullopt;
      case YAML_SCALAR_EVENT:
        if (building()) {
          const auto& s = event.data.scalar;
          Node node;
          node.kind = NodeKind::Scalar;
          node.style = to_style(s.style);
          node.value = store(std::string_view(reinterpret_cast<const char*>(s.value), s.length));
          // A 5-byte scalar weighs 6. Collections add their children's weights in close().
          node.weight = 1 + s.length;
          add(node, event, event_text(s.tag), event_text(s.anchor));
        }
        return std::nullopt;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The depth limit applies to every document, including ignored ones, and stops loading at
        // once.
        if (++depth_ > kMaxDepth) return with_position(std::string(kRecursionLimit), to_mark(event.start_mark));
        if (building()) {
          const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
          Node node;
          node.kind = sequence ? NodeKind::Sequence : NodeKind::Mapping;
          const std::size_t index = add(node, event, event_text(sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag),
                                        event_text(sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor));
          // The collection stays incomplete until its end event. An alias inside it that names its
          // own anchor is therefore refused, so aliases cannot form cycles.
          complete_.back() = false;
          open_.push_back(Frame{index, pending_.size()});
        }
        return std::nullopt;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth_;
        if (building()) close();
        return std::nullopt;
      case YAML_ALIAS_EVENT:
        if (building()) alias(event);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  bool building() const { return documents_ == 1; }

  Slice store(std::string_view text) {
    Slice slice{doc_.texts_.size(), text.size()};
    doc_.texts_.append(text);
    return slice;
  }

  // Appends `node` to the document and to its parent; returns its index.
  std::size_t add(Node node, const yaml_event_t& event, std::string_view tag, std::string_view anchor) {
    node.mark = to_mark(event.start_mark);
    if (!tag.empty()) node.tag = store(tag);
    const std::size_t index = doc_.nodes_.size();
    if (!anchor.empty()) {
      node.anchor = store(anchor);
      // A repeated anchor name is rebound, so later aliases point to the newest node with that
      // name.
      anchors_[std::string(anchor)] = index;
    }
    doc_.nodes_.push_back(node);
    complete_.push_back(true);
    // A node with no open collection around it becomes the root.
    if (open_.empty()) {
      doc_.root_ = index;
    } else {
      pending_.push_back(index);
    }
    return index;
  }

  void alias(const yaml_event_t& event) {
    Node node;
    node.kind = NodeKind::Alias;
    const auto found = anchors_.find(std::string(event_text(event.data.alias.anchor)));
    if (found == anchors_.end() || !complete_[found->second]) {
      if (!first_error_) first_error_ = with_position(std::string(kUnknownAnchor), to_mark(event.start_mark));
      node.kind = NodeKind::Scalar;  // stands in for the missing node; the document is refused anyway
    } else {
      node.target = found->second;
    }
    add(node, event, {}, {});
  }

  // This frame's children are the tail of pending_ starting at children_start. A mapping with one
  // pair gets child_count 2, with key and value alternating.
  void close() {
    const Frame frame = open_.back();
    open_.pop_back();
    Node& node = doc_.nodes_[frame.node];
    node.first_child = doc_.children_.size();
    node.child_count = pending_.size() - frame.children_start;
    for (std::size_t i = frame.children_start; i < pending_.size(); ++i) {
      doc_.children_.push_back(pending_[i]);
      node.weight += doc_.nodes_[pending_[i]].weight;
    }
    // Truncating hands pending_ back to the parent. add() already pushed this collection there
    // when it started.
    pending_.resize(frame.children_start);
    complete_[frame.node] = true;
  }

  std::string_view text_;
  Document doc_;
  // Uses the same indices as doc_.nodes_.
  std::vector<bool> complete_;  // per node: its end event has been seen
  std::vector<Frame> open_;
  std::vector<std::size_t> pending_;  // children of the open collections, innermost last
  std::unordered_map<std::string, std::size_t> anchors_;
  std::size_t depth_ = 0;
  std::size_t documents_ = 0;
  std::optional<std::string> first_error_;
};

Result<Document> load_document(std::string_view text) { return Loader(text).load(); }

}  // namespace tolvark::yaml
