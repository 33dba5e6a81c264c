// The Markdown chunker of the retrieval index over any text: chunks come in sections numbered
// 0.. within each, every chunk opens with the prefix of its heading path, and within a
// section the chunks obey the splitter's rules (paragraphs of the text, the carry, the budget).

#include <string>

#include "platform/text.hpp"
#include "services/retrieval/chunking/rag_chunker_common.hpp"
#include "services/retrieval/chunking/rag_chunker_markdown.hpp"
#include "support/chunk_checks.hpp"
#include "support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = zarvo_backend::services::rag_chunker_common;
  namespace md = zarvo_backend::services::rag_chunker_markdown;
  const std::string text =
      platform::text::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string location = "/fuzz/doc.md";

  for (const auto& h : md::headings_of(text)) {
    ZARVO_FUZZ_CHECK(h.offset <= text.size(), "a heading starts past the text");
    ZARVO_FUZZ_CHECK(h.level >= 1 && h.level <= 6, "a heading level out of range");
  }
  const auto chunks = md::chunk_markdown_file(location, text);
  std::size_t i = 0;
  while (i < chunks.size()) {
    const auto& first = chunks[i];
    const auto total = first.source_ref.at("total_chunks").as_int64();
    ZARVO_FUZZ_CHECK(total >= 1 && i + static_cast<std::size_t>(total) <= chunks.size(),
                     "a section's count is off");
    std::vector<std::string> path;
    for (const auto& h : first.source_ref.at("section_path").as_array()) path.emplace_back(h.as_string());
    const std::string prefix = common::file_prefix(location, path);
    std::vector<std::string> texts;
    for (std::int64_t k = 0; k < total; ++k) {
      const auto& c = chunks[i + static_cast<std::size_t>(k)];
      ZARVO_FUZZ_CHECK(c.source_ref.at("chunk_index").as_int64() == k, "chunk numbering is off");
      ZARVO_FUZZ_CHECK(c.source_ref.at("section_path") == first.source_ref.at("section_path"),
                       "a section's chunks differ in path");
      ZARVO_FUZZ_CHECK(c.token_count == common::estimate_tokens(c.content), "token count differs");
      texts.push_back(c.content);
    }
    // A section with an empty body is its prefix and title.
    const std::string title(first.source_ref.at("section_title").as_string());
    if (!(total == 1 && texts[0] == prefix + title)) zarvo_fuzz::check_chunk_group(texts, prefix, text);
    i += static_cast<std::size_t>(total);
  }
  return 0;
}
