// "insert_lines" and "delete_lines": the line arithmetic keeping the file's line breaks, the
// stale-lines guard over the recorded reads, and the at-once apply of git-tracked files.
#include "file_tools_support.hpp"
#include "platform/process.hpp"

namespace zarvo_file_tools_test {
namespace {

using LineEdit = FileTools;

// The range counts from 1 and includes both ends, so (2, 3) names two lines and (1, 1) names just
// the first.
bj::object delete_args(const std::string& path, std::int64_t start, std::int64_t end) {
  return {{"path", path}, {"start_line", start}, {"end_line", end}};
}
bj::object insert_args(const std::string& path, std::int64_t line, const std::string& content) {
  return {{"path", path}, {"line", line}, {"content", content}};
}

// Each case writes its own file, stages one edit and compares the whole proposed text, so a lost,
// doubled or converted line break shows up as a difference.
TEST_F(LineEdit, LineArithmeticKeepsTheFilesBreaks) {
  struct Case {
    std::string name, before;
    bj::object args;  // without the path
    std::string after;
  };
  // In "d3" and "i3" the last line has no break and the result has none either, though "i3" must
  // add one after "b" to keep "x" apart. "i99" shows a line past the end meaning an append. Empty
  // content in "iempty" still makes one blank line. In "icrlf" both the break inside "x\ny" and
  // the one added after "y" become "\r\n", as in the rest of the file.
  const std::vector<Case> cases = {
      {"d1", "a\nb\nc\n", {{"start_line", 1}, {"end_line", 3}}, ""},
      {"d2", "a\nb\nc\n", {{"start_line", 2}, {"end_line", 2}}, "a\nc\n"},
      {"d3", "a\nb\nc", {{"start_line", 2}, {"end_line", 2}}, "a\nc"},
      {"crlf", "a\r\nb  \r\nc\r\n", {{"start_line", 1}, {"end_line", 1}}, "b  \r\nc\r\n"},
      {"i1", "a\nb\n", {{"line", 1}, {"content", "x"}}, "x\na\nb\n"},
      {"i2", "a\nb\n", {{"line", 1}, {"content", "x\n"}}, "x\na\nb\n"},
      {"i3", "a\nb", {{"line", 3}, {"content", "x"}}, "a\nb\nx"},
      {"i99", "a\nb\n", {{"line", 99}, {"content", "x"}}, "a\nb\nx\n"},
      {"iempty", "a\nb\n", {{"line", 1}, {"content", ""}}, "\na\nb\n"},
      {"icrlf", "a\r\nb\r\n", {{"line", 2}, {"content", "x\ny"}}, "a\r\nx\r\ny\r\nb\r\n"},
      {"ionempty", "", {{"line", 5}, {"content", "x\n"}}, "x\n"},
  };
  // The case name doubles as the file name. A second edit of a file with a pending proposal merges
  // into it, so sharing one file would mix the cases.
  for (const auto& c : cases) {
    zarvo_test::write_file(file(c.name), c.before);
    auto args = c.args;
    args["path"] = file(c.name);
    // The presence of "line" picks the tool, since a deletion carries "start_line" and "end_line"
    // instead.
    auto o = object_of(run(args.contains("line") ? "insert_lines" : "delete_lines", args));
    EXPECT_EQ(text_of(o, "status"), "pending_approval") << c.name;
    // The edit is staged and not written, so the result is looked up in the pending change and not
    // on disk.
    EXPECT_EQ(change(text_of(o, "pending_change_id")).proposed_content, c.after) << c.name;
  }
}

TEST_F(LineEdit, ResultKeysAndRangeErrorsNameTheNumbers) {
  zarvo_test::write_file(file("four.txt"), "1\n2\n3\n4\n");
  // The start is checked against the length before the end: both 5 and 6 lie past the 4 lines, and
  // the message names 5.
  auto start = run("delete_lines", delete_args(file("four.txt"), 5, 6));
  EXPECT_EQ(start.content, "start_line (5) exceeds content length (4 lines).");
  auto end = run("delete_lines", delete_args(file("four.txt"), 2, 9));
  EXPECT_EQ(end.content, "end_line (9) exceeds content length (4 lines).");
  zarvo_test::write_file(file("empty.txt"), "");
  EXPECT_EQ(run("delete_lines", delete_args(file("empty.txt"), 1, 1)).content,
            "start_line (1) exceeds content length (0 lines).");

  auto o = object_of(run("delete_lines", delete_args(file("four.txt"), 2, 3)));
  EXPECT_EQ(o.at("lines_deleted"), 2);
  EXPECT_EQ(o.at("start_line"), 2);
  EXPECT_EQ(text_of(o, "operation"), "delete_lines");
  EXPECT_EQ(text_of(o, "message"),
            "Change staged, not applied (file is not tracked by git) — it awaits your approval in /review. "
            "Tell the "
            "user before ending the turn.");
  auto merged = object_of(run("insert_lines", insert_args(file("four.txt"), 2, "two")));
  EXPECT_EQ(text_of(merged, "status"), "merged");
  EXPECT_EQ(merged.at("insert_at_line"), 2);
  // Counts the bytes of the content as given, "two", without the line break that the insert adds
  // after it.
  EXPECT_EQ(merged.at("bytes_inserted"), 3);
  // A merge keeps the id of the first change, so one approval covers both edits.
  EXPECT_EQ(merged.at("pending_change_id"), o.at("pending_change_id"));
  EXPECT_EQ(change(text_of(o, "pending_change_id")).proposed_content, "1\ntwo\n4\n");

  struct Bad {
    std::string tool;
    bj::object args;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {"delete_lines",
       {{"path", file("four.txt")}, {"start_line", "5"}, {"end_line", 6}},
       "missing 'start_line'"},
      {"delete_lines",
       {{"path", file("four.txt")}, {"start_line", -1}, {"end_line", 6}},
       "missing 'start_line'"},
      {"delete_lines",
       {{"path", file("four.txt")}, {"start_line", 2.5}, {"end_line", 6}},
       "missing 'start_line'"},
      {"delete_lines",
       {{"path", file("four.txt")}, {"start_line", 0}, {"end_line", 6}},
       "'start_line' must be >= 1"},
      {"delete_lines",
       {{"path", file("four.txt")}, {"start_line", 3}, {"end_line", 2}},
       "'end_line' must be >= 'start_line'"},
      {"insert_lines", {{"path", file("four.txt")}, {"line", 0}, {"content", "x"}}, "'line' must be >= 1"},
      {"insert_lines", {{"path", file("four.txt")}, {"line", 1}}, "missing 'content'"},
  };
  for (const auto& b : bad) EXPECT_EQ(run(b.tool, b.args).content, "Invalid input: " + b.text);
}

TEST_F(LineEdit, GuardLocksAfterAnAppliedChangeUntilTheFileIsReadAgain) {
  zarvo_test::write_file(file("g.txt"), "a\nb\nc\n");
  // Never read and no applied change: allowed; applied at once under auto-approve.
  auto applied = object_of(run("delete_lines", delete_args(file("g.txt"), 1, 1), ctx(true)));
  // Unlike the default context, auto-approve writes the change to disk at once, which is what sets
  // the guard for the next call.
  EXPECT_EQ(text_of(applied, "status"), "applied");
  EXPECT_EQ(zarvo_test::read_file(file("g.txt")), "b\nc\n");
  // The applied change is newer than any read: the next line edit is refused.
  auto locked = run("delete_lines", delete_args(file("g.txt"), 1, 1), ctx(true));
  EXPECT_TRUE(locked.is_error());
  EXPECT_TRUE(
      locked.content.starts_with("This file was modified by an approved change since you last read it."));
  // The read is recorded with a time after the applied change, and that lets line edits through
  // again.
  EXPECT_FALSE(run("read_file", bj::object{{"path", file("g.txt")}}).is_error());
  auto unlocked = object_of(run("delete_lines", delete_args(file("g.txt"), 1, 1), ctx(true)));
  EXPECT_EQ(text_of(unlocked, "status"), "applied");
  // The deletion that follows the read takes "b", the first line of the file as it now stands.
  EXPECT_EQ(zarvo_test::read_file(file("g.txt")), "c\n");
}

TEST_F(LineEdit, ATrackedFileOfAnotherRepositoryIsAppliedAtOnceWhenApprovalIsNotRequired) {
  const auto repo = root_ + "/repo";
  fs::create_directories(repo);
  zarvo_test::write_file(repo + "/tracked.txt", "x\ny\n");
  zarvo_test::write_file(repo + "/loose.txt", "x\ny\n");
  // The repository is made inside the write root, so the edits pass the access checks and the
  // tracking of the file is what decides between applying and staging.
  platform::process::Options init;
  init.argv = {"/usr/bin/git", "-C", repo, "init", "-q"};
  ASSERT_EQ(platform::process::run(init).exit_code, 0);
  platform::process::Options add;
  // Adding to the index is enough for a file to count as tracked; no commit is made. "loose.txt"
  // stays out of the index on purpose.
  add.argv = {"/usr/bin/git", "-C", repo, "add", "tracked.txt"};
  ASSERT_EQ(platform::process::run(add).exit_code, 0);
  EXPECT_TRUE(tools::is_git_tracked(repo + "/tracked.txt"));
  EXPECT_FALSE(tools::is_git_tracked(repo + "/loose.txt"));
  // This path lies outside the repository and is not written in this test; the answer is a plain
  // false and not a failure.
  EXPECT_FALSE(tools::is_git_tracked(file("g.txt")));

  // Puts a mark in place so that the query after the edit can show that it was withdrawn.
  mark_verified(repo + "/tracked.txt");
  auto c = ctx();
  // Applying at once here rests on two conditions together: approval is not required and git
  // tracks the file. The steps below drop one of them at a time.
  c.require_approval = false;
  auto tracked = object_of(run("insert_lines", insert_args(repo + "/tracked.txt", 2, "new"), c));
  EXPECT_EQ(text_of(tracked, "status"), "applied");
  EXPECT_EQ(text_of(tracked, "message"),
            "Change applied directly to disk and recorded. Use the Session tab to revert.");
  EXPECT_EQ(zarvo_test::read_file(repo + "/tracked.txt"), "x\nnew\ny\n");
  EXPECT_EQ(pool().exec("SELECT 1 FROM file_verifications WHERE user_id = $1", {pg::uuid(user_)}).size(), 0)
      << "a line edit applied at once withdraws the verification mark";
  // Same context, same repository, but git does not track the file: the edit is staged and the
  // disk text stays as it was.
  auto loose = object_of(run("insert_lines", insert_args(repo + "/loose.txt", 2, "new"), c));
  EXPECT_EQ(text_of(loose, "status"), "pending_approval");
  EXPECT_EQ(zarvo_test::read_file(repo + "/loose.txt"), "x\ny\n");
  // An edit applied directly sets the stale-lines guard too, just as one applied under
  // auto-approve does.
  EXPECT_TRUE(
      run("delete_lines", delete_args(repo + "/tracked.txt", 1, 1)).content.starts_with("This file was"));
  // Lifts the guard first; otherwise the next call would be refused and would not reach the choice
  // between staging and applying.
  run("read_file", bj::object{{"path", repo + "/tracked.txt"}});
  // With approval required, tracking no longer matters and the edit is staged. The message also
  // leaves out the remark about git that untracked files get.
  auto required = object_of(run("delete_lines", delete_args(repo + "/tracked.txt", 1, 1)));
  EXPECT_EQ(text_of(required, "status"), "pending_approval");
  EXPECT_EQ(
      text_of(required, "message"),
      "Change staged, not applied — it awaits your approval in /review (or inline in chat). Tell the user "
      "before ending the turn.");
}

TEST_F(LineEdit, RefusalsOfTheFileAndOfAccess) {
  EXPECT_EQ(run("delete_lines", delete_args(file("nope.txt"), 1, 1)).content,
            "Not found: File does not exist: " + file("nope.txt") + ". Use write_file to create new files.");
  // The length 4 is passed because a string built from the bare literal would end at the NUL byte
  // and hold just "a".
  zarvo_test::write_file(file("nul.txt"), std::string("a\0b\n", 4));
  EXPECT_EQ(run("delete_lines", delete_args(file("nul.txt"), 1, 1)).content,
            "Invalid input: File is not valid UTF-8; cannot safely edit.");
  // The byte 0xE9 opens a three-byte sequence in UTF-8, but a line break follows it, so the text
  // cannot be decoded. The edit fails instead of writing back replaced characters.
  zarvo_test::write_file(file("latin.txt"), "caf\xe9\n");
  EXPECT_TRUE(run("delete_lines", delete_args(file("latin.txt"), 1, 1))
                  .content.starts_with("Internal error: Cannot read file: invalid utf-8"));
  // One byte above 2 * 1024 * 1024 = 2097152, the largest size that the message allows.
  zarvo_test::write_file(file("big.txt"), std::string(2097153, 'a'));
  EXPECT_EQ(run("delete_lines", delete_args(file("big.txt"), 1, 1)).content,
            "File too large: 2097153 bytes (max 2097152 bytes).");
  auto c = ctx();
  // With no write roots at all the answer points the user to the settings, instead of calling the
  // path outside an empty list.
  c.write_roots.clear();
  EXPECT_EQ(
      run("insert_lines", insert_args(file("x"), 1, "x"), c).content,
      "Invalid input: No filesystem write roots configured. Ask the user to enable write access in Settings "
      "-> LLM -> File access.");
  // The file "x" does not exist there, yet the answer is about the write roots. The message names
  // the resolved folder, hence the canonical path in the expected text.
  zarvo_test::TempDir outside;
  EXPECT_EQ(run("insert_lines", insert_args(outside.path.string() + "/x", 1, "x")).content,
            "Invalid input: Path is outside allowed write roots: " + fs::canonical(outside.path).string());
}

TEST_F(LineEdit, AFileThatExistsOnlyAsAProposalCanBeEdited) {
  // Leaves a pending proposal and no file on disk, so the edit below has the proposal as its one
  // source of text.
  run("write_file", bj::object{{"path", file("new.txt")}, {"content", "a\nb\n"}});
  // Auto-approve does not apply the edit here: it merges into the waiting proposal, and the file
  // is still not created on disk.
  auto o = object_of(run("insert_lines", insert_args(file("new.txt"), 2, "mid"), ctx(true)));
  EXPECT_EQ(text_of(o, "status"), "merged");
  EXPECT_FALSE(fs::exists(file("new.txt")));
  EXPECT_EQ(pending_of(file("new.txt"))->proposed_content, "a\nmid\nb\n");
}

}  // namespace
}  // namespace zarvo_file_tools_test
