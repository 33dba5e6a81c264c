// The scheduler's status and events, a schedule's runs and statistics, and the calendar, over a
// real listener and database: the latest pass before and after the first one, events limited to
// the caller's schedules, the runs list's cap, total and ownership, the achievement rate and the
// per-model token averages, the calendar's window, names, past runs, median and firings.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"
#include "services/schedules/schedule_history_service.hpp"
#include "services/schedules/scheduler_events.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace schedule_history_routes_test {
namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace history = zarvo_backend::services::schedule_history_service;
namespace events = zarvo_backend::services::scheduler_events;
using platform::Timestamp;
using platform::Uuid;
using zarvo_backend::models::workflow::SchedulerEventKind;
using namespace std::chrono_literals;

// The user that requests act as while `ZARVO_USER_ID` is not set, so rows inserted for this id are
// the ones the routes return.
const Uuid kOwner = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);
constexpr const char* kSchedules = "/api/orchestration/schedules";

// Cut to microseconds, the resolution of PostgreSQL's `timestamptz`, so that a time compares equal
// after it has been stored and read back.
Timestamp now_us() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
// Drops the fraction of a second, so times derived by adding offsets have a predictable text form
// in queries and expected bodies.
Timestamp whole(Timestamp t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}
std::string iso(Timestamp t) {
  return platform::format_rfc3339(t);
}

// Starts a backend and a fresh workflow for each test. The helpers reach the same database in two
// ways: SQL inserts set up states that requests cannot produce on demand, such as finished runs at
// chosen times, while `get` and `post` go through the HTTP routes under test.
class ScheduleHistoryRoutes : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
    workflow_ = workflow_of(kOwner, "Digest");
  }
  void TearDown() override {
    // The backend is stopped before its tables are emptied, so nothing it runs can touch rows
    // while they are deleted. Workflows and sessions stay, which is why tests compare ids and
    // schedules rather than counting those tables.
    backend_.reset();
    pool().exec("DELETE FROM workflow_schedules");
    pool().exec("DELETE FROM unified_workflow_runs");
  }

  // The user id needs no row of its own, so tests can pass a random one to stand for another user.
  Uuid workflow_of(const Uuid& user, const std::string& name) const {
    return pool()
        .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, $2) RETURNING workflow_id",
              {pg::uuid(user), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }
  // A schedule written straight into the table, for expressions and targets the create route
  // refuses (every minute, a connector).
  Uuid schedule_row(const Uuid& user, const std::optional<Uuid>& workflow, const std::string& cron,
                    bool active = true, const std::optional<Uuid>& connector = std::nullopt) const {
    // `connector_kind` is filled only along with a connector; otherwise a null typed as text is
    // bound. The cron text goes in unchecked, which lets a test store an expression that does not
    // parse.
    return pool()
        .exec(
            "INSERT INTO workflow_schedules (workflow_id, connector_id, connector_kind, user_id, name, "
            "cron_expression, is_active) VALUES ($1, $2, $3, $4, 'row', $5, $6) RETURNING schedule_id",
            {pg::uuid(workflow), pg::uuid(connector), connector ? pg::text("api") : pg::null(pg::oid::kText),
             pg::uuid(user), pg::text(cron), pg::boolean(active)})
        .one()
        .get<Uuid>(0);
  }
  // Inserts a run with freely chosen times and status, so a test needs no real execution. `user`
  // defaults to `kOwner` whoever owns the schedule.
  Uuid run(const Uuid& schedule, const std::string& status, std::optional<Timestamp> started,
           std::optional<Timestamp> completed, const std::vector<Uuid>& sessions = {},
           const Uuid& user = kOwner) const {
    // The insert selects from the schedule's row, so the run takes that schedule's workflow, or
    // `workflow_` if it has none, as a connector schedule does. A schedule id without a row would
    // insert nothing.
    return pool()
        .exec(
            "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, schedule_id, started_at, "
            "completed_at, session_ids) SELECT COALESCE(workflow_id, $7), $1, $2::workflow_run_status, $3, "
            "$4, "
            "$5, $6 FROM workflow_schedules WHERE schedule_id = $3 RETURNING run_id",
            {pg::uuid(user), pg::text(status), pg::uuid(schedule), pg::timestamptz(started),
             pg::timestamptz(completed), pg::uuid_array(sessions), pg::uuid(workflow_)})
        .one()
        .get<Uuid>(0);
  }
  // Sets only the input tokens. The output tokens keep the column's default, which the statistics
  // test sees as an average of 0.
  Uuid session(const std::string& model, std::int32_t input_tokens) const {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt, total_input_tokens) VALUES ($1, $2, "
            "'', $3) RETURNING session_id",
            {pg::uuid(kOwner), pg::text(model), pg::int4(input_tokens)})
        .one()
        .get<Uuid>(0);
  }
  zarvo_test::HttpAnswer get(const std::string& path) const {
    return zarvo_test::http_request("GET", backend_->url(path));
  }
  zarvo_test::HttpAnswer post(const std::string& path, const std::string& body) const {
    return zarvo_test::http_request("POST", backend_->url(path), {{"content-type", "application/json"}},
                                    body);
  }
  // A wrong status is recorded with the body but does not stop the helper, since gtest's `ASSERT_`
  // macros need a function returning void. Parsing then goes on with whatever body came back.
  bj::value get_json(const std::string& path) const {
    const auto answer = get(path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return bj::parse(answer.body);
  }
  // A schedule of the test's workflow created through the create route.
  bj::object create(const std::string& cron = "0 9 * * *") const {
    // The cron text is pasted into the JSON unescaped, so it must not contain quotes or
    // backslashes.
    const auto answer = post(kSchedules, R"({"name":"Nightly","cron_expression":")" + cron +
                                             R"(","workflow_id":")" + workflow_.str() + "\"}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return bj::parse(answer.body).as_object();
  }
  // Reads the text at `error.message`; an answer without that shape throws and fails the test.
  static std::string error_message(const zarvo_test::HttpAnswer& answer) {
    return std::string(bj::parse(answer.body).at("error").at("message").as_string());
  }
  static std::string of(const Uuid& id, const std::string& tail) {
    return std::string(kSchedules) + "/" + id.str() + tail;
  }

  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
  // Covers the whole test, as members are built before `SetUp`. A test acts as another user by
  // nesting a second `ScopedEnv`, whose end brings this setting back.
  zarvo_auth_test::ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
  Uuid workflow_;
};

