/*
 * Fires due schedules from a polling loop and keeps a workflow schedule to one run at a time
 * through a token in its database row. A pass reads the due rows, claims a workflow schedule and
 * hands it to a detached task, which prepares the input, queues a process, starts the run and
 * drains its stream. Meanwhile a heartbeat thread renews the claim, and the booking then writes
 * the next firing and frees the claim in one update. Connector schedules take no claim: they are
 * booked first and synced afterwards. A separate sweeper frees claims that are no longer
 * refreshed.
 */
#include "automation/schedules/schedule_runner.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/processes/process_gate.hpp"
#include "services/schedules/connector_runners.hpp"
#include "services/schedules/schedule_service.hpp"
#include "services/schedules/schedule_stamp.hpp"
#include "services/schedules/scheduler_events.hpp"
#include "services/workflows/run_input_resolver.hpp"
#include "services/workflows/workflow_folder_walk.hpp"

namespace zarvo_backend::services::schedule_service {

namespace pg = platform::pg;
namespace wf = models::workflow;
namespace gate = process_gate;
using error::AppError;
using EventKind = models::workflow::SchedulerEventKind;

namespace {

constexpr std::string_view kRunnerTarget = "zarvo_backend::services::schedule_service";

// The error's display text as the scheduler logs and stores it.
std::string failure_text(const std::exception& e) {
  // The exception is sorted by its dynamic type: an AppError shows its own text, a database error
  // is wrapped as one first, and anything else reads as an internal error, so the three share one
  // display format.
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->display();
  if (const auto* db = dynamic_cast<const pg::Error*>(&e)) return AppError::database(*db).display();
  return AppError::internal(e.what()).display();
}

// "2026-01-05 09:00:00Z".
std::string booking_time(const Timestamp& t) {
  // Whole seconds are taken with floor, so a time before the epoch also rounds down rather than
  // towards zero.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r fills the caller's own struct; gmtime would share one static buffer between the run
  // threads that book at the same time.
  gmtime_r(&secs, &tm);
  // The text takes 20 characters and a terminator, so 32 bytes leave room.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buffer;
}

// Sleeps until `deadline` or until `stop` fires; true when the deadline came.
bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  // The mutex and condition are local and nobody notifies them; they exist only because the wait
  // that a stop token can interrupt belongs to condition_variable_any.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is false throughout, so a spurious wake-up goes back to waiting, and only the
  // deadline or the stop ends the wait.
  woken.wait_until(lock, stop, deadline, [] { return false; });
  // The token is asked again because the wait returns the predicate's value, false in both cases.
  // A stop that arrives together with the deadline counts as a stop.
  return !stop.stop_requested();
}

// Calls `pass` at once and then on every `period` counted from the first call; calls missed
// while one overran are made back to back.
template <class Fn>
void at_fixed_rate(std::stop_token stop, std::chrono::milliseconds period, Fn&& pass) {
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    pass();
    // The next time is counted from the previous due time, not from the end of the pass, so the
    // rhythm does not drift. With a 60 s period and a first pass of 150 s, the due times 60 and
    // 120 are already past and their passes follow without a wait; if those are quick, the one
    // after waits for 180.
    next += period;
    if (!sleep_until(stop, next)) return;
  }
}

// Told to the counter for the life of one task.
class CountedTask {
 public:
  explicit CountedTask(std::shared_ptr<TaskCounter> counter) : counter_(std::move(counter)) {}
  // A copy would call end() a second time for a single begin().
  CountedTask(const CountedTask&) = delete;
  CountedTask& operator=(const CountedTask&) = delete;
  ~CountedTask() {
    if (counter_) counter_->end();
  }

 private:
  std::shared_ptr<TaskCounter> counter_;
};

// Starts `body` on a detached thread of its own, counted while it runs. A thread that cannot be
// started is logged and ends the count at once.
template <class Fn>
void spawn_counted(const SchedulerHandles& handles, std::string_view what, Fn body) {
  // The count goes up on the caller's side, before the thread exists. Counted inside the thread, a
  // wait_idle() called right after the pass could see zero and return while the task was still
  // about to start.
  if (handles.tasks) handles.tasks->begin();
  try {
    // The closure owns its own reference to the counter and its own copy of the text, because the
    // detached thread can outlive both the handles and the string view given here.
    platform::spawn_detached(
        [counter = handles.tasks, what = std::string(what), body = std::move(body)]() mutable {
          // Declared outside the try block, so the count drops only after the body has ended and
          // its error, if there was one, has been logged.
          CountedTask counted(counter);
          // Nothing that escapes the body ends the process.
          try {
            body();
          } catch (const std::exception& e) {
            platform::log::error(kRunnerTarget, "[scheduler] {} ended with an error: {}", what, e.what());
          } catch (...) {
            platform::log::error(kRunnerTarget, "[scheduler] {} ended with an unknown error", what);
          }
        });
  } catch (const std::exception& e) {
    // The closure did not run, so no CountedTask exists to balance the begin() above.
    if (handles.tasks) handles.tasks->end();
    platform::log::error(kRunnerTarget, "[scheduler] could not start {}: {}", what, e.what());
  }
}

