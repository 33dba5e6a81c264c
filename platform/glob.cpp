/*
 * Translates a glob into an RE2 expression in one left-to-right pass and matches whole paths
 * against the compiled program. Glob::compile calls to_regex, which walks the pattern by an index
 * that its helpers take by reference and move past what they read. Syntax errors leave through
 * glob_error with the full pattern in the text. A compiled program is immutable, so copies of a
 * Glob can share it.
 */
#include "platform/glob.hpp"

#include <re2/re2.h>

#include <cstdio>

namespace platform::glob {

namespace {

[[noreturn]] void glob_error(std::string_view pattern, std::string_view reason) {
  throw GlobError("error parsing glob '" + std::string(pattern) + "': " + std::string(reason));
}

// The code point at `i` (advanced past it); a byte that starts no valid sequence stands for
// itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and each further byte adds its low six bits: 0xC3 0xA9 gives 3,
  // then 3 << 6 | 0x29 = 0xE9. `i` must be below s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // A broken sequence uses up one byte only, so the bytes after it are read afresh.
    if ((b & 0xc0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += len;
  return cp;
}

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// A code point as a regular expression atom that means only itself.
std::string literal(char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_')
    return std::string(1, static_cast<char>(cp));
  // Everything else becomes a hex escape, "." for instance \x{2e}, so no regex operator gets
  // through, inside a class or outside.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
  return buf;
}

// "[…]" starting at `i` (on the "["); leaves `i` after the "]".
std::string char_class(std::string_view pattern, std::size_t& i) {
  std::size_t j = i + 1;
  std::string out = "[";
  if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
    out += '^';
    ++j;
  }
  // A "]" right after the opening or the negation is a member, so "[]a]" holds "]" and "a"; a
  // later one closes the class.
  bool first = true;
  while (true) {
    if (j >= pattern.size()) glob_error(pattern, "unclosed character class; missing ']'");
    if (pattern[j] == ']' && !first) break;
    first = false;
    char32_t lo = next_code_point(pattern, j);
    // A "-" makes a range only when an end follows it: "[a-]" holds "a" and "-".
    if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
      ++j;
      char32_t hi = next_code_point(pattern, j);
      if (lo > hi) glob_error(pattern, "invalid range; '" + utf8(lo) + "' > '" + utf8(hi) + "'");
      out += literal(lo) + "-" + literal(hi);
    } else {
      out += literal(lo);
    }
  }
  i = j + 1;
  return out + "]";
}

}  // namespace

std::string to_regex(std::string_view pattern, const Options& options) {
  const bool sep = options.literal_separator;
  std::string out;
  bool in_alternates = false;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 == pattern.size()) glob_error(pattern, "dangling '\\'");
      ++i;
      out += literal(next_code_point(pattern, i));
    } else if (ch == '*') {
      std::size_t run = 0;
      // Taken before the loop moves `i`, since it asks about the character ahead of the first
      // star.
      const bool at_component_start = i == 0 || pattern[i - 1] == '/';
      while (i < pattern.size() && pattern[i] == '*') {
        ++run;
        ++i;
      }
      if (run >= 2 && at_component_start && i < pattern.size() && pattern[i] == '/') {
        out += "(?:.*/)?";
        ++i;
      } else if (sep && !(run >= 2 && at_component_start && i == pattern.size())) {
        out += "[^/]*";
      } else {
        out += ".*";
      }
    } else if (ch == '?') {
      out += sep ? "[^/]" : ".";
      ++i;
    } else if (ch == '[') {
      // The class is consumed whole, so a comma or brace inside it does not touch the group:
      // "{[,],b}" has two alternatives.
      out += char_class(pattern, i);
    } else if (ch == '{') {
      if (in_alternates) glob_error(pattern, "nested alternate groups are not allowed");
      in_alternates = true;
      out += "(?:";
      ++i;
    } else if (ch == '}') {
      if (!in_alternates)
        glob_error(pattern, "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
      in_alternates = false;
      out += ')';
      ++i;
    } else if (ch == ',' && in_alternates) {
      out += '|';
      ++i;
    } else {
      out += literal(next_code_point(pattern, i));
    }
  }
  if (in_alternates)
    glob_error(pattern, "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
  // No anchors are added: whoever uses this text must ask for a full match, as matches() does.
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Single bytes are enough, because the bytes of a multi-byte UTF-8 character are 0x80 or above
  // and equal none of these.
  for (const char ch : text) {
    if (ch == '\\' || ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '{' || ch == '}' || ch == ',')
      out += '\\';
    out += ch;
  }
  return out;
}

Glob::Glob(std::string pattern, std::shared_ptr<const re2::RE2> re)
    : pattern_(std::move(pattern)), re_(std::move(re)) {}

Glob Glob::compile(std::string_view pattern, const Options& glob_options) {
  re2::RE2::Options options;
  // Lets "." match a newline, so that "*" covers paths containing one.
  options.set_dot_nl(true);
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(to_regex(pattern, glob_options), options);
  // RE2 can still refuse a translated pattern, for instance one whose program exceeds its memory
  // limit.
  if (!re->ok()) glob_error(pattern, re->error());
  return Glob(std::string(pattern), std::move(re));
}

bool Glob::matches(std::string_view path) const {
  return re2::RE2::FullMatch(path, *re_);
}

}  // namespace platform::glob
