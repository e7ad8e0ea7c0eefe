/*
 * Keeps at most one idle parser per language name in a thread-local map, so each thread reuses its
 * own parsers without locking. Taking a parser removes its entry and hands over ownership.
 * Returning one stores it, replacing and deleting any parser already kept under that name.
 */
#include "compression/parser_cache.h"

#include <functional>
#include <string>
#include <unordered_map>

#include "base/string_map.h"

namespace tolvark::compression {
namespace {

using ParserMap = StringMap<ParserPtr>;

ParserMap& thread_parsers() {
  thread_local ParserMap parsers;
  return parsers;
}

}  // namespace

ParserPtr take_parser_from_cache(std::string_view language_name) {
  ParserMap& parsers = thread_parsers();
  auto found = parsers.find(language_name);
  if (found == parsers.end()) return nullptr;
  ParserPtr parser = std::move(found->second);
  parsers.erase(found);
  return parser;
}

void return_parser_to_cache(std::string_view language_name, ParserPtr parser) {
  ParserMap& parsers = thread_parsers();
  auto found = parsers.find(language_name);
  if (found == parsers.end()) {
    parsers.emplace(std::string(language_name), std::move(parser));
  } else {
    found->second = std::move(parser);  // deletes the parser stored before
  }
}

}  // namespace tolvark::compression
