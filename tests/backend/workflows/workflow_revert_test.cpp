// The change journal and the revert of a run on a real database with real files and rows: the
// journal of a batch session's approved change, undoing files and rows newest first, the conflict
// refusal, changes made since the run, links swapped in, and the journal and revert routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/workflows/workflow_change_journal_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace journal = zarvo_backend::services::workflow_change_journal_service;
namespace rows = zarvo_backend::services::entity_row_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_test::read_file;
using zarvo_test::write_file;

// The parse result is dereferenced without a check, so the default user id has to be a valid UUID.
// Workflows, runs, sessions and rows in these tests belong to this one user.
const Uuid kUser = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

// The record helpers write journal records straight through the service and change nothing
// themselves, so a test must also bring the file or row into the state its record claims. The
// revert compares that state before it undoes a record.
class RunRevert : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    // Recorded paths are built from this root and the same root is handed to the revert as an
    // allowed one. Resolving links first keeps a linked temp folder from giving the two different
    // spellings.
    root_ = fs::canonical(tmp_.path);
    // The random suffix keeps the type's name from clashing with that of another test in the same
    // database.
    type_ = zarvo_entity_test::create_shared_type(
        pool(), kUser, R"([{"name":"title","field_type":"text","required":false}])", "T" + Uuid::v4().str());
  }

  // A recorded agent workflow of the user (not a run).
  static Uuid recorded_workflow() {
    return pool()
        .exec("INSERT INTO agent_workflows (user_id, name) VALUES ($1, 'recorded') RETURNING workflow_id",
              {pg::uuid(kUser)})
        .one()
        .get<Uuid>(0);
  }
  // Each call makes its own workflow and then a completed run of it, because the run row needs the
  // workflow's id. Two calls therefore give runs of two different workflows.
  static Uuid run_of_user() {
    auto w = pool()
                 .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'w') RETURNING workflow_id",
                       {pg::uuid(kUser)})
                 .one()
                 .get<Uuid>(0);
    return pool()
        .exec(
            "INSERT INTO unified_workflow_runs (workflow_id, user_id, status) VALUES ($1, $2, 'completed') "
            "RETURNING run_id",
            {pg::uuid(w), pg::uuid(kUser)})
        .one()
        .get<Uuid>(0);
  }
  // The two members keep a missing file apart from an empty one: nullopt gives content null with
  // existed false, while an empty string gives empty content with existed true. A null before
  // state is what marks a record as the creation of a file.
  static bj::value file_state(std::optional<std::string> content) {
    return bj::object{{"content", content ? bj::value(*content) : bj::value(nullptr)},
                      {"existed", content.has_value()}};
  }
  // Writes the record only; the file on disk is the caller's business. The after state is a plain
  // string, so a record made here says that the file existed once the run was done with it.
  static void record_file(const Uuid& run, std::string_view kind, const fs::path& path,
                          std::optional<std::string> before, std::string after) {
    journal::record_file_mutation(pool(), kUser, run, std::nullopt, std::nullopt, kind, path.string(),
                                  file_state(std::move(before)), file_state(std::move(after)));
  }
  static void record_row(const Uuid& run, std::string_view kind, const Uuid& type,
                         const std::optional<Uuid>& row, const bj::value& before, const bj::value& after) {
    // Row records are written inside a caller's transaction, unlike file records, which take the
    // pool. Without the commit the record would be invisible to the revert, which works on other
    // connections.
    auto tx = pool().begin();
    journal::record_entity_mutation(tx, kUser, run, std::nullopt, std::nullopt, kind, type, row, before,
                                    after);
    tx.commit();
  }
  // The row is made with no run named, so the revert learns of it only through a record_row call
  // for the returned id.
  Uuid new_row(const std::string& title) {
    return rows::create_entity_row(pool(), kUser, type_, {bj::object{{"title", title}}, std::nullopt}, "user")
        .row_id;
  }
  // An AppError from the read counts as "the row is gone", which is how the tests see that a
  // created row was deleted. A row that exists but has no title is not covered by the catch and
  // fails the test.
  std::optional<std::string> title_of(const Uuid& row) {
    try {
      const auto r = rows::get_entity_row(pool(), kUser, row);
      return std::string(r.data.at("title").as_string());
    } catch (const AppError&) {
      return std::nullopt;
    }
  }
  static journal::RevertSummary summary(const journal::RevertOutcome& o) {
    // A non-fatal check is used because a function that returns a value cannot use ASSERT. On a
    // refusal the empty summary is returned, so the caller's checks go on running instead of
    // std::get throwing.
    EXPECT_TRUE(std::holds_alternative<journal::RevertSummary>(o));
    return std::holds_alternative<journal::RevertSummary>(o) ? std::get<journal::RevertSummary>(o)
                                                             : journal::RevertSummary{};
  }
  // A record stays active as long as reverted_at is null. Records that were skipped, failed or
  // refused keep counting here, and a later revert takes them up again.
  static std::int64_t active_records(const Uuid& run) {
    return pool()
        .exec(
            "SELECT count(*) FROM workflow_change_journal WHERE workflow_run_id = $1 AND reverted_at IS NULL",
            {pg::uuid(run)})
        .one()
        .get<std::int64_t>(0);
  }

  zarvo_test::TempDir tmp_;
  fs::path root_;
  // A shared type, so its rows live in custom_entity_rows. The tests that count rows there by
  // entity_type_id depend on that.
  Uuid type_;
};

