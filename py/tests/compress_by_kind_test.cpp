// The compressing behind the module's compress_text function, on inputs that
// the C++ tests can reach more cheaply than through the interpreter.
#include "compress_by_kind.h"

#include <chrono>

#include <gtest/gtest.h>

#include "wide_tree_inputs.h"

namespace tolvark::python {
namespace {

// Each parse gets all the time it needs, so that its tree is built and freed.
TEST(CompressByDetectedKind, CodeWithAVeryWideSyntaxTree) {
  for (const auto& input : tolvark::testing::wide_tree_inputs()) {
    EXPECT_EQ(compress_by_detected_kind(input.text, std::chrono::minutes(5)), input.compressed) << input.language;
  }
}

}  // namespace
}  // namespace tolvark::python