// While it lives, refreshes the claim every beat of the handles' period. A refresh that fails (the
// database away for a moment) is tried again at the next beat: the claim is most likely still
// held, and a beat given up would let the sweeper free a live claim. Only a claim that no longer
// holds the token ends the beat; lost() then tells the run.
class ClaimHeartbeat {
 public:
  // Throws what starting the thread throws.
  ClaimHeartbeat(const SchedulerHandles& handles, Uuid schedule_id, Uuid token)
      : lost_(std::make_shared<std::atomic<bool>>(false)) {
    // The closure captures the pool, the ids and the flag by value and not `this`, so the thread
    // does not depend on the address of the heartbeat object.
    std::function<void(std::stop_token)> body = [pool = handles.pool, schedule_id, token,
                                                 period = handles.heartbeat,
                                                 lost = lost_](std::stop_token stop) {
      auto next = std::chrono::steady_clock::now();
      while (true) {
        // The first refresh comes one period after the start, since the claim itself has just set
        // `updated_at`.
        next += period;
        if (!sleep_until(stop, next)) return;
        // Refreshed and Failed both fall through to the next beat; Lost is final, because the
        // token is random and a later claim writes a different one.
        if (refresh_claim(*pool, schedule_id, token) == ClaimRefresh::Lost) {
          lost->store(true);
          return;
        }
      }
    };
    task_ = handles.start_thread ? handles.start_thread(std::move(body)) : platform::Task(std::move(body));
  }
  ClaimHeartbeat(const ClaimHeartbeat&) = delete;
  ClaimHeartbeat& operator=(const ClaimHeartbeat&) = delete;
  ~ClaimHeartbeat() {
    // The stop wakes the thread out of its sleep, so the join waits at most for a refresh already
    // under way. Once the destructor returns, this object refreshes the claim no more.
    task_.request_stop();
    task_.join();
  }
  bool lost() const { return lost_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> lost_;  // shared with the beat's thread
  platform::Task task_;
};

// Books the firing, trying a failed write again (waits doubling from the handles' first one up to
// kBookingRetryMax) until it is written or there is nothing to write: a firing left unbooked
// keeps its claim until the sweeper frees it, and the next pass would start it again. The
// heartbeat, when there is one, keeps the claim fresh meanwhile.
void book_firing(const SchedulerHandles& handles, const WorkflowSchedule& schedule, bool succeeded,
                 const Uuid& claim_token, const ClaimHeartbeat* heartbeat) {
  // At least 1 ms, because doubling a wait of zero stays zero and the loop would hammer the
  // database. From the default of 1 s the waits are 1, 2, 4, 8, 16, 32 and then 60 s again and
  // again.
  auto wait = std::max(handles.booking_retry, std::chrono::milliseconds(1));
  while (true) {
    // This only spares a pointless attempt. The deciding check is the token comparison in
    // mark_executed, which also covers a claim lost since the last beat and the call without a
    // heartbeat.
    if (heartbeat && heartbeat->lost()) return;
    const auto booking = mark_executed(*handles.pool, *handles.events, schedule.schedule_id,
                                       schedule.cron_expression, schedule.timezone, succeeded, claim_token);
    // Booked and ClaimLost both end the loop. If a commit took effect but was reported as an
    // error, the retry finds the token gone and gets ClaimLost, so the failure count is not raised
    // twice.
    if (booking != Booking::Failed) return;
    platform::log::warn(kRunnerTarget, "[scheduler] Schedule {} booking is tried again in {} ms",
                        schedule.schedule_id.str(), wait.count());
    // This sleep does not listen to a stop token; the thread stays here for the whole wait.
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, kBookingRetryMax);
  }
}

