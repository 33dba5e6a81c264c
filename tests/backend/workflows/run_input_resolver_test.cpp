// The input of a workflow run resolved from its request: rows as given, row queries against real
// rows (with the time limit that ends a statement kept waiting), and a folder scope laid over the
// workflow's default scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/workflows/run_input_resolver.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace wf = zarvo_backend::models::workflow;
namespace resolver = zarvo_backend::services::run_input_resolver;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_test::error_of;

// Feeds JSON run inputs through resolver::resolve and checks both the resolved input and the
// records returned beside it. The tests share the suite's pool, but each makes a fresh user and
// builds its workflow in memory. Given rows pass through without records, row queries run against
// real entity tables and come back as rows, and a folder scope is merged with the workflow's
// default. Errors are caught with error_of and compared by kind and, where the wording matters, by
// text.
wf::RunInputSpec spec(std::string_view text) {
  return platform::json::parse<wf::RunInputSpec>(text);
}

// The workflow is not inserted, so the resolver has only this object to go by. The scope text just
// has to be valid JSON, which lets a test plant a default that is no scope at all, such as a bare
// string.
wf::UnifiedWorkflow workflow_with_scope(std::optional<std::string> scope_json) {
  wf::UnifiedWorkflow w;
  w.workflow_id = Uuid::v4();
  w.name = "Sweep";
  if (scope_json) w.default_file_scope = platform::json::parse_value(*scope_json);
  return w;
}

// "<absent>" is not JSON, so an unset optional cannot pass for a serialized value, not even for a
// JSON null.
std::string text_of(const std::optional<bj::value>& v) {
  return v ? bj::serialize(*v) : "<absent>";
}

class RunInputResolver : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }
};

TEST_F(RunInputResolver, RowsAreCopiedAsGivenWithoutRecords) {
  const auto user = new_user();
  const auto w = workflow_with_scope(std::nullopt);

  // Members missing from the request must stay unset rather than turn into empty containers: the
  // row query test below expects present but empty containers when a query ran and found nothing.
  const auto bare = resolver::resolve(spec(R"({"kind":"rows"})"), pool(), w, user);
  EXPECT_EQ(bare.input.kind, wf::RunInputSpec::Kind::Rows);
  EXPECT_FALSE(bare.input.input_rows.has_value());
  EXPECT_FALSE(bare.input.input_row_ids.has_value());
  EXPECT_FALSE(bare.no_matches);
  EXPECT_FALSE(bare.scheduled_query_spec.has_value());
  EXPECT_FALSE(bare.scheduled_resolved_row_ids.has_value());

  // Ids are taken without a look at the database: an unknown row stays.
  const Uuid type = Uuid::v4(), a = Uuid::v4(), b = Uuid::v4();
  // The row under the type and the row in the flat list differ on purpose: neither list may be
  // derived from the other or checked against it.
  const auto given = resolver::resolve(spec(R"({"kind":"rows","input_rows":{")" + type.str() + R"(":[")" +
                                            a.str() + R"("]},"input_row_ids":[")" + b.str() + R"("]})"),
                                       pool(), w, user);
  ASSERT_TRUE(given.input.input_rows.has_value());
  EXPECT_EQ(given.input.input_rows->at(type), std::vector<Uuid>{a});
  EXPECT_EQ(given.input.input_row_ids, std::vector<Uuid>{b});
  EXPECT_FALSE(given.no_matches);
}

