#pragma once
// What the three chunkers of the retrieval index share: the token estimate, the budgets, the
// splitter that cuts a text into chunks of paragraphs under one prefix, the chunk of a file and
// the stem of a file's name. Everything here is pure: no database, no files, no clock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace zarvo_backend::services::rag_chunker_common {

// The largest estimate of prefix plus text that stays one chunk.
inline constexpr std::int64_t kChunkBudget = 240;
// The largest estimate of the paragraphs carried into the next chunk (the last paragraph of a
// chunk is carried whatever its size).
inline constexpr std::int64_t kOverlapBudget = 30;
inline constexpr std::string_view kParagraphSeparator = "\n\n";

// The token estimate every count and budget of the index uses: the UTF-8 byte length divided by
// 4, rounded up.
constexpr std::int64_t estimate_tokens(std::string_view text) {
  return static_cast<std::int64_t>((text.size() + 3) / 4);
}

// The chunk texts of `text` under `prefix` (each begins with it). A text that fits the budget
// with its prefix is one chunk, untouched; a longer one is cut into its paragraphs (split at
// "\n\n", trimmed, empty ones dropped), gathered into chunks while the running estimate stays
// within the budget, each new chunk opening with the carry of the one before. A paragraph is
// never cut. Empty only for an over-long text without a paragraph that is not blank. `text`
// must be valid UTF-8.
std::vector<std::string> split_with_prefix(std::string_view prefix, std::string_view text);

// One chunk of a file: `source_ref` holds "absolute_path", "section_path", "section_title",
// "level", "chunk_index" and "total_chunks"; `metadata` the same without "absolute_path".
struct FileChunk {
  std::string content;
  std::string content_hash;  // SHA-256 of `content`, lower-case hexadecimal
  boost::json::object source_ref;
  boost::json::object metadata;
  std::int32_t token_count = 0;
};

// The chunks of one section of a file, numbered 0.. within it.
void append_section_chunks(std::vector<FileChunk>& out, std::string_view location,
                           const std::vector<std::string>& section_path, std::string_view title, int level,
                           std::vector<std::string> texts);

// "[<location>]\n[Section: <path joined with " > ">]\n\n".
std::string file_prefix(std::string_view location, const std::vector<std::string>& section_path);

// The name after the last "/" or "\", without its last extension unless the only full stop
// leads the name: notes/todo.txt is todo, b.tar.gz is b.tar, .profile and README stay.
std::string file_stem(std::string_view location);

}  // namespace zarvo_backend::services::rag_chunker_common
