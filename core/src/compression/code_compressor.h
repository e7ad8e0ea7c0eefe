// The limits of the code compressor (tolvark/compressors.h). It parses with
// tree-sitter (Rust, Python, and the JavaScript grammar also for TypeScript)
// and never fails: whenever it cannot do better it returns the text
// unchanged. Each thread reuses its own parsers (compression/parser_cache.h).
#pragma once

#include <cstddef>
#include <string_view>

#include "tolvark/compressors.h"

namespace tolvark::compression {

// What replaces each elided body.
inline constexpr std::string_view kElisionMarker = "/* ... */";

// Texts shorter than this, or with fewer lines, are returned unchanged.
inline constexpr std::size_t kMinCodeBytes = 30;
inline constexpr std::size_t kMinCodeLines = 6;

// Texts longer than this are returned unchanged without a parse, as if the
// parse had run out of time. The runtime checks its time limit only every
// hundred parse actions, and some actions take time linear in the text, so
// the limit alone does not bound a parse of a long text.
inline constexpr std::size_t kMaxCodeBytes = std::size_t{1} << 20;

// Texts that may hold a run of more comments than this, with no code in
// between, are returned unchanged without a parse. The parser moves the whole
// run on its stack again for each reduction that the token after it
// triggers, and one token can trigger as many reductions as the text has
// nesting; the parser looks at its time limit only every hundred steps, so
// with long runs a parse ran on for seconds past its limit. A run of this
// length keeps the steps between two looks at the clock to milliseconds.
inline constexpr std::size_t kMaxCommentRun = 1000;

// What a parse may hold at once: this many bytes per byte of text plus a
// base, well above what source code of any kind needs. A parse that holds
// more is stopped and the text returned unchanged (see
// compression/parse_memory.h): a chain nested to the right followed by a run
// of comments makes the parser pile up memory with the product of the two
// (25 MB for 6 KB), and freeing that took longer than the time limit.
inline constexpr std::size_t kParseMemoryPerByte = 384;
inline constexpr std::size_t kParseMemoryBase = std::size_t{4} << 20;

// Bodies shorter than this many bytes are kept.
inline constexpr std::size_t kMinElidedBodyBytes = 5;

}  // namespace tolvark::compression
