#pragma once
// Small text helpers over UTF-8 byte strings.

#include <string>
#include <string_view>

namespace platform::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF). Otherwise false, and `error` (when given) describes the first
// fault: "invalid utf-8 sequence of N bytes from index I" for a sequence that
// cannot go on, or "incomplete utf-8 byte sequence from index I" for one cut off by
// the end of the input; I is the length of the valid prefix.
bool is_valid_utf8(std::string_view bytes, std::string* error = nullptr);

// `text` without Unicode white space (the White_Space property: ASCII blanks and
// line ends, NEL, NBSP, the U+2000 spaces, line and paragraph separators and so on)
// at both ends. `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

}  // namespace platform::text
