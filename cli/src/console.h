// Where the front end writes. Its messages, boxes and reports go to standard
// error; standard output carries only what shells or programs read (the export
// lines of `init`), so that `eval "$(tolvark init)"` sees nothing else.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tolvark::cli {

// Writes the formatted text to standard error. A failed write (a terminal
// that has hung up, a closed pipe) is ignored: the command goes on with what
// it was doing, such as putting an agent's configuration back.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Writes `line` and a line feed to standard output and flushes it.
void print_output_line(std::string_view line);

// The three-line title box: "  ╔" + 49 × "═" + "╗", `title_line`, "  ╚" + 49 × "═"
// + "╝", each ending in a line feed.
std::string title_box(std::string_view title_line);

}  // namespace tolvark::cli
