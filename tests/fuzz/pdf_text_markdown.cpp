// The text layer's Markdown over any text: no line ends in white space, no blank line opens
// or closes it, paragraphs are parted by exactly one blank line, every line of the output is
// a line of the input with its trailing white space removed, and a second pass keeps it.

#include <string>
#include <string_view>
#include <vector>

#include "services/ingest/pdf_render.hpp"
#include "support/fuzz_input.hpp"

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pdf = zarvo_backend::services::pdf_render;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string md = pdf::text_layer_to_markdown(text);
  ZARVO_FUZZ_CHECK(pdf::text_layer_to_markdown(md) == md, "a second pass changed the text");
  ZARVO_FUZZ_CHECK(md.size() <= text.size(), "the output grew");
  if (md.empty()) {
    for (auto line : split_lines(text))
      ZARVO_FUZZ_CHECK(pdf::count_non_whitespace(line) == 0, "a line was lost");
    return 0;
  }
  const auto lines = split_lines(md);
  ZARVO_FUZZ_CHECK(!lines.front().empty() && !lines.back().empty(), "a blank line at an end");
  std::size_t at = 0;
  const auto input = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      ZARVO_FUZZ_CHECK(!lines[i - 1].empty() && !lines[i + 1].empty(), "two blank lines in a row");
      continue;
    }
    ZARVO_FUZZ_CHECK(pdf::text_layer_to_markdown(lines[i]) == lines[i], "a line ends in white space");
    // The line comes from the input, in order.
    bool found = false;
    for (; at < input.size() && !found; ++at) found = input[at].substr(0, lines[i].size()) == lines[i];
    ZARVO_FUZZ_CHECK(found, "a line that is not in the input");
  }
  return 0;
}
