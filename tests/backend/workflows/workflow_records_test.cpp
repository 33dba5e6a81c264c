// Workflow records: the run specifications (concurrency modes, run inputs, file scopes with their
// front-matter queries, row-write constraints, end-of-run updates), the checks of a workflow's
// config, input kinds, default scope and constraints with their exact messages, the writers of
// the definition records, and the request bodies as the router's body reader takes them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/workflows/workflow.hpp"
#include "platform/http_rejection.hpp"
#include "platform/json.hpp"
#include "platform/request_readers.hpp"

namespace {

namespace wf = zarvo_backend::models::workflow;
namespace json = platform::json;
using zarvo_backend::models::query::Op;
using Mode = wf::ConcurrencyMode;

// Gives the reader's message, or an empty string when the text parses, so a table can list good
// and bad input side by side with "" for the good ones. T cannot be deduced and must be named by
// the caller. Other exception types are not caught and fail the test.
template <class T>
std::string parse_error(std::string_view text) {
  try {
    (void)json::parse<T>(text);
    return "";
  } catch (const json::ReadError& e) {
    return e.what();
  }
}

// Gives the untyped JSON value, for the checks that take a value and do their own reading.
boost::json::value value_of(std::string_view text) {
  return json::parse_value(text);
}

TEST(ConcurrencyModeJson, ReadsBothFormsAndRefusesWithTheReadersTexts) {
  // mode is set for input that must parse and error is non-empty for input that must not; a row
  // fills one of the two.
  struct Case {
    std::string text;
    std::optional<Mode> mode;
    std::string error;
  };
  // A mode may be an object with its members in any order or an array with the kind first. A "max"
  // on a sequential mode is accepted and dropped, so it reads back as 0. The bound must fit 32
  // unsigned bits: 4294967296 is 2^32, one too many. A bound of 0 still parses, because refusing
  // it is the job of validate. Array lengths in the messages count the elements after the kind, so
  // ["parallel_bounded",1,2] has length 2.
  const std::vector<Case> cases = {
      {R"({"kind":"sequential","max":3})", Mode{Mode::Kind::Sequential, 0}, ""},
      {R"({"kind":"parallel_unbounded"})", Mode{Mode::Kind::ParallelUnbounded, 0}, ""},
      {R"({"max":4,"kind":"parallel_bounded"})", Mode{Mode::Kind::ParallelBounded, 4}, ""},
      {R"({"kind":"parallel_bounded","max":0})", Mode{Mode::Kind::ParallelBounded, 0}, ""},
      {R"(["parallel_bounded",7])", Mode{Mode::Kind::ParallelBounded, 7}, ""},
      {R"(["sequential"])", Mode{Mode::Kind::Sequential, 0}, ""},
      {R"({"kind":"parallel_bounded"})", std::nullopt, "missing field `max`"},
      {R"("sequential")", std::nullopt,
       R"(invalid type: string "sequential", expected internally tagged enum ConcurrencyMode)"},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum ConcurrencyMode"},
      {R"({"max":1})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"files"})", std::nullopt,
       "unknown variant `files`, expected one of `sequential`, `parallel_bounded`, `parallel_unbounded`"},
      {R"({"kind":"parallel_bounded","max":1,"max":2})", std::nullopt, "duplicate field `max`"},
      {R"({"kind":"parallel_bounded","max":-1})", std::nullopt,
       "max: invalid value: integer `-1`, expected u32"},
      {R"({"kind":"parallel_bounded","max":4294967296})", std::nullopt,
       "max: invalid value: integer `4294967296`, expected u32"},
      {R"(["parallel_bounded"])", std::nullopt,
       "invalid length 0, expected struct variant ConcurrencyMode::ParallelBounded with 1 element"},
      {R"(["parallel_bounded",1,2])", std::nullopt,
       "invalid length 2, expected struct variant ConcurrencyMode::ParallelBounded with 1 element"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error<Mode>(c.text), c.error) << c.text;
    // Rows that expect an error have no mode, and parsing them again here would throw out of the
    // test.
    if (c.mode) {
      EXPECT_EQ(json::parse<Mode>(c.text), *c.mode) << c.text;
    }
  }
}

TEST(ConcurrencyModeJson, WritesKindFirstAndValidatesTheBound) {
  EXPECT_EQ(json::to_string(Mode{Mode::Kind::ParallelBounded, 4}), R"({"kind":"parallel_bounded","max":4})");
  // The 9 is not written: the bound belongs to the bounded kind alone, which also keeps a written
  // mode equal to what reading it gives.
  EXPECT_EQ(json::to_string(Mode{Mode::Kind::Sequential, 9}), R"({"kind":"sequential"})");
  EXPECT_EQ(json::to_string(Mode{Mode::Kind::ParallelUnbounded, 0}), R"({"kind":"parallel_unbounded"})");
  // validate returns the message of the violation, or nothing when the mode is fine. The same 0 is
  // refused for the bounded kind and ignored for the sequential one.
  EXPECT_EQ(wf::validate(Mode{Mode::Kind::ParallelBounded, 0}), "ParallelBounded.max must be >= 1");
  EXPECT_EQ(wf::validate(Mode{Mode::Kind::ParallelBounded, 1}), std::nullopt);
  EXPECT_EQ(wf::validate(Mode{Mode::Kind::Sequential, 0}), std::nullopt);
  EXPECT_EQ(wf::debug_text(Mode{Mode::Kind::ParallelBounded, 4}), "ParallelBounded { max: 4 }");
  EXPECT_EQ(wf::debug_text(Mode{Mode::Kind::Sequential, 0}), "Sequential");
  EXPECT_EQ(wf::debug_text(Mode{Mode::Kind::ParallelUnbounded, 0}), "ParallelUnbounded");
}

TEST(FrontmatterJson, PredicatesCombinatorsAndQueries) {
  auto object = json::parse<wf::FrontmatterPredicate>(R"({"field":"status","op":"eq","value":"draft"})");
  // The array form lists the members in the order field, op, value, and must give the same
  // predicate as the object form.
  EXPECT_EQ(json::parse<wf::FrontmatterPredicate>(R"(["status","eq","draft"])"), object);
  // The value may be left off the end and then reads as JSON null. The writer puts that null out
  // explicitly, so the text written is longer than the text read.
  auto two = json::parse<wf::FrontmatterPredicate>(R"(["draft","is_null"])");
  EXPECT_EQ(two.field, "draft");
  EXPECT_EQ(two.op, Op::IsNull);
  EXPECT_TRUE(two.value.is_null());
  EXPECT_EQ(json::to_string(two), R"({"field":"draft","op":"is_null","value":null})");

  struct Case {
    std::string text, error;
  };
  // Too many and too few elements are told apart: four exceed the three members, while one lacks
  // the required op. An error inside a member is prefixed with its path, "op" in an object or
  // "[0]" in an array; a missing or duplicate member has no prefix because the object itself is at
  // fault.
  for (const auto& c : std::vector<Case>{
           {R"(["a","eq",1,2])", "invalid length 4, expected fewer elements in array"},
           {R"(["a"])", "invalid length 1, expected struct FrontmatterPredicate with 3 elements"},
           {R"({"field":"status","op":"like","value":"x"})",
            "op: unknown variant `like`, expected one of `eq`, `neq`, `gt`, `lt`, `gte`, `lte`, `is_null`, "
            "`is_not_null`, `contains`"},
           {R"({"op":"eq"})", "missing field `field`"},
           {R"({"field":"a"})", "missing field `op`"},
           {R"({"field":"a","field":"b","op":"eq"})", "duplicate field `field`"},
           {R"([1,"eq"])", "[0]: invalid type: integer `1`, expected a string"},
       })
    EXPECT_EQ(parse_error<wf::FrontmatterPredicate>(c.text), c.error) << c.text;

  EXPECT_EQ(json::parse<wf::FrontmatterCombinator>(R"("or")"), wf::FrontmatterCombinator::Or);
  // A combinator may also be a map with the variant name as key and null as value, which is why
  // the refusal of 3 speaks of "string or map".
  EXPECT_EQ(json::parse<wf::FrontmatterCombinator>(R"({"and":null})"), wf::FrontmatterCombinator::And);
  EXPECT_EQ(parse_error<wf::FrontmatterCombinator>(R"("xor")"),
            "unknown variant `xor`, expected `and` or `or`");
  EXPECT_EQ(parse_error<wf::FrontmatterCombinator>("3"), "invalid type: integer `3`, expected string or map");

  // Both members have defaults, an empty list and "and", and the writer puts them out even when
  // the input left them off.
  auto empty = json::parse<wf::FrontmatterQuery>("{}");
  EXPECT_TRUE(empty.predicates.empty());
  EXPECT_EQ(empty.combinator, wf::FrontmatterCombinator::And);
  EXPECT_EQ(json::to_string(empty), R"({"predicates":[],"combinator":"and"})");
  // The defaults stand in for an absent member only; an explicit null is read as a value of the
  // wrong type and refused.
  EXPECT_EQ(parse_error<wf::FrontmatterQuery>(R"({"predicates":null})"),
            "predicates: invalid type: null, expected a sequence");
  EXPECT_EQ(parse_error<wf::FrontmatterQuery>(R"({"combinator":null})"),
            "combinator: invalid type: null, expected string or map");
}

TEST(FrontmatterQueryValidate, FirstViolationWithItsIndex) {
  struct Case {
    std::string predicates;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"[]", std::nullopt},
      {R"([["draft","is_null"]])", std::nullopt},
      {R"([["draft","is_null",false]])", "frontmatter predicate[0] on 'draft': op 'IsNull' takes no value"},
      {R"([["a","eq",1],["b","is_not_null",1]])",
       "frontmatter predicate[1] on 'b': op 'IsNotNull' takes no value"},
      {R"([["tags","contains",3]])",
       "frontmatter predicate[0] on 'tags': op 'contains' requires a string value"},
      {R"([["tags","contains","x"]])", std::nullopt},
      {R"([["n","eq"]])", "frontmatter predicate[0] on 'n': missing value"},
      {R"([["n","lte",null]])", "frontmatter predicate[0] on 'n': missing value"},
      {R"([["   ","contains",1]])", "frontmatter predicate[0]: 'field' must not be empty"},
      {R"([["a","eq",1],["\u2003","eq",1]])", "frontmatter predicate[1]: 'field' must not be empty"},
      {R"([[" a ","gt",null]])", "frontmatter predicate[0] on ' a ': missing value"},
  };
  for (const auto& c : cases) {
    // Predicates are written in their array form to keep the table short, then wrapped into a
    // whole query so that the index comes from the query's own walk.
    auto q = json::parse<wf::FrontmatterQuery>(R"({"predicates":)" + c.predicates + "}");
    EXPECT_EQ(q.validate(), c.error) << c.predicates;
  }
}