TEST_F(RunRevert, AnApprovedChangeOfABatchSessionIsJournaledUnderItsRun) {
  const auto run = run_of_user();
  struct Case {
    std::string entry_point;
    std::optional<Uuid> entry_point_id;
    bool journaled;
  };
  // Two things must both hold for a record: the entry point is one of the run kinds, and its id
  // names a run. The freeform case has a real run id but the wrong kind; the last case has the
  // right kind but an id that is not a run's.
  const Case cases[] = {
      {"file_batch_run", run, true},
      {"tag_triggered_run", run, true},
      {"workflow_run", run, true},
      {"workflow_run", std::nullopt, false},
      {"freeform", run, false},
      // A recorded workflow's session names the recorded workflow, not a run.
      {"workflow_run", recorded_workflow(), false},
  };
  for (const auto& c : cases) {
    const auto session = pool()
                             .exec(
                                 "INSERT INTO agent_sessions (user_id, model, system_prompt, entry_point, "
                                 "entry_point_id) VALUES ($1, 'm', 's', $2, $3) RETURNING session_id",
                                 {pg::uuid(kUser), pg::text(c.entry_point), pg::uuid(c.entry_point_id)})
                             .one()
                             .get<Uuid>(0);
    // The cases share one run, so the journal grows from case to case: sizes go 0 to 1, 1 to 2, 2
    // to 3 and then stay at 3. Comparing with the size before the case keeps each check
    // independent of its place in the table.
    const auto before = journal::list_for_run(pool(), kUser, run).size();
    auto change = zarvo_backend::services::pending_change_service::enqueue(
        pool(), kUser, type_, std::nullopt, "create", bj::value(bj::object{{"title", c.entry_point}}),
        std::nullopt, "agent", session, std::string("toolu_1"));
    zarvo_backend::services::pending_change_service::approve_change(
        pool(), kUser, change.change_id,
        zarvo_backend::services::verification_service::VerificationAction::Keep);
    auto entries = journal::list_for_run(pool(), kUser, run);
    ASSERT_EQ(entries.size(), before + (c.journaled ? 1 : 0)) << c.entry_point;
    if (c.journaled) {
      // The last entry is the one just made, so this also relies on the list running from oldest
      // to newest. The session check would fail otherwise, since each case has its own session.
      EXPECT_EQ(entries.back().mutation_kind, "entity_create");
      EXPECT_EQ(entries.back().session_id, session);
      EXPECT_EQ(entries.back().tool_use_id, "toolu_1");
    }
  }
  EXPECT_TRUE(journal::list_for_run(pool(), Uuid::v4(), run).empty()) << "another user's read is empty";
  // Every member is written, absent ones as null.
  const auto json = bj::parse(platform::json::to_string(journal::list_for_run(pool(), kUser, run).front()));
  EXPECT_EQ(json.as_object().size(), 13u);
  // The first entry is a row's creation: it has no path because its target is a row, nothing
  // before it, and no revert time yet.
  EXPECT_TRUE(json.at("target_path").is_null());
  EXPECT_TRUE(json.at("reverted_at").is_null());
  EXPECT_TRUE(json.at("previous_state").is_null());
}

