// Run outcomes: the validator configuration reader with its accepted forms and refusals, the field
// walk and its messages, and on a real database the terminal status with the evaluation of a run's
// validators (counts, result rows, the journal's created rows, input rows and input files).
#include "services/workflows/workflow_run_outcome_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_user.hpp"
#include "backend/entity_test_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace outcome = zarvo_backend::services::workflow_run_outcome_service;
using platform::Uuid;
using Kind = outcome::ValidatorConfig::Kind;
using Target = outcome::ValidatorTarget::Kind;

const Uuid kType = *Uuid::parse("11111111-2222-3333-4444-555555555555");
// The quotes are part of the text, so the tests splice it into raw JSON as a complete string
// value; kType is the same id in parsed form, for comparing with what the reader returns.
const std::string kTypeText = "\"11111111-2222-3333-4444-555555555555\"";

// The reader's refusal text of a stored validator, or "" when it parses.
std::string refusal(std::string_view kind, const std::string& config) {
  // Only ReadError becomes text; an exception of another type leaves the helper and fails the
  // calling test. A config that is wrongly accepted gives "", which contains none of the fragments
  // in the table below, so it is reported too.
  try {
    (void)outcome::parse_validator(kind, platform::json::parse_value(config));
    return "";
  } catch (const platform::json::ReadError& e) {
    return e.what();
  }
}

TEST(ValidatorConfig, ReadsTheAcceptedFormsAndTheColumnsKindWins) {
  // The two kinds disagree on purpose: the argument, which stands for the column, says
  // output_row_created and the object's own "kind" says entity_field_equals. If the member won,
  // the reader would look for a target, which this config lacks, and refuse it.
  auto c = outcome::parse_validator(
      "output_row_created", platform::json::parse_value(R"({"entity_type_id":)" + kTypeText +
                                                        R"(,"min_count":2,"kind":"entity_field_equals"})"));
  EXPECT_EQ(c.kind, Kind::OutputRowCreated);
  EXPECT_EQ(c.entity_type_id, kType);
  EXPECT_EQ(c.min_count, 2);
  // With min_count left out, the reader fills in 1, so a bare entity type asks for at least one
  // created row.
  EXPECT_EQ(outcome::parse_validator("output_row_created",
                                     platform::json::parse_value(R"({"entity_type_id":)" + kTypeText + "}"))
                .min_count,
            1);

  struct Case {
    std::string config;
    Target target;
    std::optional<Uuid> type;
  };
  // The accepted spellings of a target. The two input targets carry no members, so a bare tag, a
  // null or an empty object all do. output_row needs its entity type, by name or as a one-element
  // array, and an unknown member such as "other" is ignored. The type stays unset for both input
  // targets.
  const Case targets[] = {
      {R"("input_row")", Target::InputRow, std::nullopt},
      {R"("input_file")", Target::InputFile, std::nullopt},
      {R"({"input_row":null})", Target::InputRow, std::nullopt},
      {R"({"input_file":{}})", Target::InputFile, std::nullopt},
      {R"({"output_row":{"entity_type_id":)" + kTypeText + R"(,"other":1}})", Target::OutputRow, kType},
      {R"({"output_row":[)" + kTypeText + "]}", Target::OutputRow, kType},
  };
  for (const auto& t : targets) {
    // Each target goes into the same config. Its "expected" is null, which must be read as a
    // present value to compare with and not as a missing field; the refusal table below covers the
    // field that is really absent.
    auto parsed = outcome::parse_validator(
        "entity_field_equals",
        platform::json::parse_value(R"({"target":)" + t.config + R"(,"field_path":"a.b","expected":null})"));
    EXPECT_EQ(parsed.kind, Kind::EntityFieldEquals) << t.config;
    EXPECT_EQ(parsed.target.kind, t.target) << t.config;
    EXPECT_EQ(parsed.target.entity_type_id, t.type) << t.config;
    EXPECT_EQ(parsed.field_path, "a.b");
    EXPECT_TRUE(parsed.expected.is_null());
  }

  // The array form: the tag, then the members in order.
  auto array = outcome::parse_validator(
      "entity_field_equals", platform::json::parse_value(R"(["output_row_created",)" + kTypeText + ",3]"));
  // In the array form the tag inside the array decides, unlike the object form above: the argument
  // says entity_field_equals, yet the result is OutputRowCreated, with 3 taken as min_count by
  // position.
  EXPECT_EQ(array.kind, Kind::OutputRowCreated);
  EXPECT_EQ(array.min_count, 3);
  // After this tag come target, field path and expected value. The inner [1] is the expected value
  // itself and stays an array; it is not unpacked as further members.
  auto fields = outcome::parse_validator(
      "output_row_created", platform::json::parse_value(R"(["entity_field_equals","input_row","x",[1]])"));
  EXPECT_EQ(fields.kind, Kind::EntityFieldEquals);
  EXPECT_EQ(fields.expected, bj::value(bj::array{1}));
}

