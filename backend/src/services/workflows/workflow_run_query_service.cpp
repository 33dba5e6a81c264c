/*
 * Answers four read-only questions about workflow runs: what is active now, a workflow's history,
 * one run in detail, and a run's validator results. Each function checks ownership through the
 * user id in its SQL, so a caller sees only their own runs. The active list combines stored rows
 * with the in-memory table of live tasks, while the other three rely on the database alone.
 * Database errors go out as AppError, except in the session read of the run detail, which is
 * logged and left out of the answer.
 */
#include "services/workflows/workflow_run_query_service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "abort_handles.hpp"
#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::workflow_run_query_service {

namespace pg = platform::pg;
namespace wf = models::workflow;
using error::AppError;
using platform::Uuid;
using platform::json::Timestamp;

namespace {

constexpr std::string_view kRunQueryTarget = "zarvo_backend::workflow_run_queries";

// Runs the callable and hands back its result, turning a pg::Error into an AppError. Other
// exceptions pass through unchanged, which lets the lambdas below throw not_found from inside the
// call.
template <class F>
auto run_query_or_fail(F&& query) {
  try {
    return query();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The newest step of a live session.
struct NewestStep {
  std::int32_t step_order = 0;
  std::optional<std::string> tool_name;
  std::optional<Timestamp> created_at;
};

// A count that cannot go below zero.
std::uint64_t rows_left_over(std::uint64_t total, std::uint64_t active) {
  // The comparison comes first because unsigned subtraction would wrap: 5 and 2 give 3, while 2
  // and 5 give 0 instead of a huge number.
  return total > active ? total - active : 0;
}

}  // namespace

// Works in three stages: read the candidate runs, read step and input data for the sessions that
// are live, then build the answer against a second look at the live table. The table can change
// between the looks, so neither one may be taken as still true later on.
wf::ActiveRunsResponse list_active_runs(pg::Pool& pool, AbortHandles& live, const Uuid& user_id) {
  struct Candidate {
    wf::ActiveRunSummary summary;
    // Kept beside the summary because both looks at the live table need the ids; none when the
    // column is null.
    std::optional<std::vector<Uuid>> session_ids;
  };
  std::vector<Candidate> candidates;
  run_query_or_fail([&] {
    // Running runs are listed whatever their age, finished ones only while completed_at lies
    // within the kRecentlyEnded interval. That constant is pasted into the SQL text inside quotes,
    // so it must stay a plain interval literal and never carry outside input; the user id goes in
    // as a parameter.
    auto rows = pool.exec(
        std::string("SELECT r.run_id, r.workflow_id, w.name AS workflow_name, r.started_at, r.session_ids, "
                    "r.status::text AS status, r.completed_at, r.error_message "
                    "FROM unified_workflow_runs r JOIN unified_workflows w ON w.workflow_id = r.workflow_id "
                    "WHERE r.user_id = $1 AND (r.status = 'running' OR (r.status IN ('completed', 'failed', "
                    "'cancelled') AND r.completed_at IS NOT NULL AND r.completed_at > now() - interval '") +
            kRecentlyEnded + "')) ORDER BY r.started_at DESC",
        {pg::uuid(user_id)});
    for (const auto& row : rows) {
      Candidate c;
      c.summary.run_id = row.get<Uuid>("run_id");
      c.summary.workflow_id = row.get<Uuid>("workflow_id");
      c.summary.workflow_name = row.get<std::string>("workflow_name");
      c.summary.started_at = row.get<std::optional<Timestamp>>("started_at");
      c.summary.status = row.get<std::string>("status");
      c.summary.completed_at = row.get<std::optional<Timestamp>>("completed_at");
      c.summary.error_message = row.get<std::optional<std::string>>("error_message");
      c.session_ids = row.get<std::optional<std::vector<Uuid>>>("session_ids");
      candidates.push_back(std::move(c));
    }
  });

  // First look at the live tasks: which sessions to read about.
  std::vector<Uuid> live_sessions;
  for (const auto& c : candidates) {
    // Finished runs show no active rows, so their sessions need no lookup.
    if (c.summary.status != "running" || !c.session_ids) continue;
    for (const auto& id : *c.session_ids)
      if (live.contains(id)) live_sessions.push_back(id);
  }

  // Both maps are keyed by session id. A session that has no step yet has no entry in `steps`, and
  // the lookups below allow for that.
  std::unordered_map<Uuid, NewestStep> steps;
  std::unordered_map<Uuid, std::optional<Uuid>> input_rows;
  // With nothing live, both queries are skipped and the maps stay empty.
  if (!live_sessions.empty()) {
    run_query_or_fail([&] {
      // DISTINCT ON keeps the first row per session, and the descending step_order makes that the
      // newest: steps 1, 2 and 3 leave only 3. The ORDER BY must keep session_id in front, as
      // PostgreSQL requires for DISTINCT ON.
      auto rows = pool.exec(
          "SELECT DISTINCT ON (session_id) session_id, step_order, tool_name, created_at FROM agent_steps "
          "WHERE session_id = ANY($1) ORDER BY session_id, step_order DESC",
          {pg::uuid_array(live_sessions)});
      for (const auto& row : rows)
        steps.insert_or_assign(
            row.get<Uuid>("session_id"),
            NewestStep{row.get<std::int32_t>("step_order"), row.get<std::optional<std::string>>("tool_name"),
                       row.get<std::optional<Timestamp>>("created_at")});
      auto sessions =
          pool.exec("SELECT session_id, input_row_ids FROM agent_sessions WHERE session_id = ANY($1)",
                    {pg::uuid_array(live_sessions)});
      for (const auto& row : sessions) {
        auto ids = row.get<std::optional<std::vector<Uuid>>>("input_row_ids");
        // Only the first input row stands for the session; a null or empty list is stored as no
        // row.
        input_rows.insert_or_assign(row.get<Uuid>("session_id"),
                                    ids && !ids->empty() ? std::optional(ids->front()) : std::nullopt);
      }
    });
  }

  // Second look: a session that ended meanwhile counts as completed.
  wf::ActiveRunsResponse answer;
  answer.runs.reserve(candidates.size());
  for (auto& c : candidates) {
    auto& summary = c.summary;
    // One session counts as one row, so a run without a session list has a total of 0.
    summary.total_rows = c.session_ids ? c.session_ids->size() : 0;
    if (summary.status == "running" && c.session_ids) {
      for (const auto& id : *c.session_ids) {
        // A session that went live after the first look passes this check too, but has no entry in
        // the maps; it is then listed with its id alone.
        if (!live.contains(id)) continue;
        wf::ActiveRowSummary row;
        row.session_id = id;
        if (auto it = input_rows.find(id); it != input_rows.end()) row.row_id = it->second;
        if (auto it = steps.find(id); it != steps.end()) {
          row.current_iteration = it->second.step_order;
          row.current_tool_name = it->second.tool_name;
          row.last_event_at = it->second.created_at;
        }
        summary.active_rows.push_back(std::move(row));
      }
    }
    // Must follow the loop, which fills active_rows. Of 5 sessions with 2 still live, 3 count as
    // completed; for a finished run that is the whole total, whatever its status.
    summary.rows_completed = rows_left_over(summary.total_rows, summary.active_rows.size());
    summary.rows_failed = 0;
    answer.runs.push_back(std::move(summary));
  }
  return answer;
}

// Newest runs first, up to kHistoryLimit. A workflow that is unknown or belongs to someone else
// gives an empty list, not an error.
wf::WorkflowRunsResponse list_workflow_runs(pg::Pool& pool, const Uuid& user_id, const Uuid& workflow_id) {
  wf::WorkflowRunsResponse answer;
  run_query_or_fail([&] {
    // The journal is grouped per run before the join, so each run stays one row; the left join
    // with COALESCE keeps runs without journal entries, at zero counts. Five entries with two
    // reverted give 3 active and 5 total. Ordering by run_id as well keeps runs with equal start
    // times in a stable order under the LIMIT.
    auto rows = pool.exec(
        "SELECT r.run_id, r.started_at, r.completed_at, r.status::text AS status, "
        "COALESCE(j.active_count, 0) AS journal_active_count, COALESCE(j.total_count, 0) AS "
        "journal_total_count, "
        "r.input_file_path, r.outcome_failed, r.validators_total, r.validators_passed, r.outcome_source "
        "FROM unified_workflow_runs r LEFT JOIN (SELECT workflow_run_id, "
        "count(*) FILTER (WHERE reverted_at IS NULL) AS active_count, count(*) AS total_count "
        "FROM workflow_change_journal WHERE user_id = $1 GROUP BY workflow_run_id) j "
        "ON j.workflow_run_id = r.run_id "
        "WHERE r.workflow_id = $2 AND r.user_id = $1 "
        "ORDER BY r.started_at DESC NULLS LAST, r.run_id DESC LIMIT " +
            std::to_string(kHistoryLimit),
        {pg::uuid(user_id), pg::uuid(workflow_id)});
    // The values are matched by position, so their order here must follow the members of the
    // response's run type.
    for (const auto& row : rows)
      answer.runs.push_back(
          {row.get<Uuid>("run_id"), row.get<std::optional<Timestamp>>("started_at"),
           row.get<std::optional<Timestamp>>("completed_at"), row.get<std::string>("status"),
           row.get<std::int64_t>("journal_active_count"), row.get<std::int64_t>("journal_total_count"),
           row.get<std::optional<std::string>>("input_file_path"),
           row.get<std::optional<bool>>("outcome_failed"), row.get<std::int32_t>("validators_total"),
           row.get<std::int32_t>("validators_passed"), row.get<std::string>("outcome_source")});
  });
  return answer;
}

// The first query decides whether the run exists for this user, and the later reads build on the
// ids it returns. Names and sessions only enrich the answer: a missing row there leaves the field
// at its default.
wf::RunDetailResponse get_run_detail(pg::Pool& pool, const Uuid& user_id, const Uuid& run_id) {
  wf::RunDetailResponse detail;
  run_query_or_fail([&] {
    auto row = pool.exec(
                       "SELECT run_id, workflow_id, status::text AS status, execution_mode, started_at, "
                       "completed_at, error_message, input_file_path, batch_id, schedule_id, outcome_failed, "
                       "validators_total, validators_passed, outcome_source "
                       "FROM unified_workflow_runs WHERE run_id = $1 AND user_id = $2",
                       {pg::uuid(run_id), pg::uuid(user_id)})
                   .maybe_one();
    // A run of another user gets the same answer as one that doesn't exist, so the reply does not
    // reveal which it was.
    if (!row) throw AppError::not_found("not found");
    detail.run_id = row->get<Uuid>("run_id");
    detail.workflow_id = row->get<Uuid>("workflow_id");
    detail.status = row->get<std::string>("status");
    detail.execution_mode = row->get<std::string>("execution_mode");
    detail.started_at = row->get<std::optional<Timestamp>>("started_at");
    detail.completed_at = row->get<std::optional<Timestamp>>("completed_at");
    detail.error_message = row->get<std::optional<std::string>>("error_message");
    detail.input_file_path = row->get<std::optional<std::string>>("input_file_path");
    detail.batch_id = row->get<std::optional<Uuid>>("batch_id");
    detail.schedule_id = row->get<std::optional<Uuid>>("schedule_id");
    detail.outcome_failed = row->get<std::optional<bool>>("outcome_failed");
    detail.validators_total = row->get<std::int32_t>("validators_total");
    detail.validators_passed = row->get<std::int32_t>("validators_passed");
    detail.outcome_source = row->get<std::string>("outcome_source");
  });
  // Whole seconds, cut toward zero.
  if (detail.started_at && detail.completed_at)
    detail.duration_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(*detail.completed_at - *detail.started_at).count();

  run_query_or_fail([&] {
    // Shared by both workflow lookups, which take the same two parameters in the same order.
    const std::vector<pg::Param> owned{pg::uuid(detail.workflow_id), pg::uuid(user_id)};
    if (auto name =
            pool.exec("SELECT name FROM unified_workflows WHERE workflow_id = $1 AND user_id = $2", owned)
                .maybe_one())
      detail.workflow_name = name->get<std::string>(0);
    if (auto mode =
            pool.exec("SELECT execution_mode FROM unified_workflows WHERE workflow_id = $1 AND user_id = $2",
                      owned)
                .maybe_one())
      detail.workflow_execution_mode = mode->get<std::string>(0);
    // Only runs that carry a schedule id have a name to look up.
    if (detail.schedule_id) {
      if (auto name = pool.exec("SELECT name FROM workflow_schedules WHERE schedule_id = $1 AND user_id = $2",
                                {pg::uuid(*detail.schedule_id), pg::uuid(user_id)})
                          .maybe_one())
        detail.schedule_name = name->get<std::string>(0);
    }
  });

  // The sessions are a bonus of the answer: when they cannot be read the run is answered without.
  try {
    // unnest turns the run's id array into rows; a null array yields none, and ids without a row
    // in agent_sessions drop out in the join. This call stays outside run_query_or_fail because
    // its failure must not fail the request.
    auto rows = pool.exec(
        "SELECT s.session_id, s.model, s.total_input_tokens, s.total_output_tokens, s.created_at AS "
        "started_at, "
        "s.updated_at FROM unified_workflow_runs r CROSS JOIN LATERAL unnest(r.session_ids) AS "
        "ids(session_id) "
        "JOIN agent_sessions s ON s.session_id = ids.session_id "
        "WHERE r.run_id = $1 AND r.user_id = $2 ORDER BY s.created_at ASC",
        {pg::uuid(run_id), pg::uuid(user_id)});
    // Filled locally and moved over only once complete, so an exception halfway leaves
    // detail.sessions untouched, not partly filled.
    std::vector<wf::RunSessionInfo> sessions;
    for (const auto& row : rows)
      sessions.push_back({row.get<Uuid>("session_id"), row.get<std::optional<std::string>>("model"),
                          row.get<std::optional<std::int32_t>>("total_input_tokens"),
                          row.get<std::optional<std::int32_t>>("total_output_tokens"),
                          row.get<std::optional<Timestamp>>("started_at"),
                          row.get<std::optional<Timestamp>>("updated_at")});
    detail.sessions = std::move(sessions);
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Warn, kRunQueryTarget, "run sessions not read for the run detail",
        {platform::log::display("run_id", run_id.str()), platform::log::display("error", e.what())});
  }
  // Summed in 64 bits because the per-session counts are 32-bit and could overflow together.
  // Missing counts add nothing: 1200, none and 300 give 1500.
  std::int64_t input = 0;
  std::int64_t output = 0;
  for (const auto& s : detail.sessions) {
    input += s.total_input_tokens.value_or(0);
    output += s.total_output_tokens.value_or(0);
  }
  // A zero sum is not stored, so a run whose sessions reported no tokens looks the same as one
  // without sessions.
  if (input > 0) detail.total_input_tokens = input;
  if (output > 0) detail.total_output_tokens = output;
  // Counts the sessions actually read, which can be fewer than the ids stored on the run.
  detail.session_count = static_cast<std::int32_t>(detail.sessions.size());
  return detail;
}

// An owned run without stored results gives an empty list, whereas a run that isn't the user's
// gives not_found.
wf::RunValidatorsResponse list_run_validators(pg::Pool& pool, const Uuid& user_id, const Uuid& run_id) {
  wf::RunValidatorsResponse answer{run_id, {}};
  run_query_or_fail([&] {
    // This check has to come first: the results query below filters by run id alone and would
    // return another user's results.
    if (!pool.exec("SELECT run_id FROM unified_workflow_runs WHERE run_id = $1 AND user_id = $2",
                   {pg::uuid(run_id), pg::uuid(user_id)})
             .maybe_one())
      throw AppError::not_found("not found");
    // Starts from the stored results, so a validator that has none for this run does not appear.
    auto rows = pool.exec(
        "SELECT v.validator_id, v.sort_order, v.kind, r.passed, r.message FROM workflow_validator_results r "
        "JOIN workflow_validators v ON v.validator_id = r.validator_id WHERE r.run_id = $1 "
        "ORDER BY v.sort_order ASC",
        {pg::uuid(run_id)});
    for (const auto& row : rows)
      answer.results.push_back({row.get<Uuid>("validator_id"), row.get<std::int32_t>("sort_order"),
                                row.get<std::string>("kind"), row.get<bool>("passed"),
                                row.get<std::string>("message")});
  });
  return answer;
}

}  // namespace zarvo_backend::services::workflow_run_query_service
