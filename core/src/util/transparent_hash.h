// A string hash for unordered containers keyed by std::string that can be
// searched with a std::string_view without building a temporary string.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tolvark {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace tolvark
