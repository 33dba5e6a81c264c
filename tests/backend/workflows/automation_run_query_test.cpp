// The run reads and after-run actions of the automation API over HTTP on the real database: the
// live panel (recently ended runs for 12 seconds, live sessions from the abort map with their
// newest step), a workflow's history of 20 with journal counts, a run's detail with truncated
// duration and token sums, validator results, the manual outcome, the journal of a run without
// records, and edit and archive of workflows, each scoped to the caller.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "abort_handles.hpp"
#include "backend/workflows/automation_routes_support.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_automation_test::AutomationRoutes;

// Sets up finished, running and judged runs through SQL and reads them back over HTTP. No run is
// executed here, so the counts, times and verdicts are exactly what the test wrote.
class RunQueries : public AutomationRoutes {
 protected:
  // `at` is spliced in as an SQL expression. The order is passed in rather than counted, so steps
  // can be inserted out of sequence.
  static void step(const Uuid& session, int order, const std::string& tool, const std::string& at) {
    pool().exec(
        "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name, created_at) VALUES ($1, $2, "
        "'tool_call', $3, " +
            at + ")",
        {pg::uuid(session), pg::int4(order), pg::text(tool)});
  }
  // A reverted record has reverted_at set and counts only towards the total; one with NULL there
  // also counts as active.
  static void journal_record(const Uuid& user, const Uuid& run_id, bool reverted) {
    pool().exec(
        "INSERT INTO workflow_change_journal (user_id, workflow_run_id, mutation_kind, target_path, "
        "previous_state, new_state, reverted_at) VALUES ($1, $2, 'file_edit', '/f.md', '{}', '{}', " +
            std::string(reverted ? "now()" : "NULL") + ")",
        {pg::uuid(user), pg::uuid(run_id)});
  }
  // Keeps the order of the list, so comparing the result with expected ids checks both which items
  // came back and how they are sorted.
  static std::vector<std::string> ids_of(const bj::value& list, const char* member = "run_id") {
    std::vector<std::string> out;
    for (const auto& item : list.as_array()) out.emplace_back(item.at(member).as_string());
    return out;
  }
};

