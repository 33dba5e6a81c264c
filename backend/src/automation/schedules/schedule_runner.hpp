#pragma once
// The scheduler at work: the loop that fires due schedules once a minute, the claim that keeps a
// workflow schedule to one run at a time, the run task of a claimed schedule, the connector sync
// of a connector schedule, the booking of a firing and the sweeper of claims nobody holds any more.
//
// A claim is a random token written into the schedule's `currently_running_run_id` where it is
// NULL. The run task keeps the token: while its run goes on it refreshes the claim's `updated_at`
// every minute (so the stale-claim sweeper leaves a live run alone), and at its end it books the
// firing and frees the claim only while the token is still there.
//
//   SchedulerWorkers workers = start_scheduler_workers(handles);  // stopped when dropped

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "automation/workflows/workflow_run_entry.hpp"
#include "models/workflows/workflow_requests.hpp"
#include "models/workflows/workflow_schedule.hpp"
#include "platform/channel.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_llm_core::provider {
class LlmProvider;
}
namespace zarvo_backend {
class AbortHandles;
namespace llm::remote {
class GatewayClient;
}
}  // namespace zarvo_backend
namespace zarvo_backend::services::process_gate {
class ProcessGate;
}
namespace zarvo_backend::services::workflow_run_streams {
class WorkflowRunRegistry;
}
namespace zarvo_backend::services::scheduler_events {
class SchedulerEventRing;
}
namespace zarvo_backend::services::connector_runners {
class ConnectorRunners;
}

