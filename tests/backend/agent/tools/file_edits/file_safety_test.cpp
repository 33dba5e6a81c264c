// What a user's folder cannot do to the file tools: run a program through git, hold a call
// on a named pipe, lose an edit between two conversations, or have auto-approve apply
// another conversation's unreviewed change; and the revert of an applied Markdown write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/tools/file_edits/markdown_frontmatter.hpp"
#include "agent/tools/files/grep.hpp"
#include "agent/tools/files/read_file_with_extended_info.hpp"
#include "file_tools_support.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "services/review/verification_service.hpp"

namespace zarvo_file_tools_test {
namespace {

using zarvo_backend::services::verification_service::VerificationAction;

// Adds the search tool, a second reader and the front matter tool to the shared fixture, and a way
// to run git commands on a test's folder.
class FileSafety : public FileTools {
 protected:
  void SetUp() override {
    // The base fixture goes first: it inserts the user row and creates root_, which the tests here
    // rely on.
    FileTools::SetUp();
    registry_.register_tool(std::make_unique<tools::grep::GrepTool>());
    registry_.register_tool(
        std::make_unique<tools::read_file_with_extended_info::ReadFileWithExtendedInfoTool>());
    registry_.register_tool(std::make_unique<tools::markdown_frontmatter::UpdateMarkdownFrontmatterTool>());
  }
  // Runs git against `dir` with -C, so the working directory of the test process stays as it is. A
  // fatal assertion returns only from the function it stands in, so after a failed git command the
  // calling test still goes on.
  static void git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir});
    auto out = platform::process::run({.argv = args, .search_path = true});
    ASSERT_EQ(out.exit_code, 0) << out.output;
  }
};