// Builds runs on both sides of each rule of the live panel and compares the full list, then ends
// one session to see the counts move. The abort map is filled by hand, since it is what tells a
// live session from a finished one.
TEST_F(RunQueries, ActiveRunsShowRunningAndJustEndedRunsWithTheirLiveSessions) {
  const auto workflow = workflow_of(caller_, true, std::nullopt, "Panel");
  const auto row = task_row("one");
  // Refers to the map of the running backend, so entries made here are seen by the next request;
  // the backend must not be restarted while it is in use.
  auto& live = *state().abort_handles;
  std::vector<Uuid> sessions;
  // Only the session at index 1 gets an input row. The others have an empty list, which the panel
  // shows as a null row_id.
  for (int i = 0; i < 5; ++i)
    sessions.push_back(session_of(
        caller_, i == 1 ? std::optional(std::vector<Uuid>{row}) : std::optional(std::vector<Uuid>{})));
  // Sessions 2 and 4 are live; session 2 has three steps, session 4 none.
  std::stop_source second, fourth;
  // Registering a stop source is enough to make a session count as live; no task has to run behind
  // it.
  live.insert(sessions[1], second);
  live.insert(sessions[3], fourth);
  step(sessions[1], 1, "read_rows", "now() - interval '3 seconds'");
  // Order 3 is inserted before order 2, so neither the insertion order nor the last insert would
  // lead to the right step. Its fixed time lets the JSON below be compared exactly.
  step(sessions[1], 3, "update_row", "'2026-12-01 10:00:03+00'");
  step(sessions[1], 2, "search_rows", "now() - interval '2 seconds'");

  // Started a second before the next run, which puts it after that run in a list sorted by newest
  // start.
  const auto running = run_row(workflow, caller_, "running", sessions, "now() - interval '1 second'");
  const auto no_sessions = run_row(workflow, caller_, "running", std::nullopt, "now()");
  // Holds two ids without a session and one that is still registered as live, to show that an
  // ended run lists no active rows whatever the map says.
  const auto ended_5s =
      run_row(workflow, caller_, "completed", std::vector<Uuid>{Uuid::v4(), Uuid::v4(), sessions[1]},
              "now() - interval '30 seconds'", "now() - interval '5 seconds'");
  const auto failed_5s = run_row(workflow, caller_, "failed", std::vector<Uuid>{},
                                 "now() - interval '40 seconds'", "now() - interval '5 seconds'");
  // Never listed: ended 13 seconds ago, pending, no matches, another user's.
  run_row(workflow, caller_, "completed", std::vector<Uuid>{}, "now() - interval '1 minute'",
          "now() - interval '13 seconds'");
  run_row(workflow, caller_, "pending", std::vector<Uuid>{}, "now()");
  // Ended just now, so its status and not its age keeps it out of the list.
  run_row(workflow, caller_, "skipped_no_matches", std::vector<Uuid>{}, "now()", "now()");
  const auto other = new_user();
  // Refers to the caller's own live session, yet the run belongs to someone else, so the run's
  // owner must decide.
  run_row(workflow_of(other), other, "running", std::vector<Uuid>{sessions[1]}, "now()");

  auto answer = call("GET", "/api/automation/active-runs");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto runs = json(answer).at("runs");
  // Newest start first: now, 1 second, 30 seconds and 40 seconds ago. The two ended runs finished
  // 5 seconds ago and fall within the 12 seconds.
  EXPECT_EQ(ids_of(runs),
            (std::vector<std::string>{no_sessions.str(), running.str(), ended_5s.str(), failed_5s.str()}));
  // Stops the test here if the list is short, because the indexed reads below would throw.
  ASSERT_EQ(runs.as_array().size(), 4u);

  // NULL session ids are reported as zero rows and an empty list, not as nulls.
  const auto& empty = runs.at(0);
  EXPECT_EQ(empty.at("total_rows"), bj::value(0));
  EXPECT_EQ(empty.at("rows_completed"), bj::value(0));
  EXPECT_TRUE(empty.at("active_rows").as_array().empty());

  const auto& live_run = runs.at(1);
  EXPECT_EQ(live_run.at("workflow_name"), bj::value("Panel"));
  EXPECT_EQ(live_run.at("status"), bj::value("running"));
  EXPECT_EQ(live_run.at("total_rows"), bj::value(5));
  // Five sessions less the two in the abort map leaves three completed.
  EXPECT_EQ(live_run.at("rows_completed"), bj::value(3));
  EXPECT_EQ(live_run.at("rows_failed"), bj::value(0));
  // Live sessions come in the order of the run's session list. The one without steps keeps its
  // entry, with null iteration, tool and time.
  EXPECT_EQ(live_run.at("active_rows"),
            bj::parse(R"([{"session_id":")" + sessions[1].str() + R"(","row_id":")" + row.str() +
                      R"(","row_label":null,"current_iteration":3,"current_tool_name":"update_row",)"
                      R"("last_event_at":"2026-12-01T10:00:03Z"},{"session_id":")" +
                      sessions[3].str() +
                      R"(","row_id":null,"row_label":null,"current_iteration":null,"current_tool_name":null,)"
                      R"("last_event_at":null}])"));

  // Ended runs: their status, no live rows even when a session id is still registered.
  for (std::size_t i : {2u, 3u}) {
    const auto& ended = runs.at(i);
    EXPECT_TRUE(ended.at("active_rows").as_array().empty());
    // With no session live, all rows of an ended run count as completed: 3 of 3 for the first, 0
    // of 0 for the second.
    EXPECT_EQ(ended.at("rows_completed"), ended.at("total_rows"));
    EXPECT_FALSE(ended.at("completed_at").is_null());
  }
  EXPECT_EQ(runs.at(2).at("status"), bj::value("completed"));
  EXPECT_EQ(runs.at(2).at("total_rows"), bj::value(3));
  EXPECT_EQ(runs.at(3).at("status"), bj::value("failed"));

  // A session whose task ended counts as completed.
  (void)live.take(sessions[3]);
  // Index 1 is still the same run: the run before it is running too, and ended runs that age out
  // of the window come after it. One live session is left, so 5 - 1 = 4 are completed.
  const auto after = json(call("GET", "/api/automation/active-runs")).at("runs").at(1);
  EXPECT_EQ(after.at("rows_completed"), bj::value(4));
  EXPECT_EQ(after.at("active_rows").as_array().size(), 1u);
  (void)live.take(sessions[1]);
}

