// Schedules: the cron and zone rules of the service (the five-minute minimum over a year of
// firings, the zones' wall clocks, the messages), then create with its checks in order, the
// override rules of each input kind, the update racing a booked firing and the event ring, on a
// real database.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "models/workflows/workflow_schedule.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"
#include "services/schedules/schedule_service.hpp"
#include "services/schedules/scheduler_events.hpp"
#include "support/pg_harness.hpp"

namespace schedule_service_test {
namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace wf = zarvo_backend::models::workflow;
namespace schedules = zarvo_backend::services::schedule_service;
namespace events = zarvo_backend::services::scheduler_events;
using platform::Timestamp;
using platform::Uuid;
using zarvo_backend::error::AppError;

// The parsed optional is dereferenced without a check, so each caller has to pass a valid
// timestamp. The texts in these tests carry an explicit +00 offset, which keeps them independent
// of the machine's zone.
Timestamp at(const std::string& text) {
  return *pg::parse_timestamp(text);
}
// Turning a missing time into "none" lets one string column of a case table hold both outcomes, a
// firing time or no firing.
std::string text_of(const std::optional<Timestamp>& t) {
  return t ? platform::format_rfc3339(*t) : "none";
}
// The system clock may tick finer than a microsecond. The cast cuts that off, which is also the
// precision PostgreSQL keeps for a timestamptz.
Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The message of the AppError that `fn` throws, or "" when it throws none.
template <class Fn>
std::string refusal_of(Fn&& fn, AppError::Kind* kind = nullptr) {
  // Only AppError is turned into text. An exception of another type leaves this helper and fails
  // the test, so "" means that `fn` ran to its end or threw an AppError with an empty message.
  try {
    fn();
  } catch (const AppError& e) {
    // The caller's variable is written only on a refusal and otherwise keeps its earlier value, so
    // a check of the kind belongs next to a check of the message.
    if (kind) *kind = e.kind();
    return e.text();
  }
  return "";
}

TEST(ScheduleCron, TheMinimumIntervalHoldsOverTheComingYear) {
  struct Case {
    const char* expression;
    const char* now;
    const char* refusal;  // "" when accepted
  };
  // The table holds just the number of seconds, and the full message is put together around it:
  // "240" becomes "Schedule fires too frequently (240s apart). Minimum interval is 300s (5
  // minutes)."
  const std::string too_often = "Schedule fires too frequently (";
  const std::string rest = "s apart). Minimum interval is 300s (5 minutes).";
  // Expressions come with five fields, or with six where seconds lead. A gap of exactly 300s
  // passes, so the bound is inclusive. "0,2 9 * * *" fires at 09:00 and 09:02; seen from 09:01 the
  // next two firings are 09:02 and tomorrow's 09:00, almost a day apart, so comparing only those
  // two would miss the 120s gap. The yearly case fires at 00:00 and 00:01 on 1 January, eight
  // months after its check.
  for (const auto& c : std::vector<Case>{
           {"*/5 * * * *", "2026-05-01 10:00:00+00", ""},
           {"0 */5 * * * *", "2026-05-01 10:02:30+00", ""},
           {"*/4 * * * *", "2026-05-01 10:00:00+00", "240"},
           {"* * * * * *", "2026-05-01 10:00:00+00", "1"},
           {"* * * * *", "2026-05-01 10:00:00+00", "60"},
           // The short gap lies after the next two firings when checked at 09:01: still refused.
           {"0,2 9 * * *", "2026-05-01 08:00:00+00", "120"},
           {"0,2 9 * * *", "2026-05-01 09:01:00+00", "120"},
           {"0,2 9 * * *", "2026-05-01 09:03:00+00", "120"},
           // A short gap once a year, months away.
           {"0 0,1 0 1 1 *", "2026-05-01 00:00:00+00", "60"},
           {"0 0 9 * * *", "2026-05-01 10:00:00+00", ""},
           // No future firing at all: nothing to measure.
           {"0 0 0 1 1 * 2020", "2026-05-01 00:00:00+00", ""},
       }) {
    // The fixed time from the table takes the place of the current one, so the gaps found do not
    // depend on the day the test runs.
    const auto message = refusal_of([&] { schedules::validate_cron(c.expression, at(c.now)); });
    if (std::string(c.refusal).empty())
      EXPECT_EQ(message, "") << c.expression << " at " << c.now;
    else
      EXPECT_EQ(message, too_often + c.refusal + rest) << c.expression << " at " << c.now;
  }
}

TEST(ScheduleCron, AnExpressionThatDoesNotParseIsQuotedAsGiven) {
  // In a five-field expression the first field is the minutes, hence the field named in the
  // message. The text between the quotes is the caller's own expression, not a normalised
  // six-field form.
  EXPECT_EQ(refusal_of([] { schedules::validate_cron("61 * * * *"); }),
            "Invalid cron expression '61 * * * *': Value 61 out of range in the minutes field (0-59)");
  // Blanks around the expression and repeated blanks between its fields do not count as an error.
  EXPECT_EQ(refusal_of([] { schedules::validate_cron("  0  9 * * *  "); }), "");
  const auto message = refusal_of([] { schedules::validate_cron("nope"); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the parser's message is left open.
  EXPECT_EQ(message.rfind("Invalid cron expression 'nope': Expected 6 or 7 fields", 0), 0u) << message;
  // The two functions differ on bad input: validate_cron throws, while compute_next_run answers
  // with no time. A caller that needs the reason has to validate first.
  EXPECT_EQ(schedules::compute_next_run("nope", "UTC"), std::nullopt);
}

TEST(ScheduleCron, NextRunsOnTheZonesWallClocks) {
  struct Case {
    const char* expression;
    const char* zone;
    const char* now;
    const char* next;
  };
  // At 00:30 UTC it is 09:30 in Tokyo, so the next 09:00 there is 00:00 UTC a day later. Berlin
  // skips 02:30 on 29 March 2026, and the firing moves to 03:00 summer time, 01:00 UTC. On 25
  // October 02:30 comes twice; only the first, 00:30 UTC, fires, and the next is 01:30 UTC the day
  // after. Those rows also show that a firing exactly at `now` is not returned again. An unknown
  // zone gives no time instead of an exception.
  for (const auto& c : std::vector<Case>{
           {"0 9 * * *", "Asia/Tokyo", "2026-05-01 00:30:00+00", "2026-05-02T00:00:00Z"},
           {"30 14 * * *", "UTC", "2026-05-01 00:00:00+00", "2026-05-01T14:30:00Z"},
           {"0 30 14 * * *", "UTC", "2026-05-01 00:00:00+00", "2026-05-01T14:30:00Z"},
           {"30 2 * * *", "Europe/Berlin", "2026-03-28 12:00:00+00", "2026-03-29T01:00:00Z"},
           {"30 2 * * *", "Europe/Berlin", "2026-03-29 01:00:00+00", "2026-03-30T00:30:00Z"},
           {"30 2 * * *", "Europe/Berlin", "2026-10-24 12:00:00+00", "2026-10-25T00:30:00Z"},
           {"30 2 * * *", "Europe/Berlin", "2026-10-25 00:30:00+00", "2026-10-26T01:30:00Z"},
           {"30 2 * * *", " utc ", "2026-05-01 00:00:00+00", "2026-05-01T02:30:00Z"},
           {"30 2 * * *", "", "2026-05-01 00:00:00+00", "2026-05-01T02:30:00Z"},
           {"30 2 * * *", " Nowhere/Zone ", "2026-05-01 00:00:00+00", "none"},
           {"0 0 0 1 1 * 2020", "UTC", "2026-05-01 00:00:00+00", "none"},
       }) {
    EXPECT_EQ(text_of(schedules::compute_next_run(c.expression, c.zone, at(c.now))), c.next)
        << c.expression << " in '" << c.zone << "'";
  }
}

TEST(ScheduleCron, ZoneNames) {
  // Surrounding white space, tabs and newlines included, is dropped and case is ignored for UTC; a
  // name that is blank after that also means UTC.
  for (const char* utc : {"", "   ", "UTC", "utc", " uTc ", "\tUTC\n"})
    EXPECT_TRUE(schedules::parse_timezone(utc).is_utc()) << "'" << utc << "'";
  EXPECT_EQ(schedules::parse_timezone("Europe/Berlin").name(), "Europe/Berlin");
  EXPECT_EQ(schedules::parse_timezone(" Europe/Berlin ").name(), "Europe/Berlin");
  AppError::Kind kind{};
  // The name is trimmed for the lookup, as the Berlin case above shows, but the message quotes it
  // with its blanks, so users see exactly what they sent.
  EXPECT_EQ(refusal_of([] { schedules::parse_timezone(" Nowhere/Zone "); }, &kind),
            "Invalid timezone ' Nowhere/Zone ' (expected IANA id)");
  EXPECT_EQ(kind, AppError::Kind::BadRequest);
  EXPECT_EQ(schedules::default_tz(), "UTC");
}

TEST(SchedulerEventRing, KeepsTheLatest200OldestFirst) {
  events::SchedulerEventRing ring;
  EXPECT_TRUE(ring.snapshot().empty());
  // One event more than the ring holds: recording number 201 pushes out number 1, so the snapshot
  // runs from "event 2" to "event 201".
  for (int i = 1; i <= 201; ++i)
    ring.record(wf::SchedulerEventKind::TickEmpty, std::nullopt, std::nullopt, "event " + std::to_string(i));
  const auto kept = ring.snapshot();
  // This is an ASSERT because front() and back() below are undefined on an empty container.
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().message, "event 2");
  EXPECT_EQ(kept.back().message, "event 201");

  const auto id = Uuid::v4();
  // The schedule id is set and the workflow id is not, so one event shows both how a present id is
  // written and how an absent one is.
  ring.record(wf::SchedulerEventKind::ClaimSkipped, id, std::nullopt, "why");
  const auto written = bj::parse(platform::json::to_string(ring.snapshot().back())).as_object();
  EXPECT_EQ(written.at("kind"), "claim_skipped");
  EXPECT_EQ(written.at("schedule_id"), bj::value(id.str()));
  // An id that is not set is left out of the JSON altogether, not written as null. Readers have to
  // test for the key.
  EXPECT_FALSE(written.contains("workflow_id"));
  const auto bare = bj::parse(platform::json::to_string(kept.front())).as_object();
  EXPECT_FALSE(bare.contains("schedule_id"));
  EXPECT_FALSE(bare.contains("workflow_id"));
  EXPECT_EQ(bare.at("kind"), "tick_empty");
  // The closing 'Z' shows that the event's time is written in UTC and not with a numeric offset.
  EXPECT_EQ(std::string(bare.at("at").as_string()).back(), 'Z');
}

// ---------------------------------------------------------------------------------------
// On a real database.

class ScheduleStore : public zarvo_test::DatabaseSuite {
 protected:
  // Each call makes a user with a fresh random id. Tests filter by that owner, so rows left by
  // other tests do not disturb them. Only the id is given, which requires the other columns of the
  // table to be nullable or to have defaults.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }
  // Absent roots and empty roots are stored differently: std::nullopt writes SQL NULL, an empty
  // vector writes an empty array. `input_types` is raw JSON text, which lets a test store entries
  // that are not valid ids.
  static Uuid workflow(const Uuid& owner, const std::vector<std::string>& kinds = {"rows"},
                       const std::optional<std::vector<std::string>>& roots = std::nullopt,
                       const std::string& input_types = "[]") {
    return pool()
        .exec(
            "INSERT INTO unified_workflows (user_id, name, accepted_input_kinds, allowed_fs_roots, "
            "input_entity_type_ids) VALUES ($1, 'wf', $2, $3, $4) RETURNING workflow_id",
            {pg::uuid(owner), pg::text_array(kinds),
             roots ? pg::text_array(*roots) : pg::null(pg::oid::kTextArray), pg::jsonb(input_types)})
        .one()
        .get<Uuid>(0);
  }
  // The entity type is inserted first because the connector row has to name it as its target. Its
  // name contains the new connector's id, so several connectors of one owner do not collide on a
  // type name.
  static Uuid connector(const std::string& table, const Uuid& owner) {
    const auto id = Uuid::v4();
    const auto type = pool()
                          .exec(
                              "INSERT INTO custom_entity_types (user_id, name) VALUES ($1, $2) "
                              "RETURNING entity_type_id",
                              {pg::uuid(owner), pg::text("Target " + id.str())})
                          .one()
                          .get<Uuid>(0);
    // The two connector tables need different columns: this one a URL and a response parser, the
    // other a web flow given as JSON.
    if (table == "api_connectors") {
      pool().exec(
          "INSERT INTO api_connectors (connector_id, user_id, name, url, response_parser, "
          "target_entity_type_id) "
          "VALUES ($1, $2, 'c', 'https://example.com', '$', $3)",
          {pg::uuid(id), pg::uuid(owner), pg::uuid(type)});
      return id;
    }
    // A table name cannot be a bound parameter, so it is joined into the statement. Pass only a
    // literal table name here, never input.
    pool().exec("INSERT INTO " + table +
                    " (connector_id, user_id, name, web_flow, target_entity_type_id) "
                    "VALUES ($1, $2, 'c', '{\"steps\":[]}', $3)",
                {pg::uuid(id), pg::uuid(owner), pg::uuid(type)});
    return id;
  }
  // The request starts as JSON text and passes through the real parser, so the tests also cover
  // which fields may be left out and what they then default to.
  static wf::WorkflowSchedule create(const Uuid& user, const std::string& body) {
    return schedules::create_schedule(pool(), user, platform::json::parse<wf::CreateScheduleRequest>(body));
  }
  static std::string create_refusal(const Uuid& user, const std::string& body) {
    return refusal_of([&] { create(user, body); });
  }
  // `extra` is pasted in after the id's closing quote and before the closing brace, so it has to
  // be empty or begin with a comma, as in ,"expected_duration_seconds":1.
  static std::string on_workflow(const Uuid& id, const std::string& extra = "") {
    return R"({"name":"n","cron_expression":"0 9 * * *","workflow_id":")" + id.str() + "\"" + extra + "}";
  }
};

TEST_F(ScheduleStore, CreateChecksInOrderAndWritesNothingOnARefusal) {
  const auto me = new_user();
  const auto other = new_user();
  const auto mine = workflow(me);
  const auto theirs = workflow(other);
  const auto api = connector("api_connectors", me);
  const auto browser = connector("browser_connectors", me);
  // This fragment names two targets, which is itself an error. In the rows that use it, an earlier
  // mistake must still be the one reported, and that proves the order of the checks.
  const auto both = R"("workflow_id":")" + mine.str() + R"(","connector_id":")" + api.str() + "\"";
  struct Case {
    std::string body;
    std::string refusal;
  };
  // Each of the first rows breaks several rules and expects the message of the earliest: name,
  // expression, interval, zone, then target. The "Browser" row has an unknown id as well, so the
  // kind is checked before the lookup; kinds are compared exactly, without trimming or folding
  // case. A workflow of another user gets the same answer as one that does not exist.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"  ","cron_expression":"bad",)" + both + "}", "Schedule name is required."},
           {R"({"name":"n","cron_expression":"61 * * * *","timezone":"Mars/Base",)" + both + "}",
            "Invalid cron expression '61 * * * *': Value 61 out of range in the minutes field (0-59)"},
           {R"({"name":"n","cron_expression":"*/4 * * * *",)" + both + "}",
            "Schedule fires too frequently (240s apart). Minimum interval is 300s (5 minutes)."},
           {R"({"name":"n","cron_expression":"0 9 * * *","timezone":" Mars/Base",)" + both + "}",
            "Invalid timezone ' Mars/Base' (expected IANA id)"},
           {R"({"name":"n","cron_expression":"0 9 * * *",)" + both + "}",
            "A schedule must target exactly one of workflow_id or connector_id."},
           {R"({"name":"n","cron_expression":"0 9 * * *"})",
            "A schedule must target exactly one of workflow_id or connector_id."},
           {R"({"name":"n","cron_expression":"0 9 * * *","connector_kind":"Browser","connector_id":")" +
                Uuid::v4().str() + "\"}",
            "Unsupported connector_kind 'Browser' — expected 'api' or 'browser'."},
           {R"({"name":"n","cron_expression":"0 9 * * *","connector_kind":"api ","connector_id":")" +
                api.str() + "\"}",
            "Unsupported connector_kind 'api ' — expected 'api' or 'browser'."},
           {on_workflow(theirs), "Workflow not found"},
           {on_workflow(Uuid::v4()), "Workflow not found"},
           {R"({"name":"n","cron_expression":"0 9 * * *","connector_id":")" + Uuid::v4().str() + "\"}",
            "ApiConnector not found"},
           // Each kind is looked up in its own table.
           {R"({"name":"n","cron_expression":"0 9 * * *","connector_id":")" + browser.str() + "\"}",
            "ApiConnector not found"},
           {R"({"name":"n","cron_expression":"0 9 * * *","connector_kind":"browser","connector_id":")" +
                api.str() + "\"}",
            "ApiConnector not found"},
           {R"({"name":"n","cron_expression":"0 9 * * *","connector_id":")" +
                connector("api_connectors", other).str() + "\"}",
            "ApiConnector not found"},
           {on_workflow(mine, R"(,"expected_duration_seconds":0)"), "expected_duration_seconds must be > 0"},
           {on_workflow(mine, R"(,"expected_duration_seconds":-5)"), "expected_duration_seconds must be > 0"},
       }) {
    EXPECT_EQ(create_refusal(me, c.body), c.refusal) << c.body;
  }
  // The count has to come before the accepted creates below, which add rows for the same user.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM workflow_schedules WHERE user_id = $1", {pg::uuid(me)})
                .one()
                .get<std::int64_t>(0),
            0);

  // The accepted forms of each target.
  const auto on_api =
      create(me, R"({"name":"n","cron_expression":"0 9 * * *","connector_id":")" + api.str() + "\"}");
  // The request named no kind, so "api" is the default for a connector target.
  EXPECT_EQ(on_api.connector_kind, "api");
  const auto on_browser =
      create(me, R"({"name":"n","cron_expression":"0 9 * * *","connector_kind":"browser","connector_id":")" +
                     browser.str() + "\"}");
  EXPECT_EQ(on_browser.connector_kind, "browser");
  const auto on_flow =
      create(me, on_workflow(mine, R"(,"connector_kind":"browser","expected_duration_seconds":1)"));
  // A connector kind sent along with a workflow target is dropped, not refused and not stored.
  EXPECT_EQ(on_flow.connector_kind, std::nullopt);
  // One second is the smallest duration the check lets through, next to the refused 0 above.
  EXPECT_EQ(on_flow.expected_duration_seconds, 1);
}

