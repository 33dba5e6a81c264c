/*
 * Cuts a Markdown text into chunks that follow its headings. headings_of parses the text and turns
 * the parser's line and column positions into byte offsets; chunk_markdown_file slices the bodies
 * between those offsets and gives each the path of headings above it. Each section is then split
 * and numbered on its own by the shared chunker. Section bodies are views, so the content must
 * outlive the whole run.
 */
#include "services/retrieval/chunking/rag_chunker_markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/text.hpp"

namespace zarvo_backend::services::rag_chunker_markdown {

namespace common = rag_chunker_common;

namespace {

// These deleters let unique_ptr release the C library's objects on every way out, exceptions
// included.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The library's registration of its extensions is not safe to race.
void register_extensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// The byte offset where each line of `text` starts, as the parser counts lines ("\n",
// "\r\n" and a lone "\r" each end one).
std::vector<std::size_t> line_starts_of(std::string_view text) {
  // The first line starts at 0 even in an empty text. "a\r\nb\rc" gives 0, 3 and 5.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts.push_back(i + 1);
    } else if (text[i] == '\r') {
      // Steps over the second half of "\r\n"; counted as two ends, it would shift the number of
      // every later line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      starts.push_back(i + 1);
    }
  }
  return starts;
}

// The plain-text and inline-code pieces of a heading, joined without separators.
std::string heading_text(cmark_node* heading) {
  std::string out;
  // The walk covers all descendants, so text inside emphasis or links counts: "Use **bold** `x`"
  // gives "Use bold x".
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(heading));
  for (auto ev = cmark_iter_next(iter.get()); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(iter.get())) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    const auto type = cmark_node_get_type(node);
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
      if (const char* literal = cmark_node_get_literal(node)) out += literal;
    }
  }
  return out;
}

// The path runs from the outermost heading to the section's own title, which is its last entry.
struct Section {
  std::vector<std::string> path;
  std::string title;
  std::string_view body;
  int level = 0;
};

}  // namespace

std::vector<Heading> headings_of(std::string_view content) {
  register_extensions();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough", "autolink", "tagfilter", "tasklist"}) {
    // An extension the library does not find is left out, and parsing goes on without it.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), content.data(), content.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));

  const auto starts = line_starts_of(content);
  std::vector<Heading> out;
  // Declared after the document, so it is freed before the tree it walks.
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  for (auto ev = cmark_iter_next(iter.get()); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(iter.get())) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
    Heading h;
    h.level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
    h.text = heading_text(node);
    // Line and column count from 1; the column is a byte position within the line. The
    // offset is kept inside its line and on a character's first byte, whatever the parser
    // made of unusual bytes (it replaces a NUL by three).
    const auto line = static_cast<std::size_t>(std::max(cmark_node_get_start_line(node), 1));
    const auto column = static_cast<std::size_t>(std::max(cmark_node_get_start_column(node), 1));
    // A line number past the last known line falls back to the end of the text instead of reading
    // beyond the table.
    const std::size_t line_start = line <= starts.size() ? starts[line - 1] : content.size();
    const std::size_t line_end = line < starts.size() ? starts[line] : content.size();
    std::size_t offset = std::min(line_start + column - 1, line_end);
    // Bytes of the form 10xxxxxx continue a UTF-8 character; the loop steps back to the byte that
    // begins it.
    while (offset > line_start && offset < content.size() &&
           (static_cast<unsigned char>(content[offset]) & 0xc0) == 0x80)
      --offset;
    h.offset = offset;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<common::FileChunk> chunk_markdown_file(std::string_view location, std::string_view content) {
  std::vector<common::FileChunk> out;
  const auto headings = headings_of(content);
  std::vector<Section> sections;
  if (headings.empty()) {
    const auto body = platform::text::trim(content);
    if (body.empty()) return out;
    const std::string stem = common::file_stem(location);
    sections.push_back({{stem}, stem, body, 0});
  } else {
    // The open headings, with levels rising strictly from bottom to top. After A (1), B (2) and C
    // (3), a heading D of level 2 removes C and B, and its path is A > D.
    std::vector<std::pair<int, std::string>> stack;
    for (std::size_t i = 0; i < headings.size(); ++i) {
      const auto& h = headings[i];
      const auto newline = content.find('\n', h.offset);
      // A heading on the last line without a newline gets an empty body.
      const std::size_t body_start = newline == std::string_view::npos ? content.size() : newline + 1;
      const std::size_t body_end = i + 1 < headings.size() ? headings[i + 1].offset : content.size();
      // The parser also ends lines at a lone "\r", but the search above only at "\n", so the next
      // heading can start before body_start. The comparison keeps the unsigned subtraction from
      // wrapping.
      const std::string_view body =
          body_end > body_start ? platform::text::trim(content.substr(body_start, body_end - body_start))
                                : std::string_view{};
      while (!stack.empty() && stack.back().first >= h.level) stack.pop_back();
      Section s;
      for (const auto& [level, title] : stack) s.path.push_back(title);
      s.path.push_back(h.text);
      s.title = h.text;
      s.body = body;
      s.level = h.level;
      // Pushed after the path is built, or the title would stand in it twice.
      stack.emplace_back(h.level, h.text);
      sections.push_back(std::move(s));
    }
  }
  for (const auto& s : sections) {
    const std::string prefix = common::file_prefix(location, s.path);
    // Without the title, a heading with nothing under it would give a chunk of the prefix alone.
    auto texts = s.body.empty() ? std::vector<std::string>{prefix + s.title}
                                : common::split_with_prefix(prefix, s.body);
    common::append_section_chunks(out, location, s.path, s.title, s.level, std::move(texts));
  }
  return out;
}

}  // namespace zarvo_backend::services::rag_chunker_markdown
