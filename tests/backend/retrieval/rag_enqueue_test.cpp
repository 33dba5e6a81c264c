// Jobs reach the ingestion queue from row changes of enrolled entity types and from the file
// actions of enrolled folders; the helpers those actions check their input with.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "error.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_folder_files_service.hpp"
#include "services/search/rag_indexed_targets_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace targets = zarvo_backend::services::rag_indexed_targets_service;
namespace files = zarvo_backend::services::rag_folder_files_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Runs the enqueue functions and folder helpers against real PostgreSQL tables and compares what
// they leave behind: job rows read back as short strings, log lines, or the kind and text of the
// error thrown. The row-change tests make a fresh type and row id per case, so the jobs of one
// case cannot be mistaken for another's although they share a pool and an owner. The one test that
// alters the job table makes a database of its own. Path joining and file kind parsing need no
// database and run outside the fixture.
class RagEnqueue : public zarvo_test::DatabaseSuite {
 protected:
  // The id is random and no entity type is created for it: a row in this table is all the
  // enrolment these tests need.
  static Uuid enrolled_type() {
    const Uuid type = Uuid::v4();
    pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(type)});
    return type;
  }
  // The owner every row change names.
  static inline const Uuid owner_ = Uuid::v4();
  // The jobs of a row, each naming the row and its owner: kind, status and priority, oldest first.
  static std::vector<std::string> jobs_of(const Uuid& row) {
    std::vector<std::string> out;
    // The jsonb equality is exact, so a job whose target carries an extra key or another owner is
    // not found. The casts give the parameters a type, which jsonb_build_object cannot infer. The
    // last number in each string is `attempts`.
    for (auto r : pool().exec("SELECT job_kind || ' ' || status || ' ' || priority || ' ' || attempts FROM "
                              "rag_ingestion_jobs WHERE target_ref = jsonb_build_object('row_id', $1::text, "
                              "'user_id', $2::text) "
                              "ORDER BY enqueued_at, job_kind",
                              {pg::text(row.str()), pg::text(owner_.str())}))
      out.push_back(r.get<std::string>(0));
    return out;
  }
};

TEST_F(RagEnqueue, RowChangesOfAnEnrolledTypeQueueOneJobEachAndOthersNone) {
  struct Case {
    const char* what;
    bool enrolled;
    std::vector<const char*> changes;
    std::vector<std::string> jobs;
  };
  // Two updates of one row stay two jobs, since nothing merges them. Change words match
  // case-sensitively, so "Update" queues nothing.
  const std::vector<Case> cases = {
      {"create", true, {"create"}, {"embed_entity_row queued 0 0"}},
      {"delete", true, {"delete"}, {"delete_chunks queued 0 0"}},
      {"two updates",
       true,
       {"update", "update"},
       {"embed_entity_row queued 0 0", "embed_entity_row queued 0 0"}},
      {"a capital letter", true, {"Update"}, {}},
      {"another word", true, {"upsert"}, {}},
      {"a type not enrolled", false, {"create", "update", "delete"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid type = c.enrolled ? enrolled_type() : Uuid::v4();
    const Uuid row = Uuid::v4();
    zarvo_test::LogLines logs;
    for (const char* change : c.changes) targets::enqueue_for_row_change(pool(), type, row, change, owner_);
    EXPECT_EQ(jobs_of(row), c.jobs);
    // Ties the log to the queue: two updates give two lines, an ignored change gives none. With
    // the next check it shows that unknown words and unenrolled types are passed over quietly, not
    // reported as failures.
    EXPECT_EQ(logs.count("[rag] enqueued ingestion job for row " + row.str() + " ("), c.jobs.size());
    EXPECT_EQ(logs.count("[rag] failed"), 0);
  }
}

TEST_F(RagEnqueue, InsideTheWritersTransactionAJobLivesAndDiesWithIt) {
  const Uuid type = enrolled_type();
  const Uuid kept = Uuid::v4();
  const Uuid dropped = Uuid::v4();
  {
    auto tx = pool().begin();
    targets::enqueue_for_row_change(tx, type, dropped, "create", owner_);
    tx.exec("SELECT 1");  // the transaction is still usable
  }                       // rolled back
  {
    auto tx = pool().begin();
    targets::enqueue_for_row_change(tx, type, kept, "update", owner_);
    tx.commit();
  }
  // Read through the pool after both transactions have ended, so only committed jobs are visible.
  EXPECT_TRUE(jobs_of(dropped).empty());
  EXPECT_EQ(jobs_of(kept), (std::vector<std::string>{"embed_entity_row queued 0 0"}));
}

TEST_F(RagEnqueue, AFailedJobInsertWarnsAndLeavesTheWritersTransactionUsable) {
  // A separate database, because the constraint added below makes every later job insert fail.
  auto db = zarvo_test::TestDatabase();
  const Uuid type = Uuid::v4();
  const Uuid row = Uuid::v4();
  db.pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(type)});
  // NOT VALID only skips the check of rows already present; new rows are still checked, and
  // `false` refuses them all.
  db.pool().exec("ALTER TABLE rag_ingestion_jobs ADD CONSTRAINT no_jobs CHECK (false) NOT VALID");
  zarvo_test::LogLines logs("warn");
  auto tx = db.pool().begin();
  targets::enqueue_for_row_change(tx, type, row, "create", Uuid::v4());
  // PostgreSQL refuses further statements in a transaction after an error unless it is rolled back
  // to a savepoint. Getting 2 back therefore shows that the failed insert was contained and the
  // writer can still commit.
  EXPECT_EQ(tx.exec("SELECT 2").one().get<std::int32_t>(0), 2);
  tx.commit();
  EXPECT_EQ(logs.count("[rag] failed to enqueue ingestion job for row " + row.str() +
                       " (create): Database error: "),
            1);
}