TEST_F(ScheduleStore, CreateStoresTheTrimmedValuesAndTheFirstRunAnchor) {
  const auto me = new_user();
  const auto flow = workflow(me);
  // Taken before the call, so the next run stored by create can be compared with one computed from
  // nearly the same instant.
  const auto before = now_utc();
  const auto plain = create(me, R"({"name":"  Daily  ","cron_expression":"0 9 * * *","workflow_id":")" +
                                    flow.str() + R"(","model_id_override":"  gpt  "})");
  EXPECT_EQ(plain.name, "Daily");
  EXPECT_EQ(plain.timezone, "UTC");
  EXPECT_TRUE(plain.is_active);
  EXPECT_FALSE(plain.require_approval);
  // The model override is trimmed like the name. The later create shows the other end of the rule:
  // an override of blanks only is stored as none.
  EXPECT_EQ(plain.model_id_override, "gpt");
  EXPECT_EQ(plain.consecutive_failures, 0);
  EXPECT_EQ(plain.max_consecutive_failures, 5);
  EXPECT_EQ(plain.last_run_at, std::nullopt);
  EXPECT_EQ(plain.currently_running_run_id, std::nullopt);
  EXPECT_EQ(plain.run_overrides, std::nullopt);
  ASSERT_TRUE(plain.next_run_at.has_value());
  EXPECT_EQ(plain.next_run_at, schedules::compute_next_run("0 9 * * *", "UTC", before));

  // Rounded down to whole seconds so that the value still compares equal after its way through RFC
  // 3339 text, however many fraction digits the text keeps.
  const auto ahead = std::chrono::floor<std::chrono::seconds>(now_utc()) + std::chrono::hours(1);
  const auto anchored =
      create(me, on_workflow(flow, R"(,"first_run_at":")" + platform::format_rfc3339(ahead) +
                                       R"(","model_id_override":"   ")"));
  // An anchor in the future becomes the next run as it stands, even though it need not fall on the
  // expression's 09:00.
  EXPECT_EQ(anchored.next_run_at, ahead);
  EXPECT_EQ(anchored.first_run_at, ahead);
  EXPECT_EQ(anchored.model_id_override, std::nullopt);

  // Two hours before a time one hour ahead, so about one hour in the past.
  const auto behind = ahead - std::chrono::hours(2);
  const auto past =
      create(me, on_workflow(flow, R"(,"first_run_at":")" + platform::format_rfc3339(behind) + "\""));
  // A past anchor is stored as given but no longer decides the next run, which falls back to the
  // expression.
  EXPECT_EQ(past.first_run_at, behind);
  EXPECT_EQ(past.next_run_at, schedules::compute_next_run("0 9 * * *", "UTC"));

  const auto never =
      create(me, R"({"name":"n","cron_expression":"0 0 0 1 1 * 2020","workflow_id":")" + flow.str() + "\"}");
  // An expression without future firings is accepted, and the schedule simply has no next run.
  // Code that reads next_run_at has to allow for that.
  EXPECT_EQ(never.next_run_at, std::nullopt);

  // What create answers is what a read gives back.
  EXPECT_EQ(platform::json::to_string(schedules::get_schedule(pool(), me, anchored.schedule_id)),
            platform::json::to_string(anchored));
  const auto listed = schedules::list_schedules(pool(), me);
  ASSERT_EQ(listed.size(), 4u);
  // The schedule created last comes first in the list.
  EXPECT_EQ(listed.front().schedule_id, never.schedule_id);
  EXPECT_TRUE(schedules::list_schedules(pool(), new_user()).empty());
  AppError::Kind kind{};
  // Another existing user gets NotFound for this id, the same answer as for a missing schedule, so
  // the reply does not reveal that the id is in use.
  EXPECT_EQ(refusal_of([&] { schedules::get_schedule(pool(), new_user(), plain.schedule_id); }, &kind),
            "not found");
  EXPECT_EQ(kind, AppError::Kind::NotFound);
}