TEST(FileScopeJson, WriterLeavesOutUnsetMembersAndMergeTakesTheOverride) {
  struct Case {
    std::string in, out;
  };
  // An unset member is left out, while an empty list counts as set and is written. Null reads as
  // unset, and an unknown member such as "colour" is ignored. The last row gives its members in
  // another order than the writer's, which is fixed.
  for (const auto& c : std::vector<Case>{
           {R"({"folder_path":null,"extensions":[]})", R"({"extensions":[]})"},
           {"{}", "{}"},
           {R"({"colour":"red","limit":3})", R"({"limit":3})"},
           {R"({"limit":2,"recursive":true,"folder_path":"/d","include_glob":"*.md","extensions":["md"],)"
            R"("frontmatter_query":{}})",
            R"({"folder_path":"/d","recursive":true,"include_glob":"*.md","extensions":["md"],)"
            R"("frontmatter_query":{"predicates":[],"combinator":"and"},"limit":2})"},
       })
    EXPECT_EQ(json::to_string(json::parse<wf::FileScope>(c.in)), c.out) << c.in;
  EXPECT_EQ(parse_error<wf::FileScope>(R"("x")"), R"(invalid type: string "x", expected struct FileScope)");
  EXPECT_EQ(parse_error<wf::FileScope>(R"({"limit":-1})"),
            "limit: invalid value: integer `-1`, expected u32");

  // base sets the folder, extensions, query and limit; over sets the extensions, query and
  // recursive. The two overlap in some members and differ in others, so the merged text shows
  // which side each came from.
  auto base = json::parse<wf::FileScope>(
      R"({"folder_path":"/base","extensions":["md"],"frontmatter_query":{"predicates":[["a","is_null"]]},"limit":5})");
  auto over = json::parse<wf::FileScope>(
      R"({"extensions":[],"frontmatter_query":{"combinator":"or"},"recursive":false})");
  // A member set in the override replaces the base's member whole. The empty extension list wins
  // over ["md"], and the query with no predicates wins over the one with "is_null" instead of
  // being joined with it. The folder and the limit 5 were not set in the override and come from
  // the base; recursive is false, which still counts as set.
  EXPECT_EQ(json::to_string(over.merged_with(base)),
            R"({"folder_path":"/base","recursive":false,"extensions":[],)"
            R"("frontmatter_query":{"predicates":[],"combinator":"or"},"limit":5})");
  // A scope with nothing set changes nothing on either side of the merge, so callers need no
  // special case for a missing override or a missing base.
  EXPECT_EQ(wf::FileScope{}.merged_with(base), base);
  EXPECT_EQ(base.merged_with(wf::FileScope{}), base);
}

