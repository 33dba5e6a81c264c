// Reading and writing stored content-block arrays (the form the agent's history keeps),
// beside a plain Boost.JSON parse and serialise of the same texts in the same run.

#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "llm_core/types.hpp"
#include "platform/json.hpp"

namespace llm_core_bench {

using zarvo_llm_core::types::ContentBlock;
using zarvo_llm_core::types::ImageSource;

constexpr std::size_t kArrays = 10000;

// 10,000 arrays of one to six blocks of every variant, some with their optional members.
const std::vector<std::string>& stored_texts() {
  // Built once, on first use, so all four benchmarks work from the same texts.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    out.reserve(kArrays);
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps at 32 bits, and the fixed seed repeats the same sequence in every
    // run. The first draw is 87628868, which leaves 2 when divided by 6, so the first array has
    // three blocks.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (std::size_t i = 0; i < kArrays; ++i) {
      std::vector<ContentBlock> blocks;
      std::size_t n = 1 + next() % 6;
      for (std::size_t k = 0; k < n; ++k) {
        // Drawn for every block, even the variants that have no id. Moving or skipping this draw
        // would shift the sequence and change all the texts after it.
        std::string id = "call_" + std::to_string(next() % 100000);
        switch (next() % 6) {
          case 0:
            // The run of letters is 20 to 419 bytes and the suffix adds 6, since the accented
            // letter takes two bytes in UTF-8. This keeps non-ASCII text in the input.
            blocks.emplace_back(ContentBlock::Text{std::string(20 + next() % 400, 'a') + " caf\xc3\xa9"});
            break;
          case 1:
            // Braces evaluate their members from left to right, so the length is drawn before the
            // signature choice. Parentheses would leave that order open.
            blocks.emplace_back(ContentBlock::Thinking{
                std::string(50 + next() % 300, 't'),
                next() % 2 ? std::optional<std::string>(std::string(64, 's')) : std::nullopt});
            break;
          case 2:
            // Boost.JSON turns a braced list into an object when each element is a pair that
            // starts with a string, as here; otherwise it would become an array.
            blocks.emplace_back(ContentBlock::ToolUse{
                id, "read_file",
                boost::json::value{{"path", "/src/main.cpp"}, {"offset", next() % 1000}, {"limit", 200}}});
            break;
          case 3:
            // The optional flag is either absent or true, never false.
            blocks.emplace_back(
                ContentBlock::ToolResult{id, std::string(100 + next() % 800, 'r'),
                                         next() % 3 ? std::optional<bool>() : std::optional<bool>(true),
                                         next() % 4 ? std::optional<boost::json::value>()
                                                    : std::optional<boost::json::value>(boost::json::value{
                                                          {"kind", "allow"}, {"command", "ls"}})});
            break;
          case 4:
            blocks.emplace_back(
                ContentBlock::Image{ImageSource{"base64", "image/png", std::string(200, 'Q')}});
            break;
          default:
            blocks.emplace_back(ContentBlock::FileUri{"https://example.test/v/" + id + ".mp4", "video/mp4"});
            break;
        }
      }
      out.push_back(platform::json::to_string(blocks));
    }
    return out;
  }();
  return texts;
}

// Gives the bytes of one pass over the texts. The writing benchmarks use it too, so their byte
// rate counts the stored texts and not the output they produce.
std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& t : stored_texts()) n += static_cast<std::int64_t>(t.size());
  return n;
}

// The texts are fetched before the loop, which keeps building them out of the time. Each result is
// destroyed within its own statement, so the time includes freeing the blocks as well as reading
// them.
void BM_ReadBlockArrays(benchmark::State& state) {
  const auto& texts = stored_texts();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(platform::json::parse<std::vector<ContentBlock>>(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ReadBlockArrays)->Unit(benchmark::kMillisecond);

// Stops at the generic JSON value, so the gap to BM_ReadBlockArrays shows what reading into typed
// blocks costs beyond a plain parse.
void BM_PlainParse(benchmark::State& state) {
  const auto& texts = stored_texts();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(boost::json::parse(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_WriteBlockArrays(benchmark::State& state) {
  std::vector<std::vector<ContentBlock>> arrays;
  // Parsing happens ahead of the loop, so only serialising is timed.
  for (const auto& t : stored_texts()) arrays.push_back(platform::json::parse<std::vector<ContentBlock>>(t));
  for (auto _ : state) {
    for (const auto& a : arrays) benchmark::DoNotOptimize(platform::json::to_string(a));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(arrays.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_WriteBlockArrays)->Unit(benchmark::kMillisecond);

void BM_PlainSerialize(benchmark::State& state) {
  std::vector<boost::json::value> values;
  for (const auto& t : stored_texts()) values.push_back(boost::json::parse(t));
  for (auto _ : state) {
    for (const auto& v : values) benchmark::DoNotOptimize(boost::json::serialize(v));
  }
  // One item is one array, so a pass counts 10,000 items and the item rates of the four benchmarks
  // compare directly.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_PlainSerialize)->Unit(benchmark::kMillisecond);

}  // namespace llm_core_bench

BENCHMARK_MAIN();