TEST_F(ScheduleStore, OverridesFollowTheRulesOfTheirInputKind) {
  const auto me = new_user();
  const auto my_type = zarvo_entity_test::create_shared_type(
      pool(), me, R"([{"name":"n","field_type":"integer","required":false}])");
  const auto listed_type = zarvo_entity_test::create_shared_type(pool(), me, "[]");
  const auto their_type = zarvo_entity_test::create_shared_type(pool(), new_user(), "[]");
  // The workflows differ in one respect at a time: whether they accept files, whether they have
  // roots, and whether their input types name a real type. A refusal in the table can thus be
  // traced to one property.
  const auto rows_only = workflow(me, {"rows"}, std::vector<std::string>{"/data"});
  const auto files_rooted = workflow(me, {"rows", "files"}, std::vector<std::string>{"/data"});
  const auto files_unrooted = workflow(me, {"files"}, std::vector<std::string>{});
  const auto typed = workflow(me, {"rows"}, std::nullopt, R"([")" + listed_type.str() + R"("])");
  // No entry of this list is a valid id. The table below expects such a workflow to accept a query
  // on any type its user can reach, while a type of another user is still not found.
  const auto untyped = workflow(me, {"rows"}, std::nullopt, R"(["not-a-uuid"])");

  // Starts with the comma that on_workflow needs before an extra field.
  const auto with = [](const std::string& input) { return R"(,"run_overrides":{"input":)" + input + "}"; };
  const auto folder = [&](const std::string& scope) {
    return with(R"({"kind":"folder","scope":)" + scope + "}");
  };
  // Queries are keyed by entity type id. The limit is passed as JSON text, so a case can set it to
  // 0 without changing the rest of the query.
  const auto query_on = [&](const Uuid& type, const std::string& limit = "5") {
    return with(R"({"kind":"row_query","queries":{")" + type.str() +
                R"(":{"sort":[{"field":"created_at","direction":"desc"}],"limit":)" + limit + "}}}");
  };
  struct Case {
    Uuid workflow;
    std::string overrides;
    std::string refusal;  // "" when accepted
  };
  const std::string files_message =
      "Folder override is only valid for workflows whose accepted_input_kinds includes 'files'.";
  const std::string allowlist_message =
      "No read allowlist configured for scheduled folder runs. Set one on this workflow's Permissions, or "
      "set a "
      "default in Settings → Agent defaults.";
  // The kind check works in one direction: a rows override passes on a files-only workflow, a
  // folder override on a rows-only workflow does not. List positions in messages count from 0, so
  // ["md","  "] is refused at extensions[1]. An empty include_glob passes, whereas an extension or
  // predicate field of blanks is refused.
  for (const auto& c : std::vector<Case>{
           {files_unrooted, with(R"({"kind":"rows","input_row_ids":[]})"), ""},
           {rows_only, folder("{}"), files_message},
           {files_rooted, with(R"({"kind":"folder","scope":{},"selected_files":["a.md"]})"),
            "selected_files is not valid for scheduled runs — a schedule must re-evaluate its filter on "
            "every tick."},
           {files_rooted, folder("{}"), ""},
           {files_unrooted, folder("{}"), allowlist_message},
           {files_rooted, folder(R"({"extensions":[".md"]})"),
            R"(Folder override extensions[0] (".md"): drop the leading '.')"},
           {files_rooted, folder(R"({"extensions":["md","  "]})"),
            "Folder override extensions[1]: must not be empty"},
           {files_rooted, folder(R"({"include_glob":""})"), ""},
           {files_rooted,
            folder(R"({"frontmatter_query":{"predicates":[{"field":" ","op":"eq","value":1}]}})"),
            "frontmatter predicate[0]: 'field' must not be empty"},
           {typed, query_on(my_type),
            "Query targets entity type " + my_type.str() + ", which is not an input of this workflow."},
           {typed, query_on(listed_type), ""},
           {typed, query_on(listed_type, "0"), "Limit must be at least 1."},
           {untyped, query_on(my_type), ""},
           {untyped, query_on(their_type), "not found"},
       }) {
    // Rows with an empty refusal really create a schedule, so this loop leaves some behind for the
    // user.
    EXPECT_EQ(create_refusal(me, on_workflow(c.workflow, c.overrides)), c.refusal) << c.overrides;
  }
  // Only the beginning is compared, because the reason after the colon is the glob parser's own
  // wording.
  const auto glob = create_refusal(me, on_workflow(files_rooted, folder(R"({"include_glob":"[abc"})")));
  EXPECT_EQ(glob.rfind(R"(Folder override include_glob "[abc": )", 0), 0u) << glob;

  // The user's default roots stand in for a workflow without its own; an empty list is none.
  pool().exec("INSERT INTO user_agent_defaults (user_id, default_fs_roots) VALUES ($1, '{}')",
              {pg::uuid(me)});
  // A defaults row now exists but its list is empty, and the answer is the same as with no row at
  // all.
  EXPECT_EQ(create_refusal(me, on_workflow(files_unrooted, folder("{}"))), allowlist_message);
  pool().exec("UPDATE user_agent_defaults SET default_fs_roots = '{/home}' WHERE user_id = $1",
              {pg::uuid(me)});
  // The workflow still has its own empty list; the default of /home alone makes the same folder
  // override acceptable.
  const auto stored = create(me, on_workflow(files_unrooted, folder(R"({"extensions":["md"]})")));
  ASSERT_TRUE(stored.run_overrides.has_value());
  EXPECT_EQ(stored.run_overrides->input.scope.extensions, std::vector<std::string>{"md"});

  // A connector schedule's overrides are stored unchecked.
  const auto on_connector = create(me, R"({"name":"n","cron_expression":"0 9 * * *","connector_id":")" +
                                           connector("api_connectors", me).str() + "\"" + folder("{}") + "}");
  EXPECT_TRUE(on_connector.run_overrides.has_value());
}

