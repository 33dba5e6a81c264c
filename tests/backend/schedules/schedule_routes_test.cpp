// The schedule routes over a real listener: create with all 22 keys, the partial update's absent
// versus null, switching off and on, releasing a claim with its event, delete, list and the
// next-run preview.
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
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/schedules/schedule_service.hpp"
#include "services/schedules/scheduler_events.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace schedule_routes_test {
namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
using platform::Uuid;

// Rows inserted by plain SQL below carry this id. It has to be the user the routes act for,
// because a schedule moved to another user id answers 404.
const Uuid kOwner = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);
constexpr const char* kSchedules = "/api/orchestration/schedules";

// Each test gets its own backend and its own workflow row, then mixes two ways in: HTTP calls
// through call(), and SQL through pool() for states the routes don't set directly, such as a
// failure count or a claim. Both reach the same tables, so a row changed by SQL shows up in the
// next answer.
class ScheduleRoutes : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
    workflow_ =
        pool()
            .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'wf') RETURNING workflow_id",
                  {pg::uuid(kOwner)})
            .one()
            .get<Uuid>(0);
  }
  // Drops the backend while user_env_ and the suite's own members are still alive.
  void TearDown() override { backend_.reset(); }

  // The JSON content type goes out even when there is no body, as with the toggle, release and
  // delete calls.
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) const {
    return zarvo_test::http_request(method, backend_->url(path), {{"content-type", "application/json"}},
                                    body);
  }
  // Throws when the body is not a JSON object, so an unexpected answer ends the test here instead
  // of passing unnoticed.
  static bj::object object_of(const zarvo_test::HttpAnswer& answer) {
    return bj::parse(answer.body).as_object();
  }
  static std::string message(const zarvo_test::HttpAnswer& answer) {
    return std::string(object_of(answer).at("error").at("message").as_string());
  }
  // A created schedule of the test's workflow; `extra` adds members to the body.
  bj::object create(const std::string& extra = "") const {
    // The last raw string stops inside the workflow_id value, so the quote is closed after the id
    // and the object stays open for `extra`. That is why `extra` must begin with a comma, as in
    // ,"timezone":"Europe/Berlin".
    auto answer = call("POST", kSchedules,
                       R"({"name":"Nightly","cron_expression":"0 9 * * *","workflow_id":")" +
                           workflow_.str() + "\"" + extra + "}");
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a function returning void. After a
    // failure the error body is returned, and reading schedule_id from it throws.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return object_of(answer);
  }
  // `tail` brings its own leading slash, as in "/toggle".
  std::string path_of(const bj::object& schedule, const std::string& tail = "") const {
    return std::string(kSchedules) + "/" + std::string(schedule.at("schedule_id").as_string()) + tail;
  }
  // Widens to microseconds for the formatter. The value stays a whole second, so the text can be
  // compared directly with what the routes answer.
  static std::string iso(std::chrono::sys_seconds t) {
    return platform::format_rfc3339(std::chrono::time_point_cast<std::chrono::microseconds>(t));
  }
  // Anchors are built from this so that no fraction of a second gets into the text sent and
  // compared.
  static std::chrono::sys_seconds whole_now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  // Asks the service's own calculation for the expected firing. The tests thus check that a route
  // passes on the right expression and zone, not the cron arithmetic itself. An empty string
  // stands for no further firing.
  static std::string next_of(const std::string& cron, const std::string& zone) {
    auto t = zarvo_backend::services::schedule_service::compute_next_run(cron, zone);
    return t ? platform::format_rfc3339(*t) : "";
  }

  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
  // As a member it is constructed before SetUp runs and destroyed after TearDown, so the setting
  // covers the backend's whole life.
  zarvo_auth_test::ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
  Uuid workflow_;
};

