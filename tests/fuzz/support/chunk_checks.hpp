#pragma once
// What every group of chunks the file chunkers make must satisfy, whatever the text: each
// chunk opens with its prefix, what follows is taken from the text, a chunk's paragraphs
// after the carry of the one before stay within the budget, and the carry is the one the
// overlap rule picks.

#include <string>
#include <string_view>
#include <vector>

#include "services/retrieval/chunking/rag_chunker_common.hpp"
#include "support/fuzz_input.hpp"

namespace zarvo_fuzz {

inline std::vector<std::string_view> chunk_paragraphs(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = body.find("\n\n", start);
    out.push_back(body.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return out;
}

// `texts` are the chunks of one group under `prefix`; `source` the text they were cut from.
inline void check_chunk_group(const std::vector<std::string>& texts, std::string_view prefix,
                              std::string_view source) {
  namespace common = zarvo_backend::services::rag_chunker_common;
  std::vector<std::string_view> previous;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i];
    ZARVO_FUZZ_CHECK(text.substr(0, prefix.size()) == prefix, "chunk %zu lacks its prefix", i);
    const std::string_view body = text.substr(prefix.size());
    // A text that fits is one chunk, taken whole.
    if (texts.size() == 1 && source.find(body) != std::string_view::npos) return;
    const auto paragraphs = chunk_paragraphs(body);
    for (const auto p : paragraphs) {
      ZARVO_FUZZ_CHECK(!p.empty(), "chunk %zu holds an empty paragraph", i);
      ZARVO_FUZZ_CHECK(source.find(p) != std::string_view::npos,
                       "a paragraph of chunk %zu is not in the source", i);
    }
    std::size_t carried = 0;
    if (i > 0) {
      std::size_t first = previous.size() - 1;
      std::int64_t sum = common::estimate_tokens(previous[first]);
      while (first > 0 && sum + common::estimate_tokens(previous[first - 1]) <= common::kOverlapBudget)
        sum += common::estimate_tokens(previous[--first]);
      carried = previous.size() - first;
      ZARVO_FUZZ_CHECK(paragraphs.size() > carried, "chunk %zu is carried text alone", i);
      for (std::size_t k = 0; k < carried; ++k)
        ZARVO_FUZZ_CHECK(paragraphs[k] == previous[first + k], "chunk %zu does not open with the carry", i);
    }
    if (paragraphs.size() - carried >= 2) {
      std::int64_t sum = common::estimate_tokens(prefix);
      for (std::size_t k = carried; k < paragraphs.size(); ++k) sum += common::estimate_tokens(paragraphs[k]);
      ZARVO_FUZZ_CHECK(sum <= common::kChunkBudget, "chunk %zu runs over the budget (%lld)", i,
                       static_cast<long long>(sum));
    }
    previous = paragraphs;
  }
}

}  // namespace zarvo_fuzz