TEST_F(ScheduleHistoryRoutes, StatusReadsTheLatestPassAndTheCallersEarliestActiveSchedule) {
  // The last pass is kept outside the backend object and so outlives this test; the old value is
  // saved here and put back below.
  const auto saved = events::last_tick_at();
  // Zero stands for no pass yet and is served as null, not as the epoch.
  events::store_last_tick_at(0);
  auto status = get_json("/api/scheduler/status").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : status) keys.emplace_back(kv.key());
  // Comparing vectors also fixes the order of the keys, and shows that both empty times are
  // present as null rather than left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"now_utc", "last_tick_at", "next_due_at"}));
  EXPECT_EQ(status.at("last_tick_at"), nullptr);
  EXPECT_EQ(status.at("next_due_at"), nullptr);
  EXPECT_EQ(std::string(status.at("now_utc").as_string()).back(), 'Z');

  // A pass began: its start is served to the millisecond.
  const auto tick = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // The store takes milliseconds since the epoch, so the expected time is cut to the same unit
  // first.
  events::store_last_tick_at(tick.time_since_epoch().count());
  status = get_json("/api/scheduler/status").as_object();
  EXPECT_EQ(status.at("last_tick_at"), bj::value(iso(Timestamp(tick))));
  events::store_last_tick_at(saved);

  // The earliest next firing of the caller's active schedules, claimed or failing ones included;
  // a paused one and another user's earlier one do not count.
  const auto early = now_us() - 1h, later = now_us() + 2h;
  // Three schedules with the same expression, differing only in owner and active flag, so those
  // two alone can explain which one is picked.
  const auto mine = schedule_row(kOwner, workflow_, "0 9 * * *");
  const auto paused = schedule_row(kOwner, workflow_, "0 9 * * *", false);
  const auto theirs = schedule_row(Uuid::v4(), workflow_of(Uuid::v4(), "x"), "0 9 * * *");
  pool().exec(
      "UPDATE workflow_schedules SET next_run_at = $2, currently_running_run_id = gen_random_uuid(), "
      "consecutive_failures = 9 WHERE schedule_id = $1",
      {pg::uuid(mine), pg::timestamptz(later)});
  // Both excluded schedules are due an hour ago, before the caller's own in two hours. If either
  // were counted, `next_due_at` would show the earlier time.
  pool().exec("UPDATE workflow_schedules SET next_run_at = $2 WHERE schedule_id = ANY($1)",
              {pg::uuid_array({paused, theirs}), pg::timestamptz(early)});
  status = get_json("/api/scheduler/status").as_object();
  EXPECT_EQ(status.at("next_due_at"), bj::value(iso(later)));
}