TEST(RunInputSpecJson, ThreeKindsReadAndWrittenBack) {
  const std::string type = "11111111-1111-4111-8111-111111111111";
  const std::string row = "22222222-2222-4222-8222-222222222222";
  struct Case {
    std::string in, out;
  };
  // Null row maps are treated as unset and not written back. A folder input without a scope gets
  // an empty one, and that empty scope is written. The output starts with the kind and then
  // follows a fixed member order, whatever the input's order was. In the array form the kind comes
  // first and the scope and selected files follow, with null for no selection.
  for (const auto& c : std::vector<Case>{
           {R"({"kind":"rows"})", R"({"kind":"rows"})"},
           {R"({"kind":"rows","input_rows":null})", R"({"kind":"rows"})"},
           {R"({"input_row_ids":[")" + row + R"("],"kind":"rows","input_rows":{")" + type + R"(":[")" + row +
                R"("]}})",
            R"({"kind":"rows","input_rows":{")" + type + R"(":[")" + row + R"("]},"input_row_ids":[")" + row +
                R"("]})"},
           {R"({"kind":"folder"})", R"({"kind":"folder","scope":{}})"},
           {R"({"kind":"folder","scope":{"folder_path":"/x"},"selected_files":["/x/a.md"]})",
            R"({"kind":"folder","scope":{"folder_path":"/x"},"selected_files":["/x/a.md"]})"},
           {R"({"kind":"row_query","queries":{")" + type + R"(":{"predicates":[],"sort":[],"limit":5}}})",
            R"({"kind":"row_query","queries":{")" + type + R"(":{"predicates":[],"sort":[],"limit":5}}})"},
           {R"(["folder",{"limit":1},null])", R"({"kind":"folder","scope":{"limit":1}})"},
       })
    EXPECT_EQ(json::to_string(json::parse<wf::RunInputSpec>(c.in)), c.out) << c.in;

  struct Error {
    std::string in, error;
  };
  // A missing scope falls back to its default, but a null scope is refused, as is a row query
  // without its queries. Paths name the map key as well, as in "input_rows.nope". In the array
  // form both folder members must be present: ["folder",{"limit":1}] has one, although the null
  // selection that completes it says nothing more.
  for (const auto& c : std::vector<Error>{
           {R"({"kind":"row_query"})", "missing field `queries`"},
           {"{}", "missing field `kind`"},
           {R"({"kind":"files"})", "unknown variant `files`, expected one of `rows`, `row_query`, `folder`"},
           {R"({"kind":"folder","scope":null})", "scope: invalid type: null, expected struct FileScope"},
           {R"("rows")", R"(invalid type: string "rows", expected internally tagged enum RunInputSpec)"},
           {R"({"kind":"rows","input_rows":[]})", "input_rows: invalid type: sequence, expected a map"},
           {R"({"kind":"rows","input_rows":{"nope":[]}})",
            "input_rows.nope: UUID parsing failed: invalid character: expected an optional prefix of "
            "`urn:uuid:` "
            "followed by [0-9a-fA-F-], found `n` at 1"},
           {R"(["folder",{"limit":1}])",
            "invalid length 1, expected struct variant RunInputSpec::Folder with 2 elements"},
           {R"({"kind":"folder","selected_files":"a"})",
            R"(selected_files: invalid type: string "a", expected a sequence)"},
       })
    EXPECT_EQ(parse_error<wf::RunInputSpec>(c.in), c.error) << c.in;
}

