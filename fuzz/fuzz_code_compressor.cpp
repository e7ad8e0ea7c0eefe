// Feeds the code compressor any text in each language it knows; the first
// byte picks the language. The compressor must not fail, and must return
// within the bounds it keeps (checked by the fuzzer's own -timeout).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolvark/compressors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kLanguages[] = {"rust", "python", "javascript", "typescript"};
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  tolvark::compression::compress_code_content(text, kLanguages[data[0] % 4]);
  return 0;
}
