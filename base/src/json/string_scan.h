// The one test both the reader and the writer make of string bytes, one at
// a time or 16 at a time: which bytes a JSON string cannot hold as they are
// or that need a closer look (control bytes, '"', '\\', and bytes of 0x80
// and above). Internal to json/.
#pragma once

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvark::json::detail {

// True for the bytes that need attention.
inline constexpr std::array<bool, 256> kNeedsAttention = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

#if defined(__SSE2__)
// Bit i set when byte i of `block` is below 0x20, '"', '\\' or 0x80 and
// above (the signed comparison catches the high bytes with the control
// bytes).
inline unsigned attention_mask(__m128i block) {
  __m128i low = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}
#endif

}  // namespace tolvark::json::detail
