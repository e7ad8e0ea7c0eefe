// Tool results whose syntax trees have a node with 65,536 children or more:
// the tree-sitter runtime that Debian 12 ships corrupts the heap when it
// frees such a tree. One per grammar, each led by lines that make the content
// router take it for code, language detection pick that grammar, and the code
// compressor find one function body to elide; the junk lines after them stay.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvark::testing {

struct WideTreeInput {
  const char* language;
  std::string text;
  std::string compressed;  // what the code compressor makes of it
};

inline std::vector<WideTreeInput> wide_tree_inputs() {
  auto repeat = [](const std::string& unit, int count) {
    std::string out;
    out.reserve(unit.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out += unit;
    return out;
  };
  const std::string labels = repeat("a:\n", 32768);
  const std::string broken_defs = repeat("def f(:\n", 65536);
  return {
      {"python", "import os\ndef f():\n    return 1\n" + labels,
       "import os\ndef f():\n    /* ... */\n" + labels},
      {"javascript", "function f() {\n  return 1;\n}\n" + labels,
       "function f() {/* ... */}\n" + labels},
      {"rust", "use x;\nfn f() {\n    g();\n}\n" + broken_defs, "use x;\nfn f() {/* ... */}\n" + broken_defs},
  };
}

}  // namespace tolvark::testing
