// "discard_pending_change" and "read_change_log".
#include "file_tools_support.hpp"

namespace zarvo_file_tools_test {
namespace {

using DiscardAndLog = FileTools;

// Changes are proposed with write_file, settled by a discard, by an immediate apply or by a direct
// update of the table, and then checked through the tool answers, the stored change and the file
// on disk. The fixture's conversation links these steps, because the change log covers one
// session. A change has to be settled before the log shows it, so each test stages first, settles
// next and reads last.
TEST_F(DiscardAndLog, DiscardTwiceAnswersDiscardedThenNoPendingChange) {
  zarvo_test::write_file(file("d.txt"), "disk\n");
  auto staged = object_of(run("write_file", bj::object{{"path", file("d.txt")}, {"content", "x"}}));
  // The path is relative here but was absolute when staged; the answer gives the absolute form, so
  // both lead to the same pending change.
  auto first = object_of(run("discard_pending_change", bj::object{{"path", "d.txt"}}));
  EXPECT_EQ(text_of(first, "status"), "discarded");
  EXPECT_EQ(first.at("discarded_change_id"), staged.at("pending_change_id"));
  EXPECT_EQ(text_of(first, "path"), file("d.txt"));
  auto c = change(text_of(staged, "pending_change_id"));
  EXPECT_EQ(c.status, "rejected");
  EXPECT_EQ(c.rejection_reason, "Discarded by the agent to re-propose.");
  // Discarding settles the proposal alone; the file keeps the text it had before.
  EXPECT_EQ(zarvo_test::read_file(file("d.txt")), "disk\n");
  auto second = run("discard_pending_change", bj::object{{"path", file("d.txt")}});
  EXPECT_EQ(
      second.content,
      "{\"message\":\"No pending change exists for this path — nothing to discard. You can propose an edit "
      "directly.\",\"path\":\"" +
          file("d.txt") + "\",\"status\":\"no_pending_change\"}");
  // A new proposal after the discard is a new change.
  auto again = object_of(run("write_file", bj::object{{"path", file("d.txt")}, {"content", "y"}}));
  // A rejected change is not reopened. Had the first proposal still been pending, a second write
  // could have merged into it under the same id.
  EXPECT_NE(again.at("pending_change_id"), staged.at("pending_change_id"));

  auto c2 = ctx();
  c2.write_roots.clear();
  // The arguments have no path either, yet the error is about the roots, so the roots are checked
  // first.
  EXPECT_EQ(run("discard_pending_change", bj::object{}, c2).content,
            "Invalid input: No filesystem write roots configured.");
  // A path of the wrong type is reported in the same way as an absent one.
  EXPECT_EQ(run("discard_pending_change", bj::object{{"path", 3}}).content, "Invalid input: missing 'path'");
}

TEST_F(DiscardAndLog, TheChangeLogListsSettledChangesOfThisConversation) {
  auto c = ctx();
  EXPECT_EQ(
      run("read_change_log", bj::object{}, c).content,
      "Change log is empty — no write/edit/move proposals have been resolved in this conversation yet.");
  // Applied, rejected, failed and rolled back, each with its intent.
  zarvo_test::write_file(file("ok.txt"), "o\n");
  // ctx(true) applies the write at once, which gives the log its approved entry.
  run("write_file", bj::object{{"path", file("ok.txt")}, {"content", "applied\n"}, {"intent", "Apply it"}},
      ctx(true));
  run("write_file",
      bj::object{
          {"path", file("no.txt")}, {"content", "n"}, {"intent", "Reject it"}, {"self_directed", true}});
  run("discard_pending_change", bj::object{{"path", file("no.txt")}});
  zarvo_test::write_file(file("bad.txt"), "b\n");
  // This first proposal is staged against "b\n". The file then changes on disk, so the second
  // write, which tries to apply at once, fails. As the first write had no intent, the log joins
  // "(no intent provided)" and "Fail it" for the one change.
  run("write_file", bj::object{{"path", file("bad.txt")}, {"content", "x"}});
  zarvo_test::write_file(file("bad.txt"), "changed\n");
  run("write_file", bj::object{{"path", file("bad.txt")}, {"content", "y"}, {"intent", "Fail it"}},
      ctx(true));
  auto rolled = object_of(run("write_file", bj::object{{"path", file("rb.txt")}, {"content", "r"}}));
  // The status is set straight in the table to give the log a state without a label of its own; it
  // is listed as RESOLVED with the raw status after it.
  pool().exec(
      "UPDATE pending_filesystem_changes SET status = 'rolled_back', reviewed_at = now() WHERE change_id = "
      "$1",
      {pg::uuid(*Uuid::parse(text_of(rolled, "pending_change_id")))});
  run("write_file", bj::object{{"path", file("wait.txt")}, {"content", "still pending"}});
  // Another conversation's change does not appear.
  auto other = ctx();
  other.session_id = Uuid::v4();
  run("write_file", bj::object{{"path", file("other.txt")}, {"content", "o"}}, other);
  run("discard_pending_change", bj::object{{"path", file("other.txt")}}, other);

  // The limit is accepted as a string, and 10 leaves room for all four settled changes.
  auto log = run("read_change_log", bj::object{{"limit", "10"}}, c).content;
  EXPECT_TRUE(log.starts_with("Filesystem change resolution log — "));
  EXPECT_NE(log.find("- [APPROVED] " + file("ok.txt") +
                     " (write) — now on disk — build on the new content\n"
                     "    ↳ your stated intent: Apply it\n"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("- [REJECTED] " + file("no.txt") +
               " (write) — the user declined this change: Discarded by the agent to re-propose. — do NOT "
               "re-apply it as-is; reconsider or ask\n    ↳ your stated intent (self-directed): Reject it\n"),
      std::string::npos);
  EXPECT_NE(log.find("- [FAILED] " + file("bad.txt") + " (write) — apply failed: File changed on disk"),
            std::string::npos);
  EXPECT_NE(log.find("    ↳ your stated intent: (no intent provided)\n— Fail it\n"), std::string::npos);
  EXPECT_NE(log.find("- [RESOLVED] " + file("rb.txt") + " (write) — status: rolled_back\n"),
            std::string::npos);
  EXPECT_EQ(log.find("wait.txt"), std::string::npos);
  EXPECT_EQ(log.find("other.txt"), std::string::npos);

  // A negative limit still returns one entry. Entries are counted by their opening bracket, as in
  // "[FAILED]", so the test paths must not contain one.
  auto one = run("read_change_log", bj::object{{"limit", -3}}, c).content;
  EXPECT_EQ(std::count(one.begin(), one.end(), '['), 1) << one;
  auto none = ctx();
  // Without a session the tool answers with a notice, and the unusable limit "x" is not reported.
  none.session_id.reset();
  EXPECT_EQ(run("read_change_log", bj::object{{"limit", "x"}}, none).content,
            "No active conversation — the change log is only available inside a chat session.");
}

}  // namespace
}  // namespace zarvo_file_tools_test
