#pragma once
// Latencies measured as a receipt minus a monotonic stamp the sender put into the data, and
// their report as benchmark counters (p50 and p99 in microseconds).

#include "zarvo_bench.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace zarvo_bench {

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void report_latencies(benchmark::State& state, std::vector<std::int64_t>& lat) {
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) return;
  state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
  state.counters["events"] = static_cast<double>(lat.size());
}

}  // namespace zarvo_bench