// The first workflow has more runs than one page to check the limit; the second has few but with
// equal and missing start times, to check the sorting and the journal counts.
TEST_F(RunQueries, HistoryListsTheTwentyNewestStartedFirstWithJournalCounts) {
  const auto workflow = workflow_of(caller_);
  std::vector<Uuid> started;
  // started[0] began 1 minute ago and started[23] began 24 minutes ago, so the vector is already
  // in the expected order and its first 20 entries are the page.
  for (int minutes = 1; minutes <= 24; ++minutes)
    started.push_back(run_row(workflow, caller_, "completed", std::vector<Uuid>{},
                              "now() - interval '" + std::to_string(minutes) + " minutes'", "now()"));
  // PostgreSQL sorts NULL first in a descending order by default, so without special handling this
  // run would head the page and push out the one from 20 minutes ago.
  run_row(workflow, caller_, "pending", std::vector<Uuid>{}, "NULL");
  auto answer = call("GET", "/api/automation/workflows/" + workflow.str() + "/runs");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::string> newest;
  for (std::size_t i = 0; i < 20; ++i) newest.push_back(started[i].str());
  EXPECT_EQ(ids_of(json(answer).at("runs")), newest);

  // Equal starts by run id descending, the unstarted run last; counts of the journal.
  const auto small = workflow_of(caller_);
  const auto a =
      run_row(small, caller_, "completed", std::vector<Uuid>{}, "'2026-06-01 08:00:00+00'", "now()");
  const auto b =
      run_row(small, caller_, "completed", std::vector<Uuid>{}, "'2026-06-01 08:00:00+00'", "now()");
  const auto unstarted = run_row(small, caller_, "pending", std::vector<Uuid>{}, "NULL");
  // Run a gets one open and one reverted record, giving 1 active of 2; run b gets one reverted
  // record, giving 0 active of 1.
  journal_record(caller_, a, false);
  journal_record(caller_, a, true);
  journal_record(caller_, b, true);
  const auto runs = json(call("GET", "/api/automation/workflows/" + small.str() + "/runs")).at("runs");
  // The ids are random, so which run comes first is worked out here. Comparing the texts gives the
  // same order as comparing the ids, since both have the same layout of hex digits.
  const auto high = std::max(a.str(), b.str());
  const auto low = std::min(a.str(), b.str());
  EXPECT_EQ(ids_of(runs), (std::vector<std::string>{high, low, unstarted.str()}));
  for (const auto& run : runs.as_array()) {
    const auto id = run.at("run_id").as_string();
    // Matched by id rather than by position, because a and b may come in either order.
    const std::pair<std::int64_t, std::int64_t> counts = id == a.str()   ? std::pair{1, 2}
                                                         : id == b.str() ? std::pair{0, 1}
                                                                         : std::pair{0, 0};
    EXPECT_EQ(run.at("journal_active_count").as_int64(), counts.first) << id;
    EXPECT_EQ(run.at("journal_total_count").as_int64(), counts.second) << id;
    // run_row sets no outcome, so this is what a run that nobody has judged looks like.
    EXPECT_EQ(run.at("outcome_source"), bj::value("auto"));
    EXPECT_TRUE(run.at("outcome_failed").is_null());
  }

  // Another user's workflow: an empty history.
  const auto other = new_user();
  // The history answers 200 with an empty list for a foreign workflow, unlike the reads of a
  // single run, which answer 404.
  const auto theirs = workflow_of(other);
  run_row(theirs, other, "completed", std::vector<Uuid>{}, "now()", "now()");
  answer = call("GET", "/api/automation/workflows/" + theirs.str() + "/runs");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"runs":[]})");
}