// Keys are gathered in the order of the answer and compared as a list, so moving a key fails the
// test just as adding or dropping one does.
TEST_F(ScheduleRoutes, CreateAnswersAll22KeysAndTheBodyIsReadStrictly) {
  const auto created = create(R"(,"end_of_run_row_updates_override":[],"timezone":"Europe/Berlin")");
  std::vector<std::string> keys;
  for (const auto& kv : created) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schedule_id",
                                            "workflow_id",
                                            "connector_id",
                                            "connector_kind",
                                            "user_id",
                                            "name",
                                            "cron_expression",
                                            "timezone",
                                            "is_active",
                                            "require_approval",
                                            "last_run_at",
                                            "next_run_at",
                                            "first_run_at",
                                            "model_id_override",
                                            "end_of_run_row_updates_override",
                                            "expected_duration_seconds",
                                            "consecutive_failures",
                                            "max_consecutive_failures",
                                            "run_overrides",
                                            "currently_running_run_id",
                                            "created_at",
                                            "updated_at"}));
  EXPECT_EQ(created.at("workflow_id"), bj::value(workflow_.str()));
  EXPECT_EQ(created.at("connector_id"), nullptr);
  EXPECT_EQ(created.at("end_of_run_row_updates_override"), bj::array());
  EXPECT_EQ(created.at("run_overrides"), nullptr);
  // Berlin is used because its 09:00 is 07:00 or 08:00 UTC: a route that ignored the zone would
  // give a different instant.
  EXPECT_EQ(created.at("next_run_at"), bj::value(next_of("0 9 * * *", "Europe/Berlin")));
  EXPECT_EQ(std::string(created.at("created_at").as_string()).back(), 'Z');
  // Compares text, not parsed values, so reading a schedule back must give the same keys in the
  // same order with the same formatting as creating it.
  EXPECT_EQ(call("GET", path_of(created)).body, bj::serialize(created));

  // The two other required members without surrounding commas or braces, so each request below can
  // put a faulty or missing name or zone around them.
  const auto on = R"("cron_expression":"0 9 * * *","workflow_id":")" + workflow_.str() + "\"";
  // An explicit null zone is refused here, although the preview route takes null as UTC.
  EXPECT_EQ(call("POST", kSchedules, R"({"name":"n","timezone":null,)" + on + "}").status, 422);
  EXPECT_EQ(call("POST", kSchedules, R"({"name":null,)" + on + "}").status, 422);
  EXPECT_EQ(call("POST", kSchedules, "{" + on + "}").status, 422);
  // A repeated key is refused outright; neither the first nor the last value wins.
  EXPECT_EQ(call("POST", kSchedules, R"({"name":"n","name":"m",)" + on + "}").status, 422);
  EXPECT_EQ(
      call("POST", kSchedules,
           R"({"name":"n",)" + on + R"(,"run_overrides":{"input":{"kind":"rows"},"max_input_tokens":-1}})")
          .status,
      422);
  // Text that is not JSON gives 400, while well-formed JSON of the wrong shape gives 422.
  EXPECT_EQ(call("POST", kSchedules, "{").status, 400);
  // The overrides are written with their caps only when set.
  const auto capped = create(R"(,"run_overrides":{"input":{"kind":"rows"},"max_total_tokens":null,)"
                             R"("max_cost_micro_usd":7,"concurrency":{"kind":"sequential"}})");
  // Object comparison in Boost.JSON ignores member order, so only the content counts: the null cap
  // is gone and the cap of 7 remains.
  EXPECT_EQ(
      capped.at("run_overrides"),
      bj::parse(R"({"input":{"kind":"rows"},"concurrency":{"kind":"sequential"},"max_cost_micro_usd":7})"));
  // Looks at the stored text as well, because the answer alone could hide a null that had been
  // written to the column.
  EXPECT_EQ(pool()
                .exec("SELECT run_overrides::text FROM workflow_schedules WHERE schedule_id = $1",
                      {pg::uuid(*Uuid::parse(capped.at("schedule_id").as_string()))})
                .one()
                .get<std::string>(0)
                .find("max_total_tokens"),
            std::string::npos);

  auto refused =
      call("POST", kSchedules,
           R"({"name":"n","cron_expression":"*/4 * * * *","workflow_id":")" + Uuid::v4().str() + "\"}");
  // Every fourth minute is 4 * 60 = 240 s apart, below the 300 s minimum. The workflow id is
  // random, so the interval is what gets reported even when the workflow does not exist.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused),
            "Schedule fires too frequently (240s apart). Minimum interval is 300s (5 minutes).");
}

