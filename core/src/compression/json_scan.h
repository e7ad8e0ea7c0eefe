// Reading a JSON text without building its tree: whether the system's JSON
// reader takes it, what its top-level value is, where the items of a
// top-level array are, and each value and key of an item as the reader gives
// it. A tree costs several times the text; these cost a small constant, so
// the content router and the smart crusher can take a text of any size.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvark::compression {

enum class JsonShape : std::uint8_t {
  NotJson,  // the JSON reader refuses the text
  Array,    // the text is one JSON array
  Other,    // the text is one JSON object, string, number, boolean or null
};

struct JsonScan {
  JsonShape shape = JsonShape::NotJson;
  // Why the reader refuses the text, in the reader's words; empty otherwise.
  std::string error;
};

// What json::parse_json would make of `text`, without building the value:
// it accepts and refuses exactly the same texts, with the same message.
// Linear in the text; memory bounded by the reader's nesting limit.
JsonScan scan_json(std::string_view text);

// Some items of a top-level JSON array.
struct ArrayItems {
  // The text of each of the first items (at most the limit asked for), in
  // order, without the white space around it; views into the array's text.
  std::vector<std::string_view> first;
  // How many items the array holds in all.
  std::size_t count = 0;
};

// The first `limit` items of `text`, a text scan_json() found to be an array
// (for any other text the result is unspecified but safe). Linear in the
// text; memory for `limit` views.
ArrayItems array_items(std::string_view text, std::size_t limit);

// What the JSON reader hands over for one value or key, in document order.
struct JsonEvent {
  enum class Kind : std::uint8_t {
    Null,
    Bool,         // text "true" or "false"
    Number,       // text: the number as the JSON writer prints the value read
    String,       // text: the decoded string
    Key,          // text: the decoded key
    ArrayBegin,   // no text
    ObjectBegin,  // no text
    ObjectEnd,    // no text
  };
  Kind kind;
  std::string_view text;  // valid only during the call
};

// Calls `visit(event)` for every value, key and object boundary of the JSON
// text `text` (one the reader takes), as the reader reads it; false when the
// reader refuses the text. Memory bounded by the nesting limit and the
// longest string.
bool for_each_json_event(std::string_view text, const std::function<void(const JsonEvent&)>& visit);

}  // namespace tolvark::compression
