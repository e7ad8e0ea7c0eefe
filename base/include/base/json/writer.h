// The one JSON writer of the system.
//
// Object keys come out sorted by their bytes at every depth. Integers are
// written in plain decimal. Floating numbers get their shortest round-trip
// digits, positionally with a fraction (1.0, 0.00001) when 1e-5 <= |x| < 1e16
// and as mantissa and exponent otherwise (1e16, 1.5e-7); -0.0 stays -0.0 and a
// number that is not finite is written as null. Strings escape the quotation
// mark, the backslash and \n \r \t \b \f, other control characters as
// \u00xx; everything else is raw UTF-8, and invalid UTF-8 is replaced by
// U+FFFD, never refused.
//
// Writing never fails. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tolvark::json {

// Appends the compact form (no white space at all) of `value` to `out`.
void write_compact(const boost::json::value& value, std::string& out);
std::string to_compact(const boost::json::value& value);

// Two-space indented form: "key": value, one member or item per line, empty
// containers as {} and [], no line end after the last brace.
std::string to_pretty(const boost::json::value& value);

// Appends `text` as a quoted, escaped JSON string.
void write_string(std::string_view text, std::string& out);

// Appends a floating number in the layout described above.
void write_double(double number, std::string& out);

}  // namespace tolvark::json
