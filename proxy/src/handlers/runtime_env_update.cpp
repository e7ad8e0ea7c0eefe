/*
 * Turns a JSON body into a RuntimeEnvUpdate and describes an update for the log. An object is read
 * by field name and an array by position; null or missing fields stay unset, and errors name the
 * field, the value found and what was expected. Repeated keys are caught by scanning the raw text
 * with a callback parser (OuterKeys), so the text passed in must be the one the value was parsed
 * from. The description hides the key and hides credentials and query values in URLs.
 */
#include "handlers/runtime_env_update.h"

#include <algorithm>

#include <array>
#include <limits>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace tolvark::proxy {

namespace bj = boost::json;

namespace {

constexpr std::string_view kUpdateName = "RuntimeEnvUpdate";
constexpr std::string_view kRedacted = "[REDACTED]";

// Field names in declaration order, which is also the order of the array form.
constexpr std::array<std::string_view, kRuntimeEnvFields> kFieldNames = {
    "max_repeats", "openai_base_url", "anthropic_base_url", "api_key", "force_sse"};

// Collects the keys of the outermost object of a JSON text, repeats kept;
// nested values are passed over.
class OuterKeys {
 public:
  // The basic_parser handler interface requires these limits; setting them to boost::json's own
  // maxima means the parser applies no bounds beyond the library's.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Keys seen while depth_ is 1, that is directly inside the outermost object, in text order.
  std::vector<std::string> keys;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return enter(); }
  bool on_object_end(std::size_t, bj::error_code&) { return leave(); }
  bool on_array_begin(bj::error_code&) { return enter(); }
  bool on_array_end(std::size_t, bj::error_code&) { return leave(); }
  // A key may arrive in pieces; the pieces gather in key_ until on_key brings the last one.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      keys.push_back(std::move(key_));
      key_.clear();
    }
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  // Open objects and arrays around the current token; a key at depth 2 or more belongs to a nested
  // object and is skipped.
  std::size_t depth_ = 0;
  std::string key_;
};

// The keys of the outermost object of `text`, in order and with repeats; empty
// when the text is not a JSON object.
std::vector<std::string> outer_keys(std::string_view text) {
  bj::parse_options options;
  options.max_depth = json::kMaxJsonDepth;
  bj::basic_parser<OuterKeys> parser(options);
  bj::error_code ec;
  // The whole text is given as final input; nesting beyond json::kMaxJsonDepth or a syntax error
  // sets ec, and then no keys are reported.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return {};
  return std::move(parser.handler().keys);
}

// How a value shows in an error text.
std::string found(const bj::value& value) {
  // For example, 5 gives integer `5`, true gives boolean `true`, and a string is quoted and
  // escaped as JSON.
  switch (value.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
      return fmt::format("integer `{}`", value.get_int64());
    case bj::kind::uint64:
      return fmt::format("integer `{}`", value.get_uint64());
    case bj::kind::double_: {
      std::string text = "floating point `";
      json::write_double(value.get_double(), text);
      return text + "`";
    }
    case bj::kind::string: {
      std::string text = "string ";
      json::write_string(std::string_view(value.get_string()), text);
      return text;
    }
    case bj::kind::array:
      return "sequence";
    case bj::kind::object:
      return "map";
  }
  return "value";
}

// For example, api_key set to 5 gives "api_key: invalid type: integer `5`, expected a string".
Error invalid_type(std::string_view field, const bj::value& value, std::string_view expected) {
  return Error{fmt::format("{}: invalid type: {}, expected {}", field, found(value), expected)};
}

// Stores `value` (not null) into field `index` of `update`; an error when it
// has the wrong type or range.
Result<bool> read_field(std::size_t index, const bj::value& value, RuntimeEnvUpdate& update) {
  // index follows kFieldNames: 0 is max_repeats, 1 to 3 are the strings, and every other index is
  // force_sse.
  std::string_view field = kFieldNames[index];
  switch (index) {
    case 0: {
      // max_repeats must fit a u32: a number out of range is an invalid value, e.g. -1 gives
      // "max_repeats: invalid value: integer `-1`, expected u32", while 2.0 or "2" is an invalid
      // type.
      constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
      // boost::json parses a non-negative integer as int64 when it fits, so from parsed text this
      // branch sees only larger ones.
      if (const auto* n = value.if_uint64()) {
        if (*n > kLargest) return Error{fmt::format("{}: invalid value: {}, expected u32", field, found(value))};
        update.max_repeats = static_cast<std::uint32_t>(*n);
      } else if (const auto* n = value.if_int64()) {
        if (*n < 0 || static_cast<std::uint64_t>(*n) > kLargest) {
          return Error{fmt::format("{}: invalid value: {}, expected u32", field, found(value))};
        }
        update.max_repeats = static_cast<std::uint32_t>(*n);
      } else {
        return invalid_type(field, value, "u32");
      }
      return true;
    }
    case 1:
    case 2:
    case 3: {
      const auto* text = value.if_string();
      if (text == nullptr) return invalid_type(field, value, "a string");
      std::string stored(text->data(), text->size());
      if (index == 1) update.openai_base_url = std::move(stored);
      if (index == 2) update.anthropic_base_url = std::move(stored);
      if (index == 3) update.api_key = std::move(stored);
      return true;
    }
    default: {
      const auto* flag = value.if_bool();
      if (flag == nullptr) return invalid_type(field, value, "a boolean");
      update.force_sse = *flag;
      return true;
    }
  }
}

