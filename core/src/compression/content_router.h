// The content router (detect_content_kind in tolvark/compressors.h) in the
// form the per-call routine uses: handing back where the items of a JSON
// array are, so that the crusher need not look for them again. The JSON test
// builds no tree: whatever the text, it costs a small constant of memory.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "compression/json_scan.h"
#include "tolvark/compressors.h"

namespace tolvark::compression {

struct DetectedContent {
  ContentKind kind = ContentKind::Text;
  // When kind is JsonArray: its first `item_limit` items (views into the
  // text) and their count; empty for every other kind.
  ArrayItems items;
};

// detect_content_kind() that also hands back the first `item_limit` items of
// a JSON array.
DetectedContent detect_content(std::string_view text, std::size_t item_limit = 0);

}  // namespace tolvark::compression