// The requests build on each other: every PATCH starts from the row the previous one left, while
// `s` keeps the first answer for comparison. Reordering the steps changes the expected values.
TEST_F(ScheduleRoutes, UpdateTellsAbsentFromNullForTheFourClearableColumns) {
  const auto ahead = whole_now() + std::chrono::hours(1);
  const auto s = create(R"(,"first_run_at":")" + iso(ahead) +
                        R"(","model_id_override":"m1","expected_duration_seconds":60,)"
                        R"("end_of_run_row_updates_override":[{"column":"status","value":"done"}],)"
                        R"("run_overrides":{"input":{"kind":"rows"}})");
  // A future anchor takes the place of the expression's own 09:00 slot as the first firing.
  EXPECT_EQ(s.at("next_run_at"), bj::value(iso(ahead)));

  // An empty body keeps everything but updated_at.
  auto same = call("PATCH", path_of(s), "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  auto kept = object_of(same);
  for (const char* key :
       {"name", "cron_expression", "timezone", "next_run_at", "first_run_at", "model_id_override",
        "expected_duration_seconds", "end_of_run_row_updates_override", "run_overrides"})
    EXPECT_EQ(kept.at(key), s.at(key)) << key;

  // Null clears the four, keeps run_overrides; other keys are ignored.
  auto cleared =
      object_of(call("PATCH", path_of(s),
                     R"({"first_run_at":null,"model_id_override":null,"expected_duration_seconds":null,)"
                     R"("end_of_run_row_updates_override":null,"run_overrides":null,)"
                     R"("workflow_id":")" +
                         Uuid::v4().str() + "\"}"));
  EXPECT_EQ(cleared.at("first_run_at"), nullptr);
  EXPECT_EQ(cleared.at("model_id_override"), nullptr);
  EXPECT_EQ(cleared.at("expected_duration_seconds"), nullptr);
  EXPECT_EQ(cleared.at("end_of_run_row_updates_override"), nullptr);
  EXPECT_EQ(cleared.at("run_overrides"), s.at("run_overrides"));
  EXPECT_EQ(cleared.at("workflow_id"), s.at("workflow_id"));
  // Clearing the anchor recomputes the next firing from the expression.
  EXPECT_EQ(cleared.at("next_run_at"), bj::value(next_of("0 9 * * *", "UTC")));

  // An empty list is stored and served as [], a blank model clears it, values set.
  auto set = object_of(call("PATCH", path_of(s),
                            R"({"end_of_run_row_updates_override":[],"model_id_override":"  m2 ",)"
                            R"("expected_duration_seconds":5,"name":"  Renamed "})"));
  // An empty list and null are two different states: this answers [], the null sent before
  // answered null.
  EXPECT_EQ(set.at("end_of_run_row_updates_override"), bj::array());
  // Surrounding blanks are trimmed from the model and the name before they are stored.
  EXPECT_EQ(set.at("model_id_override"), "m2");
  EXPECT_EQ(set.at("expected_duration_seconds"), 5);
  EXPECT_EQ(set.at("name"), "Renamed");
  EXPECT_EQ(call("GET", path_of(s)).body, bj::serialize(set));
  EXPECT_EQ(object_of(call("PATCH", path_of(s), R"({"model_id_override":"   "})")).at("model_id_override"),
            nullptr);

  // Changing only the zone recomputes the next firing in it.
  auto moved = object_of(call("PATCH", path_of(s), R"({"timezone":"Asia/Tokyo"})"));
  // 09:00 in Tokyo is 00:00 UTC, so the result differs from the UTC firing checked above.
  EXPECT_EQ(moved.at("next_run_at"), bj::value(next_of("0 9 * * *", "Asia/Tokyo")));
  // A new anchor on a schedule that never fired becomes the next firing.
  const auto later = whole_now() + std::chrono::hours(3);
  auto anchored = object_of(call("PATCH", path_of(s), R"({"first_run_at":")" + iso(later) + "\"}"));
  EXPECT_EQ(anchored.at("next_run_at"), bj::value(iso(later)));
  // An expression without a further firing keeps the stored next firing.
  auto never = object_of(call("PATCH", path_of(s), R"({"cron_expression":"0 0 0 1 1 * 2020"})"));
  // The seven fields put seconds first and the year last, so this expression matches only 1
  // January 2020 at midnight. The update is still accepted, and next_run_at does not turn null.
  EXPECT_EQ(never.at("next_run_at"), bj::value(iso(later)));

  struct Refusal {
    std::string path, body;
    long status;
    std::string message;
  };
  // An id that matches no row. The bodies with a faulty value still get 400 on it, which shows
  // that values are checked before the schedule is looked up; only the valid name gets as far as
  // 404.
  const auto unknown = std::string(kSchedules) + "/" + Uuid::v4().str();
  for (const auto& r : std::vector<Refusal>{
           {path_of(s), R"({"expected_duration_seconds":0})", 400, "expected_duration_seconds must be > 0"},
           {unknown, R"({"name":"   "})", 400, "Schedule name cannot be empty."},
           {unknown, R"({"cron_expression":"bad cron here"})", 400,
            "Invalid cron expression 'bad cron here': Expected 6 or 7 fields (seconds first, then minutes, "
            "hours, "
            "day of month, month, day of week and an optional year), found 3"},
           {unknown, R"({"timezone":"Mars/Base"})", 400, "Invalid timezone 'Mars/Base' (expected IANA id)"},
           {unknown, R"({"name":"ok"})", 404, "not found"},
       }) {
    auto answer = call("PATCH", r.path, r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(message(answer), r.message) << r.body;
  }
  // A value that is not a timestamp fails while the body is read, hence 422 and not the 400 of the
  // value checks above.
  EXPECT_EQ(call("PATCH", path_of(s), R"({"first_run_at":"tomorrow"})").status, 422);
}