Result<RuntimeEnvUpdate> read_object(const bj::object& object, std::string_view text) {
  std::array<bool, kRuntimeEnvFields> seen{};
  // Only known field names are counted; unknown keys, repeated or not, are ignored.
  // {"api_key":"a","api_key":"b"} gives "duplicate field `api_key`" before any value is read.
  for (const std::string& key : outer_keys(text)) {
    for (std::size_t i = 0; i < kRuntimeEnvFields; ++i) {
      if (key != kFieldNames[i]) continue;
      if (seen[i]) return Error{fmt::format("duplicate field `{}`", key)};
      seen[i] = true;
    }
  }
  RuntimeEnvUpdate update;
  // Fields are read in declaration order, so with several bad ones the error names the first in
  // kFieldNames, not the first in the body.
  for (std::size_t i = 0; i < kRuntimeEnvFields; ++i) {
    const bj::value* value = object.if_contains(kFieldNames[i]);
    // A null value means the same as a missing key: the field stays unset.
    if (value == nullptr || value->is_null()) continue;
    auto stored = read_field(i, *value, update);
    if (!stored.ok()) return Error{stored.error()};
  }
  return update;
}

Result<RuntimeEnvUpdate> read_array(const bj::array& array) {
  // More values than fields are refused like fewer: a longer array is not an
  // update this endpoint understands, and ignoring the rest could hide a
  // mistake in the caller's order of values.
  if (array.size() != kRuntimeEnvFields) {
    return Error{fmt::format("invalid length {}, expected struct {} with {} elements", array.size(), kUpdateName,
                             kRuntimeEnvFields)};
  }
  RuntimeEnvUpdate update;
  for (std::size_t i = 0; i < kRuntimeEnvFields; ++i) {
    // Null at a position leaves that field unset.
    if (array[i].is_null()) continue;
    auto stored = read_field(i, array[i], update);
    if (!stored.ok()) return Error{stored.error()};
  }
  return update;
}

// Appends "name: None" or "name: Some(...)" with the text quoted and escaped as a JSON string.
void describe_text(std::string_view name, const std::optional<std::string>& text, std::string& out) {
  out += name;
  out += ": ";
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  json::write_string(*text, out);
  out += ")";
}

}  // namespace

Result<RuntimeEnvUpdate> read_runtime_env_update(const bj::value& value, std::string_view text) {
  // Any other kind is refused, e.g. the string "x" gives "invalid type: string "x", expected
  // struct RuntimeEnvUpdate".
  if (const auto* object = value.if_object()) return read_object(*object, text);
  if (const auto* array = value.if_array()) return read_array(*array);
  return Error{fmt::format("invalid type: {}, expected struct {}", found(value), kUpdateName)};
}

std::string redact_url_secrets(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, authority_end - start);
  // The last '@' is taken, so an '@' inside the password is hidden too.
  std::size_t at = authority.rfind('@');
  std::string out(url.substr(0, start));
  if (at != std::string_view::npos) {
    out += kRedacted;
    authority.remove_prefix(at);
  }
  out += authority;

  std::string_view rest = url.substr(authority_end);
  std::size_t fragment = std::min(rest.find('#'), rest.size());
  // A '?' after the '#' belongs to the fragment, so the query ends at the fragment.
  std::size_t query = std::min(rest.find('?'), fragment);
  out += rest.substr(0, query);
  if (query < fragment) {
    // Each parameter keeps its name; its value (a parameter without a name
    // is all value) is replaced.
    out += '?';
    std::string_view parameters = rest.substr(query + 1, fragment - query - 1);
    while (true) {
      std::size_t end = std::min(parameters.find('&'), parameters.size());
      std::string_view parameter = parameters.substr(0, end);
      std::size_t equals = parameter.find('=');
      if (equals != std::string_view::npos) out += parameter.substr(0, equals + 1);
      // "a=" keeps just "a=" and an empty parameter adds nothing; for a parameter without '=',
      // equals is npos and npos + 1 wraps to 0, so any nonempty one is replaced whole.
      if (!parameter.empty() && equals + 1 != parameter.size()) out += kRedacted;
      if (end == parameters.size()) break;
      out += '&';
      parameters.remove_prefix(end + 1);
    }
  }
  out += rest.substr(fragment);
  return out;
}

// For example, only api_key set gives "RuntimeEnvUpdate { max_repeats: None, openai_base_url:
// None, anthropic_base_url: None, api_key: Some("[REDACTED]"), force_sse: None }"; the key's text
// never appears.
std::string describe_runtime_env_update(const RuntimeEnvUpdate& update) {
  auto redacted_url = [](const std::optional<std::string>& url) -> std::optional<std::string> {
    if (!url) return std::nullopt;
    return redact_url_secrets(*url);
  };
  std::string out(kUpdateName);
  out += " { max_repeats: ";
  out += update.max_repeats ? fmt::format("Some({})", *update.max_repeats) : "None";
  out += ", ";
  describe_text("openai_base_url", redacted_url(update.openai_base_url), out);
  out += ", ";
  describe_text("anthropic_base_url", redacted_url(update.anthropic_base_url), out);
  out += ", ";
  describe_text("api_key", update.api_key ? std::optional<std::string>(kRedacted) : std::nullopt, out);
  out += ", force_sse: ";
  out += update.force_sse ? (*update.force_sse ? "Some(true)" : "Some(false)") : "None";
  out += " }";
  return out;
}

}  // namespace tolvark::proxy