TEST_F(RunRevert, FilesAndRowsAreUndoneNewestFirstAndASecondRevertFindsNothing) {
  const auto run = run_of_user();
  const auto file = root_ / "notes" / "made.md";
  write_file(file, "second");
  // Two records on one file show why the order matters. Undoing the edit finds "second" on disk
  // and puts back "first"; that matches what the write recorded, so the file can be removed. The
  // other way round, the write would find "second" where it expects "first" and fail as changed
  // since the run.
  record_file(run, "file_write", file, std::nullopt, "first");
  record_file(run, "file_edit", file, std::string("first"), "second");
  const auto edited = root_ / "notes" / "edited.md";
  write_file(edited, "after");
  record_file(run, "file_edit", edited, std::string("before"), "after");

  const auto created = new_row("made");
  record_row(run, "entity_create", type_, created, nullptr, bj::object{{"title", "made"}});
  const auto updated = new_row("new");
  // The row already holds "new", which is what the record says the run wrote. With a different
  // title the revert would refuse as a whole.
  record_row(run, "entity_update", type_, updated, bj::object{{"title", "old"}},
             bj::object{{"title", "new"}});
  const auto deleted = Uuid::v4();
  // This row id was never in the table, so the restore has nothing but the record's before state
  // to work from.
  record_row(run, "entity_delete", type_, deleted, bj::object{{"title", "gone"}}, nullptr);
  // A schema change is a known kind that cannot be undone. It is reported as skipped, apart from
  // the failures.
  record_row(run, "schema_modify", type_, std::nullopt, nullptr, bj::object{{"name", "x"}});
  // A kind the revert does not know, put in by plain SQL. It must end up among the failures with
  // its own message and not stop the records around it.
  pool().exec(
      "INSERT INTO workflow_change_journal (user_id, workflow_run_id, mutation_kind, target_path, "
      "previous_state, "
      "new_state) VALUES ($1, $2, 'file_move', '/a', '{}', '{}')",
      {pg::uuid(kUser), pg::uuid(run)});

  auto s = summary(journal::revert_workflow_run(pool(), kUser, run, {root_.string()}));
  // Eight records were written: three for files, three for rows, the schema change and the move.
  // Six are undone, one is skipped and one fails.
  EXPECT_EQ(s.reverted_count, 6u);
  EXPECT_EQ(s.by_kind, (std::map<std::string, std::uint64_t>{{"entity_create", 1},
                                                             {"entity_delete", 1},
                                                             {"entity_update", 1},
                                                             {"file_edit", 2},
                                                             {"file_write", 1}}));
  ASSERT_EQ(s.skipped_non_revertable.size(), 1u);
  ASSERT_EQ(s.failed.size(), 1u);
  EXPECT_EQ(s.failed.begin()->second, "unknown mutation_kind 'file_move'");
  EXPECT_FALSE(fs::exists(file)) << "the created file is removed after its edit was undone";
  EXPECT_EQ(read_file(edited), "before");
  EXPECT_FALSE(title_of(created));
  EXPECT_EQ(title_of(updated), "old");
  auto restored =
      pool()
          .exec(
              "SELECT data->>'title', source FROM custom_entity_rows WHERE entity_type_id = $1 AND "
              "data->>'title' = 'gone'",
              {pg::uuid(type_)})
          .one();
  // The restored row carries its own source, so it can be told apart from rows the user made.
  EXPECT_EQ(restored.get<std::string>(1), "revert");
  EXPECT_EQ(active_records(run), 2) << "the schema change and the move stay active";

  // Again: the two left are tried again and nothing else happens.
  auto again = summary(journal::revert_workflow_run(pool(), kUser, run, {root_.string()}));
  EXPECT_EQ(again.reverted_count, 0u);
  EXPECT_EQ(again.skipped_non_revertable, s.skipped_non_revertable);
  EXPECT_EQ(again.failed, s.failed);

  // A run whose records are all undone answers the empty summary.
  const auto only_rows = run_of_user();
  record_row(only_rows, "entity_create", type_, new_row("x"), nullptr, bj::object{{"title", "x"}});
  // No write roots are needed here, because they limit file records and this run has only a row
  // record.
  EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, only_rows, {})).reverted_count, 1u);
  auto empty = summary(journal::revert_workflow_run(pool(), kUser, only_rows, {}));
  EXPECT_EQ(empty.reverted_count, 0u);
  EXPECT_TRUE(empty.by_kind.empty());
  EXPECT_TRUE(empty.failed.empty());
}

// Blocks until `waiting` sessions of this database wait for a lock, or a minute has passed.
void await_lock_waiters(pg::Pool& pool, int waiting) {
  // 6000 rounds with a pause of 10 ms make up the minute, not counting the time the queries take.
  for (int i = 0; i < 6000; ++i) {
    // The count covers every session of the database that waits for a lock, not just those the
    // caller started. It is a sound signal only while nothing else in this database is contending
    // for locks.
    if (pool.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "wait_event_type = 'Lock'")
            .one()
            .get<std::int64_t>(0) >= waiting)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Records a failure without throwing. The caller still has to release its lock and join its
  // threads, and destroying a thread that was not joined would end the whole program.
  ADD_FAILURE() << waiting << " sessions never waited for a lock";
}

TEST_F(RunRevert, TwoRevertsAtOnceUndoEachRecordOnce) {
  const auto run = run_of_user();
  record_row(run, "entity_delete", type_, Uuid::v4(), bj::object{{"title", "twice"}}, nullptr);
  // Both reverts read the record as active, then meet at its claim.
  auto holder = pool().begin();
  // A row lock does not block plain reads in PostgreSQL, so both reverts can still see the record
  // as active. They stop when they try to claim it, which is the moment this test needs them both
  // to reach.
  holder.exec("SELECT 1 FROM workflow_change_journal WHERE workflow_run_id = $1 FOR UPDATE", {pg::uuid(run)});
  journal::RevertOutcome outcomes[2];
  std::thread reverts[2];
  // The index is captured by value because the loop moves on while the thread runs. Each thread
  // writes its own slot, and the slots are read only after the join, so no further locking is
  // needed.
  for (int i = 0; i < 2; ++i)
    reverts[i] = std::thread([&, i] { outcomes[i] = journal::revert_workflow_run(pool(), kUser, run, {}); });
  // Both must be waiting before the lock is released. Otherwise one revert could finish before the
  // other had read the record, and the race would not be tested.
  await_lock_waiters(pool(), 2);
  holder.rollback();
  for (auto& t : reverts) t.join();

  // Either thread may win the claim, so only the sum is fixed: 1 + 0 or 0 + 1. Both outcomes must
  // be summaries; losing the race is not an error.
  EXPECT_EQ(summary(outcomes[0]).reverted_count + summary(outcomes[1]).reverted_count, 1u);
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1 AND "
                      "data->>'title' = 'twice'",
                      {pg::uuid(type_)})
                .one()
                .get<std::int64_t>(0),
            1)
      << "the deleted row comes back once";
  EXPECT_EQ(active_records(run), 0);
}