// The toggle takes no target state, it flips the current one. A new schedule is active, so the
// first call switches off and the second on, and each later pair ends switched on again.
TEST_F(ScheduleRoutes, SwitchingOffAndOnResetsTheFailuresAndTheNextFiring) {
  const auto s = create();
  const auto id = *Uuid::parse(s.at("schedule_id").as_string());
  // Sets a failure count and a past firing that a fresh schedule would not have, so that keeping
  // them and resetting them can be told apart.
  pool().exec(
      "UPDATE workflow_schedules SET consecutive_failures = 5, next_run_at = '2001-01-01' WHERE "
      "schedule_id = $1",
      {pg::uuid(id)});
  auto off = object_of(call("POST", path_of(s, "/toggle")));
  EXPECT_EQ(off.at("is_active"), false);
  // Switching off changes neither the count nor the stored firing; both are renewed only by
  // switching on.
  EXPECT_EQ(off.at("consecutive_failures"), 5);
  EXPECT_EQ(off.at("next_run_at"), "2001-01-01T00:00:00Z");
  auto on = object_of(call("POST", path_of(s, "/toggle")));
  EXPECT_EQ(on.at("is_active"), true);
  EXPECT_EQ(on.at("consecutive_failures"), 0);
  EXPECT_EQ(on.at("next_run_at"), bj::value(next_of("0 9 * * *", "UTC")));

  // Switching on uses a future anchor while the schedule never fired, the cron slot after it fired.
  const auto tomorrow = whole_now() + std::chrono::hours(24);
  const auto anchored = create(R"(,"first_run_at":")" + iso(tomorrow) + "\"");
  call("POST", path_of(anchored, "/toggle"));
  // The next daily slot is at most 24 hours away and the anchor is a full 24 hours ahead, so the
  // answer tells which of the two was used.
  EXPECT_EQ(object_of(call("POST", path_of(anchored, "/toggle"))).at("next_run_at"),
            bj::value(iso(tomorrow)));
  // The anchor still lies in the future, so last_run_at alone makes the next switch-on fall back
  // to the cron slot.
  pool().exec("UPDATE workflow_schedules SET last_run_at = now() WHERE schedule_id = $1",
              {pg::uuid(*Uuid::parse(anchored.at("schedule_id").as_string()))});
  call("POST", path_of(anchored, "/toggle"));
  EXPECT_EQ(object_of(call("POST", path_of(anchored, "/toggle"))).at("next_run_at"),
            bj::value(next_of("0 9 * * *", "UTC")));

  // Another user's schedule is not found and stays as it is.
  pool().exec("UPDATE workflow_schedules SET user_id = $2 WHERE schedule_id = $1",
              {pg::uuid(id), pg::uuid(Uuid::v4())});
  auto foreign = call("POST", path_of(s, "/toggle"));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(message(foreign), "not found");
  // Read by SQL because the route no longer finds the row for this user. Two toggles left it
  // active, so a flip by the refused call would read false here.
  EXPECT_TRUE(pool()
                  .exec("SELECT is_active FROM workflow_schedules WHERE schedule_id = $1", {pg::uuid(id)})
                  .one()
                  .get<bool>(0));
}

