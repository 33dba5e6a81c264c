// The gateway's NDJSON answers: a body is split into lines (whole, and in blocks cut at
// random places) and each line is read as a conversation event or a completion chunk, the
// last line without "\n" included, up to the first error as the client does. Both feedings
// read the same items.

#include <string>
#include <variant>
#include <vector>

#include "llm/remote.hpp"
#include "llm_core/streaming.hpp"
#include "platform/text.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace remote = zarvo_backend::llm::remote;
namespace lc = zarvo_llm_core;

template <class T>
std::vector<lc::provider::LlmResult<T>> read_all(const std::vector<std::string_view>& blocks) {
  std::vector<lc::provider::LlmResult<T>> items;
  platform::text::LineSplitter lines;
  lc::streaming::PayloadParser parser;
  auto deliver = [&](std::string_view line) {
    auto result = remote::read_line<T>(line, parser);
    if (!result) return true;
    const bool is_error = std::holds_alternative<lc::provider::LlmError>(*result);
    items.push_back(std::move(*result));
    return !is_error;
  };
  for (const auto block : blocks) {
    lines.feed(block);
    while (auto line = lines.next_line())
      if (!deliver(*line)) return items;
  }
  deliver(platform::text::from_utf8_lossy(lines.tail()));
  return items;
}

template <class T>
void compare(std::string_view body, std::uint32_t seed) {
  const auto whole = read_all<T>({body});
  const auto cut = read_all<T>(zarvo_fuzz::chunked(body, seed));
  ZARVO_FUZZ_CHECK(whole.size() == cut.size(), "%zu items whole, %zu cut", whole.size(), cut.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ZARVO_FUZZ_CHECK(whole[i].index() == cut[i].index());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const bool chunks = input.flag();
  const std::uint32_t seed = input.u32();
  const std::string_view body = input.rest();
  if (chunks)
    compare<lc::types::LlmChunk>(body, seed);
  else
    compare<lc::types::StreamEvent>(body, seed);
  return 0;
}
