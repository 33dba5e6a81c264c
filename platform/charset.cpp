/*
 * Turns a body of bytes into UTF-8 text. A byte order mark at the start decides the encoding, then
 * the charset parameter of the content type, and failing both the body is taken as UTF-8. Other
 * encodings go through iconv, piece by piece, and bytes that do not decode become replacement
 * characters instead of failing the whole body.
 */
#include "platform/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/text.hpp"

namespace platform::charset {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters: `tolower` is undefined for negative values, which a plain char above 0x7F
  // may have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A name iconv may be given: letters, digits and . _ - : + only, so no "//TRANSLIT" or other
// suffixes of its own reach it.
bool plain_name(std::string_view s) {
  return !s.empty() && s.size() <= 40 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == ':' ||
           c == '+';
  });
}

bool is_utf8_name(std::string_view name) {
  // Compares lower-case names, so callers lower the name first.
  return name.empty() || name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8";
}

struct IconvHandle {
  iconv_t cd;
  explicit IconvHandle(const std::string& from) : cd(iconv_open("UTF-8", from.c_str())) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd);
  }
  // `iconv_open` reports failure as -1, not null; such a handle must not be closed.
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

}  // namespace

// Steps from semicolon to semicolon. For `text/html; charset="ISO-8859-1"` the first is at 9, the
// parameter after it matches, and the unquoted, lowered `iso-8859-1` is returned.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ws(rest.substr(0, next));
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && lower_ascii(trim_ws(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ws(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // The first charset parameter decides: an unusable name ends the search, even if another
      // follows.
      if (!plain_name(value)) return std::nullopt;
      return lower_ascii(value);
    }
    // `next` counts from the character after `at`. In `a; b=c; charset=x`, `at` is 1 and `next` is
    // 4, giving 6, the second semicolon.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return std::nullopt;
}

std::string decode_charset(std::string_view body, std::string_view charset) {
  const std::string name = lower_ascii(charset);
  if (is_utf8_name(name) || !plain_name(name)) return text::from_utf8_lossy(body);
  IconvHandle handle(name);
  if (!handle.ok()) return text::from_utf8_lossy(body);
  std::string out;
  // Room for some growth, as a single-byte letter above 0x7F takes two or more bytes in UTF-8.
  out.reserve(body.size() + body.size() / 2);
  char buffer[4096];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t r = iconv(handle.cd, &in, &in_left, &to, &to_left);
    // iconv moves its pointers even when it reports an error, so what it wrote before stopping is
    // kept first.
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (r != static_cast<std::size_t>(-1)) continue;
    // Only the buffer was full: 6000 ASCII letters in a single-byte charset give 4096 in one round
    // and 1904 in the next.
    if (errno == E2BIG) continue;
    // EILSEQ (a byte that does not decode) or EINVAL (a sequence cut off by the end): one
    // replacement, and on after the byte.
    out.append(kReplacement);
    ++in;
    --in_left;
    // Puts the decoder back in its initial state, so a shift state from before the bad byte does
    // not colour what follows.
    iconv(handle.cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful decoder's pending output.
  char* to = buffer;
  std::size_t to_left = sizeof buffer;
  iconv(handle.cd, nullptr, nullptr, &to, &to_left);
  out.append(buffer, static_cast<std::size_t>(to - buffer));
  // What iconv wrote is UTF-8; a pass of the validator costs little and keeps that promise.
  return text::from_utf8_lossy(out);
}

std::string decode_to_utf8(std::string_view body, std::string_view content_type) {
  auto starts = [&](std::string_view mark) { return body.substr(0, mark.size()) == mark; };
  if (starts("\xEF\xBB\xBF")) return text::from_utf8_lossy(body.substr(3));
  // The four-byte marks are tested before the two-byte ones, since the UTF-32LE mark begins with
  // the UTF-16LE mark. The length is given because a view made from the bare literal would end at
  // its first NUL.
  if (starts(std::string_view("\xFF\xFE\x00\x00", 4))) return decode_charset(body.substr(4), "utf-32le");
  if (starts(std::string_view("\x00\x00\xFE\xFF", 4))) return decode_charset(body.substr(4), "utf-32be");
  if (starts("\xFF\xFE")) return decode_charset(body.substr(2), "utf-16le");
  if (starts("\xFE\xFF")) return decode_charset(body.substr(2), "utf-16be");
  auto declared = charset_of(content_type);
  return decode_charset(body, declared ? *declared : "");
}

}  // namespace platform::charset
