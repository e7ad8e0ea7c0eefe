// Feeds the code compressor any text in each language it knows; the first
// byte picks the language. The compressor must not fail, must return within
// the bounds it keeps (checked by the fuzzer's own -timeout), and must hold
// and allocate no more than fixed multiples of the text (checked here): a
// parse that piles up memory, or allocates and frees it again and again,
// far past what the text's own tokens need is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "allocation_bound.h"
#include "tolvark/compressors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kLanguages[] = {"rust", "python", "javascript", "typescript"};
  static tolvark::fuzzing::AllocationMeter meter;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view language = kLanguages[data[0] % 4];
  // A syntax tree takes some hundreds of bytes per token; the parser's
  // stacks and the result come on top. A parse is stopped past its memory
  // budget (kParseMemoryPerByte per byte plus kParseMemoryBase), a little
  // after the budget is reached; what it allocated and freed on the way
  // there is bounded by a multiple of that.
  meter.bound("compress_code_content", text.size(), {512, 8 << 20}, {16384, 128 << 20},
              [&] { tolvark::compression::compress_code_content(text, language); });
  return 0;
}