TEST_F(ScheduleStore, StoredJsonThatDoesNotDecodeIsServedAsNull) {
  const auto me = new_user();
  const auto s = create(me, on_workflow(workflow(me)));
  // Both values are valid JSON, so the columns take them, but they have the wrong shape: the first
  // has no input, the second is an object where a list belongs. Reading must still return the
  // schedule, with just these two fields empty.
  pool().exec(
      "UPDATE workflow_schedules SET run_overrides = '{\"concurrency\":{\"kind\":\"sequential\"}}', "
      "end_of_run_row_updates_override = '{\"column\":\"x\"}' WHERE schedule_id = $1",
      {pg::uuid(s.schedule_id)});
  const auto read = schedules::get_schedule(pool(), me, s.schedule_id);
  EXPECT_EQ(read.run_overrides, std::nullopt);
  EXPECT_EQ(read.end_of_run_row_updates_override, std::nullopt);
  // An empty list does decode and is kept apart from null: the field then holds a value with no
  // entries.
  pool().exec("UPDATE workflow_schedules SET end_of_run_row_updates_override = '[]' WHERE schedule_id = $1",
              {pg::uuid(s.schedule_id)});
  EXPECT_EQ(schedules::get_schedule(pool(), me, s.schedule_id).end_of_run_row_updates_override,
            std::vector<wf::EndOfRunRowUpdate>{});
}