namespace zarvo_backend::services::schedule_service {

using models::workflow::RunUnifiedWorkflowRequest;
using models::workflow::ScheduleRunOverrides;
using models::workflow::WorkflowSchedule;
using platform::Uuid;

inline constexpr std::chrono::milliseconds kSchedulerPeriod{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kClaimHeartbeat{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kSweepPeriod{std::chrono::seconds(300)};
inline constexpr std::chrono::seconds kStaleClaimThreshold{std::chrono::minutes(10)};
inline constexpr std::chrono::milliseconds kBookingRetry{std::chrono::seconds(1)};
inline constexpr std::chrono::milliseconds kBookingRetryMax{std::chrono::seconds(60)};

// Counts the tasks a pass started that have not ended yet, so that a caller can wait for them.
class TaskCounter {
 public:
  void begin();
  void end();
  // Waits until every task begun has ended.
  void wait_idle();

 private:
  std::mutex mutex_;  // guards running_
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// How a scheduled run is started: the workflow run entry, unless replaced (a stand-in run in
// the scheduler's benchmark).
using RunEntry = std::function<platform::Receiver<models::orchestration::SseFrame>(
    const unified_workflow_run_service::WorkflowRunHandles& handles, const Uuid& user_id,
    const Uuid& workflow_id, const Uuid& process_id, const RunUnifiedWorkflowRequest& request)>;

// How a task of the scheduler gets its thread: a platform::Task running the body, unless replaced
// (a test that makes thread creation fail). Throws what thread creation throws.
using ThreadStarter = std::function<platform::Task(std::function<void(std::stop_token)>)>;

// What the scheduler and every task it starts are given: the shared handles of AppState, and the
// periods (the product's unless a test shortens them).
struct SchedulerHandles {
  std::shared_ptr<platform::pg::Pool> pool;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> default_llm;
  std::shared_ptr<const llm::remote::GatewayClient> gateway;  // none on the desktop
  std::shared_ptr<AbortHandles> abort_handles;
  std::shared_ptr<workflow_run_streams::WorkflowRunRegistry> registry;
  std::shared_ptr<process_gate::ProcessGate> gate;
  // The connector runs; none until the connector subsystems provide them.
  std::shared_ptr<connector_runners::ConnectorRunners> connectors;
  std::shared_ptr<scheduler_events::SchedulerEventRing> events;
  std::chrono::milliseconds period = kSchedulerPeriod;
  std::chrono::milliseconds heartbeat = kClaimHeartbeat;
  // The first wait before a failed booking is tried again; it doubles up to kBookingRetryMax.
  std::chrono::milliseconds booking_retry = kBookingRetry;
  ThreadStarter start_thread;          // empty: a platform::Task
  RunEntry run_entry;                  // empty: unified_workflow_run_service::run_workflow
  std::shared_ptr<TaskCounter> tasks;  // optional: told of every task a pass starts
  // Tests only: called between the due query and the claim of each workflow schedule, where
  // another writer may act.
  std::function<void(const WorkflowSchedule&)> before_claim;
};

// The outcome of a claim: the token when the schedule was claimed, else why not.
struct ClaimOutcome {
  std::optional<Uuid> token;
  std::string skip_reason;
};

// Claims the schedule with a fresh token where it holds none. Never throws.
ClaimOutcome try_claim_schedule(platform::pg::Pool& pool, const Uuid& schedule_id);

// What a refresh of a claim found: the claim refreshed, the claim no longer holding the token
// (really lost: logged), or a write that failed (logged; the claim may well still be held).
enum class ClaimRefresh { Refreshed, Lost, Failed };

// Refreshes the claim's `updated_at` while it still holds `token`.
ClaimRefresh refresh_claim(platform::pg::Pool& pool, const Uuid& schedule_id, const Uuid& token);

// What a booking did: written, nothing to write (the claim was lost meanwhile, or the row is
// gone), or a write that failed and may be tried again.
enum class Booking { Booked, ClaimLost, Failed };

// Books a firing: records the "next_advanced" event, then writes `last_run_at`, the next firing
// (counted from the cron expression and zone the row holds at booking, the given ones only when the
// row is gone; NULL when they do not yield one), the failure count (reset on success, one
// more on failure) and frees the claim. With a token only while the claim still holds it (a claim
// lost meanwhile books nothing, with a warning); without one (connector schedules, never claimed)
// whatever the row holds. Never throws; a failed write is logged.
Booking mark_executed(platform::pg::Pool& pool, scheduler_events::SchedulerEventRing& events,
                      const Uuid& schedule_id, std::string_view cron_expression, std::string_view timezone,
                      bool succeeded, const std::optional<Uuid>& claim_token);

// A schedule's run, ready to start: the request, the row query in force and the row ids it
// matched, and whether it matched nothing.
struct PreparedRun {
  RunUnifiedWorkflowRequest request;
  std::optional<boost::json::value> query_spec;
  std::optional<boost::json::value> resolved_row_ids;
  bool no_matches = false;
};

// Turns a schedule's overrides into its run: loads the user's workflow (bad request "schedule
// references missing workflow <id>"), resolves the input, and for a folder input settles the
// roots and, when the scope has a `limit`, pins the first matching files as `selected_files`.
// Throws AppError.
PreparedRun into_run_request(ScheduleRunOverrides overrides, platform::pg::Pool& pool, const Uuid& user_id,
                             const Uuid& workflow_id);

// The run task of a claimed schedule, from its preparation to its booking; `claim_token` is the
// token the loop claimed it with. The claim's heartbeat runs until the firing is booked: it goes on
// through failed refreshes and stops only when the claim is lost. A failed booking is tried again
// until it is written or the claim is lost. A heartbeat that cannot start fails the firing (booked
// as a failure, no run started). Never throws.
void run_scheduled_workflow(const SchedulerHandles& handles, const WorkflowSchedule& schedule,
                            const Uuid& claim_token);

// The sync task of a connector schedule: "browser" runs the browser connector, anything else the
// API connector; a failure (no runners set included) is logged. Never throws.
void run_connector_sync(const SchedulerHandles& handles, const std::string& kind, const Uuid& user_id,
                        const Uuid& connector_id);

// One pass of the loop: stores its start in LAST_TICK_AT, reads the due schedules and fires
// each; the tasks it starts are not awaited.
void run_scheduler_pass(const SchedulerHandles& handles);

// The loop: logs its start, then a pass at once and one on every period counted from the first
// (passes missed while one overran run back to back), until `stop`.
void run_scheduler(const SchedulerHandles& handles, std::stop_token stop);

// One sweep: frees the claims whose `updated_at` is older than `threshold`, with a warning and a
// "next_advanced" event when it freed any. Returns how many; a failed statement reads as 0.
std::int64_t sweep_stale_claims(platform::pg::Pool& pool, scheduler_events::SchedulerEventRing& events,
                                std::chrono::seconds threshold = kStaleClaimThreshold);

// The sweeper: logs its start, then a sweep at once and one every `period`, until `stop`.
void run_stale_claim_sweeper(std::shared_ptr<platform::pg::Pool> pool,
                             std::shared_ptr<scheduler_events::SchedulerEventRing> events,
                             std::stop_token stop, std::chrono::milliseconds period = kSweepPeriod,
                             std::chrono::seconds threshold = kStaleClaimThreshold);

// The scheduler loop and the stale-claim sweeper as two tasks; dropping the value stops both
// and waits for them.
class SchedulerWorkers {
 public:
  SchedulerWorkers() = default;
  SchedulerWorkers(SchedulerWorkers&&) noexcept = default;
  SchedulerWorkers& operator=(SchedulerWorkers&&) noexcept = default;
  ~SchedulerWorkers();
  void stop();

 private:
  friend SchedulerWorkers start_scheduler_workers(SchedulerHandles handles);
  platform::Task loop_;
  platform::Task sweeper_;
};

SchedulerWorkers start_scheduler_workers(SchedulerHandles handles);

}  // namespace zarvo_backend::services::schedule_service