TEST_F(RagEnqueue, BothJobInsertsQueueWhatTheyAreGivenAndTheTableRefusesUnknownKinds) {
  targets::enqueue_job(pool(), "backfill_entity_type", boost::json::object{{"entity_type_id", "t"}});
  files::enqueue_job(pool(), "embed_file", boost::json::object{{"absolute_path", "/docs/a.md"}});
  // Queued twice on purpose: identical targets are not deduplicated, so the count below is 2. It
  // holds only while nothing else queues this path in the same database.
  files::enqueue_job(pool(), "embed_file", boost::json::object{{"absolute_path", "/docs/a.md"}});
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM rag_ingestion_jobs WHERE target_ref = '{\"absolute_path\": "
                      "\"/docs/a.md\"}' AND status = 'queued' AND priority = 0")
                .one()
                .get<std::int64_t>(0),
            2);
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type; two distinct closure types could not be deduced.
  for (auto* enqueue : {+[](pg::Pool& p) { targets::enqueue_job(p, "reindex", boost::json::object{}); },
                        +[](pg::Pool& p) { files::enqueue_job(p, "reindex", boost::json::object{}); }}) {
    auto e = zarvo_test::error_of([&] { enqueue(pool()); });
    EXPECT_EQ(e.kind(), AppError::Kind::Database);
    // The constraint's name in the text shows that the table refused the kind, so renaming the
    // constraint breaks this check.
    EXPECT_NE(e.text().find("rag_ingestion_jobs_job_kind_check"), std::string::npos) << e.text();
  }
}

TEST_F(RagEnqueue, AFolderIsEnrolledUnderExactlyItsText) {
  pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ('/docs')");
  EXPECT_NO_THROW(files::require_enrolled(pool(), "/docs"));
  // A trailing slash, another case, a prefix and a subfolder all miss: the lookup does not
  // normalise, so callers must pass the root as stored.
  for (const char* other : {"/docs/", "/Docs", "/doc", "/docs/sub"}) {
    SCOPED_TRACE(other);
    auto e = zarvo_test::error_of([&] { files::require_enrolled(pool(), other); });
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.text(), "not found");
  }
}

TEST(RagFolderFiles, JoinInsideRootKeepsTheRelativeTextAndRefusesEscapes) {
  struct Case {
    const char* root;
    const char* relative;
    const char* joined;  // null: refused with `error`
    const char* error;
  };
  // Slashes ending the root collapse to one, so "/docs///" with "a.md" gives "/docs/a.md", and the
  // root "/" gives "/a.md". The relative part is kept as written, doubled and trailing slashes
  // included. Only whole segments equal to `.` or `..` are refused, which is why ".hidden/..."
  // passes.
  const std::vector<Case> cases = {
      {"/docs/", "notes/a.md", "/docs/notes/a.md", nullptr},
      {"/docs", "notes/a.md", "/docs/notes/a.md", nullptr},
      {"/docs///", "a.md", "/docs/a.md", nullptr},
      {"/", "a.md", "/a.md", nullptr},
      {"/docs", "notes//a.md", "/docs/notes//a.md", nullptr},
      {"/docs", "notes/", "/docs/notes/", nullptr},
      {"/docs", ".hidden/...", "/docs/.hidden/...", nullptr},
      {"/docs", "", nullptr, "relative_path is empty"},
      {"/docs", "/etc/hosts", nullptr, "relative_path must be relative, not absolute"},
      {"/docs", "/", nullptr, "relative_path must be relative, not absolute"},
      {"/docs", "notes/../other.md", nullptr, "relative_path may not contain `.` or `..` segments"},
      {"/docs", "..", nullptr, "relative_path may not contain `.` or `..` segments"},
      {"/docs", "./a.md", nullptr, "relative_path may not contain `.` or `..` segments"},
      {"/docs", "a/.", nullptr, "relative_path may not contain `.` or `..` segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.relative);
    if (c.joined) {
      EXPECT_EQ(files::join_inside_root(c.root, c.relative), c.joined);
    } else {
      auto e = zarvo_test::error_of([&] { files::join_inside_root(c.root, c.relative); });
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(RagFolderFiles, FileKindReadsTwoWordsInAnyCase) {
  using K = files::FileKind;
  // Unknown text gives the same empty result as absent text, not an error. Spaces are not trimmed,
  // so " indexed" is unknown too.
  const std::vector<std::pair<std::optional<std::string>, std::optional<K>>> cases = {
      {std::nullopt, std::nullopt}, {"indexed", K::Indexed}, {"Skipped", K::Skipped},
      {"SKIPPED", K::Skipped},      {"all", std::nullopt},   {"", std::nullopt},
      {" indexed", std::nullopt},
  };
  for (const auto& [text, kind] : cases)
    EXPECT_EQ(files::file_kind_from(text), kind) << text.value_or("(none)");
}

TEST_F(RagEnqueue, DefaultExtensionsAreTheEnrolmentTablesDefault) {
  EXPECT_EQ(targets::default_extensions(), (std::vector<std::string>{"md", "mdx", "markdown", "txt"}));
  // Leaving `extensions` out makes the database fill in its column default. The list exists in
  // both code and schema, so changing one alone, even just its order, fails here.
  auto stored =
      pool()
          .exec("INSERT INTO rag_indexed_folders (root_path) VALUES ('/defaults') RETURNING extensions")
          .one()
          .get<std::vector<std::string>>(0);
  EXPECT_EQ(stored, targets::default_extensions());
}

}  // namespace