TEST_F(ScheduleStore, AFiringBookedDuringAnUpdateKeepsItsNextRunAndFailures) {
  const auto me = new_user();
  const auto s = create(me, on_workflow(workflow(me)));
  // A daily 09:00 schedule would not compute a date in 2030 now, so finding it after the update
  // proves that the booking's value survived.
  const auto booked_next = at("2030-01-01 09:00:00+00");

  // The booking holds the row, uncommitted, while the update reads the old values and then
  // waits at its write.
  auto booking = pool().begin();
  booking.exec(
      "UPDATE workflow_schedules SET last_run_at = now(), next_run_at = $2, consecutive_failures = 3 "
      "WHERE schedule_id = $1",
      {pg::uuid(s.schedule_id), pg::timestamptz(booked_next)});
  // Written by the other thread and read here only after join, which is what makes the access free
  // of a data race.
  std::optional<wf::WorkflowSchedule> updated;
  // The update needs a thread of its own: it blocks on the row until the booking commits, and the
  // commit comes from this one. Called directly, it would wait forever.
  std::thread update([&] {
    updated = schedules::update_schedule(
        pool(), me, s.schedule_id, platform::json::parse<wf::UpdateScheduleRequest>(R"({"name":"Renamed"})"));
  });
  // Wait until the update is blocked on the booking's row lock (whatever statement it waits in).
  zarvo_test::wait_for_lock_waits(url());
  // Committing before the wait has succeeded would let the update read the booked values from the
  // start, and the test would pass without any race.
  booking.commit();
  update.join();

  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->name, "Renamed");
  // The update changed only the name. Had it written back all it read at first, the old next run
  // and a failure count of 0 would replace the booked date and the 3.
  EXPECT_EQ(updated->next_run_at, booked_next);
  EXPECT_EQ(updated->consecutive_failures, 3);
  EXPECT_TRUE(updated->last_run_at.has_value());
}