TEST(RowRecordsJson, ConstraintsAndEndOfRunUpdates) {
  // The value must be present but may be null, so setting a column to null is told apart from
  // forgetting the value.
  auto update = json::parse<wf::EndOfRunRowUpdate>(R"({"column":"status","value":null})");
  EXPECT_TRUE(update.value.is_null());
  EXPECT_EQ(json::to_string(update), R"({"column":"status","value":null})");
  EXPECT_EQ(parse_error<wf::EndOfRunRowUpdate>(R"({"column":"status"})"), "missing field `value`");
  EXPECT_EQ(parse_error<wf::RowWriteConstraint>(R"({"column":"c","allowed_values":[]})"),
            "missing field `entity_type_id`");
  // The type id is read from a string; a number is refused by its JSON type before any UUID
  // parsing, hence no parsing text in the message.
  EXPECT_EQ(parse_error<wf::RowWriteConstraint>(R"({"entity_type_id":5,"column":"c","allowed_values":[]})"),
            "entity_type_id: invalid type: integer `5`, expected a formatted UUID string");
}

TEST(WorkflowChecks, ConfigAndInputKinds) {
  struct Case {
    std::string config;
    std::optional<std::string> error;
  };
  // Null and an empty object both pass; any other non-object is refused. The rules cover top-level
  // keys alone, so "X" nested under "_a1" is fine. A key starts with a lower-case letter or
  // underscore and goes on with those or digits. The key is quoted in double quotes and the bad
  // character in single ones, so their escapes differ: a double quote is escaped in the key but
  // not as the character, and for an apostrophe it is the other way round. "é" is reported as one
  // character, not as its two bytes.
  const std::vector<Case> cases = {
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"({"_a1":[1,{"X":2}]})", std::nullopt},
      {"[]", "workflow config must be a JSON object"},
      {R"("x")", "workflow config must be a JSON object"},
      {"3", "workflow config must be a JSON object"},
      {R"({"":1})", "workflow config keys must not be empty"},
      {R"({"Ab":1})", R"(workflow config key "Ab": must start with [a-z_])"},
      {R"({"9a":1})", R"(workflow config key "9a": must start with [a-z_])"},
      {R"({"a-b":1})", R"(workflow config key "a-b": only [a-z0-9_] allowed (got '-'))"},
      // Byte order: "Ab" sorts before "a-b", whichever comes first in the text.
      {R"({"a-b":1,"Ab":2})", R"(workflow config key "Ab": must start with [a-z_])"},
      {R"({"a\"b":1})", R"(workflow config key "a\"b": only [a-z0-9_] allowed (got '"'))"},
      {R"({"a'b":1})", R"(workflow config key "a'b": only [a-z0-9_] allowed (got '\''))"},
      {R"({"a\tb":1})", R"(workflow config key "a\tb": only [a-z0-9_] allowed (got '\t'))"},
      {R"({"a\u0001":1})", R"(workflow config key "a\u{1}": only [a-z0-9_] allowed (got '\u{1}'))"},
      {R"({"aé":1})", R"(workflow config key "aé": only [a-z0-9_] allowed (got 'é'))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wf::validate_workflow_config(value_of(c.config)), c.error) << c.config;

  using Kinds = std::vector<std::string>;
  // An empty list is refused since the workflow could then take no input. Values are matched with
  // their case, and repeating one is allowed.
  EXPECT_EQ(wf::validate_accepted_input_kinds({}),
            "accepted_input_kinds must contain at least one of: rows, files");
  EXPECT_EQ(wf::validate_accepted_input_kinds(Kinds{"rows", "Files"}),
            R"(accepted_input_kinds: unknown value "Files" (allowed: rows, files))");
  EXPECT_EQ(wf::validate_accepted_input_kinds(Kinds{"files", "rows"}), std::nullopt);
  EXPECT_EQ(wf::validate_accepted_input_kinds(Kinds{"rows", "rows"}), std::nullopt);
}

