// The strict JSON reader every part of the system parses with.
//
// The whole text must be exactly one JSON value, with only blanks, tabs,
// carriage returns and line feeds around it: no byte-order mark, no comments,
// no trailing commas, no invalid UTF-8. Numbers that overflow to infinity are
// refused, as is nesting deeper than kMaxJsonDepth. When an object holds a key
// twice the last value wins. Objects keep the order in which their keys were
// read; the writer sorts keys when it emits them.
//
// Two readers make it up. A single-pass reader takes the texts it is sure
// of; any text it is not sure of (every text that is refused, and numbers at
// the edges of the double range) goes to a reader built on Boost.JSON's
// basic_parser, whose answer stands, so refusals carry Boost's wording.
// Both build values the same way, through a boost::json::value_stack.
//
// Safe to call from any thread; it keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "base/result.h"

namespace tolvark::json {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses `text`. The error carries the reader's message, such as "syntax error"
// or "number out of range"; callers add their own prefix.
Result<boost::json::value> parse_json(std::string_view text);

// Same, with the value and everything in it allocated from `storage`, so a
// monotonic resource makes the whole parse one arena. The value keeps
// `storage` alive. Accepts, refuses and reports exactly as the form above.
// A refused text may leave unused blocks in a monotonic `storage`.
Result<boost::json::value> parse_json(std::string_view text, boost::json::storage_ptr storage);

// The two readers parse_json is made of, for tests that compare them.
//
// The single-pass reader: the value, or nullopt when it leaves the text to
// the other reader.
std::optional<boost::json::value> parse_json_single_pass(std::string_view text, boost::json::storage_ptr storage);
// The reader built on basic_parser; its answer is parse_json's for any text.
Result<boost::json::value> parse_json_with_boost(std::string_view text, boost::json::storage_ptr storage);

}  // namespace tolvark::json