TEST_F(ScheduleHistoryRoutes, EachUserSeesPassEventsAndOnlyTheirOwnSchedulesEvents) {
  const auto other = Uuid::v4();
  const auto mine = *Uuid::parse(create().at("schedule_id").as_string());
  const auto theirs = schedule_row(other, workflow_of(other, "Theirs"), "0 9 * * *");
  const auto gone = Uuid::v4();
  // Events are recorded straight into the running backend's ring, so the test controls their texts
  // and order without a scheduler pass.
  auto& ring = *backend_->state().scheduler_events;
  ring.record(SchedulerEventKind::TickStart, std::nullopt, std::nullopt, "2 schedule(s) due");
  ring.record(SchedulerEventKind::WorkflowError, mine, workflow_, "LLM resolution failed: mine");
  ring.record(SchedulerEventKind::WorkflowError, theirs, std::nullopt, "LLM resolution failed: secret key");
  // This schedule id has no row and therefore no owner, so the event appears in neither user's
  // list.
  ring.record(SchedulerEventKind::ClaimSkipped, gone, std::nullopt, "schedule row gone");
  ring.record(SchedulerEventKind::NextAdvanced, std::nullopt, std::nullopt,
              "stale-claim sweep cleared 1 claim(s)");

  const auto messages = [&](const bj::value& list) {
    std::vector<std::string> out;
    for (const auto& e : list.as_array()) out.emplace_back(e.at("message").as_string());
    return out;
  };
  // Events without a schedule id reach every caller, and those with one only the schedule's owner:
  // of five recorded, the owner gets the first, second and fifth.
  const auto own = get_json("/api/scheduler/events");
  EXPECT_EQ(messages(own), (std::vector<std::string>{"2 schedule(s) due", "LLM resolution failed: mine",
                                                     "stale-claim sweep cleared 1 claim(s)"}));
  // The time is copied from the answer, so it is not checked. Comparing the whole object shows
  // that missing ids are left out as keys, not sent as null.
  EXPECT_EQ(own.at(0), bj::parse(R"({"at":")" + std::string(own.at(0).at("at").as_string()) +
                                 R"(","kind":"tick_start","message":"2 schedule(s) due"})"));
  EXPECT_EQ(own.at(1).at("schedule_id"), bj::value(mine.str()));
  EXPECT_EQ(own.at(1).at("workflow_id"), bj::value(workflow_.str()));
  {
    // The backend runs in this process and picks up the changed variable on the next request, with
    // no restart.
    zarvo_auth_test::ScopedEnv as_other("ZARVO_USER_ID", other.str().c_str());
    EXPECT_EQ(messages(get_json("/api/scheduler/events")),
              (std::vector<std::string>{"2 schedule(s) due", "LLM resolution failed: secret key",
                                        "stale-claim sweep cleared 1 claim(s)"}));
  }
  // The ring itself keeps everything.
  EXPECT_EQ(ring.snapshot().size(), 5u);
}