// Two changes of one schedule's timing at once, one of the expression and one of the zone: the next
// firing stored at the end is the one of the expression and zone stored at the end.
TEST_F(ScheduleStore, TheNextRunFollowsTheTimingLeftByTwoChangesAtOnce) {
  struct Case {
    std::string held_change;
    std::string body;
  };
  // The two rows swap the roles: one change sits in the open transaction while the service makes
  // the other. Both must end at noon in Tokyo.
  for (const auto& c : std::vector<Case>{
           {"timezone = 'Asia/Tokyo'", R"({"cron_expression":"0 12 * * *"})"},
           {"cron_expression = '0 12 * * *'", R"({"timezone":"Asia/Tokyo"})"},
       }) {
    const auto me = new_user();
    const auto s = create(me, on_workflow(workflow(me)));
    // The other change holds the row, uncommitted, while the update runs.
    auto other = pool().begin();
    // Plain SQL changes the one column and leaves next_run_at as it was, so a correct next run at
    // the end can only come from the service's update.
    other.exec("UPDATE workflow_schedules SET " + c.held_change + " WHERE schedule_id = $1",
               {pg::uuid(s.schedule_id)});
    std::optional<wf::WorkflowSchedule> updated;
    std::thread update([&] {
      updated = schedules::update_schedule(pool(), me, s.schedule_id,
                                           platform::json::parse<wf::UpdateScheduleRequest>(c.body));
    });
    zarvo_test::wait_for_lock_waits(url());
    other.commit();
    update.join();

    ASSERT_TRUE(updated.has_value()) << c.body;
    // Both changes have to last: the update must not write back the expression or zone it read
    // before the other change was committed.
    EXPECT_EQ(updated->cron_expression, "0 12 * * *") << c.body;
    EXPECT_EQ(updated->timezone, "Asia/Tokyo") << c.body;
    // Characters 11 to 18 of the RFC 3339 text are the time of day. The old zone would give
    // 12:00:00 and the old expression 00:00:00, so either stale value shows up.
    ASSERT_TRUE(updated->next_run_at) << c.body;
    // Noon in Tokyo is 03:00 UTC.
    EXPECT_EQ(platform::format_rfc3339(*updated->next_run_at).substr(11, 8), "03:00:00") << c.body;
  }
}

