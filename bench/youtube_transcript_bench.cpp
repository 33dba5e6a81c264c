// youtube_transcript_fetcher's flattening of a three-hour json3 caption document (10,800
// events, each of two to four segments, about 1.3 MB) into the timestamped transcript, beside
// parsing the same document with Boost.JSON alone (default allocator, and into one arena as the
// flattening does) in the same run: the difference is the walk of the events, the joining and
// trimming of the segments and the timestamps.

#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <string>

#include "agent/tools/web/youtube_transcript_fetcher.hpp"

namespace youtube_transcript_bench {

namespace yt = zarvo_backend::agent::tools::youtube_transcript_fetcher;

const std::string& three_hours() {
  static const std::string document = [] {
    boost::json::array events;
    const char* words[] = {"so the ", "next thing ",  "we want to ",  "look at\n",
                           "is how ", "caf\xC3\xA9 ", "performance ", "changes "};
    for (int i = 0; i < 10800; ++i) {
      boost::json::array segs;
      for (int s = 0; s < 2 + i % 3; ++s) segs.push_back(boost::json::object{{"utf8", words[(i + s) % 8]}});
      events.push_back(boost::json::object{{"tStartMs", static_cast<std::int64_t>(i) * 1000},
                                           {"dDurationMs", 2400},
                                           {"wWinId", 1},
                                           {"segs", std::move(segs)}});
    }
    return boost::json::serialize(boost::json::object{{"wireMagic", "pb3"}, {"events", std::move(events)}});
  }();
  return document;
}

void BM_BoostJsonParseOnly(benchmark::State& state) {
  const std::string& doc = three_hours();
  for (auto _ : state) {
    auto value = boost::json::parse(doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BoostJsonParseOnly)->Unit(benchmark::kMillisecond);

// The same parse into one arena, as the flattening does: the rest of its time is the walk.
void BM_BoostJsonParseIntoArena(benchmark::State& state) {
  const std::string& doc = three_hours();
  for (auto _ : state) {
    boost::json::monotonic_resource arena;
    auto value = boost::json::parse(doc, &arena);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BoostJsonParseIntoArena)->Unit(benchmark::kMillisecond);

void BM_Json3ToTranscript(benchmark::State& state) {
  const std::string& doc = three_hours();
  std::size_t length = 0;
  for (auto _ : state) {
    auto text = yt::flatten_json3(doc, true);
    length = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["transcript_bytes"] = static_cast<double>(length);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Json3ToTranscript)->Unit(benchmark::kMillisecond);

}  // namespace youtube_transcript_bench

BENCHMARK_MAIN();
