#include "base/json/shape.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolvark::json {

namespace {

// What a byte outside a string is to the shape.
enum ByteClass : unsigned char { kScalar, kBetween, kQuote, kOpen, kClose };

constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> table{};
  table.fill(kScalar);
  for (char c : {',', ':', ' ', '\t', '\n', '\r'}) table[static_cast<unsigned char>(c)] = kBetween;
  table['"'] = kQuote;
  table['{'] = kOpen;
  table['['] = kOpen;
  table['}'] = kClose;
  table[']'] = kClose;
  return table;
}();

ByteClass class_of(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// Just past the quotation mark that closes the string whose body starts at
// `p`; `end` when it is not closed.
const char* past_string(const char* p, const char* end) {
  while (p < end) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (quote == nullptr) return end;
    // Escaped when an odd number of backslashes stands before it.
    const char* before = quote;
    while (before > p && before[-1] == '\\') --before;
    if ((quote - before) % 2 == 0) return quote + 1;
    p = quote + 1;
  }
  return end;
}

}  // namespace

JsonShape measure_json(std::string_view text) {
  JsonShape shape;
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (class_of(*p++)) {
      case kScalar:
        // A number or a literal: one value, whatever its length.
        ++shape.items;
        while (p < end && class_of(*p) == kScalar) ++p;
        break;
      case kBetween: break;
      case kQuote:
        ++shape.items;
        p = past_string(p, end);
        break;
      case kOpen:
        ++shape.items;
        shape.depth = std::max(shape.depth, ++depth);
        break;
      case kClose:
        if (depth > 0) --depth;
        break;
    }
  }
  return shape;
}

}  // namespace tolvark::json
