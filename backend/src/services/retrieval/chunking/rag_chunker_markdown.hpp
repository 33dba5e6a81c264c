#pragma once
// The chunks of a Markdown file, one group per heading. The text is parsed as GitHub-flavoured
// CommonMark (tables, strikethrough, autolinks, task lists; front matter is plain text), so a
// "#" line inside a code block is no heading and an underlined (setext) heading is one.

#include <string>
#include <string_view>
#include <vector>

#include "services/retrieval/chunking/rag_chunker_common.hpp"

namespace zarvo_backend::services::rag_chunker_markdown {

// A heading as the parser reports it: where it starts in the text (bytes), its level (1 to
// 6) and its text, the concatenation of its plain-text and inline-code pieces.
struct Heading {
  std::size_t offset = 0;
  int level = 1;
  std::string text;
};

// The headings of `content` in document order.
std::vector<Heading> headings_of(std::string_view content);

// One section per heading: its body runs from the line after the heading's start to the next
// heading, trimmed; text before the first heading is not indexed. A file without headings is
// one section [stem] of level 0. Each section's body is cut by split_with_prefix under the
// prefix of its heading path; an empty body gives one chunk, prefix and title. `content` must
// be valid UTF-8.
std::vector<rag_chunker_common::FileChunk> chunk_markdown_file(std::string_view location,
                                                               std::string_view content);

}  // namespace zarvo_backend::services::rag_chunker_markdown