// The run row of a firing whose query matched nothing.
void insert_skipped_run(pg::Pool& pool, const WorkflowSchedule& schedule, const Uuid& workflow_id,
                        const std::optional<boost::json::value>& query_spec) {
  // The row is only a record of the skip. A failed insert is logged and swallowed, so the firing
  // still counts as a success and is booked as one.
  try {
    pool.exec(
        "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, execution_mode, schedule_id, "
        "scheduled_query_spec, started_at, completed_at) VALUES ($1, $2, 'skipped_no_matches', 'scheduled', "
        "$3, $4, now(), now())",
        {pg::uuid(workflow_id), pg::uuid(schedule.user_id), pg::uuid(schedule.schedule_id),
         schedule_stamp::json_or_null(query_spec)});
  } catch (const std::exception& e) {
    platform::log::warn(kRunnerTarget, "[scheduler] Schedule {} skipped run row not written: {}",
                        schedule.schedule_id.str(), failure_text(e));
  }
}

std::string process_label(const Uuid& workflow_id) {
  // The first 8 characters of the id are the group before its first dash, enough to tell entries
  // apart in a list.
  return "Scheduled Workflow \u00b7 " + workflow_id.str().substr(0, 8);
}

// The run task's steps after the claim; returns whether the firing succeeded.
bool fire_workflow(const SchedulerHandles& handles, const WorkflowSchedule& schedule, const Uuid& workflow_id,
                   std::chrono::steady_clock::time_point started) {
  // The steps run in a fixed order: input, request settings, process, LLM, run. Expected failures
  // are logged, recorded and returned as false; an exception from a step outside the try blocks
  // goes up to run_scheduled_workflow, which books it as a failure too.
  pg::Pool& pool = *handles.pool;
  auto& events = *handles.events;
  const std::string sid = schedule.schedule_id.str();
  auto record = [&](EventKind kind, std::string message) {
    events.record(kind, schedule.schedule_id, workflow_id, std::move(message));
  };

  PreparedRun prepared;
  if (schedule.run_overrides) {
    try {
      // The overrides are passed by value, so the resolution works on a copy and the schedule kept
      // for the booking stays as it was read.
      prepared = into_run_request(*schedule.run_overrides, pool, schedule.user_id, workflow_id);
    } catch (const std::exception& e) {
      const auto text = failure_text(e);
      platform::log::error(kRunnerTarget, "[scheduler] Schedule {} override resolution failed: {}", sid,
                           text);
      record(EventKind::OverrideFailed, "override resolution failed: " + text);
      return false;
    }
  } else {
    // Without overrides the run gets a default input, and no query is resolved, so `no_matches`
    // stays false.
    prepared.request.input = wf::RunInputSpec{};
  }

  if (prepared.no_matches) {
    platform::log::info(kRunnerTarget,
                        "[scheduler] Schedule {} skipped \u2014 no matching rows for this tick", sid);
    record(EventKind::OverrideEmpty, "query matched no rows; advancing next_run_at");
    insert_skipped_run(pool, schedule, workflow_id, prepared.query_spec);
    // Finding nothing to do is a success: the booking resets the failure count and moves on to the
    // next firing. Returning before the enqueue also means that no process is left behind in the
    // queue.
    return true;
  }

  auto& request = prepared.request;
  // The model and the row updates replace the prepared values only where the schedule sets them,
  // while the approval flag is taken over in either case.
  if (schedule.model_id_override) request.model_id = schedule.model_id_override;
  request.require_approval = schedule.require_approval;
  if (schedule.end_of_run_row_updates_override)
    request.end_of_run_row_updates = schedule.end_of_run_row_updates_override;
  if (schedule.run_overrides) {
    request.max_input_tokens = schedule.run_overrides->max_input_tokens;
    request.max_total_tokens = schedule.run_overrides->max_total_tokens;
    request.max_cost_micro_usd = schedule.run_overrides->max_cost_micro_usd;
  }
  // The stamp ties the run to its schedule and carries the query and the row ids as they were
  // resolved for this firing.
  request.schedule_stamp =
      wf::ScheduleStamp{schedule.schedule_id, prepared.query_spec, prepared.resolved_row_ids};

  // A firing that cannot queue its process starts no run.
  Uuid process_id;
  try {
    // A missing gate is thrown so that it takes the same path as a failed enqueue: log, event,
    // failed firing.
    if (!handles.gate) throw AppError::internal("the process gate is not running");
    process_id = handles.gate->enqueue(pool, schedule.user_id, gate::ProcessKind::WorkflowRun, workflow_id,
                                       process_label(workflow_id), std::nullopt, std::nullopt);
  } catch (const std::exception& e) {
    const auto text = failure_text(e);
    platform::log::error(kRunnerTarget, "[scheduler] Schedule {} process gate enqueue failed: {}", sid, text);
    record(EventKind::WorkflowError, "process gate enqueue failed: " + text);
    return false;
  }
  record(EventKind::GateEnqueued, "process gate enqueued (process_id=" + process_id.str() + ")");

  unified_workflow_run_service::WorkflowRunHandles run_handles;
  run_handles.pool = handles.pool;
  run_handles.gate = handles.gate;
  run_handles.registry = handles.registry;
  run_handles.abort_handles = handles.abort_handles;
  // A queued process exists from here on, so each failure handled below must also mark that
  // process as failed before returning.
  try {
    run_handles.provider = llm_resolution::resolve_user_llm_no_override(pool, handles.default_llm,
                                                                        handles.gateway, schedule.user_id);
  } catch (const std::exception& e) {
    const auto text = failure_text(e);
    platform::log::error(kRunnerTarget, "[scheduler] Schedule {} llm resolution failed: {}", sid, text);
    record(EventKind::WorkflowError, "LLM resolution failed: " + text);
    gate::fail_queued_process(pool, process_id, "LLM resolution failed: " + text);
    return false;
  }
  platform::log::info(kRunnerTarget, "[scheduler] Schedule {} LLM resolved for user={}", sid,
                      schedule.user_id.str());

  // Held in an optional so that the receiver can be created inside the try block and still be
  // drained after it.
  std::optional<platform::Receiver<models::orchestration::SseFrame>> stream;
  try {
    stream.emplace(handles.run_entry
                       ? handles.run_entry(run_handles, schedule.user_id, workflow_id, process_id, request)
                       : unified_workflow_run_service::run_workflow(run_handles, schedule.user_id,
                                                                    workflow_id, process_id, request));
  } catch (const std::exception& e) {
    const auto text = failure_text(e);
    platform::log::error(kRunnerTarget, "[scheduler] Schedule {} failed: {}", sid, text);
    record(EventKind::WorkflowError, text);
    // Left queued, the process would head the queue for ever.
    gate::fail_queued_process(pool, process_id, text);
    return false;
  }

  // The run has ended when every sender of its stream is gone; its events are not looked at.
  while (stream->receive()) {
  }

  // Measured from the start of the run task, so the time covers the preparation and the queueing
  // as well as the run itself.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  platform::log::info(kRunnerTarget, "[scheduler] Schedule {} completed successfully", sid);
  record(EventKind::WorkflowOk, "completed in " + std::to_string(elapsed.count()) + "ms");
  // True means that the run was started and its stream has closed.
  return true;
}

}  // namespace

