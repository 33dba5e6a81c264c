#include "automation/workflows/workflow_fan_out.hpp"

#include "platform/log.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace {

constexpr std::string_view kFanOutTarget = "zarvo_backend::services::unified_workflow_run_service";

}  // namespace

void log_lost_row_task(const platform::LostMember& lost) {
  namespace log = platform::log;
  log::emit(log::Level::Warn, kFanOutTarget, "workflow row task failed", {log::display("error", lost.error)});
}

std::vector<RowOutcome> dispatch_with_concurrency(const std::vector<RowCombination>& rows,
                                                  const models::workflow::ConcurrencyMode& mode,
                                                  const RowTask& task, std::stop_token stop) {
  using Kind = models::workflow::ConcurrencyMode::Kind;
  std::vector<RowOutcome> out;
  if (rows.empty()) return out;

  if (mode.kind == Kind::Sequential) {
    out.reserve(rows.size());
    for (const auto& row : rows) {
      if (stop.stop_requested()) break;
      out.push_back(task(row, stop));
    }
    return out;
  }

  platform::TaskGroup<RowOutcome> set;
  // The run's stop reaches the rows through the group's own token.
  std::stop_callback forward(stop, [&set] { set.request_stop(); });
  if (mode.kind == Kind::ParallelBounded) {
    auto permits = std::make_shared<platform::Semaphore>(mode.max > 1 ? mode.max : 1);
    for (const auto& row : rows) {
      // The loop takes each permit before it makes the next task, so rows start in input
      // order and a slow row holds exactly one slot.
      auto permit = platform::Permit::acquire(permits, stop);
      if (!permit) break;
      set.spawn(with_permit(std::move(*permit),
                            [task, row](std::stop_token member_stop) { return task(row, member_stop); }));
    }
  } else {
    for (const auto& row : rows) {
      if (stop.stop_requested()) break;
      set.spawn([task, row](std::stop_token member_stop) { return task(row, member_stop); });
    }
  }
  return collect_join_set(set);
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
