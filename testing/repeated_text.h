// Long test inputs made of one piece of text written many times over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvark::testing {

// `piece`, `times` times over.
inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace tolvark::testing
