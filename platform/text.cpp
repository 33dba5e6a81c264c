#include "platform/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace platform::text {

namespace {

bool in(unsigned char byte, unsigned char lo, unsigned char hi) {
  return byte >= lo && byte <= hi;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the code point starting at `pos` of valid UTF-8 and returns its length.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
  if (pos + len > text.size()) {  // not valid UTF-8: take the byte alone, as no white space
    out = 0xfffd;
    return 1;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3f);
  out = c;
  return len;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// The first ill-formed sequence of `bytes` at or after `from`: where it starts and how
// many bytes it spans before the byte that cannot go on (0: cut off by the end).
struct Fault {
  std::size_t at = 0;
  std::size_t length = 0;
};

std::optional<Fault> first_fault(std::string_view bytes, std::size_t from) {
  const std::size_t n = bytes.size();
  std::size_t i = from;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char b0 = at(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Range of the second byte and the total length, after the well-formed
    // sequences of the Unicode standard (table 3-7).
    unsigned char lo = 0x80, hi = 0xbf;
    std::size_t len = 0;
    if (in(b0, 0xc2, 0xdf)) {
      len = 2;
    } else if (b0 == 0xe0) {
      len = 3, lo = 0xa0;
    } else if (in(b0, 0xe1, 0xec) || in(b0, 0xee, 0xef)) {
      len = 3;
    } else if (b0 == 0xed) {
      len = 3, hi = 0x9f;
    } else if (b0 == 0xf0) {
      len = 4, lo = 0x90;
    } else if (in(b0, 0xf1, 0xf3)) {
      len = 4;
    } else if (b0 == 0xf4) {
      len = 4, hi = 0x8f;
    } else {
      return Fault{i, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Fault{i, 0};
      unsigned char b = at(i + k);
      bool ok = k == 1 ? in(b, lo, hi) : is_continuation(b);
      if (!ok) return Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes, std::string* error) {
  auto fault = first_fault(bytes, 0);
  if (!fault) return true;
  if (error) {
    *error = fault->length == 0 ? "incomplete utf-8 byte sequence from index " + std::to_string(fault->at)
                                : "invalid utf-8 sequence of " + std::to_string(fault->length) +
                                      " bytes from index " + std::to_string(fault->at);
  }
  return false;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    char32_t c = 0;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string elide_middle(std::string_view text, std::size_t head_end, std::size_t tail_start) {
  while (head_end > 0 && head_end < text.size() &&
         is_continuation(static_cast<unsigned char>(text[head_end])))
    --head_end;
  while (tail_start < text.size() && is_continuation(static_cast<unsigned char>(text[tail_start])))
    ++tail_start;
  std::string out(text.substr(0, head_end));
  out += "...";
  out += text.substr(tail_start);
  return out;
}

std::size_t offset_after_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i])) && seen++ == count) break;
  }
  return i;
}

std::size_t offset_of_last_chars(std::string_view text, std::size_t count) {
  if (count == 0) return text.size();
  std::size_t i = text.size();
  std::size_t seen = 0;
  while (i > 0) {
    --i;
    if (!is_continuation(static_cast<unsigned char>(text[i])) && ++seen == count) return i;
  }
  return 0;
}

std::string from_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto fault = first_fault(bytes, i);
    if (!fault) {
      out.append(bytes.substr(i));
      break;
    }
    out.append(bytes.substr(i, fault->at - i));
    out.append(kReplacement);
    if (fault->length == 0) break;  // the rest is one cut-off sequence
    i = fault->at + fault->length;
  }
  return out;
}

void LineSplitter::feed(std::string_view bytes) {
  pending_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
  pending_.append(bytes);
}

std::optional<std::string> LineSplitter::next_line() {
  auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string line = from_utf8_lossy(std::string_view(pending_).substr(start_, end - start_));
  start_ = end + 1;
  scanned_ = start_;
  return line;
}

std::string_view LineSplitter::tail() const {
  return std::string_view(pending_).substr(start_);
}

std::string like_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace platform::text
