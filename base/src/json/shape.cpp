#include "base/json/shape.h"

#include <algorithm>
#include <cstring>

namespace tolvark::json {

namespace {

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
  bool in_scalar = false;  // inside a number or a literal
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        ++shape.items;
        p = past_string(p, end);
        in_scalar = false;
        break;
      case '{':
      case '[':
        ++shape.items;
        shape.depth = std::max(shape.depth, ++depth);
        in_scalar = false;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        in_scalar = false;
        break;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r': in_scalar = false; break;
      default:
        if (!in_scalar) ++shape.items;
        in_scalar = true;
        break;
    }
  }
  return shape;
}

}  // namespace tolvark::json