TEST(ValidatorConfig, RefusesWithTheReadersTexts) {
  struct Case {
    std::string kind;
    std::string config;
    std::string contains;
  };
  // The first rows add one field at a time, which fixes the order in which missing fields are
  // reported: target, field_path, expected. For min_count, 1.0 and "1" are the wrong type, while
  // 18446744073709551615 is an integer that is too large and so an invalid value. The element
  // counts in the array messages leave out the tag: two members for OutputRowCreated, three for
  // EntityFieldEquals.
  const Case cases[] = {
      {"output_row_created", "{}", "missing field `entity_type_id`"},
      {"entity_field_equals", "{}", "missing field `target`"},
      {"entity_field_equals", R"({"target":"input_row"})", "missing field `field_path`"},
      {"entity_field_equals", R"({"target":"input_row","field_path":"a"})", "missing field `expected`"},
      {"output_row_created", R"({"entity_type_id":)" + kTypeText + R"(,"min_count":1.0})", "invalid type"},
      {"output_row_created", R"({"entity_type_id":)" + kTypeText + R"(,"min_count":"1"})", "invalid type"},
      {"output_row_created", R"({"entity_type_id":)" + kTypeText + R"(,"min_count":18446744073709551615})",
       "invalid value"},
      {"output_row_created", R"({"entity_type_id":"nope"})", "entity_type_id"},
      {"entity_field_equals",
       R"({"target":{"output_row":)" + kTypeText + R"(},"field_path":"a","expected":1})",
       "expected struct variant ValidatorTarget::OutputRow"},
      {"entity_field_equals", R"({"target":{"output_row":null},"field_path":"a","expected":1})",
       "expected struct variant ValidatorTarget::OutputRow"},
      {"entity_field_equals",
       R"({"target":{"output_row":[)" + kTypeText + "," + kTypeText + R"(]},"field_path":"a","expected":1})",
       "expected struct variant ValidatorTarget::OutputRow with 1 element"},
      {"entity_field_equals", R"({"target":"output_row","field_path":"a","expected":1})",
       "expected struct variant ValidatorTarget::OutputRow"},
      {"entity_field_equals", R"({"target":"row","field_path":"a","expected":1})",
       "unknown variant `row`, expected one of `input_row`, `input_file`, `output_row`"},
      {"entity_field_equals", R"({"target":{},"field_path":"a","expected":1})", "map with a single key"},
      {"entity_field_equals",
       R"({"target":{"input_row":null,"input_file":null},"field_path":"a","expected":1})",
       "map with a single key"},
      {"entity_field_equals", R"({"target":5,"field_path":"a","expected":1})", "invalid type"},
      {"entity_field_equals", R"({"target":"input_row","field_path":5,"expected":1})", "invalid type"},
      {"entity_field_equals", "[]", "missing field `kind`"},
      {"entity_field_equals", R"(["other"])",
       "unknown variant `other`, expected one of `entity_field_equals`, `output_row_created`"},
      {"entity_field_equals", R"(["output_row_created"])",
       "expected struct variant ValidatorConfig::OutputRowCreated with 2 elements"},
      {"entity_field_equals", R"(["entity_field_equals","input_row"])",
       "expected struct variant ValidatorConfig::EntityFieldEquals with 3 elements"},
      {"entity_field_equals", "null", "expected internally tagged enum ValidatorConfig"},
      {"entity_field_equals", "5", "expected internally tagged enum ValidatorConfig"},
  };
  // Fragments are matched instead of whole texts, so words around them may change without breaking
  // the table. The config is printed on a mismatch because many rows share a kind.
  for (const auto& c : cases)
    EXPECT_THAT(refusal(c.kind, c.config), testing::HasSubstr(c.contains)) << c.config;
}

