// The YAML 1.2 core schema: what a plain scalar's text means (null, boolean,
// integer, floating number or string), and which tags belong to the schema.
//
// Plain functions without state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvark::yaml {

enum class ScalarKind : std::uint8_t { Null, Bool, Int, Float, String };

// An integer of any size: its sign and, when it fits, its magnitude.
struct Integer {
  bool negative = false;
  bool fits = true;  // false when the magnitude needs more than 64 bits
  std::uint64_t magnitude = 0;
};

struct Scalar {
  ScalarKind kind = ScalarKind::String;
  bool boolean = false;  // kind Bool
  Integer integer;       // kind Int
  double number = 0;     // kind Float
};

// Resolves plain scalar text by the core schema:
// - null: "", "~", "null", "Null", "NULL";
// - boolean: "true", "True", "TRUE", "false", "False", "FALSE" (nothing else,
//   not yes, no, on or off);
// - integer: decimal digits, or "0x" with hexadecimal, "0o" with octal or "0b"
//   with binary digits, each with an optional sign;
// - floating number: decimal digits with an optional fraction and exponent,
//   ".inf", ".Inf", ".INF" with an optional sign, ".nan", ".NaN", ".NAN";
//   a number too large for a double is infinite, one too small is zero;
// - anything else is a string.
Scalar resolve_plain(std::string_view text);

// True for the schema's own tags ("tag:yaml.org,2002:" with str, int, float,
// bool, null, seq or map) and for the non-specific tag "!".
bool is_core_tag(std::string_view tag);

// True for the tags that make a scalar a string whatever its text: "!!str"
// (in full, "tag:yaml.org,2002:str") and "!".
bool is_string_tag(std::string_view tag);

// The integer in decimal, with "-" when negative and not zero; an integer that
// does not fit in 64 bits is given as `written`, the text it was read from.
std::string integer_text(const Integer& integer, std::string_view written);

// The integer as a double (`written` is the text it was read from, needed
// when it does not fit in 64 bits).
double integer_to_double(const Integer& integer, std::string_view written);

}  // namespace tolvark::yaml