TEST_F(ScheduleHistoryRoutes, RunsListTheNewestHundredWithTheTotalAndOnlyForTheOwner) {
  const auto schedule = *Uuid::parse(create().at("schedule_id").as_string());
  const auto base = whole(now_us()) - 24h;
  // A run without a start time sorts behind the started ones, so it falls off the capped list yet
  // still counts in the total.
  const auto never_started = run(schedule, "pending", std::nullopt, std::nullopt);
  for (int i = 0; i < 100; ++i) run(schedule, "completed", base + std::chrono::minutes(i), std::nullopt);
  const auto s = session("model-a", 10);
  // The first session id has no row, so the answer has to name the second one, `s`, with its
  // model. The run lasts 90.5 seconds and is served as 90, so the duration is truncated.
  const auto newest = run(schedule, "failed", base + 3h, base + 3h + 90500ms, {Uuid::v4(), s});
  // Another schedule's and a manual run stay out.
  run(schedule_row(kOwner, workflow_, "0 9 * * *"), "completed", base + 5h, std::nullopt);
  pool().exec("INSERT INTO unified_workflow_runs (workflow_id, user_id, started_at) VALUES ($1, $2, $3)",
              {pg::uuid(workflow_), pg::uuid(kOwner), pg::timestamptz(base + 6h)});

  const auto answer = get_json(of(schedule, "/runs"));
  const auto& runs = answer.at("runs").as_array();
  // 102 is the pending run, the hundred completed ones and the failed one. The list stops at 100:
  // the failed run, then the completed ones from minute 99 down to minute 1.
  EXPECT_EQ(answer.at("total_count"), bj::value(102));
  ASSERT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs[1].at("started_at"), bj::value(iso(base + 99min)));
  for (const auto& r : runs) EXPECT_NE(r.at("run_id"), bj::value(never_started.str()));
  const auto first = bj::parse(R"({"run_id":")" + newest.str() +
                               R"(","status":"failed","execution_mode":"agent","started_at":")" +
                               iso(base + 3h) + R"(","completed_at":")" + iso(base + 3h + 90500ms) +
                               R"(","duration_seconds":90,"error_message":null,"input_file_path":null,)"
                               R"("model":"model-a","first_session_id":")" +
                               s.str() +
                               R"(","outcome_failed":null,"validators_total":0,"validators_passed":0,)"
                               R"("outcome_source":"auto"})");
  EXPECT_EQ(runs[0], first);
  // This run is completed but has no end time, so its duration is null rather than 0.
  EXPECT_EQ(runs[2].at("duration_seconds"), nullptr);

  // Without runs; another user's schedule; an unknown one.
  const auto empty = *Uuid::parse(create().at("schedule_id").as_string());
  EXPECT_EQ(get_json(of(empty, "/runs")), bj::parse(R"({"runs":[],"total_count":0})"));
  {
    // Another user's schedule gets the same 404 as an unknown id, so the answer does not reveal
    // that it exists. A malformed id is a 400.
    zarvo_auth_test::ScopedEnv as_other("ZARVO_USER_ID", Uuid::v4().str().c_str());
    const auto refused = get(of(schedule, "/runs"));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(error_message(refused), "not found");
  }
  EXPECT_EQ(get(of(Uuid::v4(), "/runs")).status, 404);
  EXPECT_EQ(get(std::string(kSchedules) + "/not-a-uuid/runs").status, 400);
}