TEST(FieldCheck, WalksPathsAndWordsItsMessages) {
  zarvo_backend::models::orchestration::CustomEntityRow row;
  // Only data is filled, as the check takes its values from there. The members are picked for the
  // edge cases below: a number written as 3.0, an object whose keys are not in sorted order, a
  // member with an empty name, and a string with an escaped quote and a non-ASCII letter.
  row.data = platform::json::parse_value(
      R"({"metadata":{"is_completed":true},"tags":["x","y"],"n":3.0,"obj":{"b":2,"a":1},"":"empty","s":"é\"q"})");
  struct Case {
    std::string path;
    std::string expected;
    bool passed;
    std::string message;
  };
  // A path is split at dots, and on an array a segment must be an index: "1" and "+0" work, while
  // 2 (past the end), "-1" and an empty segment all count as missing. Going below a scalar is
  // missing as well. Numbers compare by kind as well as value, so 3 does not match a stored 3.0.
  // Key order in objects does not matter. The empty path means the member named "", so its message
  // starts with a space.
  const Case cases[] = {
      {"metadata.is_completed", "true", true, "metadata.is_completed == true"},
      {"tags.1", R"("y")", true, R"(tags.1 == "y")"},
      {"tags.+0", R"("x")", true, R"(tags.+0 == "x")"},
      {"tags.2", R"("y")", false, R"(expected tags.2 == "y", got <missing>)"},
      {"tags.-1", R"("y")", false, R"(expected tags.-1 == "y", got <missing>)"},
      {"tags.", R"("y")", false, R"(expected tags. == "y", got <missing>)"},
      {"n", "3", false, "expected n == 3, got 3.0"},
      {"n", "3.0", true, "n == 3.0"},
      {"obj", R"({"a":1,"b":2})", true, R"(obj == {"a":1,"b":2})"},
      {"", R"("empty")", true, R"( == "empty")"},
      {"s", R"("é\"q")", true, R"(s == "é\"q")"},
      {"metadata.is_completed.deeper", "true", false,
       "expected metadata.is_completed.deeper == true, got <missing>"},
  };
  for (const auto& c : cases) {
    // The expected text is parsed as JSON first, which is what makes "3" an integer and "3.0" a
    // floating-point number in the two rows for n.
    auto got = outcome::check_field_equals(row, c.path, platform::json::parse_value(c.expected));
    EXPECT_EQ(got.passed, c.passed) << c.path;
    EXPECT_EQ(got.message, c.message) << c.path;
  }
  // An empty path does not stand for the whole value: without a member named "" the walk returns a
  // null pointer.
  bj::value no_empty_member = bj::object{{"a", 1}};
  EXPECT_EQ(outcome::walk_json_path(no_empty_member, ""), nullptr);
  // This index does not fit in 64 bits, whose largest unsigned value is 18446744073709551615. It
  // must end as not found and not wrap round to some valid position.
  EXPECT_EQ(outcome::walk_json_path(bj::value(bj::array{1}), "99999999999999999999"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The evaluation on a real database.

class RunOutcome : public zarvo_test::DatabaseSuite {
 protected:
  // Owns every workflow, run, session and journal entry that the helpers below insert.
  static inline const Uuid kUser = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

  static Uuid workflow() {
    return pool()
        .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'w') RETURNING workflow_id",
              {pg::uuid(kUser)})
        .one()
        .get<Uuid>(0);
  }
  // The config is passed as JSON text and stored without going through the reader, so a test can
  // also store one that the reader refuses. The order argument becomes sort_order, independent of
  // the order of the inserts.
  static void validator(const Uuid& workflow_id, int order, std::string_view kind,
                        const std::string& config) {
    pool().exec(
        "INSERT INTO workflow_validators (workflow_id, sort_order, kind, config) VALUES ($1, $2, $3, $4)",
        {pg::uuid(workflow_id), pg::int4(order), pg::text(kind), pg::jsonb(config)});
  }
  // Each run starts with the error message 'earlier' and 7 created rows. Those values let a test
  // tell a column that was kept from one that was overwritten or cleared. The status is cast to
  // the database enum, so a misspelt one fails here, at the insert.
  static Uuid run(const Uuid& workflow_id, std::string_view status = "running",
                  const std::vector<Uuid>& sessions = {},
                  const std::optional<std::string>& file = std::nullopt) {
    return pool()
        .exec(
            "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, session_ids, input_file_path, "
            "error_message, total_rows_created) VALUES ($1, $2, $3::workflow_run_status, $4, $5, 'earlier', "
            "7) "
            "RETURNING run_id",
            {pg::uuid(workflow_id), pg::uuid(kUser), pg::text(status), pg::uuid_array(sessions),
             pg::text(file)})
        .one()
        .get<Uuid>(0);
  }
  // Input rows belong to sessions, not to the run: a run reaches them through its session_ids and
  // then each session's input_row_ids. Create the session first and hand its id to run().
  static Uuid session(const std::vector<Uuid>& input_rows) {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt, input_row_ids) VALUES ($1, 'm', 's', "
            "$2) "
            "RETURNING session_id",
            {pg::uuid(kUser), pg::uuid_array(input_rows)})
        .one()
        .get<Uuid>(0);
  }
  // Records that the run created the given row. With reverted false the CASE has no matching
  // branch and gives NULL, which marks the entry as still in force; with true it gets the current
  // time.
  static void journal_create(const Uuid& run_id, const Uuid& type, const Uuid& row, bool reverted) {
    pool().exec(
        "INSERT INTO workflow_change_journal (user_id, workflow_run_id, mutation_kind, "
        "target_entity_type_id, "
        "target_row_id, previous_state, new_state, reverted_at) VALUES ($1, $2, 'entity_create', $3, $4, "
        "'null', "
        "'{}', CASE WHEN $5 THEN now() END)",
        {pg::uuid(kUser), pg::uuid(run_id), pg::uuid(type), pg::uuid(row), pg::boolean(reverted)});
  }
  struct RunState {
    std::string status;
    // Three states: unset when there is no verdict, otherwise whether the outcome failed. It has
    // to be read together with evaluated, because a run without validators is evaluated and still
    // has no verdict.
    std::optional<bool> failed;
    // Derived from outcome_evaluated_at being set; the time itself is not kept, as no test
    // compares it.
    bool evaluated;
    std::int32_t total, passed;
    std::optional<std::string> error;
    std::int32_t rows_created;
  };
  static RunState state_of(const Uuid& run_id) {
    auto r =
        pool()
            .exec(
                "SELECT status::text, outcome_failed, outcome_evaluated_at IS NOT NULL, validators_total, "
                "validators_passed, error_message, total_rows_created FROM unified_workflow_runs WHERE "
                "run_id = $1",
                {pg::uuid(run_id)})
            .one();
    // The struct is filled by position, so the column list of the query, these indexes and the
    // field order of RunState must change together.
    return {r.get<std::string>(0),  r.get<std::optional<bool>>(1), r.get<bool>(2),
            r.get<std::int32_t>(3), r.get<std::int32_t>(4),        r.get<std::optional<std::string>>(5),
            r.get<std::int32_t>(6)};
  }
  // The run's result rows as (passed, message), in validator order.
  static std::vector<std::pair<bool, std::string>> results_of(const Uuid& run_id) {
    std::vector<std::pair<bool, std::string>> out;
    // The join is there for sort_order, which decides between results that carry the same
    // evaluated_at. The filter on run_id matters because several runs of one workflow share its
    // validators.
    for (const auto& r : pool().exec(
             "SELECT r.passed, r.message FROM workflow_validator_results r JOIN workflow_validators v "
             "ON v.validator_id = r.validator_id WHERE r.run_id = $1 ORDER BY r.evaluated_at, v.sort_order",
             {pg::uuid(run_id)}))
      out.emplace_back(r.get<bool>(0), r.get<std::string>(1));
    return out;
  }
};

