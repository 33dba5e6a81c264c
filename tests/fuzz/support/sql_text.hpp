#pragma once
// Reads generated SQL the way PostgreSQL's lexer does for what the query targets check: the
// string literals ('…', quotes doubled), the quoted identifiers ("…", quotes doubled) and the
// text outside both. An unclosed literal or identifier is reported as such.

#include <string>
#include <string_view>
#include <vector>

namespace zarvo_fuzz {

struct SqlPieces {
  std::vector<std::string> literals;     // decoded
  std::vector<std::string> identifiers;  // decoded
  std::string outside;                   // everything else, each literal and identifier as one blank
  bool unclosed = false;
};

inline SqlPieces split_sql(std::string_view sql) {
  SqlPieces pieces;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c != '\'' && c != '"') {
      pieces.outside.push_back(c);
      ++i;
      continue;
    }
    std::string decoded;
    ++i;
    bool closed = false;
    while (i < sql.size()) {
      if (sql[i] == c) {
        if (i + 1 < sql.size() && sql[i + 1] == c) {
          decoded.push_back(c);
          i += 2;
          continue;
        }
        ++i;
        closed = true;
        break;
      }
      decoded.push_back(sql[i++]);
    }
    if (!closed) pieces.unclosed = true;
    (c == '\'' ? pieces.literals : pieces.identifiers).push_back(std::move(decoded));
    pieces.outside.push_back(' ');
  }
  return pieces;
}

// The words (runs of letters, digits and "_" that start with a letter or "_") of `text`.
inline std::vector<std::string_view> sql_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  const auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (i < text.size()) {
    if (!is_word(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_word(text[i])) ++i;
    if (!(text[start] >= '0' && text[start] <= '9')) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace zarvo_fuzz
