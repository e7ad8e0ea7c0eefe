// YamlDocument: the node tree of the first document of a YAML text, loaded
// through libyaml's event API, with every node's position, tag, style and
// anchor. Aliases stay nodes of their own that name their anchored node, so
// a document of a few lines never grows into more nodes than it has events;
// whoever walks through aliases meters that walk (YamlNode::weight).
//
// A loaded document is immutable and may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvark::yaml {

// Collections nested deeper than this end loading with "recursion limit
// exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// A position in the text, both counted from 1 (columns in characters).
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Appends " at line L column C" to `message`, except at line 1 column 1.
std::string with_position(std::string message, Mark mark);

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// Where a text of a node lies in the document's text store.
struct Slice {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;  // scalars only
  Mark mark;                               // where the node (or alias) starts
  Slice value;                             // scalars only
  Slice tag;     // the tag as resolved by the parser ("!Name", "tag:yaml.org,2002:str"); empty when untagged
  Slice anchor;  // empty when the node has no anchor
  std::size_t first_child = 0;  // into the document's child list
  std::size_t child_count = 0;  // sequence: items; mapping: keys and values alternating
  std::size_t target = 0;       // aliases only: the anchored node
  // 1 for the node itself, plus the bytes of a scalar's text, plus the weight
  // of every child; an alias weighs 1 however large its target.
  std::size_t weight = 1;
};

class Document {
 public:
  // The root node of the first document; an empty plain scalar at line 1
  // column 1 when the text holds no document at all.
  std::size_t root() const { return root_; }
  const Node& node(std::size_t index) const { return nodes_[index]; }

  // The anchored node for an alias, else the node itself.
  const Node& follow(std::size_t index) const {
    const Node& n = nodes_[index];
    return n.kind == NodeKind::Alias ? nodes_[n.target] : n;
  }

  std::string_view value(const Node& node) const { return text(node.value); }
  std::string_view tag(const Node& node) const { return text(node.tag); }
  std::string_view anchor(const Node& node) const { return text(node.anchor); }
  std::span<const std::size_t> children(const Node& node) const {
    return std::span<const std::size_t>(children_).subspan(node.first_child, node.child_count);
  }

  // The weight of the whole document (see Node::weight).
  std::size_t weight() const { return nodes_[root_].weight; }

 private:
  friend class Loader;
  std::string_view text(Slice slice) const { return std::string_view(texts_).substr(slice.offset, slice.size); }

  std::vector<Node> nodes_;
  std::vector<std::size_t> children_;
  std::string texts_;
  std::size_t root_ = 0;
};

// Loads `text` (UTF-8; a UTF-8 byte-order mark is allowed). The text must hold
// at most one document; an empty text or one of comments only gives an empty
// document. The whole text is parsed, whatever it holds after the first
// document. Errors:
// - a syntax error: libyaml's own problem text and its position;
// - "recursion limit exceeded" at a collection nested deeper than kMaxDepth,
//   in any document.
//   Either ends loading where it is met, so the one that comes first in the
//   text is reported and nothing after it is examined. Otherwise:
// - "unknown anchor" at the first alias of the first document that names no
//   anchor, or names a node that is not complete yet (a node never contains
//   itself);
// - else "deserializing from YAML containing more than one document is not
//   supported" when a second document follows (no position: it concerns the
//   whole text; anchors of later documents are not looked at).
Result<Document> load_document(std::string_view text);

}  // namespace tolvark::yaml