TEST_F(ScheduleStore, TwoTogglesAtOnceFlipTheScheduleTwice) {
  const auto me = new_user();
  const auto s = create(me, on_workflow(workflow(me)));
  auto holder = pool().begin();
  // The lock changes nothing in the row. It only holds back both toggles so that they are in
  // progress together when it is released.
  holder.exec("SELECT 1 FROM workflow_schedules WHERE schedule_id = $1 FOR UPDATE",
              {pg::uuid(s.schedule_id)});
  std::vector<std::thread> toggles;
  for (int i = 0; i < 2; ++i)
    toggles.emplace_back([&] { schedules::toggle_schedule(pool(), me, s.schedule_id); });
  // Waits for two blocked sessions; with just one, the second toggle might start after the first
  // had finished.
  zarvo_test::wait_for_lock_waits(url(), 2);
  holder.commit();
  for (auto& t : toggles) t.join();
  // A new schedule is active, so two flips lead from true to false and back to true. If both
  // toggles worked from the same first read, each would write false and one flip would be lost.
  EXPECT_TRUE(schedules::get_schedule(pool(), me, s.schedule_id).is_active);
}

TEST_F(ScheduleStore, TheStartUpSweepClearsClaimsOfNoLiveRun) {
  const auto me = new_user();
  const auto flow = workflow(me);
  const auto live = create(me, on_workflow(flow));
  const auto stale = create(me, on_workflow(flow));
  const auto run = pool()
                       .exec(
                           "INSERT INTO unified_workflow_runs (workflow_id, user_id, status) VALUES ($1, $2, "
                           "'running') RETURNING run_id",
                           {pg::uuid(flow), pg::uuid(me)})
                       .one()
                       .get<Uuid>(0);
  // This claim names a run that exists with status 'running', so the sweep has to leave it in
  // place.
  pool().exec("UPDATE workflow_schedules SET currently_running_run_id = $2 WHERE schedule_id = $1",
              {pg::uuid(live.schedule_id), pg::uuid(run)});
  // A random id matches no row of the runs table, as if the claimed run were gone.
  pool().exec(
      "UPDATE workflow_schedules SET currently_running_run_id = gen_random_uuid() WHERE schedule_id = $1",
      {pg::uuid(stale.schedule_id)});
  // The sweep takes no user and so may also clear claims left by other tests in the database;
  // hence at least one, not exactly one.
  EXPECT_GE(schedules::sweep_orphaned_running_flags(pool()), 1);
  EXPECT_EQ(schedules::get_schedule(pool(), me, live.schedule_id).currently_running_run_id, run);
  EXPECT_EQ(schedules::get_schedule(pool(), me, stale.schedule_id).currently_running_run_id, std::nullopt);
}

// A fresh database of this version has no connector tables yet: no connector can be named.
class ScheduleStoreWithoutConnectors : public zarvo_test::DatabaseSuite {};

TEST_F(ScheduleStoreWithoutConnectors, AConnectorTargetIsNotFound) {
  // Each kind has its own table and both are absent here, so both lookups are tried. A missing
  // table has to give the same "not found" as a missing row, not a database error.
  for (const char* kind : {"api", "browser"}) {
    const auto body = std::string(R"({"name":"n","cron_expression":"0 9 * * *","connector_kind":")") + kind +
                      R"(","connector_id":")" + Uuid::v4().str() + "\"}";
    // The user id is random and was never inserted. The target is refused before a schedule row
    // would need an existing owner.
    EXPECT_EQ(refusal_of([&] {
                schedules::create_schedule(pool(), Uuid::v4(),
                                           platform::json::parse<wf::CreateScheduleRequest>(body));
              }),
              "ApiConnector not found")
        << kind;
  }
}

}  // namespace
}  // namespace schedule_service_test
