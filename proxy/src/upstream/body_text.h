// Turning a provider's reply bytes into text by the character set its
// content type names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvark::proxy {

// The `charset` parameter of a content-type value, lower-cased and without
// quotes; empty when there is none.
std::string charset_of(std::string_view content_type);

// `body` as UTF-8 text. A windows-1252 family label (windows-1252, cp1252,
// iso-8859-1, latin1, us-ascii, ascii and their aliases, which the web treats
// as one encoding) is converted byte by byte; every other label, and no
// label, reads the bytes as UTF-8. A UTF-8 byte-order mark is dropped and
// invalid UTF-8 becomes U+FFFD. Never fails. Valid UTF-8 comes back as the
// very string given, without a copy.
std::string decode_body_text(std::string body, std::string_view content_type);

// Most bytes of a provider's text quoted in an error message, once written
// as a JSON string.
inline constexpr std::size_t kBodyExcerptBytes = 64 * 1024;

// The start of `body`, decoded as decode_body_text does, that stays within
// `limit` bytes once written as a JSON string (where a control byte takes
// six), ending at a character boundary. When that is not the whole body, the
// note " [... cut: the reply had <n> bytes]" follows. Reads no more of
// `body` than `limit` bytes.
std::string body_excerpt(std::string_view body, std::string_view content_type, std::size_t limit = kBodyExcerptBytes);

}  // namespace tolvark::proxy
