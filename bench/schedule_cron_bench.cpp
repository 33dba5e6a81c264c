// Schedules' next firings: compute_next_run over 10,000 cron expressions in three zones, beside
// converting the same instants to the zone's wall clock and back with date/tz alone (the floor of
// any zone-aware computation), and a projection of 1,000 consecutive firings.
//   zarvo_bench schedule_cron [--benchmark_*]
#include "zarvo_bench.hpp"

#include <date/tz.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/cron.hpp"
#include "services/schedules/schedule_service.hpp"

namespace schedules = zarvo_backend::services::schedule_service;
using platform::Timestamp;

namespace schedule_cron_bench {

constexpr int kExpressions = 10000;
const char* const kZones[] = {"UTC", "Asia/Tokyo", "Europe/Berlin"};

Timestamp fixed_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      date::sys_days(date::year(2026) / 3 / 28) + std::chrono::hours(22) + std::chrono::minutes(17));
}

// Five-field expressions of every common shape: lists, ranges, steps, weekdays and month days.
const std::vector<std::string>& expressions() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kExpressions);
    for (int i = 0; i < kExpressions; ++i) {
      const int minute = i % 60;
      const int hour = (i / 60) % 24;
      switch (i % 5) {
        case 0:
          out.push_back(std::to_string(minute) + " " + std::to_string(hour) + " * * *");
          break;
        case 1:
          out.push_back("*/" + std::to_string(5 + i % 25) + " * * * *");
          break;
        case 2:
          out.push_back(std::to_string(minute) + " " + std::to_string(hour) + " * * MON-FRI");
          break;
        case 3:
          out.push_back(std::to_string(minute) + " 8-18/2 " + std::to_string(1 + i % 28) + " * *");
          break;
        default:
          out.push_back(std::to_string(minute) + "," + std::to_string((minute + 30) % 60) + " " +
                        std::to_string(hour) + " 1,15 JAN,JUL *");
          break;
      }
    }
    return out;
  }();
  return all;
}

void BM_ComputeNextRun(benchmark::State& state) {
  const std::string zone = kZones[state.range(0)];
  const auto now = fixed_now();
  for (auto _ : state) {
    for (const auto& e : expressions()) benchmark::DoNotOptimize(schedules::compute_next_run(e, zone, now));
  }
  state.SetItemsProcessed(state.iterations() * kExpressions);
  state.SetLabel(zone);
}
BENCHMARK(BM_ComputeNextRun)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The same 10,000 firing instants, each converted to the zone's wall clock and back.
void BM_ZoneConversionOnly(benchmark::State& state) {
  const auto* tz = date::locate_zone(kZones[state.range(0)]);
  std::vector<date::sys_seconds> instants;
  for (const auto& e : expressions())
    if (auto t = schedules::compute_next_run(e, kZones[state.range(0)], fixed_now()))
      instants.push_back(std::chrono::floor<std::chrono::seconds>(*t));
  for (auto _ : state) {
    for (const auto& t : instants) {
      const auto local = tz->to_local(t);
      benchmark::DoNotOptimize(tz->to_sys(local, date::choose::earliest));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(instants.size()));
  state.SetLabel(kZones[state.range(0)]);
}
BENCHMARK(BM_ZoneConversionOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// 1,000 consecutive firings of a five-minute schedule across the spring change in Berlin.
void BM_ProjectThousandFirings(benchmark::State& state) {
  const auto expression = platform::cron::Expression::parse("0 */5 * * * *");
  const auto zone = *platform::cron::Zone::locate("Europe/Berlin");
  for (auto _ : state) {
    auto t = std::optional<Timestamp>(fixed_now());
    for (int i = 0; i < 1000 && t; ++i) t = expression.next_after(*t, zone);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ProjectThousandFirings)->Unit(benchmark::kMicrosecond);

}  // namespace schedule_cron_bench

BENCHMARK_MAIN();