TEST_F(ScheduleRoutes, ReleasingAClaimRecordsItsEvent) {
  const auto s = create();
  const auto id = *Uuid::parse(s.at("schedule_id").as_string());
  // The claim is a random id with no run behind it; releasing does not depend on the run existing.
  pool().exec(
      "UPDATE workflow_schedules SET currently_running_run_id = gen_random_uuid() WHERE schedule_id = $1",
      {pg::uuid(id)});
  // The backend runs inside the test process, so its event ring can be read directly. Counts are
  // taken relative to `before`, which allows for events already in the ring.
  const auto& ring = *backend_->state().scheduler_events;
  const auto before = ring.snapshot().size();
  auto released = call("POST", path_of(s, "/release-claim"));
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(object_of(released).at("currently_running_run_id"), nullptr);
  // Releasing leaves the next firing where it was, even though the event recorded below is of kind
  // NextAdvanced.
  EXPECT_EQ(object_of(released).at("next_run_at"), s.at("next_run_at"));
  const auto events = ring.snapshot();
  // Stops the test if no event was added, since back() on an empty list is undefined.
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().kind, zarvo_backend::models::workflow::SchedulerEventKind::NextAdvanced);
  EXPECT_EQ(events.back().schedule_id, id);
  // The event names only the schedule, although that schedule has a workflow.
  EXPECT_EQ(events.back().workflow_id, std::nullopt);
  EXPECT_EQ(events.back().message, "claim manually released");

  // Unclaimed: answered the same way. Unknown: 404 and no event.
  EXPECT_EQ(call("POST", path_of(s, "/release-claim")).status, 200);
  auto unknown = call("POST", std::string(kSchedules) + "/" + Uuid::v4().str() + "/release-claim");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message(unknown), "not found");
  // Two releases answered 200, one with a claim and one without, and each left an event. The 404
  // added none, hence before + 2.
  EXPECT_EQ(ring.snapshot().size(), before + 2);
}

