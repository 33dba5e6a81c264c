/*
 * Turns texts into chunks with a prefix, a hash and a token estimate. split_with_prefix gathers
 * whole paragraphs until the budget is reached and opens each further chunk with the end of the
 * one before, so neighbours overlap. append_section_chunks then wraps the finished texts of one
 * section as FileChunk records. Callers build the prefix first, because its size counts against
 * the budget of every chunk.
 */
#include "services/retrieval/chunking/rag_chunker_common.hpp"

#include <boost/json/array.hpp>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::rag_chunker_common {

namespace bj = boost::json;

namespace {

// The paragraphs of a text: its pieces between "\n\n", trimmed, the empty ones dropped.
std::vector<std::string_view> paragraphs_of(std::string_view text) {
  // The pieces are views into the text, so they hold only while its storage does. A text that ends
  // in the separator leaves an empty last piece, which is dropped.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(kParagraphSeparator, start);
    const auto piece =
        platform::text::trim(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + kParagraphSeparator.size();
  }
  return out;
}

// The paragraphs carried from a closed chunk: its last one always, then earlier ones while the
// estimates of all carried (the last included) add up to the overlap budget at most.
std::string carry_of(std::string_view buffer) {
  const auto paragraphs = paragraphs_of(buffer);
  if (paragraphs.empty()) return {};
  std::size_t first = paragraphs.size() - 1;
  std::int64_t carried = estimate_tokens(paragraphs[first]);
  while (first > 0) {
    const std::int64_t next = carried + estimate_tokens(paragraphs[first - 1]);
    if (next > kOverlapBudget) break;
    carried = next;
    --first;
  }
  std::string out;
  for (std::size_t i = first; i < paragraphs.size(); ++i) {
    out += paragraphs[i];
    out += kParagraphSeparator;
  }
  return out;
}

}  // namespace

// For example, a 40-byte prefix counts 10 and three paragraphs of 400 bytes count 100 each. Two
// bring the running sum to 210; the third would make it 310, so the chunk is closed and its last
// paragraph is carried over.
std::vector<std::string> split_with_prefix(std::string_view prefix, std::string_view text) {
  const std::int64_t prefix_estimate = estimate_tokens(prefix);
  if (prefix_estimate + estimate_tokens(text) <= kChunkBudget)
    return {std::string(prefix) + std::string(text)};

  std::vector<std::string> chunks;
  std::string buffer;
  std::int64_t running = prefix_estimate;
  for (const auto paragraph : paragraphs_of(text)) {
    const std::int64_t estimate = estimate_tokens(paragraph);
    // The first condition lets a chunk accept its first paragraph whatever its size, so no chunk
    // is closed while it holds nothing but the prefix.
    if (running > prefix_estimate && running + estimate > kChunkBudget) {
      chunks.push_back(std::string(prefix) + std::string(platform::text::trim(buffer)));
      // The carry is a new string, finished before the buffer its views point into is overwritten.
      buffer = carry_of(buffer);
      // The carry is counted with its separators: 402 bytes give 101 here, not 100.
      running = prefix_estimate + estimate_tokens(buffer);
    }
    buffer += paragraph;
    buffer += kParagraphSeparator;
    running += estimate;
  }
  const auto rest = platform::text::trim(buffer);
  if (!rest.empty()) chunks.push_back(std::string(prefix) + std::string(rest));
  return chunks;
}

std::string file_prefix(std::string_view location, const std::vector<std::string>& section_path) {
  std::string out = "[";
  out += location;
  out += "]\n[Section: ";
  for (std::size_t i = 0; i < section_path.size(); ++i) {
    if (i > 0) out += " > ";
    out += section_path[i];
  }
  out += "]\n\n";
  return out;
}

void append_section_chunks(std::vector<FileChunk>& out, std::string_view location,
                           const std::vector<std::string>& section_path, std::string_view title, int level,
                           std::vector<std::string> texts) {
  bj::array path;
  for (const auto& heading : section_path) path.emplace_back(heading);
  const auto total = static_cast<std::int64_t>(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    FileChunk chunk;
    chunk.content = std::move(texts[i]);
    // The hash and the count cover the prefix too, so a renamed heading changes the hash even when
    // the body stays the same.
    chunk.content_hash = platform::crypto::sha256_hex(chunk.content);
    chunk.token_count = static_cast<std::int32_t>(estimate_tokens(chunk.content));
    chunk.metadata["section_path"] = path;
    chunk.metadata["section_title"] = title;
    chunk.metadata["level"] = level;
    chunk.metadata["chunk_index"] = static_cast<std::int64_t>(i);
    chunk.metadata["total_chunks"] = total;
    // Copied before the path is added, which keeps "absolute_path" out of the metadata.
    chunk.source_ref = chunk.metadata;
    chunk.source_ref["absolute_path"] = location;
    out.push_back(std::move(chunk));
  }
}

std::string file_stem(std::string_view location) {
  const auto slash = location.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? location : location.substr(slash + 1);
  // Searched in the name alone, so a full stop in a directory, as in notes.d/README, cuts nothing.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace zarvo_backend::services::rag_chunker_common