// One run checks the duration and the zero sums, a second one the sums above zero and the missing
// end.
TEST_F(RunQueries, RunDetailTruncatesTheDurationAndNullsTokenSumsOfZero) {
  const auto workflow = workflow_of(caller_, true, std::nullopt, "Detailed");
  const auto older = session_of(caller_, std::nullopt, 0, 0, "now() - interval '1 hour'");
  const auto newer = session_of(caller_, std::nullopt, 0, 0, "now()");
  // The list holds newer, an id without a session, then older, so the answer's order has to come
  // from the sessions' creation times and not from this array.
  const auto run = run_row(workflow, caller_, "completed", std::vector<Uuid>{newer, Uuid::v4(), older},
                           "'2026-06-01 08:00:00+00'", "'2026-06-01 08:01:30.7+00'");
  auto answer = call("GET", "/api/automation/runs/" + run.str());
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto detail = json(answer);
  // From 08:00:00 to 08:01:30.7 is 90.7 seconds; truncation gives 90 where rounding would give 91.
  EXPECT_EQ(detail.at("duration_seconds"), bj::value(90));
  EXPECT_EQ(detail.at("workflow_name"), bj::value("Detailed"));
  EXPECT_EQ(detail.at("workflow_execution_mode"), bj::value("agent"));
  EXPECT_EQ(detail.at("execution_mode"), bj::value("agent"));
  EXPECT_TRUE(detail.at("schedule_id").is_null());
  EXPECT_TRUE(detail.at("schedule_name").is_null());
  // Both sessions have zero tokens, and a sum of 0 is reported as null. The count of a single
  // session stays 0, as checked below.
  EXPECT_TRUE(detail.at("total_input_tokens").is_null());
  EXPECT_TRUE(detail.at("total_output_tokens").is_null());
  // The session without a row drops out; the others oldest first.
  EXPECT_EQ(detail.at("session_count"), bj::value(2));
  EXPECT_EQ(ids_of(detail.at("sessions"), "session_id"),
            (std::vector<std::string>{older.str(), newer.str()}));
  EXPECT_EQ(detail.at("sessions").at(0).at("model"), bj::value("m1"));
  EXPECT_EQ(detail.at("sessions").at(0).at("total_input_tokens"), bj::value(0));

  // Sums above zero are given; a running run has no duration.
  const auto spent = run_row(
      workflow, caller_, "running",
      std::vector<Uuid>{session_of(caller_, std::nullopt, 7, 0), session_of(caller_, std::nullopt, 5, 0)});
  detail = json(call("GET", "/api/automation/runs/" + spent.str()));
  // 7 + 5 = 12 input tokens. The output tokens add up to 0 and are null again, so the two sums are
  // treated separately.
  EXPECT_EQ(detail.at("total_input_tokens"), bj::value(12));
  EXPECT_TRUE(detail.at("total_output_tokens").is_null());
  EXPECT_TRUE(detail.at("completed_at").is_null());
  EXPECT_TRUE(detail.at("duration_seconds").is_null());

  const auto other = new_user();
  answer = call("GET", "/api/automation/runs/" + run_row(workflow_of(other), other, "completed").str());
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(message(answer), "not found");
  // A malformed id is refused as a bad request, before it can count as a missing run.
  EXPECT_EQ(call("GET", "/api/automation/runs/not-a-uuid").status, 400);
}

