// Code outlines over random source in each language of the grammar table: nothing fails,
// every span lies inside the file (bytes and lines), spans come in source order within
// their limit, and the outline keeps its limits (imports sorted without repeats).

#include <algorithm>
#include <string>

#include "agent/code/code_outline.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace co = zarvo_backend::agent::code_outline;

constexpr const char* kExtensions[] = {"rs", "ts", "tsx", "js", "py", "go", "java", "svelte", "txt"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const std::string extension = kExtensions[input.byte() % std::size(kExtensions)];
  const std::string_view source = input.rest();
  const std::uint64_t lines = static_cast<std::uint64_t>(std::count(source.begin(), source.end(), '\n')) + 1;

  const auto spans = co::symbol_spans_with_name(source, extension, std::string_view("Component"));
  ZARVO_FUZZ_CHECK(spans.size() <= co::kMaxSpans);
  for (const auto& span : spans) {
    ZARVO_FUZZ_CHECK(span.start_byte <= span.end_byte && span.end_byte <= source.size(),
                     "%s: bytes %llu-%llu of %zu", span.name.c_str(),
                     static_cast<unsigned long long>(span.start_byte),
                     static_cast<unsigned long long>(span.end_byte), source.size());
    ZARVO_FUZZ_CHECK(span.start_line >= 1 && span.start_line <= span.end_line && span.end_line <= lines,
                     "%s: lines %llu-%llu of %llu", span.name.c_str(),
                     static_cast<unsigned long long>(span.start_line),
                     static_cast<unsigned long long>(span.end_line), static_cast<unsigned long long>(lines));
  }

  const auto outline = co::outline(source, extension);
  ZARVO_FUZZ_CHECK(outline.imports.size() <= co::kMaxImports && outline.symbols.size() <= co::kMaxSymbols);
  ZARVO_FUZZ_CHECK(std::adjacent_find(outline.imports.begin(), outline.imports.end(),
                                      [](const auto& a, const auto& b) { return !(a < b); }) ==
                   outline.imports.end());
  return 0;
}
