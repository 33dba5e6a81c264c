// The clean-up of an old location on a database that has the search index tables: literal
// prefixes, exact forms with trailing slashes, users kept apart, statuses other than pending
// kept.
#include <gtest/gtest.h>

#include "platform/pg.hpp"
#include "services/review/fs_ripple_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace ripple = zarvo_backend::services::fs_ripple_service;
using platform::Uuid;

// Each test owns a whole database instead of sharing the suite's, because one test drops tables
// and several count rows without filtering by path or user.
class Ripple : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& u : {user_, other_})
      pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(u)});
  }
  pg::Pool& pool() { return db_.pool(); }

  // One call gives the path a row in every table the clean-up touches, plus rows it must leave
  // alone: an entity chunk beside the file chunk, and a verification of other_ beside that of
  // user_. The pending change belongs to user_ only, as one path cannot hold two.
  void seed(const std::string& path) {
    pool().exec(
        "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding) SELECT kind, "
        "jsonb_build_object('absolute_path', $1::text), 'text', array_fill(0::real, ARRAY[1024]) FROM "
        "unnest(ARRAY['file', 'entity']) AS kind",
        {pg::text(path)});
    pool().exec("INSERT INTO rag_indexed_files VALUES ($1, 'hash', now(), 4)", {pg::text(path)});
    pool().exec(
        "INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) VALUES ('/r', $1, 'binary')",
        {pg::text(path)});
    for (const auto& u : {user_, other_}) {
      pool().exec("INSERT INTO file_verifications (user_id, canonical_path) VALUES ($1, $2)",
                  {pg::uuid(u), pg::text(path)});
    }
    pool().exec(
        "INSERT INTO pending_filesystem_changes (user_id, path, op, proposed_content, source_type) "
        "VALUES ($1, $2, 'write', 'x', 'agent')",
        {pg::uuid(user_), pg::text(path)});
  }
  // How many rows of each kind remain for the path: chunks (file), indexed, skipped,
  // verifications of the user, pending changes of the user.
  std::vector<std::int64_t> left(const std::string& path) {
    // The user id is bound only for statements that mention $2, because PostgreSQL rejects a call
    // with more parameters than the statement has.
    auto one = [&](const std::string& sql, bool user) {
      return user ? pool().exec(sql, {pg::text(path), pg::uuid(user_)}).one().get<std::int64_t>(0)
                  : pool().exec(sql, {pg::text(path)}).one().get<std::int64_t>(0);
    };
    // The order matches kGone and kKept. The last count filters on pending, so it drops to 0 when
    // a change gets another status even though its row is still there for reason to read.
    return {one("SELECT count(*) FROM rag_chunks WHERE source_kind = 'file' AND source_ref->>'absolute_path' "
                "= $1",
                false),
            one("SELECT count(*) FROM rag_indexed_files WHERE absolute_path = $1", false),
            one("SELECT count(*) FROM rag_skipped_files WHERE file_path = $1", false),
            one("SELECT count(*) FROM file_verifications WHERE canonical_path = $1 AND user_id = $2", true),
            one("SELECT count(*) FROM pending_filesystem_changes WHERE path = $1 AND user_id = $2 "
                "AND status = 'pending'",
                true)};
  }
  // Expects exactly one change for the path, of whatever status, which holds as long as a test
  // seeds each path once.
  std::optional<std::string> reason(const std::string& path) {
    return pool()
        .exec("SELECT failure_reason FROM pending_filesystem_changes WHERE path = $1", {pg::text(path)})
        .one()
        .get<std::optional<std::string>>(0);
  }

  zarvo_test::TestDatabase db_;
  Uuid user_ = Uuid::v4();
  Uuid other_ = Uuid::v4();
};

const std::vector<std::int64_t> kGone = {0, 0, 0, 0, 0};
const std::vector<std::int64_t> kKept = {1, 1, 1, 1, 1};