TEST_F(ScheduleRoutes, ListGetAndDelete) {
  const auto first = create();
  const auto second = create();
  auto list = bj::parse(call("GET", kSchedules).body).as_array();
  ASSERT_GE(list.size(), 2u);
  // The list runs from newest to oldest. Only the first two places are checked, so older schedules
  // may follow them.
  EXPECT_EQ(list.at(0).at("schedule_id"), second.at("schedule_id"));
  EXPECT_EQ(list.at(1).at("schedule_id"), first.at("schedule_id"));

  const auto unknown = Uuid::v4().str();
  auto gone = call("DELETE", std::string(kSchedules) + "/" + unknown);
  // Deleting an unknown id succeeds and echoes the id, unlike toggling or releasing one, which
  // gives 404.
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(bj::parse(gone.body), bj::parse(R"({"deleted":")" + unknown + "\"}"));
  EXPECT_EQ(call("DELETE", path_of(first)).status, 200);
  EXPECT_EQ(call("GET", path_of(first)).status, 404);
  EXPECT_EQ(call("GET", path_of(second)).status, 200);
  // A malformed id is 400; a well-formed id without a schedule is 404.
  EXPECT_EQ(call("GET", std::string(kSchedules) + "/not-a-uuid").status, 400);

  // Deleting the workflow deletes its schedules; runs of a deleted schedule stay, detached.
  const auto run =
      pool()
          .exec(
              "INSERT INTO unified_workflow_runs (workflow_id, user_id, schedule_id) VALUES ($1, $2, "
              "$3) RETURNING run_id",
              {pg::uuid(workflow_), pg::uuid(kOwner),
               pg::uuid(*Uuid::parse(second.at("schedule_id").as_string()))})
          .one()
          .get<Uuid>(0);
  EXPECT_EQ(call("DELETE", path_of(second)).status, 200);
  // one() needs the run's row to be there still, and the null shows that only its link to the
  // schedule was removed.
  EXPECT_TRUE(pool()
                  .exec("SELECT schedule_id FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run)})
                  .one()
                  .is_null(0));
  const auto third = create();
  // Deleted by SQL and not through a route, so the schedule has to disappear by the database's own
  // rules.
  pool().exec("DELETE FROM unified_workflows WHERE workflow_id = $1", {pg::uuid(workflow_)});
  EXPECT_EQ(call("GET", path_of(third)).status, 404);
}

// Faulty input is part of a normal answer here: the status stays 200, and either next_run_at or
// error is filled while the other is null. An expression that can no longer fire gets the same
// error as one that cannot be parsed, without the parser's details that the update route gives.
TEST_F(ScheduleRoutes, PreviewOfTheNextFiring) {
  struct Case {
    std::string body;
    std::string cron, zone;  // the expected firing's; empty cron for null
    std::string error;       // "" for null
  };
  for (const auto& c : std::vector<Case>{
           {R"({"cron_expression":"   "})", "", "", "Cron expression is empty"},
           {R"({"cron_expression":"0 9 * * *","timezone":null})", "0 9 * * *", "UTC", ""},
           {R"({"cron_expression":" 0 9 * * * ","timezone":"Asia/Tokyo"})", "0 9 * * *", "Asia/Tokyo", ""},
           // No minimum here: every minute previews.
           {R"({"cron_expression":"* * * * *"})", "* * * * *", "UTC", ""},
           {R"({"cron_expression":"not cron"})", "", "", "Invalid cron expression"},
           {R"({"cron_expression":"0 0 0 1 1 * 2020"})", "", "", "Invalid cron expression"},
           {R"({"cron_expression":"0 9 * * *","timezone":"Mars/Base"})", "", "",
            "Invalid timezone 'Mars/Base' (expected IANA id)"},
       }) {
    // Taken before the request and again after it. If the every-minute case starts at 10:00:59.9
    // and ends at 10:01:00.1, the first value is 10:01:00 and the second 10:02:00, and either may
    // be answered.
    const auto earliest = c.cron.empty() ? "" : next_of(c.cron, c.zone);
    auto answer = call("POST", "/api/scheduler/preview", c.body);
    const auto latest = c.cron.empty() ? "" : next_of(c.cron, c.zone);
    ASSERT_EQ(answer.status, 200) << c.body;
    const auto o = object_of(answer);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->key(), "next_run_at");
    EXPECT_EQ(o.at("error"), c.error.empty() ? bj::value(nullptr) : bj::value(c.error)) << c.body;
    if (c.cron.empty()) {
      EXPECT_EQ(o.at("next_run_at"), nullptr) << c.body;
    } else {
      // A firing may pass while the request runs: the answer is the one before or after it.
      const std::string next(o.at("next_run_at").as_string());
      EXPECT_TRUE(next == earliest || next == latest) << c.body << " -> " << next;
    }
  }
  // Leaving the expression out is a 422, whereas a blank one is read and reported in the error
  // member.
  EXPECT_EQ(call("POST", "/api/scheduler/preview", R"({"timezone":"UTC"})").status, 422);
}

}  // namespace
}  // namespace schedule_routes_test
