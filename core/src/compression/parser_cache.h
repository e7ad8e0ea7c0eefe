// Per-thread cache of tree-sitter parsers for the code compressor.
//
// Each thread owns its own cache, a map from the language name exactly as a
// caller passed it ("js" and "javascript" are different keys) to a parser
// already set to that language. A parser is out of the cache while it is in
// use; the parsers still cached are deleted when their thread ends. Parsers
// never move between threads through the cache.
#pragma once

#include <memory>
#include <string_view>

#include <tree_sitter/api.h>

namespace tolvark::compression {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;

// Removes and returns the calling thread's parser for `language_name`, or
// null when the cache holds none.
ParserPtr take_parser_from_cache(std::string_view language_name);

// Stores `parser` in the calling thread's cache under `language_name`; a
// parser already stored under that name is deleted first.
void return_parser_to_cache(std::string_view language_name, ParserPtr parser);

}  // namespace tolvark::compression