void TaskCounter::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TaskCounter::end() {
  std::lock_guard lock(mutex_);
  // The check for zero comes first because the counter is unsigned: an end() without a begin()
  // would wrap it round to a huge number, and wait_idle() would not return.
  if (running_ > 0 && --running_ == 0) idle_.notify_all();
}

void TaskCounter::wait_idle() {
  std::unique_lock lock(mutex_);
  // Returns at once when nothing is running. Tasks begun during the wait are waited for too, as
  // the condition is the current count and not the one at the call.
  idle_.wait(lock, [this] { return running_ == 0; });
}

ClaimOutcome try_claim_schedule(pg::Pool& pool, const Uuid& schedule_id) {
  // A new random token for each attempt lets a later refresh or booking tell this claim from one
  // made after it on the same schedule.
  const Uuid token = Uuid::v4();
  ClaimOutcome outcome;
  try {
    // The test for NULL and the write are one statement, so of two callers racing for the row only
    // one gets an affected row back. Setting `updated_at` here starts the age that the sweeper
    // measures.
    const auto claimed =
        pool.exec(
                "UPDATE workflow_schedules SET currently_running_run_id = $2, updated_at = now() "
                "WHERE schedule_id = $1 AND currently_running_run_id IS NULL",
                {pg::uuid(schedule_id), pg::uuid(token)})
            .rows_affected();
    if (claimed != 0) {
      outcome.token = token;
      return outcome;
    }
  } catch (const pg::Error& e) {
    outcome.skip_reason = "CAS query failed: " + std::string(e.what());
    return outcome;
  }
  // The second read serves only the skip reason and decides nothing. The row may have changed
  // since the update, which is why an empty holder can still mean a lost race.
  std::optional<Uuid> holder;
  try {
    if (auto row = pool.exec("SELECT currently_running_run_id FROM workflow_schedules WHERE schedule_id = $1",
                             {pg::uuid(schedule_id)})
                       .maybe_one())
      holder = row->get<std::optional<Uuid>>(0);
  } catch (const pg::Error&) {
    // Read like a NULL holder: the reason below says the row is gone or was raced.
  }
  // A holder beginning with 3f2a9c1e gives "stuck on claim 3f2a9c1e" and the hint; the short form
  // is enough to compare with the table.
  outcome.skip_reason =
      holder ? "stuck on claim " + holder->str().substr(0, 8) +
                   " \u2014 use the Release claim button if this persists"
             : "CAS matched zero rows but column is NULL \u2014 row was deleted or another writer raced us";
  return outcome;
}

