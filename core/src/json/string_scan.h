// The one test both the reader and the writer make of string bytes, 16 at a
// time: which bytes a JSON string cannot hold as they are or that need a
// closer look (control bytes, '"', '\\', and bytes of 0x80 and above).
// Internal to json/.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace tolvark::json::detail {

// Bit i set when byte i of `block` is below 0x20, '"', '\\' or 0x80 and
// above (the signed comparison catches the high bytes with the control
// bytes).
inline unsigned attention_mask(__m128i block) {
  __m128i low = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}

}  // namespace tolvark::json::detail
#endif