// The rate is completed runs over completed plus failed ones, in percent: 3 of 4 gives 75.
// Skipped, pending, running and cancelled runs stay out of it, so a schedule with only skipped
// runs has a null rate, while a single failure gives 0.
TEST_F(ScheduleHistoryRoutes, StatisticsCountOutcomesAndAverageModels) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    bj::value rate;
    std::int64_t skipped, other;
  };
  const std::vector<Case> cases{
      {"three completed, one failed",
       {"completed", "completed", "completed", "failed"},
       bj::value(75.0),
       0,
       0},
      {"only skipped", {"skipped_no_matches", "skipped_no_matches"}, nullptr, 2, 0},
      {"none", {}, nullptr, 0, 0},
      {"pending, running, cancelled and one failed",
       {"pending", "running", "cancelled", "failed"},
       bj::value(0.0),
       0,
       3},
  };
  const auto base = whole(now_us()) - 2h;
  // Each case creates its own schedule, so counts do not add up across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = *Uuid::parse(create().at("schedule_id").as_string());
    for (const auto& status : c.statuses) run(schedule, status, base, base + 10s);
    const auto stats = get_json(of(schedule, "/stats"));
    EXPECT_EQ(stats.at("total_runs"), bj::value(static_cast<std::int64_t>(c.statuses.size())));
    EXPECT_EQ(stats.at("achievement_rate"), c.rate);
    EXPECT_EQ(stats.at("skipped_runs"), bj::value(c.skipped));
    EXPECT_EQ(stats.at("other_runs"), bj::value(c.other));
    EXPECT_EQ(stats.at("avg_cost_micro_usd"), nullptr);
    if (c.statuses.empty()) {
      // Without runs the counts are 0 and the averages null, so a reader can tell no data from an
      // average of zero.
      EXPECT_EQ(stats, bj::parse(R"({"total_runs":0,"successful_runs":0,"failed_runs":0,"skipped_runs":0,)"
                                 R"("other_runs":0,"achievement_rate":null,"avg_cost_micro_usd":null,)"
                                 R"("avg_input_tokens":null,"avg_output_tokens":null,)"
                                 R"("avg_duration_seconds":null,"per_model":[]})"));
    }
  }

  // Two runs on model-a at 100 input tokens, two without a session: the overall average is that
  // of the two lines, 100 and null, so 50; equal run counts list by model name. Durations 10 s, 20 s and 31 s
  // average 20.33 -> 20.
  const auto schedule = *Uuid::parse(create().at("schedule_id").as_string());
  run(schedule, "completed", base, base + 10s, {session("model-a", 100)});
  run(schedule, "completed", base, base + 20s, {session("model-a", 100)});
  run(schedule, "failed", base, base + 31s);
  // Has no end, so it adds to the run count of the `unknown` line but not to a duration. That
  // line's average is therefore 31, from the failed run alone.
  run(schedule, "running", base, std::nullopt);
  const auto stats = get_json(of(schedule, "/stats"));
  EXPECT_EQ(stats.at("avg_input_tokens"), bj::value(50.0));
  EXPECT_EQ(stats.at("avg_output_tokens"), bj::value(0.0));
  EXPECT_EQ(stats.at("avg_duration_seconds"), bj::value(20));
  // Two completed and one failed run give two thirds, which has no exact double, hence the
  // tolerance.
  EXPECT_NEAR(stats.at("achievement_rate").as_double(), 200.0 / 3, 1e-9);
  EXPECT_EQ(
      stats.at("per_model"),
      bj::parse(R"([{"model_id":"model-a","run_count":2,"avg_cost_micro_usd":null,"avg_input_tokens":100.0,)"
                R"("avg_output_tokens":0.0,"avg_duration_seconds":15.0},)"
                R"({"model_id":"unknown","run_count":2,"avg_cost_micro_usd":null,"avg_input_tokens":null,)"
                R"("avg_output_tokens":null,"avg_duration_seconds":31.0}])"));

  zarvo_auth_test::ScopedEnv as_other("ZARVO_USER_ID", Uuid::v4().str().c_str());
  const auto refused = get(of(schedule, "/stats"));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(error_message(refused), "not found");
}

TEST_F(ScheduleHistoryRoutes, CalendarRefusesWindowsThatAreEmptyOrLongerThan366Days) {
  // A day ahead, so that a query with only `to` still ends after the default `from`, which is the
  // current time.
  const auto t = whole(now_us()) + 24h;
  const auto calendar = std::string(kSchedules) + "/calendar";
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  // With only `from` given, `to` defaults to 30 days from now, so a start 40 days ahead makes the
  // window empty. The length is counted in whole days: 366 days and 23 hours passes, 367 days does
  // not. An empty message means that only the status is checked.
  const std::vector<Case> cases{
      {"?from=" + iso(t) + "&to=" + iso(t), 400, "`to` must be strictly after `from`"},
      {"?from=" + iso(t) + "&to=" + iso(t - 1s), 400, "`to` must be strictly after `from`"},
      {"?from=" + iso(whole(now_us()) + 40 * 24h), 400, "`to` must be strictly after `from`"},
      {"?from=" + iso(t) + "&to=" + iso(t + 367 * 24h), 400, "Calendar window cannot exceed 366 days"},
      {"?from=" + iso(t) + "&to=" + iso(t + 366 * 24h + 23h), 200, ""},
      {"?to=" + iso(t), 200, ""},
      {"?from=yesterday", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = get(calendar + c.query);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(answer), c.message);
      EXPECT_EQ(bj::parse(answer.body).at("error").at("code"), bj::value("BAD_REQUEST"));
    }
  }
  // The default window: from the request's clock to 30 days later.
  const auto before = now_us();
  const auto answer = get_json(calendar).as_object();
  const auto from = *platform::pg::parse_timestamp(answer.at("from").as_string());
  const auto to = *platform::pg::parse_timestamp(answer.at("to").as_string());
  EXPECT_GE(from, before);
  EXPECT_EQ(answer.at("now"), answer.at("from"));
  EXPECT_EQ(to - from, std::chrono::hours(24 * 30));
  EXPECT_EQ(answer.at("schedules"), bj::array());

  // A window given with an offset ("+" percent-encoded) is answered in UTC.
  const auto offset = get_json(calendar + "?from=2027-03-01T10:00:00%2B02:00&to=2027-03-02T00:00:00-01:30");
  EXPECT_EQ(offset.at("from"), bj::value("2027-03-01T08:00:00Z"));
  EXPECT_EQ(offset.at("to"), bj::value("2027-03-02T01:30:00Z"));
}

