// Turning a provider's reply bytes into text by the character set its
// content type names.
#pragma once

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
// invalid UTF-8 becomes U+FFFD. Never fails.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace tolvark::proxy