TEST_F(RunRevert, TheRowItChecksStaysLockedUntilTheUndo) {
  const Uuid native = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
                          pool(), kUser,
                          {"Locked" + Uuid::v4().str().substr(0, 8), std::nullopt,
                           bj::parse(R"([{"name":"title","field_type":"text","required":false}])")},
                          std::nullopt)
                          .entity_type_id;
  // Both kinds of storage are tried, as a native type keeps its rows in a table of its own and the
  // lock has to hold there too.
  for (const Uuid& type : {type_, native}) {
    const auto row =
        rows::create_entity_row(pool(), kUser, type, {bj::object{{"title", "t"}}, std::nullopt}, "user")
            .row_id;
    auto tx = pool().begin();
    // The lock call also returns the row's data. A check made on that data stays true until this
    // transaction ends, which is what lets a revert compare first and write afterwards.
    EXPECT_EQ(rows::lock_entity_row(tx, kUser, row).data.at("title"), "t");
    // A write by anyone else waits for the lock: with a short lock timeout it gives up.
    auto writer = pool().begin();
    // SET LOCAL lasts until the end of this transaction, so the short time-out does not stay on
    // the connection once it goes back to the pool.
    writer.exec("SET LOCAL lock_timeout = '50ms'");
    try {
      // This overload runs inside the writer's transaction, where the time-out was set. The
      // overload without a transaction would not be bound by it.
      rows::update_entity_row(pool(), writer, kUser, row,
                              {bj::object{{"title", "u"}}, std::nullopt, std::nullopt});
      ADD_FAILURE() << "the write did not wait for the lock";
    } catch (const AppError& e) {
      // A lock time-out answers 409 naming what is busy.
      EXPECT_EQ(e.kind(), AppError::Kind::Conflict) << e.display();
      EXPECT_THAT(e.display(), testing::HasSubstr("is busy with other work")) << e.display();
    }
    // A lock time-out is an error that aborts the transaction in PostgreSQL, so it can only be
    // rolled back. The lock holder is then rolled back too, and the row must still have its first
    // title.
    writer.rollback();
    tx.rollback();
    EXPECT_EQ(title_of(row), "t");
  }
}

TEST_F(RunRevert, ALaterRunOnTheSameRowIsAConflictAndNothingIsUndone) {
  const auto first = run_of_user();
  const auto row = new_row("one");
  record_row(first, "entity_create", type_, row, nullptr, bj::object{{"title", "one"}});
  const auto later = run_of_user();
  record_row(later, "entity_update", type_, row, bj::object{{"title", "one"}}, bj::object{{"title", "two"}});
  // The row is really changed to "two", matching the later run's record. Without this the later
  // run's own revert further down would be refused as changed since.
  rows::update_entity_row(pool(), kUser, row,
                          {bj::value(bj::object{{"title", "two"}}), std::nullopt, std::nullopt});

  auto outcome = journal::revert_workflow_run(pool(), kUser, first, {});
  // This alternative of the outcome holds the records that stand in the way, so the entry names
  // the later run and not the one being reverted.
  ASSERT_TRUE(std::holds_alternative<std::vector<journal::JournalEntry>>(outcome));
  const auto& conflicts = std::get<std::vector<journal::JournalEntry>>(outcome);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].workflow_run_id, later);
  EXPECT_EQ(title_of(row), "two");
  EXPECT_EQ(active_records(first), 1);

  // Once the later run is undone, the first one can be.
  EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, later, {})).reverted_count, 1u);
  // The order works out by content: undoing the later run turns "two" back into "one", which is
  // what the first run recorded as created, so its row may now be deleted.
  EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, first, {})).reverted_count, 1u);
  EXPECT_FALSE(title_of(row));
}

TEST_F(RunRevert, RootsChangesSinceTheRunAndLinksStopSingleRecords) {
  // No roots: file records fail, row records are undone.
  const auto run = run_of_user();
  const auto file = root_ / "a.md";
  write_file(file, "new");
  record_file(run, "file_edit", file, std::string("old"), "new");
  const auto row = new_row("made");
  record_row(run, "entity_create", type_, row, nullptr, bj::object{{"title", "made"}});
  auto s = summary(journal::revert_workflow_run(pool(), kUser, run, {}));
  EXPECT_EQ(s.reverted_count, 1u);
  ASSERT_EQ(s.failed.size(), 1u);
  // The failures map a record's id to a message. A path outside the roots fails its own record and
  // leaves the rest of the run to be undone, so the row is gone while the file keeps its text.
  EXPECT_EQ(s.failed.begin()->second, "path " + file.string() + " is no longer inside an allowed write root");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_FALSE(title_of(row));

  // A file edited since the run (outside any run) is left alone and stays active.
  const auto run2 = run_of_user();
  const auto touched = root_ / "touched.md";
  // The text on disk differs from the recorded "run's text", and that comparison is what protects
  // the file. The second file covers the other branch, where undoing would mean deleting the
  // user's work instead of overwriting it.
  write_file(touched, "the user's own edit");
  record_file(run2, "file_edit", touched, std::string("old"), "run's text");
  const auto created = root_ / "created.md";
  write_file(created, "edited after the run");
  record_file(run2, "file_write", created, std::nullopt, "run's text");
  auto s2 = summary(journal::revert_workflow_run(pool(), kUser, run2, {root_.string()}));
  EXPECT_EQ(s2.reverted_count, 0u);
  ASSERT_EQ(s2.failed.size(), 2u);
  for (const auto& [id, message] : s2.failed) EXPECT_EQ(message, "changed since the run") << id;
  EXPECT_EQ(read_file(touched), "the user's own edit");
  EXPECT_EQ(read_file(created), "edited after the run");
  EXPECT_EQ(active_records(run2), 2);

  // A folder swapped for a link since the run: the write does not follow it.
  const auto run3 = run_of_user();
  const auto inside = root_ / "inside" / "f.md";
  write_file(inside, "run's text");
  record_file(run3, "file_edit", inside, std::string("old"), "run's text");
  const auto elsewhere = root_ / "elsewhere";
  // The file behind the link has exactly the text the run recorded, so comparing contents cannot
  // tell the two apart. Only refusing to go through the link keeps this file as it is.
  write_file(elsewhere / "f.md", "run's text");
  fs::remove_all(root_ / "inside");
  fs::create_directory_symlink(elsewhere, root_ / "inside");
  auto s3 = summary(journal::revert_workflow_run(pool(), kUser, run3, {root_.string()}));
  EXPECT_EQ(s3.reverted_count, 0u);
  ASSERT_EQ(s3.failed.size(), 1u);
  // The path still lies under the allowed root by its spelling, so it is the restore step that
  // fails here and not the root check.
  EXPECT_THAT(s3.failed.begin()->second, testing::StartsWith("file restore failed: "));
  EXPECT_EQ(read_file(elsewhere / "f.md"), "run's text");
  std::size_t files_there = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(elsewhere)) ++files_there;
  EXPECT_EQ(files_there, 1u) << "no temporary file left behind the link either";

  // A created file that is already gone counts as undone.
  const auto run4 = run_of_user();
  // The file is never written to disk. Undoing a creation means the file should not exist, and
  // that is already so.
  record_file(run4, "file_write", root_ / "never.md", std::nullopt, "x");
  EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, run4, {root_.string()})).reverted_count, 1u);
}