ClaimRefresh refresh_claim(pg::Pool& pool, const Uuid& schedule_id, const Uuid& token) {
  try {
    // The token in the condition keeps a run whose claim was freed and taken again from refreshing
    // the new holder's claim. A deleted row matches nothing either and also reads as Lost.
    if (pool.exec("UPDATE workflow_schedules SET updated_at = now() WHERE schedule_id = $1 AND "
                  "currently_running_run_id = $2",
                  {pg::uuid(schedule_id), pg::uuid(token)})
            .rows_affected() > 0)
      return ClaimRefresh::Refreshed;
    platform::log::warn(kRunnerTarget,
                        "[scheduler] Schedule {} no longer holds its claim while its run goes on",
                        schedule_id.str());
    return ClaimRefresh::Lost;
  } catch (const pg::Error& e) {
    platform::log::warn(kRunnerTarget, "[scheduler] Schedule {} claim refresh failed: {}", schedule_id.str(),
                        e.what());
  }
  // Reached only after a database error, which says nothing about who holds the claim; Failed is
  // kept apart from Lost so that the heartbeat carries on.
  return ClaimRefresh::Failed;
}

Booking mark_executed(pg::Pool& pool, scheduler_events::SchedulerEventRing& events, const Uuid& schedule_id,
                      std::string_view cron_expression, std::string_view timezone, bool succeeded,
                      const std::optional<Uuid>& claim_token) {
  const std::string outcome = succeeded ? "ok" : "error";
  bool recorded = false;
  // Sets the flag so that the error path below can tell whether this attempt has already recorded
  // its event. One attempt records one event, and a booking tried three times can therefore leave
  // three.
  auto record = [&](const std::optional<Timestamp>& next) {
    events.record(EventKind::NextAdvanced, schedule_id, std::nullopt,
                  next ? outcome + " \u2192 next_run_at = " + booking_time(*next)
                       : outcome + " \u2192 next_run_at could not be computed");
    recorded = true;
  };
  const char* success_sql =
      "UPDATE workflow_schedules SET last_run_at = now(), next_run_at = $2, consecutive_failures = 0, "
      "currently_running_run_id = NULL, updated_at = now() WHERE schedule_id = $1";
  const char* failure_sql =
      "UPDATE workflow_schedules SET last_run_at = now(), next_run_at = $2, consecutive_failures = "
      "consecutive_failures + 1, currently_running_run_id = NULL, updated_at = now() WHERE schedule_id = $1";
  // With a token, the lock query finds the row only while the claim is held, so an empty result
  // means a deleted row or a lost claim. Without one, only a missing row gives an empty result.
  std::string lock_sql = "SELECT cron_expression, timezone FROM workflow_schedules WHERE schedule_id = $1";
  std::vector<pg::Param> lock_params{pg::uuid(schedule_id)};
  if (claim_token) {
    lock_sql += " AND currently_running_run_id = $2";
    lock_params.push_back(pg::uuid(*claim_token));
  }
  lock_sql += " FOR UPDATE";
  try {
    // The next firing comes from the timing stored now, read under the row's lock: a cron
    // expression or zone changed while the run went on is the one that counts, and no change
    // slips in between the read and the write.
    auto tx = pool.begin();
    const auto stored = tx.exec(lock_sql, lock_params).maybe_one();
    // The timing given by the caller is the one read when the schedule came due; with no row to
    // read from it serves the event text only, since nothing is written in that case.
    const auto next = stored ? compute_next_run(stored->get<std::string>(0), stored->get<std::string>(1))
                             : compute_next_run(cron_expression, timezone);
    record(next);
    if (!stored) {
      if (claim_token)
        platform::log::warn(
            kRunnerTarget,
            "[scheduler] Schedule {} lost its claim before its firing was booked; nothing written",
            schedule_id.str());
      // Leaves without a commit, and the row, which may carry another run's claim by now, stays
      // untouched.
      return Booking::ClaimLost;
    }
    // The update does not need the token again: the row has been locked since the token was
    // compared, so no other writer could change the claim in between. An empty `next` is written
    // as NULL.
    tx.exec(succeeded ? success_sql : failure_sql, {pg::uuid(schedule_id), pg::timestamptz(next)});
    tx.commit();
    return Booking::Booked;
  } catch (const pg::Error& e) {
    // The error came before the stored timing was turned into an event, so the event falls back on
    // the caller's timing.
    if (!recorded) record(compute_next_run(cron_expression, timezone));
    platform::log::error(kRunnerTarget, "[scheduler] Schedule {} booking failed: {}", schedule_id.str(),
                         AppError::database(e).display());
  }
  return Booking::Failed;
}

