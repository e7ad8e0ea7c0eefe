// The canonical argument text of a tool call: it lets two calls that differ
// only in key order, white space or a tool's volatile top-level fields
// compare equal; the call history compares calls by it. (The argument hash,
// which takes the text as received, is in tolvark/args_hash.h.)
//
// Pure functions without state: safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tolvark::loop_detection {

// Returns the canonical text of `args`. When `args` is one JSON value, that
// value is written compact with object keys sorted at every depth, after the
// names in `volatile_fields` have been removed from it when it is an object
// (top level only; nested objects and array items keep theirs). When `args`
// is not JSON (an empty text included) it is returned unchanged. Never fails.
std::string canonicalize_args(std::string_view args, const std::vector<std::string>& volatile_fields);

// Removes each name in `volatile_fields` from `value` when it is an object;
// absent names are ignored and any other value is left alone. Returns
// whether anything was removed.
bool remove_volatile_fields(boost::json::value& value, const std::vector<std::string>& volatile_fields);

// Returns the canonical text of a parsed value: its compact form, object keys
// in byte order at every depth, integers in plain decimal and other numbers
// in their shortest round-trip form (so 1e2 gives 100.0, not 100).
std::string write_canonical_json(const boost::json::value& value);

}  // namespace tolvark::loop_detection