TEST(WorkflowChecks, DefaultFileScopeAndRowWriteConstraints) {
  struct Case {
    std::string value;
    std::optional<std::string> error;
  };
  // An error keeps the path of the member at fault behind "default_file_scope", with the list
  // index where there is one. Extensions are written without a dot and must not be blank. An empty
  // glob is accepted, while an unclosed bracket brings the glob parser's own text into the
  // message. The query's message is the one its own validate gives, with the prefix in front.
  const std::vector<Case> scopes = {
      {"{}", std::nullopt},
      {R"({"extensions":["md","txt"],"include_glob":"**/*.{md,txt}"})", std::nullopt},
      {R"({"include_glob":""})", std::nullopt},
      {R"("x")", R"(default_file_scope: invalid type: string "x", expected struct FileScope)"},
      {R"({"extensions":[" "]})", "default_file_scope.extensions[0]: must not be empty"},
      {R"({"extensions":["md",".md"]})", R"(default_file_scope.extensions[1] (".md"): drop the leading '.')"},
      {R"({"include_glob":"notes/[ab"})",
       R"(default_file_scope.include_glob "notes/[ab": error parsing glob 'notes/[ab': unclosed character )"
       R"(class; missing ']')"},
      {R"({"frontmatter_query":{"predicates":[["x","eq"]]}})",
       "default_file_scope.frontmatter predicate[0] on 'x': missing value"},
  };
  for (const auto& c : scopes) {
    auto check = wf::parse_and_validate_default_file_scope(value_of(c.value));
    EXPECT_EQ(check.error, c.error) << c.value;
    // For these non-null inputs exactly one of scope and error is set, so a caller can tell the
    // outcome from either.
    EXPECT_EQ(check.scope.has_value(), !c.error) << c.value;
  }
  // Null means that no default scope is wanted: neither a scope nor an error comes back, which
  // callers must not mistake for a failure.
  EXPECT_FALSE(wf::parse_and_validate_default_file_scope(value_of("null")).scope);
  EXPECT_FALSE(wf::parse_and_validate_default_file_scope(value_of("null")).error);

  const std::string type = R"("entity_type_id":"11111111-1111-4111-8111-111111111111")";
  // Null and an empty list both mean no constraints. A column is refused when it is empty, but " "
  // passes, since the name is not trimmed. An allow-list holding just null is not empty and is
  // accepted. The second entry's error shows index 1 and its column name, after the first entry
  // has passed.
  const std::vector<Case> constraints = {
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"[{" + type + R"(,"column":" ","allowed_values":[null]}])", std::nullopt},
      {R"({"column":"x"})", "row_write_constraints: invalid type: map, expected a sequence"},
      {"[{" + type + R"(,"column":"","allowed_values":[1]}])",
       "row_write_constraints[0]: 'column' must not be empty"},
      {"[{" + type + R"(,"column":"a","allowed_values":[1]},{)" + type +
           R"(,"column":"stage","allowed_values":[]}])",
       "row_write_constraints[1] (stage): 'allowed_values' must not be empty (an empty allow-list rejects "
       "every "
       "write \u2014 drop the entry instead)"},
  };
  for (const auto& c : constraints) {
    auto check = wf::parse_and_validate_row_write_constraints(value_of(c.value));
    EXPECT_EQ(check.error, c.error) << c.value;
  }
  // Checks that the entries read are handed back too, not just an absent error.
  EXPECT_EQ(wf::parse_and_validate_row_write_constraints(
                value_of("[{" + type + R"(,"column":"a","allowed_values":[1,"x"]}])"))
                .constraints.size(),
            1u);
}

TEST(WorkflowWriters, DefinitionRecordsWriteEveryKeyInOrder) {
  // Members that may be null and are not set here, such as description and config, must appear in
  // the text as null; require_approval is also left alone and shows its default, true.
  wf::UnifiedWorkflow w;
  w.workflow_id = *platform::Uuid::parse("11111111-1111-4111-8111-111111111111");
  w.user_id = *platform::Uuid::parse("22222222-2222-4222-8222-222222222222");
  w.name = "Digest";
  w.input_entity_type_ids = boost::json::array();
  w.execution_mode = "agent";
  w.status = "active";
  w.accepted_input_kinds = {"rows"};
  w.row_write_constraints = boost::json::array();
  // 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z. With no fraction the text has
  // no decimals after the seconds.
  w.created_at = w.updated_at = platform::Timestamp{} + std::chrono::seconds(1'800'000'000);
  // Compares the whole text, so a new, renamed or moved member of the record has to be reflected
  // here.
  EXPECT_EQ(
      json::to_string(w),
      R"({"workflow_id":"11111111-1111-4111-8111-111111111111","user_id":"22222222-2222-4222-8222-222222222222",)"
      R"("name":"Digest","description":null,"input_entity_type_ids":[],"output_entity_type_id":null,)"
      R"("source_session_id":null,"execution_mode":"agent","require_approval":true,"status":"active",)"
      R"("default_concurrency":null,"config":null,"accepted_input_kinds":["rows"],"enabled_tools":null,)"
      R"("allowed_fs_roots":null,"allowed_fs_write_roots":null,"row_write_constraints":[],)"
      R"("default_file_scope":null,"created_at":"2027-01-15T08:00:00Z","updated_at":"2027-01-15T08:00:00Z"})");

  wf::UnifiedWorkflowStep s;
  // The two ids are borrowed from the workflow the wrong way round on purpose of the text alone:
  // different values show that each lands under its own key.
  s.step_id = w.workflow_id;
  s.workflow_id = w.user_id;
  s.step_order = 2;
  s.step_type = "user_prompt";
  s.content = "Summarise";
  s.metadata = boost::json::object();
  s.created_at = w.created_at;
  EXPECT_EQ(
      json::to_string(s),
      R"({"step_id":"11111111-1111-4111-8111-111111111111","workflow_id":"22222222-2222-4222-8222-222222222222",)"
      R"("step_order":2,"step_type":"user_prompt","template_id":null,"tool_name":null,"tool_input":null,)"
      R"("content":"Summarise","metadata":{},"created_at":"2027-01-15T08:00:00Z"})");

  // The later checks use fixed positions, so the order of this list matters as well as its
  // content. The size is asserted first because indexing a shorter list would be undefined.
  const auto& keys = wf::known_config_keys();
  ASSERT_EQ(keys.size(), 4u);
  auto keys_text = json::to_string(keys);
  EXPECT_TRUE(keys_text.starts_with(R"([{"name":"model_id","value_type":"string","description":)"))
      << keys_text;
  // Examples are JSON text: a string example carries its own quotes, a number does not.
  EXPECT_EQ(keys[0].example, "\"claude-sonnet-4-20250514\"");
  EXPECT_EQ(keys[1].name, "max_input_tokens");
  EXPECT_EQ(keys[2].example, "200000");
  EXPECT_EQ(keys[3].name, "max_cost_micro_usd");

  wf::WorkflowRunBatchDetail batch;
  // One file with its optional members unset is enough, as the check below looks at the batch's
  // own keys.
  batch.files.push_back({w.workflow_id, std::nullopt, "/a.md", "running", std::nullopt});
  auto batch_json = json::write_ordered(batch);
  std::vector<std::string> order;
  // Walks the members in stored order and collects their keys. The values are not compared; what
  // matters is that the keys keep the writer's order, with the files last.
  for (const auto& kv : batch_json.as_object()) order.emplace_back(kv.key());
  EXPECT_EQ(order, (std::vector<std::string>{"batch_id", "workflow_id", "user_id", "input_kind",
                                             "input_folder_path", "recursive", "include_glob", "extensions",
                                             "total_count", "completed_count", "failed_count", "status",
                                             "started_at", "finished_at", "process_id", "files"}));
}

// ---------------------------------------------------------------------------------------
// Request bodies through the router's body reader.

struct Refusal {
  // Stays 0 when the body was accepted, so a status of 0 in the tests below means no refusal.
  int status = 0;
  std::string text;
};

// Reads the body as T and returns what the refusal would send back, or an empty Refusal on
// success; the value read is thrown away. Passing no type stands for a request without a
// Content-Type header.
template <class T>
Refusal refusal_of(std::string_view body, std::optional<std::string_view> type = "application/json") {
  try {
    (void)platform::http::read_json_body<T>(type, body);
    return {};
  } catch (const platform::http::Rejection& r) {
    return {r.status(), r.text()};
  }
}

// Prefix for a body that is valid JSON but does not fit the target type; k400 is its counterpart
// for text that breaks as JSON.
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
const std::string k400 = "Failed to parse the request body as JSON: ";

TEST(WorkflowBodies, RefusalsCarryStatusPathAndPosition) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The column is where reading stopped, counted from 1. In the first body column 26 is the "}"
  // that closes the step, since a missing field is known only there; a wrong value is reported at
  // its last character, such as column 34 for 2147483648, one above the 32-bit maximum. The step
  // given as an array has eight elements for seven members, and the extra one at column 50 counts
  // as a syntax error, so the status is 400. Empty input stops at column 0.
  const std::vector<Case> cases = {
      {R"({"steps":[{"step_order":1}]})", 422,
       k422 + "steps[0]: missing field `step_type` at line 1 column 26"},
      {"{\n  \"steps\": [\n    {\"step_order\": 1,\n     \"tool_name\": \"x\"}\n  ]\n}", 422,
       k422 + "steps[0]: missing field `step_type` at line 4 column 22"},
      {R"({"enabled_tools":"grep"})", 422,
       k422 + R"(enabled_tools: invalid type: string "grep", expected a sequence at line 1 column 23)"},
      {R"({"steps":[{"step_order":2147483648,"step_type":"template"}]})", 422,
       k422 + "steps[0].step_order: invalid value: integer `2147483648`, expected i32 at line 1 column 34"},
      {R"({"steps":[[null,1,"template",null,null,null,null,"x"]]})", 400,
       k400 + "trailing characters at line 1 column 50"},
      {R"({"steps":[]} x)", 400, k400 + "trailing characters at line 1 column 14"},
      {"", 400, k400 + "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = refusal_of<wf::UpdateUnifiedWorkflowRequest>(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
  }
  // The body is valid in both calls, so the refusal comes from the content type alone, whether it
  // is another type or absent.
  EXPECT_EQ(refusal_of<wf::UpdateUnifiedWorkflowRequest>(R"({"steps":[]})", "text/plain").status, 415);
  EXPECT_EQ(refusal_of<wf::UpdateUnifiedWorkflowRequest>(R"({"steps":[]})", std::nullopt).text,
            "Expected request with `Content-Type: application/json`");

  // Name and steps are both required when creating. Each body leaves one of them out, and the
  // position is its closing brace at column 12.
  auto create = refusal_of<wf::CreateUnifiedWorkflowRequest>(R"({"steps":[]})");
  EXPECT_EQ(create.text, k422 + "missing field `name` at line 1 column 12");
  EXPECT_EQ(refusal_of<wf::CreateUnifiedWorkflowRequest>(R"({"name":"a"})").text,
            k422 + "missing field `steps` at line 1 column 12");
  // Validators may be absent on creation but not null, unlike in an update, where null is
  // accepted.
  EXPECT_EQ(refusal_of<wf::CreateUnifiedWorkflowRequest>(R"({"name":"a","steps":[],"validators":null})").text,
            k422 + "validators: invalid type: null, expected a sequence at line 1 column 40");
  // The path names the nested object, and column 57 is that object's closing brace, not the one
  // that ends the body.
  EXPECT_EQ(refusal_of<wf::RunUnifiedWorkflowRequest>(
                R"({"tag_input":{"file_path":"/a","line_number":3,"tag":"x"}})")
                .text,
            k422 + "tag_input: missing field `line_text` at line 1 column 57");
  EXPECT_EQ(refusal_of<wf::RunUnifiedWorkflowRequest>(R"({"max_cost_micro_usd":-1})").status, 422);
  // An empty object is the shortest way to find a required member: the position is then its "}" at
  // column 2.
  EXPECT_EQ(refusal_of<zarvo_backend::routes::automation_workflows::SetRunOutcomeRequest>("{}").text,
            k422 + "missing field `outcome_failed` at line 1 column 2");
  EXPECT_EQ(refusal_of<wf::UpsertValidatorRequest>("{}").text,
            k422 + "missing field `sort_order` at line 1 column 2");
  EXPECT_EQ(refusal_of<wf::CreateStepRequest>("{}").text,
            k422 + "missing field `step_order` at line 1 column 2");
}

TEST(WorkflowBodies, ThreeStatesDefaultsAndArrayForms) {
  // Returns the parsed update. A refusal is not caught, so it would end the test as a failure.
  auto read = [](std::string_view body) {
    return platform::http::read_json_body<wf::UpdateUnifiedWorkflowRequest>("application/json", body);
  };
  auto absent = read("{}");
  // For members that can be cleared the outer optional tells whether the key was sent, and the
  // inner one whether it held a value. Absent therefore means no change.
  EXPECT_FALSE(absent.enabled_tools);
  EXPECT_FALSE(absent.steps);
  EXPECT_FALSE(absent.validators);
  EXPECT_FALSE(read(R"({"validators":null,"steps":null})").validators);  // null keeps, like absent
  // Null sets the outer optional and leaves the inner one empty, which asks for the member to be
  // cleared. The description has no such third state: null reads like an absent key.
  auto cleared = read(R"({"enabled_tools":null,"default_file_scope":null,"description":null})");
  // Asserted, not just expected, because the next line dereferences the outer optional.
  ASSERT_TRUE(cleared.enabled_tools);
  EXPECT_FALSE(*cleared.enabled_tools);
  ASSERT_TRUE(cleared.default_file_scope);
  EXPECT_FALSE(*cleared.default_file_scope);
  EXPECT_FALSE(cleared.description);
  // An empty list is a value of its own, neither absent nor a request to clear, so both optionals
  // are set and the list inside is empty.
  auto set = read(R"({"enabled_tools":[],"default_file_scope":{"limit":1},"steps":[],"validators":[]})");
  ASSERT_TRUE(set.enabled_tools && *set.enabled_tools);
  EXPECT_TRUE((*set.enabled_tools)->empty());
  ASSERT_TRUE(set.default_file_scope && *set.default_file_scope);
  EXPECT_EQ(json::to_string(**set.default_file_scope), R"({"limit":1})");
  EXPECT_TRUE(set.steps && set.steps->empty());

  // A run can be started with an empty object, as none of its members is required.
  auto run = platform::http::read_json_body<wf::RunUnifiedWorkflowRequest>("application/json", "{}");
  EXPECT_FALSE(run.input);
  EXPECT_FALSE(run.concurrency);
  EXPECT_FALSE(run.max_cost_micro_usd);

  // Nulls for optional step members read as unset, the unknown "colour" is ignored, and the absent
  // validators become an empty list.
  auto create = platform::http::read_json_body<wf::CreateUnifiedWorkflowRequest>(
      "application/json", R"({"name":"n","steps":[{"step_order":1,"step_type":"template","template_id":null,)"
                          R"("tool_input":null}],"colour":"blue"})");
  EXPECT_TRUE(create.validators.empty());
  ASSERT_EQ(create.steps.size(), 1u);
  EXPECT_FALSE(create.steps[0].template_id);
  EXPECT_FALSE(create.steps[0].tool_input);

  // The config is a plain JSON value, so an explicit null is kept as null and not refused.
  auto validator = json::parse<wf::UpsertValidatorRequest>(
      R"({"sort_order":1,"kind":"output_row_created","config":null})");
  EXPECT_TRUE(validator.config.is_null());

  // Array forms: only members with a declared default may be left off the end.
  EXPECT_EQ(refusal_of<wf::CreateStepRequest>(R"([1,"template",null,null,null])").text,
            k422 + "invalid length 5, expected struct CreateStepRequest with 6 elements at line 1 column 29");
  EXPECT_EQ(refusal_of<wf::UpdateStepRequest>(R"([null,1,"template"])").text,
            k422 + "invalid length 3, expected struct UpdateStepRequest with 7 elements at line 1 column 19");
  EXPECT_EQ(
      refusal_of<wf::RunUnifiedWorkflowRequest>("[null,null,null,null,null]").text,
      k422 +
          "invalid length 5, expected struct RunUnifiedWorkflowRequest with 12 elements at line 1 column 26");
  // Six elements are enough where five were refused just above, so the first six members must be
  // given and the other six have defaults.
  EXPECT_EQ(refusal_of<wf::RunUnifiedWorkflowRequest>("[null,null,null,null,null,null]").status, 0);
  EXPECT_EQ(
      refusal_of<zarvo_backend::routes::automation_workflows::SetRunOutcomeRequest>("[]").text,
      k422 + "invalid length 0, expected struct SetRunOutcomeRequest with 1 element at line 1 column 2");
  // An empty array passes because no member is required here, whereas the outcome request above
  // needs its one element.
  EXPECT_EQ(refusal_of<zarvo_backend::routes::automation_workflows::RevertRunRequest>("[]").status, 0);
  EXPECT_EQ(refusal_of<zarvo_backend::routes::automation_workflows::PreviewFilesRequest>(
                R"(["/d",false,null,[],null,["/d"]])")
                .status,
            0);
  // The folder is the required member; the other keys are missing too but are not what is
  // reported.
  EXPECT_EQ(
      refusal_of<zarvo_backend::routes::automation_workflows::PreviewFilesRequest>(R"({"fs_roots":[]})").text,
      k422 + "missing field `folder_path` at line 1 column 15");
  // The list at the end is the steps, which are required, so the nullable members before them must
  // be filled with null. The validators have a default and are left off.
  EXPECT_EQ(refusal_of<wf::CreateUnifiedWorkflowRequest>(
                R"(["n",null,null,null,null,null,null,null,null,null,null,null,null,null,[]])")
                .status,
            0);
}

}  // namespace