TEST_F(RunOutcome, WithoutValidatorsTheRunIsEvaluatedWithoutAVerdict) {
  const auto run_id = run(workflow());
  outcome::mark_run_terminal(pool(), run_id, "completed", std::nullopt, std::nullopt);
  auto s = state_of(run_id);
  EXPECT_EQ(s.status, "completed");
  EXPECT_TRUE(s.evaluated);
  // Unset, not false: nothing was checked, so the run must not look like one that passed its
  // validators.
  EXPECT_FALSE(s.failed.has_value());
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.passed, 0);
  EXPECT_EQ(s.error, "earlier") << "an absent error message keeps the stored one";
  EXPECT_EQ(s.rows_created, 7) << "an absent count keeps the stored one";
}

TEST_F(RunOutcome, TwoValidatorsOneUnparsableGiveTwoResultsInOrderAndAFailedOutcome) {
  // The random part keeps the type's name from clashing with types made by other tests.
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]", "T" + Uuid::v4().str());
  const auto w = workflow();
  // Inserted first but with order 2, so the results can come out in the expected order only by
  // following sort_order. This target is an unknown variant, which the reader refuses.
  validator(w, 2, "entity_field_equals", R"({"target":"nowhere"})");
  // A minimum of 0 is met by a run that created nothing: 0 >= 0 passes, and the message still
  // states the count.
  validator(w, 1, "output_row_created", R"({"entity_type_id":")" + type.str() + R"(","min_count":0})");
  const auto run_id = run(w);
  outcome::mark_run_terminal(pool(), run_id, "failed", std::string("broke off"), 3);
  auto s = state_of(run_id);
  EXPECT_EQ(s.status, "failed") << "a failed run is evaluated like a completed one";
  EXPECT_EQ(s.error, "broke off");
  EXPECT_EQ(s.rows_created, 3);
  EXPECT_EQ(s.total, 2);
  // One of two passes. The config that did not parse is counted in the total and as a failure, and
  // it does not stop the other validator, so a single bad entry is enough for a failed outcome.
  EXPECT_EQ(s.passed, 1);
  EXPECT_EQ(s.failed, true);
  auto results = results_of(run_id);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].first);
  EXPECT_EQ(results[0].second, "created 0 rows of entity_type " + type.str() + " (>= 0)");
  EXPECT_FALSE(results[1].first);
  // Only the prefix is fixed here; what follows is the reader's own text, covered by the refusal
  // table.
  EXPECT_THAT(results[1].second, testing::StartsWith("validator config did not parse: "));
}

