// The plain-text chunker of the retrieval index over any text: every chunk opens with the
// file's prefix, holds only paragraphs of the text, opens with the carry the overlap rule
// picks, and keeps the paragraphs after that carry within the budget.

#include <string>

#include "platform/text.hpp"
#include "services/retrieval/chunking/rag_chunker_common.hpp"
#include "services/retrieval/chunking/rag_chunker_plaintext.hpp"
#include "support/chunk_checks.hpp"
#include "support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = zarvo_backend::services::rag_chunker_common;
  const std::string text =
      platform::text::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string location = "/fuzz/notes.txt";
  const auto chunks = zarvo_backend::services::rag_chunker_plaintext::chunk_plaintext_file(location, text);
  std::vector<std::string> texts;
  for (const auto& c : chunks) {
    ZARVO_FUZZ_CHECK(c.token_count == common::estimate_tokens(c.content), "token count differs");
    ZARVO_FUZZ_CHECK(c.source_ref.at("total_chunks").as_int64() == static_cast<std::int64_t>(chunks.size()),
                     "total_chunks differs");
    texts.push_back(c.content);
  }
  ZARVO_FUZZ_CHECK(chunks.empty() == platform::text::trim(text).empty(),
                   "a text that is not blank gave no chunk");
  zarvo_fuzz::check_chunk_group(texts, common::file_prefix(location, {"notes"}), text);
  return 0;
}