// Asks for the results before any exist, then writes two results against their sort order and
// expects them sorted.
TEST_F(RunQueries, ValidatorResultsFollowTheValidatorOrder) {
  const auto workflow = workflow_of(caller_);
  const auto run = run_row(workflow, caller_, "completed", std::vector<Uuid>{}, "now()", "now()");
  auto answer = call("GET", "/api/automation/runs/" + run.str() + "/validators");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // A run without results is still found and answers with an empty list.
  EXPECT_EQ(json(answer), bj::parse(R"({"run_id":")" + run.str() + R"(","results":[]})"));

  // Adds a validator to the workflow and returns its id, which the results refer to.
  const auto validator = [&](int order, const std::string& kind) {
    return pool()
        .exec(
            "INSERT INTO workflow_validators (workflow_id, sort_order, kind) VALUES ($1, $2, $3) RETURNING "
            "validator_id",
            {pg::uuid(workflow), pg::int4(order), pg::text(kind)})
        .one()
        .get<Uuid>(0);
  };
  // The validator with sort order 2 is created first, and its result is inserted first too, so the
  // insertion order gives the wrong sequence in both tables.
  const auto second = validator(2, "entity_field_equals");
  const auto first = validator(1, "output_row_created");
  pool().exec(
      "INSERT INTO workflow_validator_results (run_id, validator_id, passed, message) VALUES ($1, $2, false, "
      "'expected status == done, got open'), ($1, $3, true, '')",
      {pg::uuid(run), pg::uuid(second), pg::uuid(first)});
  answer = call("GET", "/api/automation/runs/" + run.str() + "/validators");
  EXPECT_EQ(json(answer).at("results"),
            bj::parse(R"([{"validator_id":")" + first.str() +
                      R"(","sort_order":1,"kind":"output_row_created","passed":true,"message":""},)"
                      R"({"validator_id":")" +
                      second.str() +
                      R"(","sort_order":2,"kind":"entity_field_equals","passed":false,)"
                      R"("message":"expected status == done, got open"}])"));

  const auto other = new_user();
  answer = call(
      "GET", "/api/automation/runs/" + run_row(workflow_of(other), other, "completed").str() + "/validators");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(message(answer), "not found");
}

// Judges one run twice by hand and overrides an automatic verdict on another. In both cases the
// verdict changes while the time of the first evaluation stays.
TEST_F(RunQueries, AManualOutcomeKeepsTheFirstEvaluationTime) {
  const auto workflow = workflow_of(caller_);
  const auto run = run_row(workflow, caller_, "running");
  // Returns the evaluation time as text, the outcome source, and whether the time still equals the
  // fixed one. That comparison is done in SQL, so it does not depend on the time zone used for the
  // text.
  const auto evaluated_at = [](const Uuid& id) {
    return pool()
        .exec(
            "SELECT outcome_evaluated_at::text, outcome_source, "
            "outcome_evaluated_at = '2026-06-01 08:00:00+00' AS kept FROM unified_workflow_runs WHERE run_id "
            "= $1",
            {pg::uuid(id)})
        .one();
  };
  const std::string path = "/api/automation/runs/" + run.str() + "/outcome";
  auto answer = call("POST", path, R"({"outcome_failed":true})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"run_id":")" + run.str() + R"(","outcome_failed":true,"outcome_source":"manual"})");
  // The run had no evaluation time, so the first verdict has to set one.
  const auto first = evaluated_at(run).get<std::optional<std::string>>(0);
  ASSERT_TRUE(first);
  answer = call("POST", path, R"({"outcome_failed":false})");
  EXPECT_EQ(json(answer).at("outcome_failed"), bj::value(false));
  // The text carries fractions of a second, so a time written anew by the second request would
  // differ.
  EXPECT_EQ(evaluated_at(run).get<std::optional<std::string>>(0), first);

  // An automatic verdict becomes manual and keeps its time.
  const auto judged = run_row(workflow, caller_, "completed", std::vector<Uuid>{}, "now()", "now()");
  // Leaves outcome_source alone, so the run looks like one judged automatically in the past.
  pool().exec(
      "UPDATE unified_workflow_runs SET outcome_failed = false, outcome_evaluated_at = '2026-06-01 "
      "08:00:00+00' "
      "WHERE run_id = $1",
      {pg::uuid(judged)});
  EXPECT_EQ(
      call("POST", "/api/automation/runs/" + judged.str() + "/outcome", R"({"outcome_failed":true})").status,
      200);
  const auto row = evaluated_at(judged);
  EXPECT_TRUE(row.get<bool>("kept"));
  EXPECT_EQ(row.get<std::string>(1), "manual");

  const auto other = new_user();
  answer = call("POST",
                "/api/automation/runs/" + run_row(workflow_of(other), other, "completed").str() + "/outcome",
                R"({"outcome_failed":true})");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(message(answer), "not found");
}