TEST_F(RunOutcome, CreatedRowsCountOnlyWhileNotRevertedAndRowTargetsNeedExactlyOne) {
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]", "T" + Uuid::v4().str());
  const auto row = zarvo_entity_test::insert_shared_row(pool(), type, kUser, R"({"name":"only","n":1})");
  const auto other = zarvo_entity_test::insert_shared_row(pool(), type, kUser, R"({"name":"other"})");
  const auto w = workflow();
  // Two creations are journaled below, but one is reverted, so the count is 1 and a minimum of 2
  // is not met.
  validator(w, 1, "output_row_created", R"({"entity_type_id":")" + type.str() + R"(","min_count":2})");
  // An output_row target needs a single created row to read from. The reverted entry for the row
  // named "other" drops out, which leaves "only" as the one candidate.
  validator(w, 2, "entity_field_equals",
            R"({"target":{"output_row":{"entity_type_id":")" + type.str() +
                R"("}},"field_path":"name","expected":"only"})");
  validator(w, 3, "entity_field_equals", R"({"target":"input_row","field_path":"n","expected":1})");
  // The run has no input file path, so this validator fails with its own message, while the three
  // others are still evaluated.
  validator(w, 4, "entity_field_equals", R"({"target":"input_file","field_path":"n","expected":1})");
  // Two sessions of the run name the same input row: it counts once.
  const auto run_id = run(w, "running", {session({row}), session({row})});
  journal_create(run_id, type, row, false);
  journal_create(run_id, type, other, true);
  outcome::mark_run_terminal(pool(), run_id, "completed", std::nullopt, std::nullopt);
  auto results = results_of(run_id);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], std::make_pair(false, "expected >= 2 rows of entity_type " + type.str() + ", got 1"));
  EXPECT_EQ(results[1], std::make_pair(true, std::string(R"(name == "only")")));
  EXPECT_EQ(results[2], std::make_pair(true, std::string("n == 1")));
  EXPECT_EQ(results[3],
            std::make_pair(
                false, std::string("input_file target: run has no input_file_path (not a file-input run)")));
  EXPECT_EQ(state_of(run_id).passed, 2);

  // Two input rows, and no created row of another type.
  const auto w2 = workflow();
  // A fresh id that no journal entry mentions, so the output_row target finds no row at all.
  const auto missing_type = Uuid::v4();
  validator(w2, 1, "entity_field_equals", R"({"target":"input_row","field_path":"n","expected":1})");
  validator(w2, 2, "entity_field_equals",
            R"({"target":{"output_row":[")" + missing_type.str() + R"("]},"field_path":"n","expected":1})");
  // Here one session names two different rows, which makes the input_row target ambiguous: it
  // fails with the count instead of picking one. The run also starts as pending, which shows that
  // a run need not be running to be closed.
  const auto run2 = run(w2, "pending", {session({row, other})});
  outcome::mark_run_terminal(pool(), run2, "completed", std::nullopt, std::nullopt);
  auto results2 = results_of(run2);
  ASSERT_EQ(results2.size(), 2u);
  EXPECT_EQ(results2[0].second, "input_row target requires exactly one input row, got 2");
  EXPECT_EQ(results2[1].second,
            "output_row target: no rows of entity_type " + missing_type.str() + " were created by this run");
  EXPECT_EQ(state_of(run2).failed, true);
}