// A type with a few fields, a run and one of its agent sessions, for the writes of a run.
struct RunWrites {
  Uuid type;
  Uuid run;
  // The session's entry point id is the run, and this is the link by which a write is journaled
  // under it. Putting another session here takes the writes out of the run.
  Uuid session;
};

// No field is required, so a test may fill in just the ones it needs. The number field makes the
// revert restore something other than text.
constexpr const char* kRunFields = R"([{"name":"title","field_type":"text","required":false},
    {"name":"status","field_type":"text","required":false},
    {"name":"notes","field_type":"text","required":false},
    {"name":"score","field_type":"number","required":false}])";

// Here the records come from the services themselves, through an approved change or a direct tool
// call, so these tests cover what is recorded as well as how it is undone.
class RunWritesRevert : public RunRevert {
 protected:
  // Native (a table of its own) or shared.
  RunWrites setup(bool native) {
    RunWrites w;
    w.type =
        native
            ? zarvo_backend::services::entity_type_service::create_entity_type_with_group(
                  pool(), kUser,
                  {"Runs" + Uuid::v4().str().substr(0, 8), std::nullopt, bj::parse(kRunFields)}, std::nullopt)
                  .entity_type_id
            : zarvo_entity_test::create_shared_type(pool(), kUser, kRunFields, "S" + Uuid::v4().str());
    w.run = run_of_user();
    w.session =
        pool()
            .exec(
                "INSERT INTO agent_sessions (user_id, model, system_prompt, entry_point, entry_point_id) "
                "VALUES ($1, 'm', 's', 'workflow_run', $2) RETURNING session_id",
                {pg::uuid(kUser), pg::uuid(w.run)})
            .one()
            .get<Uuid>(0);
    return w;
  }
  Uuid make_row(const RunWrites& w, const bj::object& data) {
    return rows::create_entity_row(pool(), kUser, w.type, {bj::value(data), std::nullopt}, "user").row_id;
  }
  // No run or session is passed, so the edit leaves no record and stands for the user's own work.
  // The data names just the fields to change; the others keep their values.
  void user_edit(const Uuid& row, const bj::object& data) {
    rows::update_entity_row(pool(), kUser, row, {bj::value(data), std::nullopt, std::nullopt});
  }
  // A missing key and a stored null both read as null, so the checks need not know which of the
  // two a row uses for an empty field. A missing row throws instead.
  bj::value field(const Uuid& row, std::string_view name) {
    const auto data = rows::get_entity_row(pool(), kUser, row).data;
    const auto* v = data.as_object().if_contains(name);
    return v ? *v : bj::value(nullptr);
  }
  bool exists(const Uuid& row) {
    try {
      rows::get_entity_row(pool(), kUser, row);
      return true;
    } catch (const AppError&) {
      return false;
    }
  }
  // The agent's row tools in the run's session, with approval on or off.
  zarvo_backend::agent::tool::ToolResult tool(const RunWrites& w, std::string_view name, bj::object args,
                                              bool require_approval) {
    zarvo_backend::agent::tool::ToolContext ctx;
    ctx.db = shared_pool();
    ctx.user_id = kUser;
    // The tool call names no run; the session is what ties its write to one. With approval off the
    // write takes effect at once, without a pending change.
    ctx.session_id = w.session;
    ctx.tool_use_id = "toolu_9";
    ctx.require_approval = require_approval;
    // The type is filled in here, so callers pass only the remaining arguments.
    args["entity_type_id"] = w.type.str();
    return registry_.execute(name, bj::value(std::move(args)), ctx);
  }
  // A change the run's agent proposed, approved by the user.
  void approved(const RunWrites& w, const std::optional<Uuid>& row, std::string_view kind,
                const bj::object& data) {
    // As with the tools, the run is not named but found through the session given here. The row is
    // nullopt for a creation, since there is no row yet.
    auto change = zarvo_backend::services::pending_change_service::enqueue(
        pool(), kUser, w.type, row, kind, bj::value(data), std::nullopt, "agent", w.session,
        std::string("toolu_1"));
    zarvo_backend::services::pending_change_service::approve_change(
        pool(), kUser, change.change_id,
        zarvo_backend::services::verification_service::VerificationAction::Keep);
  }
  // Tells apart the two ways a revert can refuse: this one means rows no longer hold what the run
  // wrote, while the plain list of entries means a later run recorded changes to the same targets.
  static bool changed_since(const journal::RevertOutcome& o) {
    return std::holds_alternative<journal::ChangedSinceRun>(o);
  }
  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
};

