#pragma once
// Small text helpers over UTF-8 byte strings.

#include <cstddef>
#include <optional>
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

// The number of code points of the valid UTF-8 `text`.
std::size_t code_points(std::string_view text);

// A display hint of a secret: the bytes before `head_end` and from `tail_start` on, with
// "..." between. The head is shortened and the tail start moved forward to character
// boundaries, so a multi-byte character is never split. Needs head_end <= tail_start <=
// text.size().
std::string elide_middle(std::string_view text, std::size_t head_end, std::size_t tail_start);
// The byte offset after the first `count` code points of `text` (its size when shorter).
std::size_t offset_after_chars(std::string_view text, std::size_t count);
// The byte offset where the last `count` code points of `text` begin (0 when shorter).
std::size_t offset_of_last_chars(std::string_view text, std::size_t count);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD: one replacement
// for each maximal part of a sequence that cannot go on, and one for a sequence cut off
// by the end (the substitution of the Unicode standard's "U+FFFD substitution of
// maximal subparts").
std::string from_utf8_lossy(std::string_view bytes);

// `text` for a LIKE or ILIKE pattern that matches it literally ("a\%b" for "a%b"): the
// wildcards "%" and "_" and the escape character "\" each get a "\" before them. Use it with
// `LIKE … ESCAPE '\'` (PostgreSQL's default escape character), adding the pattern's own
// wildcards around it: `'%' || $1 || '%'`.
std::string like_literal(std::string_view text);

// Bytes in, complete lines out: a line is the bytes before a "\n" (which is dropped),
// decoded with from_utf8_lossy. The unfinished tail waits for the next block, so a
// character whose bytes arrive in two blocks is decoded whole.
//
//   LineSplitter lines;
//   lines.feed(block);
//   while (auto line = lines.next_line()) handle(*line);
class LineSplitter {
 public:
  void feed(std::string_view bytes);
  // The next complete line, or none until more bytes are fed.
  std::optional<std::string> next_line();
  // The bytes after the last complete line taken.
  std::string_view tail() const;

 private:
  std::string pending_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from here on may hold a "\n"
};

}  // namespace platform::text