TEST_F(RunOutcome, InputFileTargetsReadTheFrontMatter) {
  zarvo_test::TempDir dir;
  // canonical() resolves links in the directory part, so the link made at the end is the only one
  // in play, and the messages can be compared with exactly these paths.
  const auto plain = (std::filesystem::canonical(dir.path) / "plain.md").string();
  const auto note = (std::filesystem::canonical(dir.path) / "note.md").string();
  zarvo_test::write_file(plain, "no block here\n");
  // The block between the two --- lines is what the paths are looked up in; the body after it
  // plays no part in the checks.
  zarvo_test::write_file(note, "---\nstatus: done\ncount: 3.0\n---\nbody\n");
  const auto w = workflow();
  // Both validators belong to the workflow and are applied afresh to each of the three runs below,
  // which differ only in their input file.
  validator(w, 1, "entity_field_equals",
            R"({"target":"input_file","field_path":"status","expected":"done"})");
  validator(w, 2, "entity_field_equals", R"({"target":"input_file","field_path":"count","expected":3})");

  const auto run_plain = run(w, "running", {}, plain);
  outcome::mark_run_terminal(pool(), run_plain, "completed", std::nullopt, std::nullopt);
  auto a = results_of(run_plain);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].second, "input_file target: " + plain + " has no YAML frontmatter");

  const auto run_note = run(w, "running", {}, note);
  outcome::mark_run_terminal(pool(), run_note, "completed", std::nullopt, std::nullopt);
  auto b = results_of(run_note);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], std::make_pair(true, "status == \"done\" (in frontmatter of " + note + ")"));
  // 3.0 in the YAML stays a floating-point number, so it does not equal the expected integer 3,
  // the same rule as for JSON rows.
  EXPECT_EQ(b[1], std::make_pair(false, "expected count == 3, got 3.0 (in frontmatter of " + note + ")"));

  // A link in place of the file is not followed.
  const auto link = (std::filesystem::canonical(dir.path) / "link.md").string();
  // The link leads to the note whose status check has just passed, so the failure below comes from
  // the link and not from the content.
  std::filesystem::create_symlink(note, link);
  const auto run_link = run(w, "running", {}, link);
  outcome::mark_run_terminal(pool(), run_link, "completed", std::nullopt, std::nullopt);
  auto c = results_of(run_link);
  ASSERT_EQ(c.size(), 2u);
  // The rest of the message is the reason for the failed read, which the test leaves open.
  EXPECT_THAT(c[0].second, testing::StartsWith("input_file target: could not read " + link + ": "));
}

