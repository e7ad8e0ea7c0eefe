// ASCII helpers for protocol text (header names, media types, hosts).
#pragma once

#include <string>
#include <string_view>

namespace tolvark::proxy::http {

// `text` with A-Z turned into a-z; other bytes unchanged.
inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `text` without leading and trailing blanks and tabs.
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when every byte of `text` is a tab or a visible ASCII character (space
// to tilde): a header value that can be read as text and written out again
// without changing the message's framing. The empty text counts as visible.
inline bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace tolvark::proxy::http