PreparedRun into_run_request(ScheduleRunOverrides overrides, pg::Pool& pool, const Uuid& user_id,
                             const Uuid& workflow_id) {
  std::optional<pg::Row> row;
  try {
    // The user id is part of the condition, so a workflow of another user reads as missing and not
    // as forbidden.
    row = pool.exec("SELECT * FROM unified_workflows WHERE workflow_id = $1 AND user_id = $2",
                    {pg::uuid(workflow_id), pg::uuid(user_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!row) throw AppError::bad_request("schedule references missing workflow " + workflow_id.str());
  const auto workflow = wf::UnifiedWorkflow::from_row(*row);

  auto resolved = run_input_resolver::resolve(overrides.input, pool, workflow, user_id);
  PreparedRun prepared;
  auto& request = prepared.request;
  if (resolved.input.kind == wf::RunInputSpec::Kind::Folder) {
    const auto& scope = resolved.input.scope;
    if (!scope.folder_path)
      throw AppError::bad_request(
          "folder_path is required for file-scoped scheduled run (set it on the workflow's "
          "default_file_scope "
          "or on the schedule)");
    // The workflow's own roots win when there are any; an empty list counts as not set and falls
    // back to the user's defaults. If those are empty too, the request keeps its roots unset.
    if (workflow.allowed_fs_roots && !workflow.allowed_fs_roots->empty()) {
      request.fs_roots = workflow.allowed_fs_roots;
    } else if (auto defaults = user_agent_defaults_service::get_default_fs_roots(pool, user_id);
               defaults && !defaults->empty()) {
      request.fs_roots = std::move(defaults);
    }
    // Write roots come from the workflow alone; the user's defaults are not consulted for them.
    if (workflow.allowed_fs_write_roots && !workflow.allowed_fs_write_roots->empty())
      request.fs_write_roots = workflow.allowed_fs_write_roots;
    // An absent limit and a limit of 0 both skip the pinning and leave `selected_files` as the
    // resolver gave it.
    if (scope.limit && *scope.limit != 0) {
      // This has to follow the choice of roots above, because the preview searches with the roots
      // the run will get. Subfolders are included unless the scope says otherwise.
      auto matches = unified_workflow_run_service::preview_folder_matches(
          *scope.folder_path, scope.include_glob, scope.extensions.value_or(std::vector<std::string>{}),
          scope.frontmatter_query, scope.recursive.value_or(true),
          request.fs_roots.value_or(std::vector<std::string>{}), *scope.limit);
      // With no match the selection is left alone; it is not replaced by an empty list.
      if (!matches.empty()) {
        std::vector<std::string> files;
        // The limit is applied to the result as well as passed to the preview. With a limit of 3,
        // five matches would pin the first three, and two matches pin both.
        for (std::size_t i = 0; i < matches.size() && i < *scope.limit; ++i)
          files.push_back(matches[i].file_path);
        resolved.input.selected_files = std::move(files);
      }
    }
  }
  // The input is moved only now because `scope` above is a reference into it.
  request.input = std::move(resolved.input);
  request.concurrency = overrides.concurrency;
  prepared.query_spec = std::move(resolved.scheduled_query_spec);
  prepared.resolved_row_ids = std::move(resolved.scheduled_resolved_row_ids);
  prepared.no_matches = resolved.no_matches;
  return prepared;
}

void run_scheduled_workflow(const SchedulerHandles& handles, const WorkflowSchedule& schedule,
                            const Uuid& claim_token) {
  const Uuid workflow_id = schedule.workflow_id.value_or(Uuid{});
  const std::string sid = schedule.schedule_id.str();
  platform::log::info(kRunnerTarget, "[scheduler] Running workflow {} for schedule {}", workflow_id.str(),
                      sid);
  handles.events->record(EventKind::RunStart, schedule.schedule_id, workflow_id, "spawned run task");
  // Taken before the heartbeat starts, so that the duration reported at the end covers the whole
  // task.
  const auto started = std::chrono::steady_clock::now();
  // The claim stays fresh for the sweeper until the firing is booked. Without a heartbeat the run
  // does not start: a run the sweeper could take for dead might be started a second time.
  std::optional<ClaimHeartbeat> heartbeat;
  try {
    heartbeat.emplace(handles, schedule.schedule_id, claim_token);
  } catch (const std::exception& e) {
    const std::string text = "could not start the claim heartbeat: " + std::string(e.what());
    platform::log::error(kRunnerTarget, "[scheduler] Schedule {} failed: {}", sid, text);
    handles.events->record(EventKind::WorkflowError, schedule.schedule_id, workflow_id, text);
    // The firing is still booked, as a failure, so that the claim is freed and the next time is
    // set. There is no heartbeat to ask about a lost claim, hence the null pointer.
    book_firing(handles, schedule, false, claim_token, nullptr);
    return;
  }
  // Stays false when fire_workflow throws, so an unexpected error is counted as a failed firing
  // and the booking below still takes place.
  bool succeeded = false;
  try {
    succeeded = fire_workflow(handles, schedule, workflow_id, started);
  } catch (const std::exception& e) {
    const auto text = failure_text(e);
    platform::log::error(kRunnerTarget, "[scheduler] Schedule {} failed: {}", sid, text);
    handles.events->record(EventKind::WorkflowError, schedule.schedule_id, workflow_id, text);
  }
  if (heartbeat->lost())
    platform::log::error(
        kRunnerTarget,
        "[scheduler] Schedule {} lost its claim while its run went on; this run does not book "
        "the firing",
        sid);
  // Called after a lost claim too: book_firing sees the flag and returns before it touches the
  // database.
  book_firing(handles, schedule, succeeded, claim_token, &*heartbeat);
}

void run_connector_sync(const SchedulerHandles& handles, const std::string& kind, const Uuid& user_id,
                        const Uuid& connector_id) {
  try {
    // Thrown inside the try block so that missing runners are logged like a failed sync.
    if (!handles.connectors) throw AppError::internal("connector runs are not available in this build");
    if (kind == "browser")
      handles.connectors->run_browser_connector(*handles.pool, user_id, connector_id);
    else
      handles.connectors->run_api_connector(*handles.pool, user_id, connector_id);
  } catch (const std::exception& e) {
    platform::log::error(kRunnerTarget, "[scheduler] connector {} ({}) run failed: {}", connector_id.str(),
                         kind, failure_text(e));
  }
}

void run_scheduler_pass(const SchedulerHandles& handles) {
  const auto pass_start = std::chrono::system_clock::now();
  // Stored before the database is asked, so the tick shows that the loop is alive even when the
  // query for due schedules fails.
  scheduler_events::store_last_tick_at(
      std::chrono::duration_cast<std::chrono::milliseconds>(pass_start.time_since_epoch()).count());
  auto& events = *handles.events;
  const auto due = get_due_schedules(*handles.pool);
  if (due.empty()) {
    events.record(EventKind::TickEmpty, std::nullopt, std::nullopt, "no schedules due");
    return;
  }
  platform::log::info(kRunnerTarget, "[scheduler] {} schedule(s) due", due.size());
  events.record(EventKind::TickStart, std::nullopt, std::nullopt,
                std::to_string(due.size()) + " schedule(s) due");

  for (const auto& schedule : due) {
    const std::string sid = schedule.schedule_id.str();
    if (schedule.connector_id) {
      // A connector schedule without a kind is treated as an API connector.
      const std::string kind = schedule.connector_kind.value_or("api");
      if (kind != "api" && kind != "browser") {
        platform::log::error(
            kRunnerTarget, "[scheduler] schedule {} targets unsupported connector_kind '{}' \u2014 skipping",
            sid, kind);
        continue;
      }
      // Booked before the sync starts, so `next_run_at` has moved on by the time of a later pass;
      // no claim guards a connector schedule against a second start. The firing is booked as a
      // success whatever the sync does afterwards, as its outcome is only logged.
      mark_executed(*handles.pool, events, schedule.schedule_id, schedule.cron_expression, schedule.timezone,
                    true, std::nullopt);
      // The closure copies the handles and ids, because the pass returns without waiting and `due`
      // is gone by then.
      spawn_counted(handles, "a connector sync",
                    [handles, kind, user_id = schedule.user_id, connector_id = *schedule.connector_id] {
                      run_connector_sync(handles, kind, user_id, connector_id);
                    });
      continue;
    }

    // Reaching the limit is enough: with a maximum of 3, the third failure in a row pauses the
    // schedule. The pause is this comparison alone and writes nothing to the row, so it ends once
    // the stored count is below the maximum again.
    if (schedule.consecutive_failures >= schedule.max_consecutive_failures) {
      platform::log::warn(kRunnerTarget, "[scheduler] Schedule {} auto-paused after {} consecutive failures",
                          sid, schedule.consecutive_failures);
      events.record(
          EventKind::AutoPaused, schedule.schedule_id, schedule.workflow_id,
          "auto-paused after " + std::to_string(schedule.consecutive_failures) + " consecutive failures");
      continue;
    }

    if (handles.before_claim) handles.before_claim(schedule);
    // The claim is taken here in the loop, not in the run task, so it is in the database before
    // the thread exists and a later pass finds the schedule taken while the run goes on.
    auto claim = try_claim_schedule(*handles.pool, schedule.schedule_id);
    if (!claim.token) {
      platform::log::debug(kRunnerTarget, "[scheduler] Schedule {} claim skipped: {}", sid,
                           claim.skip_reason);
      events.record(EventKind::ClaimSkipped, schedule.schedule_id, schedule.workflow_id, claim.skip_reason);
      continue;
    }
    // The token travels with the task: it is what lets the heartbeat and the booking prove that
    // the claim is still theirs.
    spawn_counted(handles, "a scheduled run", [handles, schedule, token = *claim.token] {
      run_scheduled_workflow(handles, schedule, token);
    });
  }
}

void run_scheduler(const SchedulerHandles& handles, std::stop_token stop) {
  platform::log::info(kRunnerTarget, "[scheduler] Workflow schedule runner started (60s poll)");
  at_fixed_rate(stop, handles.period, [&] {
    // Caught inside the pass, so a database error costs this one pass and the next comes at its
    // usual time. Outside, the exception would leave at_fixed_rate and end the loop.
    try {
      run_scheduler_pass(handles);
    } catch (const std::exception& e) {
      platform::log::error(kRunnerTarget, "[scheduler] pass failed: {}", e.what());
    }
  });
}

std::int64_t sweep_stale_claims(pg::Pool& pool, scheduler_events::SchedulerEventRing& events,
                                std::chrono::seconds threshold) {
  std::int64_t cleared = 0;
  try {
    // Age is judged by the database clock on both sides, so the clock of this machine plays no
    // part. With a beat every 60 s and a threshold of 600 s, a live claim outlasts several failed
    // refreshes in a row before it is freed.
    cleared =
        pool.exec(
                "UPDATE workflow_schedules SET currently_running_run_id = NULL, updated_at = now() "
                "WHERE currently_running_run_id IS NOT NULL AND updated_at < now() - make_interval(secs "
                "=> $1)",
                {pg::float8(static_cast<double>(threshold.count()))})
            .rows_affected();
  } catch (const pg::Error& e) {
    platform::log::debug(kRunnerTarget, "[scheduler] stale-claim sweep failed: {}", e.what());
    return 0;
  }
  // A sweep that frees nothing leaves neither a log line nor an event, which keeps the routine
  // ones quiet.
  if (cleared > 0) {
    platform::log::warn(kRunnerTarget, "[scheduler] Stale-claim sweep cleared {} claim(s) older than 10 min",
                        cleared);
    events.record(EventKind::NextAdvanced, std::nullopt, std::nullopt,
                  "stale-claim sweep cleared " + std::to_string(cleared) + " claim(s)");
  }
  return cleared;
}

void run_stale_claim_sweeper(std::shared_ptr<pg::Pool> pool,
                             std::shared_ptr<scheduler_events::SchedulerEventRing> events,
                             std::stop_token stop, std::chrono::milliseconds period,
                             std::chrono::seconds threshold) {
  platform::log::info(kRunnerTarget,
                      "[scheduler] Stale-claim sweeper started (5 min interval, 10 min threshold)");
  // The pool and the ring arrive as shared pointers by value, so they stay alive for as long as
  // this loop refers to them.
  at_fixed_rate(stop, period, [&] { sweep_stale_claims(*pool, *events, threshold); });
}

SchedulerWorkers::~SchedulerWorkers() {
  stop();
}

void SchedulerWorkers::stop() {
  // Both stops are requested before either join, so the two tasks wind down side by side. A pass
  // under way is finished first; the detached runs and syncs it started are not waited for.
  loop_.request_stop();
  sweeper_.request_stop();
  loop_.join();
  sweeper_.join();
}

SchedulerWorkers start_scheduler_workers(SchedulerHandles handles) {
  SchedulerWorkers workers;
  // The task gets its own copy of the handles, since the parameter ends with this function.
  workers.loop_ = platform::Task([handles](std::stop_token stop) { run_scheduler(handles, stop); });
  // The sweeper runs with its default period and threshold; the periods in the handles do not
  // reach it.
  workers.sweeper_ = platform::Task([pool = handles.pool, events = handles.events](std::stop_token stop) {
    run_stale_claim_sweeper(pool, events, stop);
  });
  return workers;
}

}  // namespace zarvo_backend::services::schedule_service