TEST_F(RunOutcome, AClosedOrCancelledRunIsLeftAsItIs) {
  const auto w = workflow();
  // Without a validator the check for no results would hold for any run; with one, an evaluation
  // of the cancelled run would leave a row.
  validator(w, 1, "entity_field_equals", R"({"target":"input_row","field_path":"n","expected":1})");
  const auto cancelled = run(w, "cancelled");
  // The call brings a new status, message and count, so a write that slipped through would show:
  // the message must still be 'earlier'.
  outcome::mark_run_terminal(pool(), cancelled, "completed", std::string("late"), 1);
  auto s = state_of(cancelled);
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_EQ(s.error, "earlier");
  EXPECT_FALSE(s.evaluated);
  EXPECT_TRUE(results_of(cancelled).empty());

  const auto closed = run(w);
  outcome::mark_run_terminal(pool(), closed, "completed", std::nullopt, std::nullopt);
  // The run is already completed, so the second call must neither change the status nor evaluate
  // again. With one validator, a single result row is left.
  outcome::mark_run_terminal(pool(), closed, "failed", std::string("again"), std::nullopt);
  EXPECT_EQ(state_of(closed).status, "completed");
  EXPECT_EQ(results_of(closed).size(), 1u) << "evaluated once";
}

TEST_F(RunOutcome, AStatusWriteThatFailsIsLoggedAndEvaluatesNothing) {
  zarvo_test::LogCapture log;
  const auto run_id = run(workflow());
  // The text is not a value of the database's status enum, so the write fails there. The call logs
  // that with the run's id and returns without throwing, and the run stays running and
  // unevaluated.
  outcome::mark_run_terminal(pool(), run_id, "not_a_status", std::nullopt, std::nullopt);
  EXPECT_TRUE(log.contains("failed to write terminal status for workflow run"));
  EXPECT_TRUE(log.contains(run_id.str()));
  auto s = state_of(run_id);
  EXPECT_EQ(s.status, "running");
  EXPECT_FALSE(s.evaluated);

  // A run that is gone: nothing to close, nothing logged as an evaluation failure.
  outcome::mark_run_terminal(pool(), Uuid::v4(), "completed", std::nullopt, std::nullopt);
  // The capture has been active since the start of the test, so this covers the failed status
  // write as well as the unknown run.
  EXPECT_FALSE(log.contains("validator evaluation failed"));
}

}  // namespace
