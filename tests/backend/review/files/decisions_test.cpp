// Reject, retry and revert over HTTP with real files; moves and the clean-up of the old
// location; the journal of a workflow run's change; the start-up sweep.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/review/files/pending_fs_support.hpp"

namespace zarvo_pending_fs_test {
namespace {

// Drives each decision through the HTTP handlers against real files, then checks three things: the
// answer's status and message, the row read back through the service, and the bytes on disk. A
// refused decision has to leave the row and the file as they were, so many tests reuse the same
// change after the refusal, once its cause is gone.
class Decisions : public PendingFsSuite {
 protected:
  // Without a body, a revert is sent with no body at all; for the other actions even an empty
  // string is passed on as the body.
  HttpAnswer post(const Uuid& id, const std::string& action, const std::string& body = "") const {
    const auto path = "/api/filesystem/pending-changes/" + id.str() + "/" + action;
    return body.empty() && action == "revert" ? call("POST", path) : call("POST", path, body);
  }
};

// Each change recorded the text it replaced: the first holds v0, the second v1. Undoing them
// therefore works only newest first, v2 to v1 to v0; putting v0 back while v2 stands would lose
// the second change.
TEST_F(Decisions, RevertingTheOlderOfTwoAppliedChangesIsRefusedUntilTheNewerIsReverted) {
  auto path = file("plan.md.txt");
  zarvo_test::write_file(path, "v0");
  auto a = propose(path, "v1");
  ASSERT_EQ(status_of(approve(a)), "applied");
  auto b = propose(path, "v2");
  ASSERT_EQ(status_of(approve(b)), "applied");
  auto refused = post(a, "revert");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(
      message(refused),
      "A newer change to this file was applied after this one; reverting would discard that later work. "
      "Reject or revert the newer change first.");
  EXPECT_EQ(zarvo_test::read_file(path), "v2");
  auto rb = post(b, "revert");
  EXPECT_EQ(status_of(rb), "rolled_back") << rb.body;
  EXPECT_EQ(zarvo_test::read_file(path), "v1");
  EXPECT_EQ(status_of(post(a, "revert")), "rolled_back");
  EXPECT_EQ(zarvo_test::read_file(path), "v0");
  // Counts files left in the root under the undo prefix, so neither the refused nor the two
  // completed reverts may leave a working file behind.
  EXPECT_EQ(leftovers(root_, ".zarvo-undo-"), 0);
  auto twice = post(a, "revert");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(message(twice), "Change is in status 'rolled_back'; only 'applied' changes can be reverted");
}

// A revert goes ahead only while the file still holds what the change wrote. On a mismatch the
// answer is 409, the edit survives and the change stays applied, so it can still be reverted
// later.
TEST_F(Decisions, RevertAfterAHandEditIsRefusedAndTheFileKeptIntact) {
  auto path = file("hand.txt");
  zarvo_test::write_file(path, "before");
  auto id = propose(path, "agent");
  ASSERT_EQ(status_of(approve(id)), "applied");
  zarvo_test::write_file(path, "the user's edit");
  auto answer = post(id, "revert");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(zarvo_test::read_file(path), "the user's edit");
  EXPECT_EQ(service::get(pool(), user_, id).status, "applied");

  // A created file goes only while unchanged.
  auto created = file("created.txt");
  auto c = propose(created, "made");
  ASSERT_EQ(status_of(approve(c)), "applied");
  zarvo_test::write_file(created, "made, then edited");
  EXPECT_EQ(post(c, "revert").status, 409);
  EXPECT_TRUE(fs::exists(created));
  // Writing the same bytes again is enough for the revert to go through: what counts is the
  // content, not that the file was touched in between. As nothing existed before this change,
  // undoing it deletes the file.
  zarvo_test::write_file(created, "made");
  EXPECT_EQ(status_of(post(c, "revert")), "rolled_back");
  EXPECT_FALSE(fs::exists(created));
}

// For a command's change the disk is ahead of the decision: the output is already there while the
// row is still pending. Rejecting with restore_content puts previous_content back, or removes the
// file when no previous content was recorded.
TEST_F(Decisions, CommandRestoreTouchesTheDiskOnlyWhileTheFileHoldsTheCommandsOutput) {
  // The command already wrote "after" over "before".
  auto path = file("cmd.txt");
  zarvo_test::write_file(path, "after");
  service::WriteProposal p;
  p.path = path;
  p.proposed_content = "after";
  p.previous_content = "before";
  p.source_type = "command";
  auto edited = service::enqueue_write(pool(), user_, p).change_id;
  zarvo_test::write_file(path, "after, edited by hand");
  auto refused = post(edited, "reject", R"({"restore_content":true})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(zarvo_test::read_file(path), "after, edited by hand");
  // The refused restore must not settle the change: it stays pending, and the same id is rejected
  // successfully below once the file holds the output again.
  EXPECT_EQ(service::get(pool(), user_, edited).status, "pending");

  zarvo_test::write_file(path, "after");
  auto restored = post(edited, "reject", R"({"reason":"no","restore_content":true})");
  EXPECT_EQ(status_of(restored), "rejected") << restored.body;
  EXPECT_EQ(json(restored).at("rejection_reason").as_string(), "no");
  EXPECT_EQ(zarvo_test::read_file(path), "before");
  EXPECT_EQ(leftovers(root_, ".zarvo-restore-"), 0);

  // A file the command created goes; one already gone is fine.
  for (bool present : {true, false}) {
    auto made = file(present ? "made.txt" : "vanished.txt");
    if (present) zarvo_test::write_file(made, "out");
    // previous_content is left unset here, which marks the file as one the command created. In the
    // second pass the file is already absent, and the rejection still succeeds because the wanted
    // end state is reached.
    service::WriteProposal q;
    q.path = made;
    q.proposed_content = "out";
    q.source_type = "command";
    auto id = service::enqueue_write(pool(), user_, q).change_id;
    EXPECT_EQ(status_of(post(id, "reject", R"({"restore_content":true})")), "rejected");
    EXPECT_FALSE(fs::exists(made));
  }

  // An agent's pending change never touched the disk: the flag leaves the file alone.
  zarvo_test::write_file(file("agent.txt"), "disk");
  auto agent = propose(file("agent.txt"), "proposal");
  zarvo_test::write_file(file("agent.txt"), "disk, edited");
  EXPECT_EQ(status_of(post(agent, "reject", R"({"restore_content":true})")), "rejected");
  EXPECT_EQ(zarvo_test::read_file(file("agent.txt")), "disk, edited");
  // An empty JSON object asks for a plain rejection, so the 409 comes from the change's status
  // alone.
  auto again = post(agent, "reject", "{}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message(again), "Change is in status 'rejected'; only 'pending' changes can be rejected");
}

// Forces one interleaving of two requests: the rejection is held just before its file write, the
// approval is started, and only then is the rejection let go. If the approval could slip in
// between, the disk and the row would disagree about the outcome.
TEST_F(Decisions, AnApprovalDuringARestoringRejectionWaitsAndFindsTheChangeRejected) {
  // The command already wrote "after" over "before".
  auto path = file("raced.txt");
  zarvo_test::write_file(path, "after");
  service::WriteProposal p;
  p.path = path;
  p.proposed_content = "after";
  p.previous_content = "before";
  p.source_type = "command";
  auto id = service::enqueue_write(pool(), user_, p).change_id;

  // The rejection stops just before it puts the old text back, until the approval sent in
  // that moment has answered or waits on the change.
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, go = false;
  // Runs on the thread doing the file write and parks it there. Other paths pass straight through,
  // and once go is true it stays true, so a later call for this path would not block either.
  service::set_before_commit_hook([&](std::string_view at) {
    if (at != path) return;
    std::unique_lock lock(m);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  HttpAnswer rejected, approved;
  // Polled by the main thread without the mutex, hence atomic. The two answers are plain objects
  // and are read only after both threads are joined.
  std::atomic<bool> approve_done{false};
  std::thread reject_thread([&] { rejected = post(id, "reject", R"({"restore_content":true})"); });
  {
    std::unique_lock lock(m);
    // The approval must not start before the rejection has reached the hook; otherwise it could
    // win the race and the test would check a different order.
    cv.wait(lock, [&] { return reached; });
  }
  std::thread approve_thread([&] {
    approved = approve(id);
    approve_done = true;
  });
  // Asks PostgreSQL whether some session is waiting on a lock while running the approval's UPDATE.
  // The pattern is anchored at the start of the text, so this SELECT, which contains the same
  // words, doesn't count itself.
  auto approval_waits = [&] {
    return pool()
               .exec(
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                   "AND query LIKE 'UPDATE pending_filesystem_changes SET status = ''approved''%'")
               .one()
               .get<std::int64_t>(0) > 0;
  };
  while (!approve_done && !approval_waits()) std::this_thread::yield();
  {
    // Setting the flag under the mutex keeps the wake-up from being lost between the hook's check
    // of go and its going to sleep.
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  reject_thread.join();
  approve_thread.join();

  EXPECT_EQ(rejected.status, 200) << rejected.body;
  // Once the rejection is through, the approval no longer finds a pending change and answers 409,
  // without writing the proposed text over the restored one.
  EXPECT_EQ(approved.status, 409) << approved.body;
  EXPECT_EQ(service::get(pool(), user_, id).status, "rejected");
  EXPECT_EQ(zarvo_test::read_file(path), "before") << "the restore and the decision agree";
}

TEST_F(Decisions, RetryAppliesAFailedChangeOnceItsCauseIsGone) {
  // Canonical, so that the path carries no symbolic links. The folder lies outside the roots the
  // default body allows, which makes the first approval fail.
  auto elsewhere = fs::canonical(tmp_.path).string() + "/elsewhere";
  fs::create_directories(elsewhere);
  auto id = propose(elsewhere + "/r.txt", "retried");
  EXPECT_EQ(status_of(approve(id)), "failed");
  auto pending = propose(file("p.txt"), "p");
  auto wrong = post(pending, "retry", roots_body());
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(message(wrong), "Only 'failed' changes can be retried; this one is 'pending'");
  // A retry that meets the same obstacle ends as failed again, not in some in-between status, so
  // the next retry, with the folder listed as a write root, can still apply it.
  auto still = post(id, "retry", roots_body());
  EXPECT_EQ(status_of(still), "failed");
  auto retried = post(id, "retry", R"({"fs_write_roots":[")" + elsewhere + R"("]})");
  EXPECT_EQ(status_of(retried), "applied") << retried.body;
  EXPECT_EQ(zarvo_test::read_file(elsewhere + "/r.txt"), "retried");

  // While a newer change of the path waits, the reset is refused and the change stays failed.
  auto blocked = propose(file("b.txt"), "b1", "agent", {fs::canonical(tmp_.path).string() + "/nowhere"});
  EXPECT_EQ(status_of(approve(blocked)), "failed");
  auto newer = propose(file("b.txt"), "b2");
  // Unlike the wrong-status case above, this refusal comes back as a database error with 500, not
  // 409. Neither row may change: the older stays failed and the newer stays pending.
  auto refused = post(blocked, "retry", roots_body());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json(refused).at("error").at("code").as_string(), "DATABASE_ERROR");
  EXPECT_EQ(service::get(pool(), user_, blocked).status, "failed");
  EXPECT_EQ(service::get(pool(), user_, newer).status, "pending");
}

TEST_F(Decisions, MovingAFolderFailsThePendingChangesUnderItOnly) {
  fs::create_directories(file("my_notes/deep"));
  // In an SQL LIKE pattern an underscore matches any character, so an unescaped 'my_notes/%' would
  // also match this folder. Everything placed under it must survive the move's clean-up.
  fs::create_directories(file("myXnotes"));
  zarvo_test::write_file(file("my_notes/a.md"), "a");
  auto child = propose(file("my_notes/a.md"), "a2");
  auto deep = propose(file("my_notes/deep/b.txt"), "b");
  auto look_alike = propose(file("myXnotes/c.txt"), "c");
  pool().exec("INSERT INTO file_verifications (user_id, canonical_path) VALUES ($1, $2), ($1, $3), ($1, $4)",
              {pg::uuid(user_), pg::text(file("my_notes")), pg::text(file("my_notes/a.md")),
               pg::text(file("myXnotes/c.txt"))});
  // The search index's rows of the folder, what lies under it and a look-alike neighbour.
  for (const auto& path : {file("my_notes"), file("my_notes/a.md"), file("myXnotes/c.txt")}) {
    pool().exec(
        "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding) VALUES ('file', "
        "jsonb_build_object('absolute_path', $1::text), 'text', array_fill(0::real, ARRAY[1024]))",
        {pg::text(path)});
    pool().exec(
        "INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) VALUES ($1, $1, 'binary')",
        {pg::text(path)});
  }
  auto move = propose_move(file("my_notes"), file("archive"), false);
  // Set up before the approval, so that clean-up messages logged while it runs are caught.
  zarvo_auth_test::LogLines logs;
  auto answer = approve(move);
  ASSERT_EQ(status_of(answer), "applied") << answer.body;
  EXPECT_TRUE(fs::exists(file("archive/a.md")));
  EXPECT_FALSE(fs::exists(file("my_notes")));
  for (const auto& id : {child, deep}) {
    auto c = service::get(pool(), user_, id);
    EXPECT_EQ(c.status, "failed");
    EXPECT_EQ(c.failure_reason, "Parent directory was changed before approval");
  }
  EXPECT_EQ(service::get(pool(), user_, look_alike).status, "pending");
  auto marks =
      pool().exec("SELECT canonical_path FROM file_verifications WHERE user_id = $1", {pg::uuid(user_)});
  ASSERT_EQ(marks.size(), 1);
  EXPECT_EQ(marks[0].get<std::string>(0), file("myXnotes/c.txt"));
  // The search index forgets the folder and what lay under it, nothing else, and no clean-up
  // statement failed.
  const auto index_rows = [&](const std::string& path, bool under) {
    // Compares the leading characters literally instead of using LIKE, so the check itself can't
    // confuse the look-alike with the folder. For my_notes it counts the folder's own rows as well
    // as those of my_notes/a.md.
    const std::string test = under ? "left(p, length($1)) = $1" : "p = $1";
    return pool()
        .exec(
            "SELECT (SELECT count(*) FROM rag_chunks, LATERAL (SELECT source_ref->>'absolute_path' AS p) x "
            "WHERE " +
                test +
                ") + (SELECT count(*) FROM rag_skipped_files, LATERAL (SELECT file_path AS p) x "
                "WHERE " +
                test + ")",
            {pg::text(path)})
        .one()
        .get<std::int64_t>(0);
  };
  EXPECT_EQ(index_rows(file("my_notes"), true), 0);
  EXPECT_EQ(index_rows(file("myXnotes/c.txt"), false), 2);
  EXPECT_TRUE(logs.matching("[fs-cleanup] ").empty());

  // The move is undone by renaming it back, never over what stands at the old place.
  fs::create_directories(file("my_notes"));
  auto blocked = post(move, "revert");
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  EXPECT_TRUE(fs::exists(file("archive/a.md")));
  fs::remove(file("my_notes"));
  EXPECT_EQ(status_of(post(move, "revert")), "rolled_back");
  EXPECT_EQ(zarvo_test::read_file(file("my_notes/a.md")), "a");
}

TEST_F(Decisions, AMoveOfAFileChecksItsHashAndItsDestination) {
  zarvo_test::write_file(file("from.txt"), "moving");
  auto id = propose_move(file("from.txt"), file("to/into.txt"));
  // The destination's parent doesn't exist yet; the row is given the list of directories to create
  // before it is approved.
  pool().exec("UPDATE pending_filesystem_changes SET creates_directories = $1 WHERE change_id = $2",
              {pg::text_array({file("to")}), pg::uuid(id)});
  auto answer = approve(id);
  ASSERT_EQ(status_of(answer), "applied") << answer.body;
  EXPECT_EQ(zarvo_test::read_file(file("to/into.txt")), "moving");
  EXPECT_FALSE(fs::exists(file("from.txt")));

  zarvo_test::write_file(file("s.txt"), "one");
  auto drift = propose_move(file("s.txt"), file("t.txt"));
  // Both texts are three bytes long, so the size gives nothing away and only a comparison of
  // content can notice the change.
  zarvo_test::write_file(file("s.txt"), "two");
  EXPECT_EQ(reason_of(approve(drift)),
            "Source changed on disk since the move was proposed. Reject this change and have the agent "
            "re-propose.");
  EXPECT_FALSE(fs::exists(file("t.txt")));
}

TEST_F(Decisions, AChangeOfAWorkflowRunWritesOneJournalRow) {
  // A run row: sessions name their run by its id.
  auto workflow =
      pool()
          .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'w') RETURNING workflow_id",
                {pg::uuid(user_)})
          .one()
          .get<Uuid>(0);
  auto run =
      pool()
          .exec("INSERT INTO unified_workflow_runs (workflow_id, user_id) VALUES ($1, $2) RETURNING run_id",
                {pg::uuid(workflow), pg::uuid(user_)})
          .one()
          .get<Uuid>(0);
  // The link from change to run goes through the session: entry_point says 'workflow_run' and
  // entry_point_id holds the run's id. The plain session below has neither, so its change is
  // applied but not journaled.
  auto session =
      pool()
          .exec(
              "INSERT INTO agent_sessions (user_id, model, system_prompt, entry_point, entry_point_id) "
              "VALUES ($1, 'm', 's', 'workflow_run', $2) RETURNING session_id",
              {pg::uuid(user_), pg::uuid(run)})
          .one()
          .get<Uuid>(0);
  auto plain = pool()
                   .exec(
                       "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') "
                       "RETURNING session_id",
                       {pg::uuid(user_)})
                   .one()
                   .get<Uuid>(0);
  zarvo_test::write_file(file("j.txt"), "old");
  auto id = propose(file("j.txt"), "new", "agent", {}, session);
  ASSERT_EQ(status_of(approve(id)), "applied");
  ASSERT_EQ(status_of(approve(propose(file("k.txt"), "k", "agent", {}, plain))), "applied");
  // Filtered by user alone, so a stray row for k.txt would show up and break the count of one.
  auto rows = pool().exec(
      "SELECT workflow_run_id, session_id, mutation_kind, target_path, previous_state::text, new_state::text "
      "FROM workflow_change_journal WHERE user_id = $1",
      {pg::uuid(user_)});
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].get<Uuid>(0), run);
  EXPECT_EQ(rows[0].get<Uuid>(1), session);
  EXPECT_EQ(rows[0].get<std::string>(2), "file_write");
  EXPECT_EQ(rows[0].get<std::string>(3), file("j.txt"));
  // Compared as exact text, key order and spacing included. Both states say existed because the
  // file was there before the write.
  EXPECT_EQ(rows[0].get<std::string>(4), R"({"content": "old", "existed": true})");
  EXPECT_EQ(rows[0].get<std::string>(5), R"({"content": "new", "existed": true})");
}

TEST_F(Decisions, ListsFilterBySessionAndStatusAndTheSummaryGroups) {
  // A fresh id for which no session row is inserted here; the changes are still grouped under it,
  // and the summary gives a null title.
  auto session = Uuid::v4();
  auto a = propose(file("l1.txt"), "1", "agent", {}, session);
  propose(file("l2.txt"), "2", "agent", {}, session);
  approve(a);
  auto all = call("GET", "/api/filesystem/pending-changes?session_id=" + session.str());
  EXPECT_EQ(json(all).at("data").as_array().size(), 2u);
  auto applied = call("GET", "/api/filesystem/pending-changes?status=applied&session_id=" + session.str());
  ASSERT_EQ(json(applied).at("data").as_array().size(), 1u);
  EXPECT_EQ(json(applied).at("data").as_array()[0].at("change_id").as_string(), a.str());
  // The status filter is case-sensitive, and an unknown value yields an empty list instead of an
  // error, whereas a malformed session id is answered with 400.
  EXPECT_EQ(call("GET", "/api/filesystem/pending-changes?status=Applied").body, R"({"data":[]})");
  EXPECT_EQ(call("GET", "/api/filesystem/pending-changes?session_id=nope").status, 400);
  auto sessions = json(call("GET", "/api/filesystem/pending-changes/sessions")).at("data").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  // The summary counts changes of any status here: one is applied, the other still pending.
  EXPECT_EQ(sessions[0].at("change_count").as_int64(), 2);
  EXPECT_TRUE(sessions[0].at("title").is_null());
}

// Two files get the same proposed text and differ only in the user's verification mark. With the
// mark and "keep", the review fields survive; without it, is_validated is turned to false and
// last_reviewed_by is dropped. Both gain the agent as author.
TEST_F(Decisions, MarkdownIsStampedAndTheVerificationActionDecidesTheMark) {
  const std::string validated = "---\nis_validated: true\nlast_reviewed_by: ann\n---\nbody\n";
  auto verified = file("kept.md");
  auto unverified = file("plain.md");
  pool().exec("INSERT INTO file_verifications (user_id, canonical_path) VALUES ($1, $2)",
              {pg::uuid(user_), pg::text(verified)});
  auto a = propose(verified, validated);
  auto b = propose(unverified, validated);
  // The argument is a JSON fragment with its own leading comma, spliced in after the roots.
  EXPECT_EQ(status_of(approve(a, roots_body(R"(,"verification_action":"keep")"))), "applied");
  EXPECT_EQ(status_of(approve(b)), "applied");
  EXPECT_EQ(zarvo_test::read_file(verified),
            "---\nis_validated: true\nlast_reviewed_by: ann\nauthors:\n  - name: agent\n    kind: "
            "agent\n---\nbody\n");
  EXPECT_EQ(zarvo_test::read_file(unverified),
            "---\nis_validated: false\nauthors:\n  - name: agent\n    kind: agent\n---\nbody\n");
  // The stored proposal stays as proposed; a revert compares against what was written.
  EXPECT_EQ(service::get(pool(), user_, a).proposed_content, validated);
  auto c = propose(verified, "---\nauthors: [{name: agent, kind: agent}]\n---\nv2\n");
  EXPECT_EQ(status_of(approve(c, roots_body(R"(,"verification_action":"clear")"))), "applied");
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM file_verifications WHERE user_id = $1", {pg::uuid(user_)})
                .one()
                .get<std::int64_t>(0),
            0);
  // Brings back the text the first approval wrote. The 19 characters checked are the 4 of the
  // opening fence line, the 14 of "is_validated: " and the t of true.
  EXPECT_EQ(status_of(post(c, "revert")), "rolled_back");
  EXPECT_EQ(zarvo_test::read_file(verified).substr(0, 19), "---\nis_validated: t");
}

TEST_F(Decisions, TheStartUpSweepFailsChangesLeftApproved) {
  auto id = propose(file("stuck.txt"), "s");
  // Puts the row straight into the state a server stopping in mid-approval would leave: approved,
  // with nothing written to disk.
  pool().exec("UPDATE pending_filesystem_changes SET status = 'approved' WHERE change_id = $1",
              {pg::uuid(id)});
  // The sweep takes no user, so rows of others may be counted too; hence at least one, not exactly
  // one.
  EXPECT_GE(service::sweep_interrupted_approvals(pool()), 1);
  auto c = service::get(pool(), user_, id);
  EXPECT_EQ(c.status, "failed");
  EXPECT_EQ(c.failure_reason, "Interrupted by server restart");
  // Ending as failed, not pending, is what lets the user pick the change up again through retry.
  EXPECT_EQ(status_of(post(id, "retry", roots_body())), "applied");
  EXPECT_EQ(zarvo_test::read_file(file("stuck.txt")), "s");
}

}  // namespace
}  // namespace zarvo_pending_fs_test
