/*
 * Reads JSON through Boost's event parser instead of building a value, in three ways. scan_json
 * only checks the text and finds whether its top-level value is an array. array_items cuts the
 * items of a top-level array out of the raw text by counting brackets. for_each_json_event passes
 * each key and value to a callback. scan_json and for_each_json_event share read_events, which
 * drives one EventReader over the whole text; the reader's three buffers are its only state and
 * last for that one call. array_items trusts that scan_json has already accepted the text.
 */
#include "compression/json_scan.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "redaction/json_redaction.h"

namespace tolvark::compression {
namespace {

namespace bj = boost::json;

// A handler for Boost's basic_parser that reads as the system's JSON reader
// does (the same options, a number that overflows to infinity refused, a
// floating number converted from its text) and hands each value to `visit`
// instead of building a tree; with no `visit` it only checks.
class EventReader {
 public:
  // basic_parser takes its size limits from the handler; these are the limits Boost's own object,
  // array and string containers impose.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit EventReader(const std::function<void(const JsonEvent&)>* visit) : visit_(visit) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    send(JsonEvent::Kind::ObjectBegin, {});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    send(JsonEvent::Kind::ObjectEnd, {});
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    send(JsonEvent::Kind::ArrayBegin, {});
    return true;
  }
  // No event is sent for an array's end, since JsonEvent has no kind for it.
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  // A key or string can arrive in several parts, and the parts are buffered only when a visitor
  // will see the text.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (visit_ != nullptr) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return finish_text(JsonEvent::Kind::Key, s); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (visit_ != nullptr) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return finish_text(JsonEvent::Kind::String, s); }
  // Number parts are buffered even with no visitor, because on_double converts the double from the
  // full literal.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // Integers need no second reading; the buffered parts are dropped so the next number starts from
  // an empty buffer.
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    send_number(bj::value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    send_number(bj::value(u));
    return true;
  }
  // The last piece completes the literal in number_, and from_chars converts it. Its result
  // replaces Boost's only when it succeeds and consumes every byte. A final value that is infinite
  // refuses the whole text with exponent_overflow.
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    number_.append(s.data(), s.size());
    double exact = 0;
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (err == std::errc() && end == number_.data() + number_.size()) d = exact;
    number_.clear();
    if (std::isinf(d)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    send_number(bj::value(d));
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    send(JsonEvent::Kind::Bool, b ? "true" : "false");
    return true;
  }
  bool on_null(bj::error_code&) {
    send(JsonEvent::Kind::Null, {});
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  void send(JsonEvent::Kind kind, std::string_view text) {
    if (visit_ != nullptr) (*visit_)(JsonEvent{kind, text});
  }
  // With nothing buffered, the last piece is the whole text and is sent without a copy. Otherwise
  // the piece is joined to the buffered parts, sent, and the buffer is cleared for the next key or
  // string.
  bool finish_text(JsonEvent::Kind kind, bj::string_view last) {
    if (visit_ == nullptr) return true;
    if (text_.empty()) {
      send(kind, std::string_view(last.data(), last.size()));
    } else {
      text_.append(last.data(), last.size());
      send(kind, text_);
      text_.clear();
    }
    return true;
  }
  // A number goes out as the JSON writer prints the value read, not as typed in the text.
  void send_number(const bj::value& number) {
    if (visit_ == nullptr) return;
    written_.clear();
    json::write_compact(number, written_);
    send(JsonEvent::Kind::Number, written_);
  }

  const std::function<void(const JsonEvent&)>* visit_;
  std::string text_;     // the parts of the string or key being read
  std::string number_;   // the parts of the number being read
  std::string written_;  // the last number as written
};

// Reads `text` with `visit` (may be null); the reader's message when it
// refuses the text, empty when it takes it.
std::string read_events(std::string_view text, const std::function<void(const JsonEvent&)>* visit) {
  // The nesting limit is the one from the system's JSON reader, so both refuse the same deeply
  // nested texts.
  bj::parse_options options;
  options.max_depth = json::kMaxJsonDepth;
  bj::basic_parser<EventReader> parser(options, visit);
  bj::error_code ec;
  // With more set to false the buffer is the whole document. The parser may stop after one
  // complete value, so any unread bytes are reported as extra data.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bj::error::extra_data;
  return ec ? ec.message() : std::string();
}

}  // namespace

JsonScan scan_json(std::string_view text) {
  JsonScan scan;
  scan.error = read_events(text, nullptr);
  if (!scan.error.empty()) return scan;
  // The reader has already accepted the text, so its first non-blank byte decides the shape: '['
  // means an array, and anything else an object or scalar.
  std::size_t first = 0;
  while (first < text.size() && redaction::is_blank(text[first])) ++first;
  scan.shape = first < text.size() && text[first] == '[' ? JsonShape::Array : JsonShape::Other;
  return scan;
}

ArrayItems array_items(std::string_view text, std::size_t limit) {
  ArrayItems items;
  std::size_t pos = 0;
  // A non-blank byte before the first '[' means the text is not an array, and the result stays
  // empty.
  while (pos < text.size() && text[pos] != '[') {
    if (!redaction::is_blank(text[pos])) return items;
    ++pos;
  }
  if (pos == text.size()) return items;
  std::size_t depth = 0;
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;  // one past the last byte of the current item so far
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (redaction::is_blank(c)) continue;
    // A comma or closing bracket at depth 0 ends the current item. start is unset while only
    // blanks follow a comma, so "[]" counts zero items.
    if (depth == 0 && (c == ',' || c == ']')) {
      if (start != std::string_view::npos) {
        if (items.first.size() < limit) items.first.push_back(text.substr(start, end - start));
        ++items.count;
      }
      start = std::string_view::npos;
      if (c == ']') return items;
      continue;
    }
    if (start == std::string_view::npos) start = pos;
    // A string is skipped whole so the brackets and commas inside it do not count. A backslash
    // skips the next byte, so an escaped quote does not end the string.
    if (c == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\') ++pos;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    // end trails the last non-blank byte, so blanks before the comma stay out of the view. For
    // example, [ 1 , "a" ] yields the items 1 and "a", with a count of 2.
    end = pos + 1;
  }
  return items;
}

bool for_each_json_event(std::string_view text, const std::function<void(const JsonEvent&)>& visit) {
  return read_events(text, &visit).empty();
}

}  // namespace tolvark::compression
