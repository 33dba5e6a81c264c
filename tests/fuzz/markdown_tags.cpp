// The tag recogniser of the tag scan over any UTF-8 text: every match names a line of the
// text (numbered from 1, in order), carries that line whole, and a tag of the grammar that a
// binding stores unchanged, written after a "#" in the line. Nothing here may throw.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/workflows/tag_binding.hpp"
#include "platform/text.hpp"
#include "services/workflows/tag_scanner.hpp"
#include "support/fuzz_input.hpp"

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!platform::text::is_valid_utf8(text)) return 0;
  namespace scanner = zarvo_backend::services::tag_scanner;
  const auto lines = lines_of(text);
  std::uint32_t previous = 0;
  for (const auto& m : scanner::parse_markdown_tags(text)) {
    ZARVO_FUZZ_CHECK(m.line_number >= 1 && m.line_number <= lines.size(), "line %u of %zu", m.line_number,
                     lines.size());
    ZARVO_FUZZ_CHECK(m.line_number >= previous);
    previous = m.line_number;
    ZARVO_FUZZ_CHECK(m.line_text == lines[m.line_number - 1]);
    const auto stored = zarvo_backend::models::tag_binding::normalize_tag(m.tag);
    ZARVO_FUZZ_CHECK(std::holds_alternative<std::string>(stored) && std::get<std::string>(stored) == m.tag,
                     "tag \"%s\" outside the grammar", m.tag.c_str());
    ZARVO_FUZZ_CHECK(m.line_text.find("#" + m.tag) != std::string::npos);
    (void)scanner::line_text_hash(m.line_text);
  }
  return 0;
}
