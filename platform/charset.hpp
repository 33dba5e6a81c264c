#pragma once
// Text bodies in the charset their sender declared, turned into UTF-8 (iconv).

#include <optional>
#include <string>
#include <string_view>

namespace platform::charset {

// The `charset` parameter of a Content-Type value ("text/html; charset=ISO-8859-1"), lower-cased
// and without quotes; none when it is absent or not a plain charset name.
std::optional<std::string> charset_of(std::string_view content_type);

// `body` as UTF-8 text. A byte order mark decides first (UTF-8, UTF-16 LE or BE, UTF-32 LE or
// BE; the mark itself is dropped), then the declared charset of `content_type`; with neither,
// or a charset iconv does not know, the body is read as UTF-8. Bytes that do not decode become
// U+FFFD, one for each byte iconv refuses.
std::string decode_to_utf8(std::string_view body, std::string_view content_type);

// The same with the charset named directly (empty: UTF-8).
std::string decode_charset(std::string_view body, std::string_view charset);

}  // namespace platform::charset
