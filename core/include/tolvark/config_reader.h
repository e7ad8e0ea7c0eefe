// Reading a configuration from its YAML text.
#pragma once

#include <string_view>

#include "base/result.h"
#include "tolvark/config.h"

namespace tolvark {

// Reads one YAML text (UTF-8) into a TolvarkConfig. Keys the records do not
// know are skipped with whatever they hold; absent keys take their defaults,
// so an empty text (or one of comments only) gives the default configuration.
//
// The first problem ends reading with one error message and nothing of the
// configuration: a syntax error (the YAML parser's own text), more than one
// document, nesting or alias expansion past their limits, an alias without
// anchor, a missing required or duplicated key, a node of the wrong shape or
// scalar kind, an unknown enumeration word, a number out of range. The
// message reads "path: message at line L column C", the path of keys from the
// root ("loop_detection.rules[1]") left out at the root and the position left
// out at line 1 column 1.
//
// Keeps no state and never logs; safe to call from any number of threads.
Result<TolvarkConfig> parse_config_yaml(std::string_view text);

}  // namespace tolvark
