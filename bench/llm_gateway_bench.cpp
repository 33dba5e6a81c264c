// Reading a cloud gateway's NDJSON answer as it arrives: blocks of network size cut into
// lines and each line read as a stream event, beside a plain memchr line split of the
// same blocks in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "llm/remote.hpp"
#include "platform/text.hpp"

namespace {

using zarvo_llm_core::types::StreamEvent;

constexpr std::size_t kLines = 20000;
constexpr std::size_t kBlockBytes = 1400;

// A conversation answer: text deltas of 10 to 90 bytes (some with escapes and multi-byte
// characters), a usage line, a stop line and done, cut into blocks regardless of lines.
const std::vector<std::string>& answer_blocks() {
  static const std::vector<std::string> blocks = [] {
    std::string body;
    std::uint32_t seed = 424242;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (std::size_t i = 0; i < kLines; ++i) {
      std::string text(10 + next() % 80, 'w');
      if (i % 7 == 0) text += " caf\xc3\xa9 \\\"quoted\\\"";
      body += R"({"type":"text_delta","text":")" + text + "\"}\n";
    }
    body += R"({"type":"usage","input_tokens":1200,"output_tokens":900})"
            "\n";
    body += R"({"type":"stop","reason":"end_turn"})"
            "\n";
    body += R"({"type":"done"})"
            "\n";
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size(); at += kBlockBytes) out.push_back(body.substr(at, kBlockBytes));
    return out;
  }();
  return blocks;
}

std::int64_t answer_bytes() {
  std::int64_t n = 0;
  for (const auto& b : answer_blocks()) n += static_cast<std::int64_t>(b.size());
  return n;
}

// The floor: lines found with memchr in a carried-over buffer, nothing decoded.
void BM_MemchrLineSplit(benchmark::State& state) {
  const auto& blocks = answer_blocks();
  for (auto _ : state) {
    std::string buffer;
    std::size_t lines = 0;
    for (const auto& block : blocks) {
      buffer.append(block);
      std::size_t start = 0;
      while (const void* nl = std::memchr(buffer.data() + start, '\n', buffer.size() - start)) {
        std::size_t end = static_cast<const char*>(nl) - buffer.data();
        benchmark::DoNotOptimize(std::string_view(buffer).substr(start, end - start));
        ++lines;
        start = end + 1;
      }
      buffer.erase(0, start);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * answer_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kLines + 3));
}
BENCHMARK(BM_MemchrLineSplit)->Unit(benchmark::kMillisecond);

// The gateway reader's line split alone: lines decoded as UTF-8, nothing parsed.
void BM_GatewayLineSplit(benchmark::State& state) {
  const auto& blocks = answer_blocks();
  for (auto _ : state) {
    platform::text::LineSplitter lines;
    std::size_t count = 0;
    for (const auto& block : blocks) {
      lines.feed(block);
      while (auto line = lines.next_line()) {
        benchmark::DoNotOptimize(line->data());
        ++count;
      }
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * answer_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kLines + 3));
}
BENCHMARK(BM_GatewayLineSplit)->Unit(benchmark::kMillisecond);

// The whole reader: each line probed for an error and read as a StreamEvent.
void BM_GatewayNdjsonEvents(benchmark::State& state) {
  const auto& blocks = answer_blocks();
  for (auto _ : state) {
    platform::text::LineSplitter lines;
    std::size_t events = 0;
    for (const auto& block : blocks) {
      lines.feed(block);
      while (auto line = lines.next_line()) {
        auto item = zarvo_backend::llm::remote::read_line<StreamEvent>(*line);
        if (item && std::holds_alternative<StreamEvent>(*item)) ++events;
      }
    }
    if (events != kLines + 3) state.SkipWithError("events lost");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(state.iterations() * answer_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kLines + 3));
}
BENCHMARK(BM_GatewayNdjsonEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
