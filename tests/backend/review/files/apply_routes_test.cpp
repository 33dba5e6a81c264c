// Approving pending file changes over HTTP, with real files: the write itself (mode kept,
// no temporary left), every apply-time refusal with its reason, links met on the way, the
// window between the hash check and the rename, and two approvals at once.
#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "backend/review/files/pending_fs_support.hpp"
#include "llm/remote.hpp"
#include "platform/crypto.hpp"

namespace zarvo_pending_fs_test {
namespace {

class ApplyRoutes : public PendingFsSuite {};

TEST_F(ApplyRoutes, ApproveWritesTheFileKeepingItsModeAndLeavesNoTemporary) {
  auto path = file("notes.txt");
  // The file gets mode 0600 while a newly created one ends up with 0644 further down, so a
  // replacement that lost the old mode would be noticed.
  zarvo_test::write_file(path, "old text\n");
  ::chmod(path.c_str(), 0600);
  auto id = propose(path, "new text\n");
  auto answer = approve(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(status_of(answer), "applied");
  EXPECT_FALSE(json(answer).at("applied_at").is_null());
  EXPECT_EQ(json(answer).at("reviewed_by").as_string(), user_.str());
  EXPECT_EQ(zarvo_test::read_file(path), "new text\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // Counts by name prefix, so it also finds a temporary that was left behind under the root after
  // a successful write.
  EXPECT_EQ(leftovers(root_, ".zarvo-pending-"), 0);
  // Approving again answers the applied record unchanged.
  auto again = approve(id);
  EXPECT_EQ(again.status, 200);
  // The bodies are identical, applied_at included, so the second approval only reports the record
  // and does not apply the change again.
  EXPECT_EQ(again.body, answer.body);

  // A new file in a folder the change creates.
  auto created = file("a/b/new.txt");
  // The last argument lists the folders the change may create, the parent before its child. They
  // do not exist yet when the change is proposed.
  auto id2 = propose(created, "fresh", "agent", {root_ + "/a", root_ + "/a/b"});
  auto second = approve(id2);
  EXPECT_EQ(status_of(second), "applied") << second.body;
  EXPECT_EQ(zarvo_test::read_file(created), "fresh");
  EXPECT_EQ(mode_of(created), 0644u);
}

TEST_F(ApplyRoutes, EveryApplyTimeRefusalIsAFailedRecordWithItsReason) {
  // arrange runs in the loop, right before its approval, not while the table is built. It sets up
  // the files, queues the change, often alters the disk afterwards, and returns the change's id.
  struct Case {
    std::string name;
    std::function<Uuid()> arrange;
    std::string reason;  // the reason's beginning
    std::string body = "";
  };
  // One byte over the limit of 262144; the end of the test shows that the limit itself passes.
  const std::string big(262145, 'x');
  std::vector<Case> cases = {
      {"outside root",
       [&] {
         // The root's parent folder is resolved first, because the expected reason repeats the
         // path literally and a link in the temporary path would make the two differ.
         zarvo_test::write_file(tmp_.path / "outside.txt", "x");
         return propose(fs::canonical(tmp_.path).string() + "/outside.txt", "y");
       },
       "Path is no longer inside an allowed write root: " + fs::canonical(tmp_.path).string() +
           "/outside.txt"},
      {"drift",
       [&] {
         zarvo_test::write_file(file("drift.txt"), "one");
         auto id = propose(file("drift.txt"), "two");
         zarvo_test::write_file(file("drift.txt"), "someone else");
         return id;
       },
       "File changed on disk since the change was proposed. Reject this change and have the agent re-propose "
       "against the current file contents."},
      {"new file exists",
       [&] {
         // Nothing is there when the change is queued, so it is recorded as a create. The file
         // that turns up later must survive.
         auto id = propose(file("born.txt"), "mine");
         zarvo_test::write_file(file("born.txt"), "theirs");
         return id;
       },
       "File now exists but the change was proposed as a new-file create. Reject and have the agent "
       "re-propose."},
      {"new file is now a folder",
       [&] {
         auto id = propose(file("dir.txt"), "mine");
         fs::create_directories(file("dir.txt"));
         return id;
       },
       "File now exists but the change was proposed as a new-file create."},
      {"file gone",
       [&] {
         zarvo_test::write_file(file("gone.txt"), "here");
         auto id = propose(file("gone.txt"), "there");
         fs::remove(file("gone.txt"));
         return id;
       },
       "File no longer exists. The change was proposed against an existing file but it has since been "
       "deleted."},
      {"not utf-8",
       [&] {
         zarvo_test::write_file(file("bin.txt"), "ok");
         auto id = propose(file("bin.txt"), "text");
         std::string bad = "\xff\xfe";
         // The bytes 0xff and 0xfe cannot occur in UTF-8. The recorded hash is set to theirs, so
         // the hash comparison passes and the encoding check is reached; without this the change
         // would be refused as drift.
         pool().exec("UPDATE pending_filesystem_changes SET previous_sha256 = $1 WHERE change_id = $2",
                     {pg::text(platform::crypto::sha256_hex(bad)), pg::uuid(id)});
         zarvo_test::write_file(file("bin.txt"), bad);
         return id;
       },
       "Target file is not valid UTF-8 at apply-time; refusing to write (design Q18b)."},
      {"too large", [&] { return propose(file("big.txt"), big); },
       "Content too large: 262145 bytes (max 262144)."},
      {"edit without a match",
       [&] {
         zarvo_test::write_file(file("e0.txt"), "abc");
         // The row is inserted directly, with an old_string that does not occur in the file. The
         // hash is that of the real content, so the refusal comes from the search for "zz" and not
         // from the drift check.
         return pool()
             .exec(
                 "INSERT INTO pending_filesystem_changes (user_id, path, op, old_string, new_string, "
                 "previous_content, previous_sha256, source_type) VALUES ($1, $2, 'edit', 'zz', 'y', 'abc', "
                 "$3, "
                 "'agent') RETURNING change_id",
                 {pg::uuid(user_), pg::text(file("e0.txt")), pg::text(platform::crypto::sha256_hex("abc"))})
             .one()
             .get<Uuid>(0);
       },
       "old_string not found in file. The file may have changed since the change was proposed."},
      {"edit with two matches",
       [&] {
         zarvo_test::write_file(file("e2.txt"), "a-a");
         // Again the hash is right. "a-a" contains "a" twice, and without replace_all the edit
         // cannot tell which one is meant.
         return pool()
             .exec(
                 "INSERT INTO pending_filesystem_changes (user_id, path, op, old_string, new_string, "
                 "previous_content, previous_sha256, source_type) VALUES ($1, $2, 'edit', 'a', 'b', 'a-a', "
                 "$3, "
                 "'agent') RETURNING change_id",
                 {pg::uuid(user_), pg::text(file("e2.txt")), pg::text(platform::crypto::sha256_hex("a-a"))})
             .one()
             .get<Uuid>(0);
       },
       "old_string matches 2 times; pass replace_all=true to replace all occurrences, or provide more "
       "surrounding "
       "context to make the match unique."},
      {"move destination taken",
       [&] {
         zarvo_test::write_file(file("m1.txt"), "1");
         // The destination is free when the move is proposed and taken only afterwards, so the
         // refusal must come at the time of applying.
         auto id = propose_move(file("m1.txt"), file("m2.txt"));
         zarvo_test::write_file(file("m2.txt"), "2");
         return id;
       },
       "Destination already exists: " + file("m2.txt") +
           ". Reject this change and have the agent propose a different name."},
      {"directory outside root",
       [&] { return propose(file("x/y.txt"), "z", "agent", {fs::canonical(tmp_.path).string() + "/x"}); },
       "Recorded auto-create directory " + fs::canonical(tmp_.path).string() +
           "/x is no longer inside an allowed write root."},
  };
  for (const auto& c : cases) {
    auto id = c.arrange();
    auto answer = approve(id);
    // A change that cannot be applied is still a successful request: the answer is 200 and the
    // refusal stands in the record's status and reason.
    ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    EXPECT_EQ(status_of(answer), "failed") << c.name;
    // rfind with position 0 matches only at the start, so the table may leave out the end of a
    // long reason.
    EXPECT_EQ(reason_of(answer).rfind(c.reason, 0), 0u) << c.name << ": " << reason_of(answer);
    EXPECT_FALSE(json(answer).at("reviewed_at").is_null()) << c.name;
  }
  // The refusals must also leave the disk as it was: later contents stay, both ends of the move
  // are intact, and neither the oversized file nor the outside folder appears.
  EXPECT_EQ(zarvo_test::read_file(file("drift.txt")), "someone else");
  EXPECT_EQ(zarvo_test::read_file(file("born.txt")), "theirs");
  EXPECT_EQ(zarvo_test::read_file(file("m1.txt")), "1");
  EXPECT_EQ(zarvo_test::read_file(file("m2.txt")), "2");
  EXPECT_FALSE(fs::exists(file("big.txt")));
  EXPECT_FALSE(fs::exists(fs::canonical(tmp_.path) / "x"));
  EXPECT_EQ(leftovers(root_, ".zarvo-pending-"), 0);

  // Exactly 262144 bytes passes.
  auto id = propose(file("cap.txt"), std::string(262144, 'y'));
  EXPECT_EQ(status_of(approve(id)), "applied");
  EXPECT_EQ(fs::file_size(file("cap.txt")), 262144u);
}

TEST_F(ApplyRoutes, AFolderSwappedForALinkToOutsideFailsAndNothingIsWrittenThere) {
  const auto outside = fs::canonical(tmp_.path).string() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(file("sub"));
  zarvo_test::write_file(file("sub/plan.txt"), "v1");
  // The three changes are queued while "sub" is still a real folder. They cover an edit, a new
  // file, and a new file in a folder yet to be created, as each reaches the disk in its own way.
  auto edit = propose(file("sub/plan.txt"), "v2");
  auto create = propose(file("sub/new.txt"), "n");
  auto deeper = propose(file("sub/deep/x.txt"), "n", "agent", {file("sub/deep")});
  // The folder now points outside the root; the stored paths still look inside it.
  zarvo_test::write_file(outside + "/plan.txt", "v1");
  // The file outside also holds "v1", so the edit's hash comparison cannot be what stops it. Only
  // noticing the link on the way does.
  fs::remove_all(file("sub"));
  fs::create_directory_symlink(outside, file("sub"));
  for (const auto& id : {edit, create, deeper}) {
    auto answer = approve(id);
    EXPECT_EQ(status_of(answer), "failed") << answer.body;
    EXPECT_NE(reason_of(answer).find("symbolic link"), std::string::npos) << reason_of(answer);
  }
  EXPECT_EQ(zarvo_test::read_file(outside + "/plan.txt"), "v1");
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_FALSE(fs::exists(outside + "/deep"));
}

TEST_F(ApplyRoutes, AFileChangedBetweenTheHashCheckAndTheRenameIsNotOverwritten) {
  auto path = file("race.txt");
  zarvo_test::write_file(path, "proposed against this");
  auto id = propose(path, "agent text");
  // The hook runs inside the approval, after the hash has been compared and before the rename.
  // Writing here puts a late edit into exactly that gap, which timing alone would seldom hit.
  service::set_before_commit_hook([&](std::string_view p) {
    if (p == path) zarvo_test::write_file(path, "the user's late edit");
  });
  auto answer = approve(id);
  EXPECT_EQ(status_of(answer), "failed");
  // The late edit gets the same reason as an earlier one, so the two cases look alike to whoever
  // reads the record.
  EXPECT_EQ(reason_of(answer).rfind("File changed on disk since the change was proposed.", 0), 0u);
  EXPECT_EQ(zarvo_test::read_file(path), "the user's late edit");
  EXPECT_EQ(leftovers(root_, ".zarvo-pending-"), 0);

  // A new file that appears in the window is not replaced.
  auto fresh = file("fresh.txt");
  auto id2 = propose(fresh, "agent's");
  // Takes the place of the first hook and looks for the other path. It creates a file where the
  // check found none.
  service::set_before_commit_hook([&](std::string_view p) {
    if (p == fresh) zarvo_test::write_file(fresh, "appeared meanwhile");
  });
  auto second = approve(id2);
  EXPECT_EQ(reason_of(second).rfind("File now exists but the change was proposed as a new-file create.", 0),
            0u);
  EXPECT_EQ(zarvo_test::read_file(fresh), "appeared meanwhile");
}

TEST_F(ApplyRoutes, TwoApprovalsAtOnceWriteTheFileOnce) {
  auto path = file("once.txt");
  auto id = propose(path, "written once");
  // Atomic because the hook may run on two request threads at the same time, which is the very
  // case under test.
  std::atomic<int> commits{0};
  service::set_before_commit_hook([&](std::string_view p) {
    if (p == path) {
      ++commits;
      // Keeps the first approval open for 50 ms, so that the second very likely arrives while it
      // is still under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  HttpAnswer a, b;
  std::thread ta([&] { a = approve(id); });
  std::thread tb([&] { b = approve(id); });
  // Each answer is written by one thread only, and both threads must have ended before the answers
  // are read below.
  ta.join();
  tb.join();
  EXPECT_EQ(commits.load(), 1);
  // The slower request has two valid outcomes: 409 while the change is being applied, or 200 with
  // the applied record once that is over.
  for (const auto* answer : {&a, &b}) {
    if (answer->status == 200) {
      EXPECT_EQ(status_of(*answer), "applied");
    } else {
      EXPECT_EQ(answer->status, 409) << answer->body;
    }
  }
  // The loop would also accept two conflicts, so this makes sure that at least one approval
  // succeeded.
  EXPECT_TRUE(a.status == 200 || b.status == 200);
  EXPECT_EQ(zarvo_test::read_file(path), "written once");
}

TEST_F(ApplyRoutes, NamesUpToTheLimitAreAppliedRevertedAndRestored) {
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\u00e9";
  // 251 + 4 gives 255 bytes, the longest file name Linux file systems usually allow. The accented
  // name has 125 letters of two bytes each, 254 bytes with its ending. A temporary named by adding
  // to such a name would be too long. The third name tests quotes and a line break.
  const std::vector<std::string> names = {std::string(251, 'l') + ".txt", accented + ".txt",
                                          "it's \"quoted\"\nline.txt"};
  fs::create_directories(file("new"));
  fs::create_directories(file("cmd"));
  // Counts the direct entries of a folder, hidden ones included, but not what its subfolders hold.
  auto entries = [](const std::string& dir) {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  };
  auto post = [&](const Uuid& id, const std::string& action, const std::optional<std::string>& body) {
    return call("POST", "/api/filesystem/pending-changes/" + id.str() + "/" + action, body);
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    // An existing file replaced, then put back.
    const auto path = file(name);
    zarvo_test::write_file(path, "before");
    auto edit = propose(path, "after");
    auto applied = approve(edit);
    ASSERT_EQ(status_of(applied), "applied") << applied.body;
    EXPECT_EQ(zarvo_test::read_file(path), "after");
    // Reverting puts back the earlier text for an edit; for a created file, further down, it
    // removes the file.
    auto reverted = post(edit, "revert", std::nullopt);
    EXPECT_EQ(status_of(reverted), "rolled_back") << reverted.body;
    EXPECT_EQ(zarvo_test::read_file(path), "before");

    // A new file created, then removed.
    const auto created = file("new/" + name);
    auto create = propose(created, "made");
    auto made = approve(create);
    ASSERT_EQ(status_of(made), "applied") << made.body;
    EXPECT_EQ(zarvo_test::read_file(created), "made");
    EXPECT_EQ(status_of(post(create, "revert", std::nullopt)), "rolled_back");
    EXPECT_FALSE(fs::exists(created));

    // A command's output restored on rejection.
    const auto output = file("cmd/" + name);
    // The command has already written its output, so the proposed content equals what is on disk,
    // and it is the rejection that has to change the file.
    zarvo_test::write_file(output, "output");
    service::WriteProposal p;
    p.path = output;
    p.proposed_content = "output";
    p.previous_content = "original";
    p.source_type = "command";
    auto command = service::enqueue_write(pool(), user_, p).change_id;
    // Without restore_content a rejection is not asked to touch the file; with it,
    // previous_content is written back.
    auto rejected = post(command, "reject", R"({"restore_content":true})");
    EXPECT_EQ(status_of(rejected), "rejected") << rejected.body;
    EXPECT_EQ(zarvo_test::read_file(output), "original");
  }
  // Nothing but the files themselves is left behind.
  EXPECT_EQ(entries(root_), static_cast<std::ptrdiff_t>(names.size()) + 2);
  EXPECT_EQ(entries(file("new")), 0);
  EXPECT_EQ(entries(file("cmd")), static_cast<std::ptrdiff_t>(names.size()));
}

TEST_F(ApplyRoutes, ConflictsAndRequestChecks) {
  auto path = file("c.txt");
  auto id = propose(path, "x");
  EXPECT_EQ(call("POST", "/api/filesystem/pending-changes/" + id.str() + "/reject", "{}").status, 200);
  auto answer = approve(id);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(message(answer), "Change is in status 'rejected'; only 'pending' changes can be approved");
  // Only empty or relative roots: refused before the change is looked at.
  for (const char* body : {R"({"fs_write_roots":[]})", R"({"fs_write_roots":["",""]})",
                           R"({"fs_write_roots":["relative/dir"]})"}) {
    // The id belongs to no change, so 400 instead of 404 proves that the roots are checked first.
    auto refused = approve(Uuid::v4(), body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(message(refused), "fs_write_roots must contain at least one directory.");
  }
  auto id2 = propose(file("d.txt"), "y");
  // A blank entry is ignored as long as a usable root stands beside it.
  auto with_blank = approve(id2, R"({"fs_write_roots":["",")" + root_ + R"("]})");
  EXPECT_EQ(status_of(with_blank), "applied") << with_blank.body;
  // This change is already applied, and approving it again would normally return its record. The
  // 422 shows that the unknown action is refused before the status is considered.
  EXPECT_EQ(approve(id2, R"({"fs_write_roots":["/x"],"verification_action":"drop"})").status, 422);
  // Another user's change is not found.
  auto other = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
  service::WriteProposal p;
  p.path = file("theirs.txt");
  p.proposed_content = "t";
  p.source_type = "agent";
  auto theirs = service::enqueue_write(pool(), other, p).change_id;
  // The answer is 404 and not a refusal of access, so it does not tell that the change exists.
  EXPECT_EQ(approve(theirs).status, 404);
  EXPECT_EQ(call("GET", "/api/filesystem/pending-changes/" + theirs.str()).status, 404);
  EXPECT_FALSE(fs::exists(file("theirs.txt")));
}

TEST_F(ApplyRoutes, InCloudModeEveryRouteAnswers400AfterTheBodyIsRead) {
  auto state = zarvo_auth_test::state_on(shared_pool());
  // Having a gateway is what puts this second backend into cloud mode. It uses the same database
  // as the suite's own backend, so the change proposed below exists for it as well.
  state.gateway = zarvo_backend::llm::remote::GatewayClient::make("http://127.0.0.1:9", "token");
  zarvo_auth_test::RunningBackend cloud(state);
  auto id = propose(file("cloud.txt"), "x");
  const std::string base = "/api/filesystem/pending-changes";
  // Covers listing, sessions, a single change and the four actions on it. The bodies are well
  // formed, so the mode alone explains the 400.
  for (const auto& [method, path, body] :
       {std::tuple{"GET", base, std::string()}, std::tuple{"GET", base + "/sessions", std::string()},
        std::tuple{"GET", base + "/" + id.str(), std::string()},
        std::tuple{"POST", base + "/" + id.str() + "/approve", roots_body()},
        std::tuple{"POST", base + "/" + id.str() + "/reject", std::string("{}")},
        std::tuple{"POST", base + "/" + id.str() + "/retry", roots_body()},
        std::tuple{"POST", base + "/" + id.str() + "/revert", std::string()}}) {
    // An empty string stands for a request without body and content type.
    auto answer = body.empty() ? zarvo_test::http_request(method, cloud.url(path))
                               : zarvo_test::http_request(method, cloud.url(path),
                                                          {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(answer.status, 400) << method << " " << path;
    EXPECT_EQ(message(answer), "Filesystem approval queue is disabled in cloud mode.");
  }
  auto malformed = zarvo_test::http_request("POST", cloud.url(base + "/" + id.str() + "/approve"),
                                            {{"Content-Type", "application/json"}}, "{");
  // A broken body is reported as such and not as cloud mode, which shows that the body is parsed
  // before the mode is checked.
  EXPECT_NE(malformed.status, 200);
  EXPECT_EQ(malformed.body.find("cloud mode"), std::string::npos);
  // The approve and reject requests above were turned away without touching the change.
  EXPECT_EQ(service::get(pool(), user_, id).status, "pending");
}

}  // namespace
}  // namespace zarvo_pending_fs_test
