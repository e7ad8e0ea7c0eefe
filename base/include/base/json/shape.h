// What a JSON text would cost as a tree, read from its bytes before any
// tree is built: a caller that takes text from outside can refuse one whose
// tree would weigh many times the text.
//
// Safe to call from any thread; it keeps no state.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvark::json {

struct JsonShape {
  std::size_t items = 0;  // values, and the keys of object members
  std::size_t depth = 0;  // most arrays and objects open at once; 0 for a scalar
};

// The shape of `text`, in one pass over its bytes, in constant memory and
// without recursion. Exact for a text the reader (reader.h) takes; for any
// other text the counts are what its bytes look like, never more items than
// it has bytes.
JsonShape measure_json(std::string_view text);

}  // namespace tolvark::json
