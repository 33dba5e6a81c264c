// A partial file read back on resume: its pages, split at the separator, join back to the
// very same text, no page holds a separator, and the tail sent with the next page is a whole
// suffix of at most 200 characters.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace engine = zarvo_backend::services::smart_ingest_engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pages = engine::split_pages(text);
  ZARVO_FUZZ_CHECK(!pages.empty(), "no page");
  std::string joined;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    ZARVO_FUZZ_CHECK(pages[i].find(engine::kPageSeparator) == std::string::npos, "a page holds a separator");
    if (i) joined += engine::kPageSeparator;
    joined += pages[i];
  }
  ZARVO_FUZZ_CHECK(joined == text, "the pages do not join back to the text");
  const std::string tail = engine::tail_chars(text);
  ZARVO_FUZZ_CHECK(text.ends_with(tail), "the tail is not a suffix");
  ZARVO_FUZZ_CHECK(tail.size() == text.size() || platform::text::code_points(tail) == engine::kTailChars,
                   "the tail has the wrong length");
  return 0;
}