TEST_F(RunInputResolver, RowQueriesResolvePerTypeAndReportWhetherAnyMatched) {
  const auto user = new_user();
  const auto w = workflow_with_scope(std::nullopt);

  // No query at all: nothing matched.
  const auto none = resolver::resolve(spec(R"({"kind":"row_query","queries":{}})"), pool(), w, user);
  // An empty query set still yields a Rows input. Its containers and both records are present but
  // empty, which is how it differs from the bare rows request above.
  EXPECT_TRUE(none.no_matches);
  EXPECT_EQ(none.input.kind, wf::RunInputSpec::Kind::Rows);
  ASSERT_TRUE(none.input.input_rows.has_value());
  EXPECT_TRUE(none.input.input_rows->empty());
  ASSERT_TRUE(none.input.input_row_ids.has_value());
  EXPECT_TRUE(none.input.input_row_ids->empty());
  EXPECT_EQ(text_of(none.scheduled_resolved_row_ids), "{}");
  EXPECT_EQ(text_of(none.scheduled_query_spec), "{}");

  // Two types; only the second has a matching row.
  const auto fields = R"([{"name":"status","field_type":"text","required":false}])";
  const auto empty_type = zarvo_entity_test::create_shared_type(pool(), user, fields, "Empty");
  const auto full_type = zarvo_entity_test::create_shared_type(pool(), user, fields, "Full");
  // This type has a row, only not an open one, so its empty result below comes from the predicate
  // and not from an empty table.
  zarvo_entity_test::insert_shared_row(pool(), empty_type, user, R"({"status":"done"})");
  std::vector<Uuid> open_rows;
  for (int i = 0; i < 3; ++i)
    open_rows.push_back(
        zarvo_entity_test::insert_shared_row(pool(), full_type, user, R"({"status":"open"})"));
  zarvo_entity_test::insert_shared_row(pool(), full_type, user, R"({"status":"done"})");
  // The query sorts by row_id, while rows are inserted in no promised id order, so the expected
  // list is sorted the same way before it is compared.
  std::sort(open_rows.begin(), open_rows.end());

  // The limit of 10 is above the three open rows, so the predicate alone decides the result. The
  // same 10 is looked for in the query record further down.
  const std::string q =
      R"({"predicates":[{"field":"status","op":"eq","value":"open"}],"sort":[{"field":"row_id","direction":"asc"}],"limit":10})";
  const auto two = resolver::resolve(spec(R"({"kind":"row_query","queries":{")" + empty_type.str() + R"(":)" +
                                          q + R"(,")" + full_type.str() + R"(":)" + q + "}}"),
                                     pool(), w, user);
  EXPECT_FALSE(two.no_matches);
  ASSERT_TRUE(two.input.input_rows.has_value());
  // A type without matches keeps its key with an empty list, since at() would throw if it were
  // dropped. One type with matches is enough to make no_matches false.
  EXPECT_TRUE(two.input.input_rows->at(empty_type).empty());
  EXPECT_EQ(two.input.input_rows->at(full_type), open_rows);
  // The flat list joins the rows of both types: none from the first and three from the second,
  // hence exactly open_rows.
  EXPECT_EQ(two.input.input_row_ids, open_rows);
  const auto& resolved = two.scheduled_resolved_row_ids->as_object();
  EXPECT_EQ(resolved.at(empty_type.str()), bj::array{});
  ASSERT_EQ(resolved.at(full_type.str()).as_array().size(), 3u);
  EXPECT_EQ(resolved.at(full_type.str()).as_array()[0], bj::value(open_rows[0].str()));
  // The queries themselves are the query record.
  const auto& queries = two.scheduled_query_spec->as_object();
  EXPECT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries.at(full_type.str()).at("limit"), bj::value(10));

  // A type of another user ends the whole resolution.
  const auto other = new_user();
  const auto foreign = zarvo_entity_test::create_shared_type(pool(), other, fields, "Theirs");
  // The first query is the one that just found three rows, so the foreign type must be the cause,
  // and no partial result is returned for the valid one.
  const auto refused = error_of([&] {
    resolver::resolve(spec(R"({"kind":"row_query","queries":{")" + full_type.str() + R"(":)" + q + R"(,")" +
                           foreign.str() + R"(":)" + q + "}}"),
                      pool(), w, user);
  });
  EXPECT_EQ(refused.kind(), AppError::Kind::NotFound);
  // A query the type refuses is the check's bad request, word for word.
  const auto invalid = error_of([&] {
    resolver::resolve(spec(R"({"kind":"row_query","queries":{")" + full_type.str() +
                           R"(":{"sort":[{"field":"status","direction":"asc"}],"limit":0}}})"),
                      pool(), w, user);
  });
  EXPECT_EQ(invalid.kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(invalid.text(), "Limit must be at least 1.");
}