// The run sets a row's status; the user then edits its notes. The revert sets back the status
// alone and keeps the user's note, for an approved change and for a direct write alike.
TEST_F(RunWritesRevert, AnUpdateIsUndoneKeyByKeyAndKeepsTheUsersEditOfAnotherField) {
  for (const bool native : {false, true}) {
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(std::string(native ? "native" : "shared") + (direct ? ", direct write" : ", approved"));
      // Every combination gets its own type, run and session, so no record carries over from one
      // round to the next.
      const auto w = setup(native);
      const auto row =
          make_row(w, {{"title", "Lamp"}, {"status", "new"}, {"score", 2.5}, {"notes", "first note"}});
      if (direct) {
        const auto r = tool(w, "update_row",
                            {{"row_id", row.str()}, {"data", {{"status", "done"}, {"score", 10}}}}, false);
        ASSERT_FALSE(r.is_error()) << r.content;
      } else {
        approved(w, row, "update", {{"status", "done"}, {"score", 10}});
      }
      EXPECT_EQ(field(row, "status"), "done");
      // The run wrote status and score, and this touches neither. An update is compared by the
      // keys it wrote, so the edit does not block the revert and must survive it.
      user_edit(row, {{"notes", "call the supplier"}});

      auto s = summary(journal::revert_workflow_run(pool(), kUser, w.run, {}));
      EXPECT_EQ(s.reverted_count, 1u);
      // The message is evaluated only if the check fails, which means the map then has an entry.
      // On success begin() is not dereferenced.
      EXPECT_TRUE(s.failed.empty()) << s.failed.begin()->second;
      EXPECT_EQ(field(row, "status"), "new");
      // Compared as a number and not as a JSON kind, since a number may be held as an integer or
      // as a double.
      EXPECT_EQ(field(row, "score").to_number<double>(), 2.5);
      EXPECT_EQ(field(row, "notes"), "call the supplier") << "the user's edit since the run stays";
      EXPECT_EQ(field(row, "title"), "Lamp");
    }
  }
}

// The user changes the very field the run wrote: the revert refuses as a whole and names the
// record; nothing is undone, not even the run's other rows.
TEST_F(RunWritesRevert, AFieldTheRunWroteAndTheUserChangedSinceRefusesTheRevert) {
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "shared");
    const auto w = setup(native);
    const auto edited = make_row(w, {{"status", "new"}});
    const auto other = make_row(w, {{"status", "new"}});
    // This row is untouched by the user and could be undone by itself. It is here to show that the
    // refusal is decided before anything is written.
    approved(w, other, "update", {{"status", "done"}});
    approved(w, edited, "update", {{"status", "done"}});
    user_edit(edited, {{"status", "blocked"}});

    auto outcome = journal::revert_workflow_run(pool(), kUser, w.run, {});
    ASSERT_TRUE(changed_since(outcome));
    const auto& records = std::get<journal::ChangedSinceRun>(outcome).records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target_row_id, edited);
    EXPECT_EQ(field(edited, "status"), "blocked");
    EXPECT_EQ(field(other, "status"), "done");
    // Both records are still active after the refusal, so the same revert can be tried again once
    // the row is put right.
    EXPECT_EQ(active_records(w.run), 2);

    // Set back by hand, the revert goes through.
    user_edit(edited, {{"status", "done"}});
    // The status is "done" again, equal to what the run wrote. The check looks at the present
    // value, not at whether the row was edited in between.
    EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, w.run, {})).reverted_count, 2u);
    EXPECT_EQ(field(edited, "status"), "new");
    EXPECT_EQ(field(other, "status"), "new");
  }
}

