/*
 * Treats a whole plain-text file as one section named by its stem, split and numbered by the
 * shared chunker.
 */
#include "services/retrieval/chunking/rag_chunker_plaintext.hpp"

#include "platform/text.hpp"

namespace zarvo_backend::services::rag_chunker_plaintext {

namespace common = rag_chunker_common;

std::vector<common::FileChunk> chunk_plaintext_file(std::string_view location, std::string_view content) {
  std::vector<common::FileChunk> out;
  const auto body = platform::text::trim(content);
  // Needed before splitting: split_with_prefix would turn an empty body into a chunk of the prefix
  // alone.
  if (body.empty()) return out;
  const std::string stem = common::file_stem(location);
  const std::vector<std::string> path{stem};
  common::append_section_chunks(out, location, path, stem, 0,
                                common::split_with_prefix(common::file_prefix(location, path), body));
  return out;
}

}  // namespace zarvo_backend::services::rag_chunker_plaintext