TEST_F(ScheduleHistoryRoutes, CalendarListsFiringsPastRunsNamesAndMedians) {
  const auto base = whole(now_us());
  // Oldest created first, so the answer lists them in reverse.
  const auto connector = schedule_row(kOwner, std::nullopt, "0 9 * * *", true, Uuid::v4());
  const auto paused = schedule_row(kOwner, workflow_, "0 9 * * *", false);
  const auto broken = schedule_row(kOwner, workflow_, "not cron");
  const auto minutely = schedule_row(kOwner, workflow_, "* * * * *");
  // Belongs to another user and must not appear, so four schedules are listed although five exist.
  schedule_row(Uuid::v4(), workflow_of(Uuid::v4(), "other"), "* * * * *");
  // One number serves as both age and duration: the run from 50 hours ago lasted 50 seconds. They
  // are inserted out of order, so the answer's order has to come from sorting.
  for (int seconds : {50, 10, 30, 20})
    run(paused, "completed", base - std::chrono::hours(seconds),
        base - std::chrono::hours(seconds) + std::chrono::seconds(seconds));
  // Only completed runs feed the median, so these 99 seconds must not count.
  run(paused, "failed", base - 1h, base - 1h + 99s);
  const auto open = run(paused, "running", base - 30min, std::nullopt);
  run(paused, "completed", base - 100h, base - 100h + 1s);  // before the window

  const auto path =
      std::string(kSchedules) + "/calendar?from=" + iso(base - 60h) + "&to=" + iso(base + 30 * 24h);
  const auto answer = get_json(path).as_object();
  const auto& list = answer.at("schedules").as_array();
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].at("schedule_id"), bj::value(minutely.str()));
  EXPECT_EQ(list[0].at("workflow_name"), bj::value("Digest"));
  const auto& firings = list[0].at("upcoming_firings").as_array();
  // Thirty days of minutes would be 43200 firings; the list is cut at 1000.
  ASSERT_EQ(firings.size(), 1000u);
  const auto first = *pg::parse_timestamp(firings[0].as_string());
  EXPECT_GT(first, base);
  // Firings start from the server's clock, slightly after `base`, so the next whole minute can lie
  // a little more than a minute away. Two minutes leaves room for that.
  EXPECT_LE(first, base + 2min);
  // 999 minutes between the first and the thousandth firing means that no minute is skipped or
  // repeated.
  EXPECT_EQ(*pg::parse_timestamp(firings[999].as_string()) - first, std::chrono::minutes(999));
  EXPECT_EQ(list[0].at("sample_size"), bj::value(0));
  EXPECT_EQ(list[0].at("median_duration_seconds"), nullptr);

  EXPECT_EQ(list[1].at("schedule_id"), bj::value(broken.str()));
  // An expression that does not parse leaves the schedule in the list without firings instead of
  // failing the whole request.
  EXPECT_EQ(list[1].at("upcoming_firings"), bj::array());

  // Paused: past runs in the window and the median of its completed runs, no firings.
  const auto& p = list[2].as_object();
  EXPECT_EQ(p.at("schedule_id"), bj::value(paused.str()));
  EXPECT_EQ(p.at("is_active"), bj::value(false));
  EXPECT_EQ(p.at("upcoming_firings"), bj::array());
  // The run from 100 hours ago is outside the window, so it is missing from `past_runs`, yet it
  // counts in the sample. The durations 1, 10, 20, 30 and 50 have the median 20; leaving out the
  // old run or adding the failed one would give 25.
  EXPECT_EQ(p.at("sample_size"), bj::value(5));
  EXPECT_EQ(p.at("median_duration_seconds"), bj::value(20));
  std::vector<std::string> statuses;
  for (const auto& r : p.at("past_runs").as_array()) statuses.emplace_back(r.at("status").as_string());
  // Past runs are listed oldest start first, the reverse of the runs route, and include failed and
  // still running ones.
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "completed", "completed", "completed", "failed",
                                                "running"}));
  EXPECT_EQ(p.at("past_runs").at(0).at("duration_seconds"), bj::value(50));
  EXPECT_EQ(p.at("past_runs").at(5),
            bj::parse(R"({"run_id":")" + open.str() + R"(","started_at":")" + iso(base - 30min) +
                      R"(","completed_at":null,"status":"running","duration_seconds":null})"));

  EXPECT_EQ(list[3].at("schedule_id"), bj::value(connector.str()));
  EXPECT_EQ(list[3].at("workflow_name"), bj::value("Unknown feed"));
  EXPECT_EQ(list[3].at("workflow_id"), nullptr);

  // A window wholly in the past projects nothing, even for an active schedule.
  const auto past =
      get_json(std::string(kSchedules) + "/calendar?from=" + iso(base - 60h) + "&to=" + iso(base - 1h));
  // Index 0 is the minutely schedule, the newest created, which would have a firing for each
  // minute of this window if past times were projected.
  EXPECT_EQ(past.at("schedules").at(0).at("upcoming_firings"), bj::array());
}

