// The strict JSON reader every part of the system parses with.
//
// The whole text must be exactly one JSON value, with only blanks, tabs,
// carriage returns and line feeds around it: no byte-order mark, no comments,
// no trailing commas, no invalid UTF-8. Numbers that overflow to infinity are
// refused, as is nesting deeper than kMaxJsonDepth. When an object holds a key
// twice the last value wins. Objects keep the order in which their keys were
// read; the writer sorts keys when it emits them.
//
// Safe to call from any thread; it keeps no state.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/result.h"

namespace tolvark::json {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses `text`. The error carries the reader's message, such as "syntax error"
// or "number out of range"; callers add their own prefix.
Result<boost::json::value> parse_json(std::string_view text);

}  // namespace tolvark::json