// A named pipe that someone holds open for writing: a reader that opens it without care
// waits for data that never comes. Closing the pipe releases such a reader.
class HeldPipe {
 public:
  // O_RDWR lets Linux open the pipe at once, where a write-only open would wait for a reader.
  // While this descriptor is open the pipe has a writer, so a read of the empty pipe blocks
  // instead of seeing the end of the file. O_CLOEXEC keeps child processes from inheriting the
  // descriptor across exec and holding the pipe open after release().
  explicit HeldPipe(const std::string& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~HeldPipe() { release(); }
  // Can be called more than once: fd_ becomes -1 after the first close, so the destructor does
  // nothing when a test has already released the pipe.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Runs `call`; when it has not answered after a long grace, the pipe is released so that
// the test ends (and fails) instead of hanging.
template <class F>
auto answered(HeldPipe& pipe, F call) {
  // The async policy forces a thread of its own. A deferred call would not start until get(), and
  // wait_for would then never report it as ready.
  auto future = std::async(std::launch::async, call);
  const bool in_time = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come before get(), which waits for the call to end. With the last writer gone, a blocked
  // read returns end of file and the thread can finish.
  if (!in_time) pipe.release();
  EXPECT_TRUE(in_time) << "the call waited on the pipe";
  return future.get();
}

// The marker file is the witness: monitor.sh creates it when run, and the repository's own config
// names that script as its filesystem monitor.
TEST_F(FileSafety, GitRunsNothingThatTheRepositoryNames) {
  const std::string marker = tmp_.path.string() + "/monitor-ran";
  const std::string monitor = tmp_.path.string() + "/monitor.sh";
  zarvo_test::write_file(monitor, "#!/bin/sh\ntouch '" + marker + "'\n");
  ::chmod(monitor.c_str(), 0755);
  git(root_, {"init", "-q"});
  zarvo_test::write_file(file("tracked.txt"), "a\n");
  git(root_, {"add", "tracked.txt"});
  // The settings are added only after init and add; otherwise the test's own git commands could
  // run the monitor and leave the marker. The temporary stream is destroyed at the end of the
  // statement, which flushes the text before the next call reads it.
  std::ofstream(root_ + "/.git/config", std::ios::app)
      << "[core]\n\tfsmonitor = " << monitor << "\n\thooksPath = " << tmp_.path.string() << "\n";

  // Both answers are needed: one true and one false show that the query still works with this
  // config, and has not merely failed before reaching the monitor.
  EXPECT_TRUE(tools::is_git_tracked(file("tracked.txt")));
  EXPECT_FALSE(tools::is_git_tracked(file("other.txt")));
  EXPECT_FALSE(fs::exists(marker)) << "the repository's filesystem monitor ran";

  // The agent never writes into a .git folder, with any tool.
  const std::string refusal = "Refusing to write inside a .git folder: " + root_ + "/.git/config";
  // Auto-approve is on, so the refusal does not depend on a change waiting for review.
  auto write = run("write_file", bj::object{{"path", root_ + "/.git/config"}, {"content", "x"}}, ctx(true));
  EXPECT_TRUE(write.is_error());
  // rfind with position 0 matches only at the start of the text, so the message must begin with
  // the refusal.
  EXPECT_EQ(write.content.rfind(refusal, 0), 0u) << write.content;
  // A relative path is resolved against the root before the check: the refusal names the absolute
  // path.
  auto lines = run("insert_lines", bj::object{{"path", ".git/config"}, {"line", 1}, {"content", "x"}});
  EXPECT_NE(lines.content.find(refusal), std::string::npos) << lines.content;
  auto hook = run("write_file", bj::object{{"path", ".git/hooks/pre-commit"}, {"content", "x"}}, ctx(true));
  EXPECT_NE(hook.content.find("Refusing to write inside a .git folder"), std::string::npos) << hook.content;
  // Only the destination lies inside .git here; the source is an ordinary tracked file.
  auto move = run("move_file", bj::object{{"source_path", "tracked.txt"}, {"dest_path", ".git/hooks/x"}});
  EXPECT_NE(move.content.find("Refusing to write inside a .git folder"), std::string::npos) << move.content;
  EXPECT_FALSE(fs::exists(root_ + "/.git/hooks/pre-commit"));
  // The refusals come before staging, so no row was queued. Each test has its own random user, so
  // rows of other tests do not count.
  EXPECT_EQ(
      pool().exec("SELECT 1 FROM pending_filesystem_changes WHERE user_id = $1", {pg::uuid(user_)}).size(),
      0);
}

TEST_F(FileSafety, ANamedPipeIsRefusedAtOnceByEveryReader) {
  // The only line that the count at the end of this test may find.
  zarvo_test::write_file(file("src/main.rs"), "fn main() {}\n");
  HeldPipe pipe(file("pipe.rs"));
  struct Case {
    std::string tool;
    bj::object args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"read_file_with_extended_info", {{"path", file("pipe.rs")}}, "Path is not a regular file"},
      {"grep", {{"path", file("pipe.rs")}, {"pattern", "x"}}, "is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = answered(pipe, [&] { return run(c.tool, c.args); });
    EXPECT_TRUE(r.is_error()) << c.tool;
    EXPECT_NE(r.content.find(c.expected), std::string::npos) << c.tool << ": " << r.content;
  }

  // An ignore file that the folder walk reads.
  HeldPipe ignore(root_ + "/src/.ignore");
  // The walk starts at root_, so it also passes pipe.rs, which `pipe` still holds open. The single
  // match comes from src/main.rs: neither pipe stops the search or adds to the count.
  auto found = answered(ignore, [&] {
    return run("grep", bj::object{{"path", root_}, {"pattern", "main"}, {"mode", "count"}});
  });
  EXPECT_EQ(object_of(found).at("matches"), 1) << found.content;
}

TEST_F(FileSafety, AnApproveOfAFileSwappedForAPipeFailsAndCanBeRetried) {
  zarvo_test::write_file(file("a.txt"), "old\n");
  auto staged = object_of(run("write_file", bj::object{{"path", file("a.txt")}, {"content", "new\n"}}));
  const auto id = *Uuid::parse(text_of(staged, "pending_change_id"));
  // The change was staged against a regular file; the swap happens between staging and approval,
  // so only a check made while applying can notice it.
  fs::remove(file("a.txt"));
  HeldPipe pipe(file("a.txt"));
  auto decided = answered(
      pipe, [&] { return service::approve_and_apply(pool(), user_, id, {root_}, VerificationAction::Keep); });
  // The refusal comes back as a status with a reason, not as an exception.
  EXPECT_EQ(decided.status, "failed");
  EXPECT_NE(decided.failure_reason.value_or("").find("not a regular file"), std::string::npos)
      << decided.failure_reason.value_or("");
  // Failed, never left "approved": the user can put the file back and retry.
  pipe.release();
  // release() closes the descriptor but leaves the pipe in the folder. Without this removal the
  // write below would open the pipe instead of creating a regular file.
  fs::remove(file("a.txt"));
  zarvo_test::write_file(file("a.txt"), "old\n");
  EXPECT_EQ(service::retry(pool(), user_, id, {root_}, VerificationAction::Keep).status, "applied");
  EXPECT_EQ(zarvo_test::read_file(file("a.txt")), "new\n");
}

// Two conversations of one user insert into the same file at the same time, and their edits meet
// in one pending change.
TEST_F(FileSafety, ConcurrentLineEditsOfOneFileAllLand) {
  std::string before;
  for (int i = 0; i < 10; ++i) before += "base " + std::to_string(i) + "\n";
  zarvo_test::write_file(file("shared.txt"), before);
  constexpr int kEach = 15;
  auto conversation = [&](char who) {
    auto c = ctx();
    // A session of its own makes each thread a separate conversation; ctx() alone would give both
    // the same one.
    c.session_id = Uuid::v4();
    std::vector<std::string> errors;
    for (int i = 0; i < kEach; ++i) {
      // The line number runs from 1 to 7 and starts again (i = 6 gives 7, i = 7 gives 1). It stays
      // within the ten base lines, so it is valid however the inserts interleave, and both threads
      // aim at the same places.
      auto r = run("insert_lines",
                   bj::object{{"path", file("shared.txt")},
                              {"line", 1 + i % 7},
                              {"content", std::string(1, who) + " line " + std::to_string(i)}},
                   c);
      // Errors are collected here and reported by the test's own thread after get().
      if (r.is_error()) errors.push_back(r.content);
    }
    return errors;
  };
  auto a = std::async(std::launch::async, conversation, 'a');
  auto b = std::async(std::launch::async, conversation, 'b');
  for (auto* f : {&a, &b})
    for (const auto& e : f->get()) ADD_FAILURE() << e;
  auto pending = pending_of(file("shared.txt"));
  ASSERT_TRUE(pending);
  const std::string proposed = pending->proposed_content.value_or("");
  for (char who : {'a', 'b'})
    for (int i = 0; i < kEach; ++i) {
      const std::string line = std::string(1, who) + " line " + std::to_string(i) + "\n";
      EXPECT_NE(proposed.find(line), std::string::npos) << "lost: " << line;
    }
  // 10 base lines and 2 * 15 inserted ones make 40. The searches above show that no insert is
  // missing; the count shows that none landed twice and no base line went away.
  EXPECT_EQ(std::count(proposed.begin(), proposed.end(), '\n'), 10 + 2 * kEach);
}

TEST_F(FileSafety, AConcurrentEditIsRebuiltOnTheProposalThatCameFirst) {
  zarvo_test::write_file(file("e.txt"), "one two\n");
  auto first =
      object_of(run("write_file", bj::object{{"path", file("e.txt")}, {"content", "one two three\n"}}));
  const auto id = *Uuid::parse(text_of(first, "pending_change_id"));
  // Two edits built on the same proposal: the second is merged over the first, not in place of it.
  std::vector<std::future<ToolResult>> edits;
  // The edits touch different words, so either order ends in "1 two 3". "three" stands only in the
  // proposal, not on disk, so the second pair also needs the proposal as its base. from and to are
  // captured by value because they end with each loop pass, while the thread may still be running.
  for (auto [from, to] : {std::pair{"one", "1"}, std::pair{"three", "3"}})
    edits.push_back(std::async(std::launch::async, [&, from, to] {
      return run("edit_file", bj::object{{"path", file("e.txt")}, {"old_string", from}, {"new_string", to}});
    }));
  for (auto& e : edits) EXPECT_FALSE(e.get().is_error());
  EXPECT_EQ(service::get(pool(), user_, id).proposed_content, "1 two 3\n");
  // The merge statement refuses a text built on a proposal that is no longer there.
  EXPECT_FALSE(
      service::merge_proposed_content(pool(), id, user_, "one two three\n", "lost\n", std::nullopt, false));
  EXPECT_EQ(service::get(pool(), user_, id).proposed_content, "1 two 3\n");
}

TEST_F(FileSafety, AutoApproveDoesNotApplyAnotherConversationsChange) {
  zarvo_test::write_file(file("plan.txt"), "draft\n");
  auto theirs = ctx();
  theirs.session_id = Uuid::v4();
  auto staged =
      object_of(run("write_file", bj::object{{"path", file("plan.txt")}, {"content", "theirs\n"}}, theirs));
  const auto id = text_of(staged, "pending_change_id");

  // Runs in the fixture's own session, not the one that staged the change. "theirs" is only in the
  // queued text, so the edit has to build on the other conversation's proposal to find it.
  auto edit = object_of(run(
      "edit_file", bj::object{{"path", file("plan.txt")}, {"old_string", "theirs"}, {"new_string", "ours"}},
      ctx(true)));
  EXPECT_EQ(text_of(edit, "status"), "pending_approval");
  EXPECT_EQ(edit.at("auto_approved"), false);
  EXPECT_EQ(text_of(edit, "pending_change_id"), id);
  EXPECT_EQ(text_of(edit, "joined_source_id"), theirs.session_id->str());
  EXPECT_NE(text_of(edit, "message").find("another conversation (" + theirs.session_id->str() + ")"),
            std::string::npos);
  EXPECT_EQ(zarvo_test::read_file(file("plan.txt")), "draft\n") << "nothing reached the disk";
  EXPECT_EQ(change(id).status, "pending");
  // The edit is still merged into the shared change; only applying it is held back.
  EXPECT_EQ(change(id).proposed_content, "ours\n");

  // Its own pending change is applied as before.
  zarvo_test::write_file(file("mine.txt"), "a\n");
  // Staged with ctx(), the same session as the auto-approved edit that follows, which is the
  // difference from the case above. The result is dropped: object_of is called for its error
  // check.
  object_of(run("write_file", bj::object{{"path", file("mine.txt")}, {"content", "b\n"}}));
  auto own = object_of(run("edit_file",
                           bj::object{{"path", file("mine.txt")}, {"old_string", "b"}, {"new_string", "c"}},
                           ctx(true)));
  EXPECT_EQ(text_of(own, "status"), "applied");
  EXPECT_EQ(zarvo_test::read_file(file("mine.txt")), "c\n");
}

TEST_F(FileSafety, AnAppliedMarkdownWriteCanBeReverted) {
  zarvo_test::write_file(file("notes.md"), "# Notes\n\nold\n");
  auto staged =
      object_of(run("write_file", bj::object{{"path", file("notes.md")}, {"content", "# Notes\n\nnew\n"}}));
  const auto id = *Uuid::parse(text_of(staged, "pending_change_id"));
  auto applied = service::approve_and_apply(pool(), user_, id, {root_}, VerificationAction::Keep);
  ASSERT_EQ(applied.status, "applied") << applied.failure_reason.value_or("");
  // Read back from disk because the applied text is not the proposed one.
  const std::string written = zarvo_test::read_file(file("notes.md"));
  EXPECT_NE(written, "# Notes\n\nnew\n") << "the provenance stamp was written";
  // The stored hash covers the bytes that reached the disk, stamp included; a hash of
  // proposed_content would not match the file.
  EXPECT_EQ(
      pool()
          .exec("SELECT applied_sha256 FROM pending_filesystem_changes WHERE change_id = $1", {pg::uuid(id)})
          .one()
          .get<std::string>(0),
      platform::crypto::sha256_hex(written));
  EXPECT_EQ(service::revert(pool(), user_, id).status, "rolled_back");
  // The revert brings back the text from before the write, so the stamp goes too.
  EXPECT_EQ(zarvo_test::read_file(file("notes.md")), "# Notes\n\nold\n");
}

}  // namespace
}  // namespace zarvo_file_tools_test