TEST_F(RunInputResolver, AQueryKeptWaitingPastTheLimitTimesOut) {
  const auto user = new_user();
  // The type is created through the service here because its answer carries table_name, which the
  // lock below needs. The random part keeps the type's name unique.
  zarvo_backend::models::orchestration::CreateEntityTypeRequest request{
      "Locked " + Uuid::v4().str(), std::nullopt,
      zarvo_entity_test::field_list(R"([{"name":"status","field_type":"text"}])")};
  const auto type = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
      pool(), user, request, std::nullopt);
  const std::string q = R"({"kind":"row_query","queries":{")" + type.entity_type_id.str() +
                        R"(":{"sort":[{"field":"status","direction":"asc"}],"limit":5}}})";
  const auto w = workflow_with_scope(std::nullopt);

  // The query runs while nothing holds the table.
  EXPECT_TRUE(resolver::resolve(spec(q), pool(), w, user, std::chrono::milliseconds(300)).no_matches);

  // Another connection holds the type's table; the statement waits until its limit ends it.
  auto holder = pool().acquire();
  // ACCESS EXCLUSIVE conflicts even with the lock a plain SELECT takes. It has to be held by
  // another session, as a session never waits for its own locks, and it lasts until the
  // transaction ends.
  holder->batch("BEGIN; LOCK TABLE " + pg::quote_ident(*type.table_name) + " IN ACCESS EXCLUSIVE MODE");
  const auto timed_out =
      error_of([&] { resolver::resolve(spec(q), pool(), w, user, std::chrono::milliseconds(300)); });
  // The error was caught above, so the lock is released before any check can fail and the
  // connection leaves its transaction.
  holder->batch("ROLLBACK");
  EXPECT_EQ(timed_out.kind(), AppError::Kind::Internal);
  EXPECT_EQ(timed_out.text(), "Schedule query timed out");
}

TEST_F(RunInputResolver, AFolderScopeIsLaidOverTheWorkflowDefault) {
  const auto user = new_user();
  struct Case {
    std::string name;
    std::optional<std::string> default_scope;
    std::string input;
    // These are compared as serialized text, so member order counts. The first case gives
    // recursive before include_glob but expects it after, because the order comes from the scope's
    // writer and not from the input.
    std::string effective, override_record, selected_files_count;
  };
  // In the second case the request's /other replaces /notes while the default's limit of 3
  // survives. An empty selected_files is recorded as 0 and a missing one as null. In the first
  // case an explicit false counts as set and overrides true.
  const std::vector<Case> cases = {
      {"request sets recursive only", R"({"folder_path":"/notes","recursive":true,"include_glob":"*.md"})",
       R"({"kind":"folder","scope":{"recursive":false}})",
       R"({"folder_path":"/notes","include_glob":"*.md","recursive":false})", R"({"recursive":false})",
       "null"},
      {"request wins member by member", R"({"folder_path":"/notes","limit":3})",
       R"({"kind":"folder","scope":{"folder_path":"/other"},"selected_files":[]})",
       R"({"folder_path":"/other","limit":3})", R"({"folder_path":"/other"})", "0"},
      {"no default", std::nullopt,
       R"({"kind":"folder","scope":{"extensions":["md"]},"selected_files":["/a.md","/b.md"]})",
       R"({"extensions":["md"]})", R"({"extensions":["md"]})", "2"},
      {"a default that is no scope counts as empty", R"("/notes")",
       R"({"kind":"folder","scope":{"recursive":true}})", R"({"recursive":true})", R"({"recursive":true})",
       "null"},
      {"a default with a bad member counts as empty", R"({"folder_path":5})", R"({"kind":"folder"})", "{}",
       "{}", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = spec(c.input);
    const auto out = resolver::resolve(in, pool(), workflow_with_scope(c.default_scope), user);
    EXPECT_EQ(out.input.kind, wf::RunInputSpec::Kind::Folder);
    EXPECT_EQ(bj::serialize(platform::json::write(out.input.scope)), c.effective);
    // The file list itself travels on unchanged in the input, while the record keeps only its
    // length.
    EXPECT_EQ(out.input.selected_files, in.selected_files);
    EXPECT_FALSE(out.no_matches);
    EXPECT_FALSE(out.scheduled_resolved_row_ids.has_value());
    ASSERT_TRUE(out.scheduled_query_spec.has_value());
    const auto& record = out.scheduled_query_spec->as_object();
    EXPECT_EQ(bj::serialize(record.at("effective")), c.effective);
    EXPECT_EQ(bj::serialize(record.at("override")), c.override_record);
    EXPECT_EQ(bj::serialize(record.at("selected_files_count")), c.selected_files_count);
  }
}

}  // namespace