// A row the run created is deleted only while it holds exactly what the run wrote: a field the
// user filled in since keeps it. A row the run created and then updated goes back in two steps.
TEST_F(RunWritesRevert, ACreatedRowIsDeletedOnlyWhileNothingDiffersFromWhatTheRunWrote) {
  for (const bool native : {false, true}) {
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(std::string(native ? "native" : "shared") + (direct ? ", direct write" : ", approved"));
      const auto w = setup(native);
      const bj::object data{{"title", "Desk"}, {"score", 4}};
      if (direct)
        ASSERT_FALSE(tool(w, "create_row", {{"data", data}}, false).is_error());
      else
        approved(w, std::nullopt, "create", data);
      const auto entries = journal::list_for_run(pool(), kUser, w.run);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].mutation_kind, "entity_create");
      // The tool or the approval chose the row's id, so the test takes it from the record.
      const auto row = *entries[0].target_row_id;
      // The run never wrote notes, yet filling them in blocks the revert. Deleting the row would
      // lose this text, so a created row is compared as a whole, unlike an update, where only the
      // written keys count.
      user_edit(row, {{"notes", "keep me"}});

      EXPECT_TRUE(changed_since(journal::revert_workflow_run(pool(), kUser, w.run, {})));
      EXPECT_TRUE(exists(row));
      // A field set to null counts the same as one never filled in, so the row matches the record
      // again.
      user_edit(row, {{"notes", nullptr}});
      EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, w.run, {})).reverted_count, 1u);
      EXPECT_FALSE(exists(row));
    }
    // Created, then updated by the same run: the update is undone first, then the row goes.
    const auto w = setup(native);
    ASSERT_FALSE(tool(w, "create_row", {{"data", {{"title", "Chair"}}}}, false).is_error());
    const auto row = *journal::list_for_run(pool(), kUser, w.run).at(0).target_row_id;
    ASSERT_FALSE(
        tool(w, "update_row", {{"row_id", row.str()}, {"data", {{"status", "placed"}}}}, false).is_error());
    // Undoing the update takes away "placed" and leaves just the title, as the creation recorded
    // it. Were the creation checked first, the status would make the row look changed.
    auto s = summary(journal::revert_workflow_run(pool(), kUser, w.run, {}));
    EXPECT_EQ(s.reverted_count, 2u);
    EXPECT_FALSE(exists(row));
  }
}

// A write and its record are one: a journal that refuses the record leaves the row untouched.
TEST_F(RunWritesRevert, ARunsDirectWriteStandsOrFallsWithItsRecord) {
  // The shared kind is needed because the count below reads custom_entity_rows.
  const auto w = setup(false);
  const auto row = make_row(w, {{"status", "new"}});
  pool().exec(
      "CREATE FUNCTION refuse_journal() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'journal refused'; END $$");
  // The trigger raises before the journal insert, which aborts the transaction around it. If the
  // row were written in a separate transaction, its change would survive the failed record.
  pool().exec(
      "CREATE TRIGGER refuse_journal BEFORE INSERT ON workflow_change_journal FOR EACH ROW EXECUTE FUNCTION "
      "refuse_journal()");
  const auto refused = tool(w, "update_row", {{"row_id", row.str()}, {"data", {{"status", "done"}}}}, false);
  const auto refused_create = tool(w, "create_row", {{"data", {{"title", "never"}}}}, false);
  // The trigger goes before the function, since PostgreSQL refuses to drop a function that a
  // trigger still depends on. The results were stored first, so a failing check cannot leave the
  // trigger in place.
  pool().exec("DROP TRIGGER refuse_journal ON workflow_change_journal");
  pool().exec("DROP FUNCTION refuse_journal()");
  EXPECT_TRUE(refused.is_error());
  EXPECT_TRUE(refused_create.is_error());
  EXPECT_EQ(field(row, "status"), "new");
  // The one row is the one made at the start. A second would mean that the refused creation had
  // left its row behind.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1", {pg::uuid(w.type)})
                .one()
                .get<std::int64_t>(0),
            1);

  // Outside any run (a chat's session) a direct write has no record and needs none.
  const auto chat =
      pool()
          .exec(
              "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') "
              "RETURNING session_id",
              {pg::uuid(kUser)})
          .one()
          .get<Uuid>(0);
  // Only the session differs from the run's writes, so the missing record below is due to the
  // session alone.
  auto in_chat = w;
  in_chat.session = chat;
  ASSERT_FALSE(
      tool(in_chat, "update_row", {{"row_id", row.str()}, {"data", {{"status", "chat"}}}}, false).is_error());
  EXPECT_EQ(field(row, "status"), "chat");
  // Counted by row and over all runs, so a record filed under some other run would be noticed too.
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM workflow_change_journal WHERE target_row_id = $1", {pg::uuid(row)})
          .one()
          .get<std::int64_t>(0),
      0);
}

// The run's own end-of-run update is journaled under the run and reverted like any other write;
// a revert with nothing to undo says why.
TEST_F(RunWritesRevert, TheRunsOwnUpdateIsJournaledAndAnEmptyRevertSaysWhy) {
  const auto w = setup(true);
  const auto row = make_row(w, {{"status", "new"}});
  // The run writes here without an agent session, so its own id is passed as the writer's.
  journal::update_row_journaled(pool(), kUser, {"workflow", w.run, std::nullopt}, row,
                                {bj::value(bj::object{{"status", "processed"}}), std::nullopt, std::nullopt});
  const auto entries = journal::list_for_run(pool(), kUser, w.run);
  ASSERT_EQ(entries.size(), 1u);
  // With no agent session behind the write, the record carries the run's id in this field. Code
  // that reads session_id from a journal entry cannot assume it names an agent session.
  EXPECT_EQ(entries[0].session_id, w.run);
  // The after state holds just the keys that were written, not the whole row. This is what allows
  // an update to be undone field by field.
  EXPECT_EQ(entries[0].new_state, (bj::value(bj::object{{"status", "processed"}})));
  EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, w.run, {})).reverted_count, 1u);
  EXPECT_EQ(field(row, "status"), "new");

  // Both reverts undo nothing, but the message depends on whether the run has records at all: here
  // they exist and are all undone, while the fresh run below has none.
  EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, w.run, {})).message,
            "Every change this run recorded has been reverted already.");
  EXPECT_EQ(summary(journal::revert_workflow_run(pool(), kUser, run_of_user(), {})).message,
            "This run recorded no changes, so there is nothing to revert.");
}

