#pragma once
// The chunks of a plain-text file: one section named after the file's stem.

#include <string_view>
#include <vector>

#include "services/retrieval/chunking/rag_chunker_common.hpp"

namespace zarvo_backend::services::rag_chunker_plaintext {

// The trimmed content cut by split_with_prefix under the prefix of the section [stem], level
// 0, numbered over the whole file; none for a blank file. `content` must be valid UTF-8.
std::vector<rag_chunker_common::FileChunk> chunk_plaintext_file(std::string_view location,
                                                                std::string_view content);

}  // namespace zarvo_backend::services::rag_chunker_plaintext