// An even count takes the mean of the two middle values: 1.5 becomes 1 and -2.5 becomes -2, where
// rounding down would give -3. In the last case the sum of the two would overflow, so the mean has
// to be formed without it.
TEST(ScheduleHistoryFunctions, MedianTruncatesTowardZero) {
  struct Case {
    std::vector<std::int64_t> values;
    std::optional<std::int64_t> median;
  };
  const std::vector<Case> cases{{{5, 1, 3}, 3},     {{1, 2}, 1}, {{-3, -2}, -2},
                                {{}, std::nullopt}, {{7}, 7},    {{INT64_MAX, INT64_MAX - 2}, INT64_MAX - 1}};
  for (const auto& c : cases) EXPECT_EQ(history::median_i64(c.values), c.median);
}

TEST(ScheduleHistoryFunctions, ProjectedFiringsAreCappedAndIncludeTheEnd) {
  const auto start = Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
  // The window holds 43200 minutes, so the cap decides where the list ends: the last firing is
  // `start` plus 1000 minutes, long before the window's end.
  const auto every_minute = history::project_cron_firings("* * * * *", "UTC", start, start + 30 * 24h);
  ASSERT_EQ(every_minute.size(), 1000u);
  EXPECT_EQ(every_minute.front(), start + 1min);
  EXPECT_EQ(every_minute.back(), start + 1000min);
  // Five fields and the same with a seconds field give the same firings.
  EXPECT_EQ(history::project_cron_firings("0 9 * * *", "Asia/Tokyo", start, start + 10 * 24h),
            history::project_cron_firings("0 0 9 * * *", "Asia/Tokyo", start, start + 10 * 24h));
  // 09:00 in Tokyo is 00:00 UTC; the end itself counts, the start does not.
  const auto daily = history::project_cron_firings("0 9 * * *", "Asia/Tokyo", start, start + 3 * 24h);
  EXPECT_EQ(daily, (std::vector<Timestamp>{start + 24h, start + 48h, start + 72h}));
  // A minute of 61 and an unknown time zone both give an empty list rather than an exception,
  // which the calendar relies on for its broken schedule.
  EXPECT_TRUE(history::project_cron_firings("61 * * * *", "UTC", start, start + 24h).empty());
  EXPECT_TRUE(history::project_cron_firings("0 9 * * *", "Mars/Olympus", start, start + 24h).empty());
}

}  // namespace
}  // namespace schedule_history_routes_test