TEST_F(Ripple, AFolderTakesItselfAndWhatLiesUnderItAsLiteralText) {
  // In a LIKE pattern "_" stands for any one character, so an unescaped "/r/my_notes/%" would also
  // take "/r/myXnotes/c.md" and "/r/my%notes/e.md". "/r/my_notes.md" shares the leading text but
  // has no slash after it, so it is not inside the folder.
  for (const char* p : {"/r/my_notes", "/r/my_notes/a.md", "/r/my_notes/d/b.md", "/r/myXnotes/c.md",
                        "/r/my_notes.md", "/r/my%notes/e.md"})
    seed(p);
  // Has to exist before the call in order to catch its warnings. The count of 0 at the end shows
  // that no statement failed quietly, which the row counts alone might not reveal.
  zarvo_test::LogLines logs("warn");
  ripple::cleanup_path_ripple(pool(), user_, "/r/my_notes", true);
  EXPECT_EQ(left("/r/my_notes"), kGone);
  EXPECT_EQ(left("/r/my_notes/a.md"), kGone);
  EXPECT_EQ(left("/r/my_notes/d/b.md"), kGone);
  // The folder's own change and those below it get different reasons, so the exact and the prefix
  // match are separate updates.
  EXPECT_EQ(reason("/r/my_notes"), "Target path was changed before approval");
  EXPECT_EQ(reason("/r/my_notes/d/b.md"), "Parent directory was changed before approval");
  for (const char* kept : {"/r/myXnotes/c.md", "/r/my_notes.md", "/r/my%notes/e.md"}) {
    EXPECT_EQ(left(kept), kKept) << kept;
    EXPECT_FALSE(reason(kept)) << kept;
  }
  // Another user's marks stay; entity chunks are not file chunks.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM file_verifications WHERE user_id = $1", {pg::uuid(other_)})
                .one()
                .get<std::int64_t>(0),
            6);
  // Six paths were seeded, so six entity chunks remain, including those of the three paths whose
  // file chunks are gone.
  EXPECT_EQ(
      pool().exec("SELECT count(*) FROM rag_chunks WHERE source_kind = 'entity'").one().get<std::int64_t>(0),
      6);
  EXPECT_EQ(logs.count("[fs-cleanup]"), 0);
}

TEST_F(Ripple, AFileTakesOnlyItselfAndTrailingSlashesSplitTheTwoForms) {
  seed("/r/notes.md");
  seed("/r/notes.md.bak");
  seed("/r/a//");
  seed("/r/a/x.md");
  // Settled before the clean-up, so the last count for this path is 0 from here on. The four ones
  // beside it show that a name which merely begins with the file's path is untouched.
  pool().exec("UPDATE pending_filesystem_changes SET status = 'rejected' WHERE path = '/r/notes.md.bak'");
  ripple::cleanup_path_ripple(pool(), user_, "/r/notes.md", false);
  EXPECT_EQ(left("/r/notes.md"), kGone);
  EXPECT_EQ(left("/r/notes.md.bak"), (std::vector<std::int64_t>{1, 1, 1, 1, 0}));
  EXPECT_FALSE(reason("/r/notes.md.bak"));
  // The prefix is built from the path without its trailing slashes: "/r/a//" gives "/r/a/", which
  // covers "/r/a/x.md". Adding a slash to the path as given would miss that file.
  ripple::cleanup_path_ripple(pool(), user_, "/r/a//", true);
  EXPECT_EQ(left("/r/a//"), kGone);
  EXPECT_EQ(left("/r/a/x.md"), kGone);
}

TEST_F(Ripple, WithoutTheIndexTablesTheirStatementsWarnAndTheOthersAct) {
  // Each statement has to stand on its own. Inside one shared transaction PostgreSQL would refuse
  // everything after the first error, and the tables that still exist would keep their rows.
  pool().exec("DROP TABLE rag_chunks, rag_skipped_files");
  pool().exec("INSERT INTO file_verifications (user_id, canonical_path) VALUES ($1, '/r/d/x')",
              {pg::uuid(user_)});
  pool().exec("INSERT INTO rag_indexed_files VALUES ('/r/d/x', 'hash', now(), 4)");
  zarvo_test::LogLines logs("warn");
  ripple::cleanup_path_ripple(pool(), user_, "/r/d", true);
  // Two missing tables with an exact and a prefix statement each make four warnings. The total of
  // four below rules out a warning from any other statement.
  EXPECT_EQ(logs.count("[fs-cleanup] rag_chunks exact delete failed for /r/d: "), 1);
  EXPECT_EQ(logs.count("[fs-cleanup] rag_chunks prefix delete failed for /r/d: "), 1);
  EXPECT_EQ(logs.count("[fs-cleanup] rag_skipped_files exact delete failed for /r/d: "), 1);
  EXPECT_EQ(logs.count("[fs-cleanup] rag_skipped_files prefix delete failed for /r/d: "), 1);
  EXPECT_EQ(logs.count("[fs-cleanup]"), 4);
  // The seeded rows lie under the folder, at "/r/d/x", so it is the prefix statements that must
  // have run after the failures.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM file_verifications").one().get<std::int64_t>(0), 0);
  EXPECT_EQ(pool().exec("SELECT count(*) FROM rag_indexed_files").one().get<std::int64_t>(0), 0);
}

}  // namespace