TEST_F(RunRevert, AtomicWriteRevertKeepsTheModeAndRefusesBadTargets) {
  const auto target = root_ / "mode.md";
  write_file(target, "x");
  // Reading and writing for the owner alone, so a restored file that fell back to a wider default
  // mode would show up in the check below.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // No value means success; otherwise the result is the error text.
  EXPECT_EQ(journal::atomic_write_revert(target.string(), "restored"), std::nullopt);
  EXPECT_EQ(read_file(target), "restored");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(journal::atomic_write_revert("/", "x"), "target has no parent directory");
  // The temporary file goes into the target's own folder, and a missing folder is not created, so
  // the first step already fails. If the call succeeded, value_or would give an empty string and
  // the match would fail.
  EXPECT_THAT(journal::atomic_write_revert((root_ / "missing" / "f.md").string(), "x").value_or(""),
              testing::StartsWith("write tmp: No such file or directory"));
}

class RunRoutes : public RunRevert {
 protected:
  void SetUp() override {
    RunRevert::SetUp();
    // The backend uses the same database as the fixture's helpers, so the records they write are
    // visible to the routes.
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  // The backend is stopped here and not left to the destructor. Members are destroyed in reverse
  // order, so user_env_ would otherwise be undone while the backend was still running.
  void TearDown() override { backend_.reset(); }
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) {
    return zarvo_test::http_request(method, backend_->url(path), {{"content-type", "application/json"}},
                                    body);
  }
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
  // Set when the fixture is constructed, so it is in effect before SetUp starts the backend.
  zarvo_auth_test::ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
};

TEST_F(RunRoutes, JournalAndRevertOverHttp) {
  const auto run = run_of_user();
  const auto file = root_ / "r.md";
  write_file(file, "new");
  record_file(run, "file_edit", file, std::string("old"), "new");

  auto listed = call("GET", "/api/automation/runs/" + run.str() + "/journal");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto json = bj::parse(listed.body);
  EXPECT_EQ(json.at("run_id"), bj::value(run.str()));
  ASSERT_EQ(json.at("entries").as_array().size(), 1u);
  EXPECT_EQ(json.at("entries").at(0).at("target_path"), bj::value(file.string()));
  // An unknown run is an error and not an empty list, so a caller can tell it from a run that
  // recorded nothing.
  EXPECT_EQ(call("GET", "/api/automation/runs/" + Uuid::v4().str() + "/journal").status, 404);

  auto reverted = call("POST", "/api/automation/runs/" + run.str() + "/revert",
                       R"({"allowed_fs_write_roots":[")" + root_.string() + "\"]}");
  ASSERT_EQ(reverted.status, 200) << reverted.body;
  // The four members in their order, no message.
  EXPECT_EQ(reverted.body,
            R"({"reverted_count":1,"by_kind":{"file_edit":1},"skipped_non_revertable":[],"failed":{}})");
  EXPECT_EQ(read_file(file), "old");

  const auto first = run_of_user();
  const auto row = new_row("one");
  record_row(first, "entity_create", type_, row, nullptr, bj::object{{"title", "one"}});
  // The row itself keeps "one". The later run's record is enough for the refusal, which looks in
  // the journal for newer changes to the same target.
  record_row(run_of_user(), "entity_update", type_, row, bj::object{{"title", "one"}},
             bj::object{{"title", "two"}});
  auto refused = call("POST", "/api/automation/runs/" + first.str() + "/revert", "{}");
  ASSERT_EQ(refused.status, 409) << refused.body;
  auto conflict = bj::parse(refused.body);
  EXPECT_EQ(conflict.at("message"),
            bj::value("Cannot revert — these targets were modified by a later workflow run. "
                      "Revert that run first, then retry."));
  EXPECT_EQ(conflict.at("conflicts").as_array().size(), 1u);
  EXPECT_EQ(call("POST", "/api/automation/runs/" + Uuid::v4().str() + "/revert", "{}").status, 404);

  // A run with nothing recorded says so; a row changed since the run is refused with the run's
  // own record.
  auto nothing = call("POST", "/api/automation/runs/" + run_of_user().str() + "/revert", "{}");
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  // Compared as parsed values, so the order of the members does not matter here. The message
  // member is present because nothing was undone.
  EXPECT_EQ(bj::parse(nothing.body),
            bj::parse(R"({"reverted_count":0,"by_kind":{},"skipped_non_revertable":[],"failed":{},)"
                      R"("message":"This run recorded no changes, so there is nothing to revert."})"));
  const auto third = run_of_user();
  const auto edited = new_row("user's title");
  // The row's title is neither of the two the record knows, so it counts as changed after the run
  // wrote it.
  record_row(third, "entity_update", type_, edited, bj::object{{"title", "old"}},
             bj::object{{"title", "run's title"}});
  auto changed = call("POST", "/api/automation/runs/" + third.str() + "/revert", "{}");
  ASSERT_EQ(changed.status, 409) << changed.body;
  // Both refusals answer 409 with a conflicts list, so the message is what tells the user whether
  // to revert another run or to undo edits by hand.
  EXPECT_EQ(bj::parse(changed.body).at("message"),
            bj::value("Cannot revert — these rows were changed after this run wrote them. Undo those changes "
                      "first, then retry."));
  EXPECT_EQ(bj::parse(changed.body).at("conflicts").at(0).at("workflow_run_id"), bj::value(third.str()));
  EXPECT_EQ(title_of(edited), "user's title");
}

}  // namespace