// The caller's own run shows the empty journal. The foreign run has a record that could be
// reverted, so the 404 cannot come from a lack of records.
TEST_F(RunQueries, JournalAndRevertOfAnotherUsersRunAreMissing) {
  const auto run = run_row(workflow_of(caller_), caller_, "completed", std::vector<Uuid>{}, "now()", "now()");
  auto answer = call("GET", "/api/automation/runs/" + run.str() + "/journal");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // A run without records is a normal answer with an empty list, not a 404.
  EXPECT_EQ(answer.body, R"({"run_id":")" + run.str() + R"(","entries":[]})");

  const auto other = new_user();
  const auto theirs = run_row(workflow_of(other), other, "completed", std::vector<Uuid>{}, "now()", "now()");
  journal_record(other, theirs, false);
  // Both actions must refuse in the same way; the read is sent without a body and the revert with
  // an empty object.
  for (const auto& [method, suffix, body] :
       std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"GET", "/journal", std::nullopt}, {"POST", "/revert", std::string("{}")}}) {
    SCOPED_TRACE(suffix);
    answer = call(method, "/api/automation/runs/" + theirs.str() + suffix, body);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(message(answer), "not found");
  }
  // The record is still open, so the refused revert changed nothing before it answered.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM workflow_change_journal WHERE workflow_run_id = $1 AND "
                      "reverted_at IS NULL",
                      {pg::uuid(theirs)})
                .one()
                .get<std::int64_t>(0),
            1);
}

// Tries edit and archive on a foreign workflow first and checks its row after each attempt, then
// does both to the caller's own.
TEST_F(RunQueries, OnlyTheCallersWorkflowIsEditedOrArchived) {
  const auto mine = workflow_of(caller_, true, std::nullopt, "Mine");
  const auto other = new_user();
  const auto theirs = workflow_of(other, true, std::nullopt, "Theirs");
  // Reads name and status into one text such as "Mine/active", so that one comparison covers what
  // either request could change.
  const auto state_of = [](const Uuid& id) {
    auto row = pool()
                   .exec("SELECT name, status FROM unified_workflows WHERE workflow_id = $1", {pg::uuid(id)})
                   .one();
    return row.get<std::string>(0) + "/" + row.get<std::string>(1);
  };
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"PATCH", std::string(R"({"name":"Taken"})")}, {"DELETE", std::nullopt}}) {
    SCOPED_TRACE(method);
    auto answer = call(method, "/api/automation/workflows/" + theirs.str(), body);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(message(answer), "not found");
    // Checked inside the loop, so a change is traced to the request that made it.
    EXPECT_EQ(state_of(theirs), "Theirs/active");
  }

  auto renamed = call("PATCH", "/api/automation/workflows/" + mine.str(), R"({"name":"Renamed"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json(renamed).at("workflow").at("name"), bj::value("Renamed"));
  // Archiving twice gives the same answer both times, so a repeated request is no error.
  for (int i = 0; i < 2; ++i) {
    auto archived = call("DELETE", "/api/automation/workflows/" + mine.str());
    EXPECT_EQ(archived.status, 200);
    EXPECT_EQ(archived.body, R"({"archived":")" + mine.str() + "\"}");
  }
  // The row is still there with its new name: DELETE sets the status and does not remove the
  // workflow.
  EXPECT_EQ(state_of(mine), "Renamed/archived");
}

}  // namespace
