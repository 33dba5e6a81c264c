// "write_file" through the registry: the compact result, merging, auto-approve, the limits
// and the refusals of paths.
#include <sys/stat.h>

#include "file_tools_support.hpp"

namespace zarvo_file_tools_test {
namespace {

// Must match the "message" of a staged result byte for byte. The first test splices it straight
// into a JSON string without escaping, so it can hold no quote, backslash or line break.
const std::string kStagedMessage =
    "ACTION REQUIRED — this write is staged, not applied: the file will NOT change until the user approves "
    "it in "
    "/review (or inline in chat). Before you end the turn, tell the user in plain text that the change is "
    "awaiting their approval in /review, so they know the next step is theirs.";

// Leaves out intent and self_directed; a test that needs either one builds its own object.
bj::object write_args(const std::string& path, const std::string& content) {
  return {{"path", path}, {"content", content}};
}

using WriteFile = FileTools;

// Compares the whole serialized text, so both the alphabetical key order and the lack of blanks
// count. Staging must leave the disk alone: even the folder the file needs is only announced in
// creates_directories.
TEST_F(WriteFile, StagesANewFileWithACompactResultInKeyOrder) {
  auto r =
      run("write_file", bj::object{{"path", "notes/a.md"}, {"content", "hello"}, {"intent", "  Draft  "}});
  ASSERT_FALSE(r.is_error()) << r.content;
  // The change id is not known beforehand, so the pending change is fetched first and its id goes
  // into the expected text. Looking it up by absolute path also shows that the relative path was
  // resolved under the root.
  auto pending = pending_of(file("notes/a.md"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(r.content, "{\"bytes_proposed\":5,\"change_kind\":\"filesystem\",\"creates_directories\":[\"" +
                           file("notes") + "\"],\"message\":\"" + kStagedMessage +
                           "\",\"operation\":\"write\",\"path\":\"" + file("notes/a.md") +
                           "\",\"pending_change_id\":\"" + pending->change_id.str() +
                           "\",\"previous_existed\":false,\"status\":\"pending_approval\","
                           "\"user_action_required\":true}");
  EXPECT_EQ(pending->intent, "Draft");
  EXPECT_EQ(pending->source_id, session_);
  EXPECT_EQ(pending->triggering_tool_call_id, "toolu_1");
  // No file existed, so there is no earlier content to take a hash of.
  EXPECT_FALSE(pending->previous_sha256);
  EXPECT_FALSE(fs::exists(file("notes")));
}

TEST_F(WriteFile, ASecondCallMergesIntoTheSameChange) {
  // The stored flag is the AND of both calls: one call that is not self-directed clears it for the
  // merged change, whichever came first.
  struct Case {
    bool first_self, second_self, stored;
  };
  // The flags become digits in the name (m11, m10, m01), so each case has its own file and cannot
  // merge into the change of another.
  for (auto [a, b, expected] : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    const auto name = "m" + std::to_string(a) + std::to_string(b) + ".txt";
    zarvo_test::write_file(file(name), "old\n");
    auto first = object_of(
        run("write_file",
            bj::object{{"path", file(name)}, {"content", "one"}, {"intent", "A"}, {"self_directed", a}}));
    auto second = object_of(
        run("write_file",
            bj::object{{"path", file(name)}, {"content", "two"}, {"intent", "B"}, {"self_directed", b}}));
    EXPECT_EQ(first.at("pending_change_id"), second.at("pending_change_id"));
    // The first proposal never reached the disk, so the second call still sees the original file:
    // previous_content stays "old\n" and does not become "one".
    EXPECT_EQ(second.at("previous_existed"), true);
    auto c = change(text_of(second, "pending_change_id"));
    EXPECT_EQ(c.proposed_content, "two");
    EXPECT_EQ(c.previous_content, "old\n");
    // Intents are kept in call order, the later one on a new line after an em dash.
    EXPECT_EQ(c.intent, "A\n\u2014 B");
    EXPECT_EQ(c.self_directed, expected) << name;
  }
  // A string "true" is not the value true, and a blank intent is none.
  auto r = object_of(run(
      "write_file",
      bj::object{{"path", file("s.txt")}, {"content", ""}, {"intent", " \t"}, {"self_directed", "true"}}));
  auto c = change(text_of(r, "pending_change_id"));
  EXPECT_EQ(c.intent, "(no intent provided)");
  EXPECT_FALSE(c.self_directed);
  // Empty content is a valid write of 0 bytes, unlike a missing "content", which is refused.
  EXPECT_EQ(r.at("bytes_proposed"), 0);
}

// ctx(true) switches auto-approve on. The first call only stages "v1\n"; the second merges "v2\n"
// into that change and applies it at once.
TEST_F(WriteFile, AutoApproveAppliesTheLatestMergedContent) {
  zarvo_test::write_file(file("plan.txt"), "v0\n");
  run("write_file", write_args(file("plan.txt"), "v1\n"));
  auto r = run("write_file", write_args(file("plan.txt"), "v2\n"), ctx(true));
  ASSERT_FALSE(r.is_error()) << r.content;
  auto o = object_of(r);
  // The 11 characters are the brace, the quoted key of 9 and the colon, which shows "applied" is
  // the first key.
  EXPECT_EQ(r.content.substr(0, 11), "{\"applied\":");
  EXPECT_EQ(o.at("applied"), true);
  EXPECT_EQ(o.at("auto_approved"), true);
  EXPECT_EQ(text_of(o, "status"), "applied");
  EXPECT_FALSE(o.contains("bytes_proposed"));
  EXPECT_EQ(zarvo_test::read_file(file("plan.txt")), "v2\n");

  // The file changed on disk after the proposal: the apply fails the change, the disk stays.
  zarvo_test::write_file(file("drift.txt"), "a\n");
  // This call records "a\n" as the earlier content. The later merge has to keep that base: if it
  // took the new disk content instead, the apply would find no difference and overwrite the other
  // writer's text.
  run("write_file", write_args(file("drift.txt"), "b\n"));
  zarvo_test::write_file(file("drift.txt"), "someone else\n");
  auto failed = object_of(run("write_file", write_args(file("drift.txt"), "c\n"), ctx(true)));
  EXPECT_EQ(failed.at("applied"), false);
  EXPECT_EQ(text_of(failed, "status"), "failed");
  EXPECT_TRUE(
      text_of(failed, "message")
          .starts_with(
              "Change could NOT be applied (the file on disk was NOT modified): File changed on disk"));
  EXPECT_EQ(zarvo_test::read_file(file("drift.txt")), "someone else\n");
}

TEST_F(WriteFile, ContentLimitsAndNulBytes) {
  // The limit is inclusive: 262144 bytes pass and one more is refused.
  EXPECT_FALSE(run("write_file", write_args(file("max.txt"), std::string(262144, 'x'))).is_error());
  auto big = run("write_file", write_args(file("big.txt"), std::string(262145, 'x')));
  EXPECT_TRUE(big.is_error());
  EXPECT_EQ(
      big.content,
      "Content too large: 262145 bytes (max 262144). Split the file or use edit_file for partial changes.");
  // The length of 3 is needed, because a string built from the literal alone would end at the null
  // byte and hold just "a".
  auto nul = run("write_file", write_args(file("nul.txt"), std::string("a\0b", 3)));
  EXPECT_EQ(nul.content, "Content contains null bytes — only UTF-8 text is allowed.");
  // Refused content must not leave a change behind for the user to approve.
  EXPECT_FALSE(pending_of(file("big.txt")));
  EXPECT_FALSE(pending_of(file("nul.txt")));
  auto missing = run("write_file", bj::object{{"path", file("x")}});
  EXPECT_EQ(missing.content, "Invalid input: missing 'content'");
}

TEST_F(WriteFile, RefusesPathsOutsideTheRootsWithAWriteScopeHint) {
  zarvo_test::TempDir outside;
  // The refusal names the resolved location, so the expected path has to be canonical too, in case
  // the temporary folder is itself reached through a link.
  const auto outside_dir = fs::canonical(outside.path).string();
  // As text, escape/x.txt lies under the root; only resolving the link shows that it leads out.
  // The message names the resolved folder, while the hint keeps the folder as it was given.
  fs::create_directory_symlink(outside_dir, file("escape"));
  auto r = run("write_file", write_args(file("escape/x.txt"), "x"));
  EXPECT_TRUE(r.is_error());
  EXPECT_EQ(r.content, "Path is outside allowed write roots: " + outside_dir);
  ASSERT_TRUE(r.recovery);
  EXPECT_EQ(*r.recovery, RecoveryHint::add_write_scope(file("escape")));

  auto c = ctx();
  // With no write roots left, a relative path is still placed under root_, as the folder in the
  // hint shows.
  c.write_roots.clear();
  auto none = run("write_file", write_args("rel/y.txt", "x"), c);
  EXPECT_TRUE(none.content.starts_with("No filesystem write roots are configured."));
  EXPECT_EQ(*none.recovery, RecoveryHint::add_write_scope(root_ + "/rel"));

  c = ctx();
  // The fresh context has its write roots again, so z.txt passes that check and is refused by the
  // conversation's scope alone. This refusal carries no hint.
  c.scope.scope_to_paths = true;
  c.scope.write_folders = {root_ + "/only"};
  auto scoped = run("write_file", write_args(file("z.txt"), "x"), c);
  EXPECT_EQ(scoped.content, "Path outside this conversation's writable paths: " + file("z.txt") +
                                ". The user restricted writes to the files and folders marked writable at "
                                "conversation start.");
  EXPECT_FALSE(scoped.recovery);
}

TEST_F(WriteFile, TwoMissingFoldersAreCreatedOnApplyOutermostFirst) {
  auto o = object_of(run("write_file", write_args(file("a/b/c.txt"), "deep")));
  auto dirs = o.at("creates_directories").as_array();
  // Stops the test here on a wrong count, before the two elements are indexed.
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].as_string(), file("a"));
  EXPECT_EQ(dirs[1].as_string(), file("a/b"));
  // Merges into the staged change and applies it, which has to create a before a/b.
  auto applied = object_of(run("write_file", write_args(file("a/b/c.txt"), "deeper"), ctx(true)));
  EXPECT_EQ(applied.at("applied"), true);
  EXPECT_EQ(zarvo_test::read_file(file("a/b/c.txt")), "deeper");
}

TEST_F(WriteFile, RefusesATargetWhoseNameIsNotUtf8AndAFileOverTwoMebibytes) {
  // The byte 0xFF never occurs in UTF-8. The link to this file has a plain name, so the refusal
  // can only come from checking the resolved target; the message shows the bad byte as the
  // replacement character U+FFFD.
  const std::string bad = file("bad\xff.txt");
  zarvo_test::write_file(bad, "x");
  fs::create_symlink(bad, file("nice.txt"));
  auto r = run("write_file", write_args(file("nice.txt"), "y"));
  EXPECT_TRUE(r.is_error());
  EXPECT_EQ(r.content, "Path is not valid UTF-8: " + file("bad\xEF\xBF\xBD.txt") +
                           ". A change of it cannot be staged; rename the file first.");
  // Counts all pending changes of the user, so nothing may be staged earlier in this test.
  EXPECT_EQ(
      pool().exec("SELECT 1 FROM pending_filesystem_changes WHERE user_id = $1", {pg::uuid(user_)}).size(),
      0);

  // The limit here is on the file already on disk, 3 * 1024 * 1024 = 3145728 bytes, not on the
  // five bytes proposed.
  zarvo_test::write_file(file("huge.log"), std::string(3 * 1024 * 1024, 'z'));
  auto huge = run("write_file", write_args(file("huge.log"), "small"));
  EXPECT_TRUE(huge.is_error());
  EXPECT_EQ(huge.content, "File too large: 3145728 bytes (max 2097152 bytes).");
}

TEST_F(WriteFile, AFolderAtTheTargetAndAPendingMoveAreRefused) {
  fs::create_directory(file("dir"));
  auto r = run("write_file", write_args(file("dir"), "x"));
  EXPECT_EQ(r.content, "Cannot read existing file at " + file("dir") + ": Is a directory (os error 21)");
  zarvo_test::write_file(file("src.txt"), "s");
  // The staged move already holds src.txt, and a write cannot be merged into a change of another
  // kind. The last check shows that the refused write left the move as it was.
  auto moved = object_of(
      run("move_file", bj::object{{"source_path", file("src.txt")}, {"dest_path", file("dst.txt")}}));
  auto w = run("write_file", write_args(file("src.txt"), "x"));
  // Only the start is compared, since the rest is the database's own wording.
  EXPECT_TRUE(w.content.starts_with("Internal error: Failed to merge write: Database error: ")) << w.content;
  EXPECT_EQ(change(text_of(moved, "pending_change_id")).op, "move");
}

TEST_F(WriteFile, VerifiedFileWarnsOnlyWhenStaged) {
  zarvo_test::write_file(file("truth.md"), "fact\n");
  mark_verified(file("truth.md"));
  auto staged = object_of(run("write_file", write_args(file("truth.md"), "new fact\n")));
  EXPECT_EQ(
      text_of(staged, "warning"),
      "Target file is marked Verified (ground truth). Tell the user before they approve — they may want to "
      "re-verify the source.");
  // The warning asks to tell the user before they approve; a write applied at once is past that
  // point, so the key is absent.
  auto applied = object_of(run("write_file", write_args(file("truth.md"), "newer\n"), ctx(true)));
  EXPECT_FALSE(applied.contains("warning"));
}

}  // namespace
}  // namespace zarvo_file_tools_test
