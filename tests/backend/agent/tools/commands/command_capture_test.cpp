// The capture of what a command does to the text files of its folder: which files are
// eligible, what the detection lists, the walk's end on a link loop and its caps, and the
// staging of the changes (a merge into the path's pending change keeps that change's id).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "agent/tool.hpp"
#include "agent/tools/commands/command_capture.hpp"
#include "agent/tools/commands/execute_command.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace capture = zarvo_backend::agent::tools::execute_command;
namespace changes_service = zarvo_backend::services::pending_filesystem_change_service;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolError;

std::string canonical_of(const fs::path& p) {
  return fs::canonical(p).string();
}

// The message of the ToolError `f` throws; empty when it throws none.
template <class F>
std::string tool_error_of(F&& f) {
  try {
    f();
  } catch (const ToolError& e) {
    return e.display();
  }
  return {};
}

TEST(CommandCapture, NamesAndHashes) {
  EXPECT_EQ(platform::crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (const char* skipped : {".git", "node_modules", "build", "target", ".svelte-hite", "bower_components"})
    EXPECT_TRUE(capture::is_skipped_dir(skipped)) << skipped;
  for (const char* walked : {"builds", "Build", "node_modules2", "src", ""})
    EXPECT_FALSE(capture::is_skipped_dir(walked)) << walked;
}

TEST(CommandCapture, DetectionListsCreatedAndModifiedEligibleFilesOnly) {
  zarvo_test::TempDir tmp;
  const fs::path root = tmp.path / "project";
  zarvo_test::write_file(root / "keep.txt", "same\n");
  zarvo_test::write_file(root / "modified.txt", "before\n");
  zarvo_test::write_file(root / "rewritten.txt", "identical\n");
  zarvo_test::write_file(root / "deleted.txt", "gone soon\n");
  zarvo_test::write_file(root / "src" / "grow.txt", std::string(524289, 'x'));  // too large before
  const auto snapshot = capture::capture_scope_snapshot({root});
  const std::string base = canonical_of(root);
  ASSERT_TRUE(snapshot.contains(base + "/keep.txt"));
  EXPECT_EQ(snapshot.at(base + "/keep.txt").sha256, platform::crypto::sha256_hex("same\n"));
  EXPECT_EQ(snapshot.at(base + "/keep.txt").content, "same\n");
  EXPECT_FALSE(snapshot.contains(base + "/src/grow.txt"));

  // What a command might do.
  zarvo_test::write_file(root / "modified.txt", "before\nafter\n");
  zarvo_test::write_file(root / "rewritten.txt", "identical\n");
  fs::remove(root / "deleted.txt");
  zarvo_test::write_file(root / "src" / "grow.txt", std::string(524288, 'y'));  // eligible now
  zarvo_test::write_file(root / "new.txt", "0123456789");
  zarvo_test::write_file(root / "node_modules" / "pkg" / "index.js", "x");
  zarvo_test::write_file(root / ".git" / "HEAD", "ref");
  zarvo_test::write_file(root / "lib" / "build" / "out.txt", "x");
  zarvo_test::write_file(root / "builds" / "log.txt", "walked");
  std::string nul_at_4095(5000, 'a');
  nul_at_4095[4095] = '\0';
  zarvo_test::write_file(root / "nul_4095.txt", nul_at_4095);
  std::string nul_at_4096(5000, 'a');
  nul_at_4096[4096] = '\0';
  zarvo_test::write_file(root / "nul_4096.txt", nul_at_4096);
  zarvo_test::write_file(root / "exact.txt", std::string(524288, 'e'));
  zarvo_test::write_file(root / "over.txt", std::string(524289, 'o'));
  zarvo_test::write_file(root / "latin1.txt", "caf\xe9\n");
  zarvo_test::write_file(root / "caf\xe9.txt", "named in Latin-1");
  zarvo_test::write_file(root / "d\xe9j\xe0" / "inner.txt", "under a Latin-1 folder");
  ::mkfifo((root / "pipe").c_str(), 0600);  // never read, never waited on

  std::map<std::string, capture::FileChange> listed;
  for (auto& c : capture::detect_changes({root}, snapshot).changes) listed.emplace(c.path.string(), c);
  std::map<std::string, std::pair<std::string, std::size_t>> expected = {
      {base + "/modified.txt", {"before\n", 13}},
      {base + "/src/grow.txt", {"", 524288}},
      {base + "/new.txt", {"", 10}},
      {base + "/builds/log.txt", {"", 6}},
      {base + "/nul_4096.txt", {"", 5000}},
      {base + "/exact.txt", {"", 524288}},
  };
  EXPECT_EQ(listed.size(), expected.size());
  for (const auto& [path, want] : expected) {
    auto it = listed.find(path);
    ASSERT_NE(it, listed.end()) << path << " is not listed";
    EXPECT_EQ(it->second.previous_content, want.first) << path;
    EXPECT_EQ(it->second.new_content.size(), want.second) << path;
  }
  EXPECT_EQ(listed.at(base + "/modified.txt").new_content, "before\nafter\n");
}

TEST(CommandCapture, ALinkLoopEndsAndEachFolderIsWalkedOnce) {
  zarvo_test::TempDir tmp;
  const fs::path root = tmp.path / "loop";
  zarvo_test::write_file(root / "a.txt", "a");
  zarvo_test::write_file(root / "sub" / "b.txt", "b");
  fs::create_directory_symlink(".", root / "self");
  fs::create_directory_symlink("..", root / "sub" / "up");
  const auto snapshot = capture::capture_scope_snapshot({root});
  const std::string base = canonical_of(root);
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_TRUE(snapshot.contains(base + "/a.txt"));
  EXPECT_TRUE(snapshot.contains(base + "/sub/b.txt"));
  EXPECT_TRUE(capture::detect_changes({root}, snapshot).changes.empty());
}

// Links are never followed, to a folder or to a file, whether they were there before the run
// or made by it; hidden folders are not entered; a root reached through a link is refused.
TEST(CommandCapture, NothingIsReachedThroughALinkOrInAHiddenFolder) {
  zarvo_test::TempDir tmp;
  const fs::path root = tmp.path / "project";
  const fs::path outside = tmp.path / "outside";
  zarvo_test::write_file(outside / "secret.txt", "outside secret\n");
  zarvo_test::write_file(root / "own.txt", "own\n");
  zarvo_test::write_file(root / ".config" / "tool.txt", "hidden\n");
  fs::create_directory_symlink(outside, root / "before-dir");
  fs::create_symlink(outside / "secret.txt", root / "before-file.txt");
  const auto snapshot = capture::capture_scope_snapshot({root});
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_TRUE(snapshot.contains(root.string() + "/own.txt"));

  // What a command might leave: more links, and a change outside through one of them.
  fs::create_directory_symlink(outside, root / "linkout");
  fs::create_symlink(outside / "secret.txt", root / "linkfile.txt");
  zarvo_test::write_file(outside / "secret.txt", "changed outside\n");
  zarvo_test::write_file(root / ".config" / "tool.txt", "changed hidden\n");
  zarvo_test::write_file(root / "new.txt", "new\n");
  const auto changes = capture::detect_changes({root}, snapshot).changes;
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.at(0).path, root / "new.txt");

  // A root whose path passes a link.
  fs::create_directory_symlink(root, tmp.path / "alias");
  EXPECT_NE(tool_error_of([&] {
              capture::capture_scope_snapshot({tmp.path / "alias"});
            }).find("Failed to read directory '" + (tmp.path / "alias").string() + "'"),
            std::string::npos);
  EXPECT_TRUE(capture::capture_roots({(tmp.path / "alias").string()}).empty());
}

// Another conversation's root inside the command's (known to the program, neither one of the
// command's write roots nor holding one) is never walked: what changes there is not staged as
// the command's. The command's own inner root and the roots around it are walked as before.
TEST(CommandCapture, AnotherConversationsRootInsideIsNeverEntered) {
  zarvo_test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path) / "project";
  zarvo_test::write_file(root / "own.txt", "own\n");
  zarvo_test::write_file(root / "theirs" / "a.txt", "theirs\n");
  zarvo_test::write_file(root / "mine" / "b.txt", "mine\n");
  const std::vector<std::string> known = {fs::canonical(tmp.path).string(), root.string(),
                                          (root / "theirs").string(),       (root / "mine").string(),
                                          (root / "gone").string(),         "/"};
  const std::vector<std::string> writes = {root.string(), (root / "mine").string()};
  const auto others = capture::other_roots(known, writes);
  ASSERT_EQ(others, std::vector<fs::path>{root / "theirs"});

  const auto roots = capture::capture_roots(writes);
  const auto snapshot = capture::capture_scope_snapshot(roots, {}, others);
  EXPECT_EQ(snapshot.size(), 2u);
  EXPECT_FALSE(snapshot.contains((root / "theirs" / "a.txt").string()));
  // The other conversation writes while the command runs, as the command does in its own.
  zarvo_test::write_file(root / "theirs" / "a.txt", "theirs, changed\n");
  zarvo_test::write_file(root / "theirs" / "new.txt", "theirs, new\n");
  zarvo_test::write_file(root / "mine" / "b.txt", "mine, changed\n");
  const auto changes = capture::detect_changes(roots, snapshot, {}, others).changes;
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.at(0).path, root / "mine" / "b.txt");
}

TEST(CommandCapture, TheCapsAreCheckedBeforeTheRunAndCountedAfterIt) {
  zarvo_test::TempDir tmp;
  const fs::path root = tmp.path / "many";
  for (int i = 0; i < 4; ++i) zarvo_test::write_file(root / ("f" + std::to_string(i) + ".txt"), "12345");
  const std::string too_many = "Internal error: Too many files to capture under '" + root.string() +
                               "'; run the command from a narrower folder";
  EXPECT_EQ(tool_error_of([&] { capture::capture_scope_snapshot({root}, {3, 1000}); }), too_many);
  EXPECT_EQ(tool_error_of([&] { capture::capture_scope_snapshot({root}, {10, 19}); }), too_many);
  EXPECT_EQ(capture::capture_scope_snapshot({root}, {4, 20}).size(), 4u);
  // After the run the limits are no failure: the changes past them are counted, not kept.
  capture::ScopeSnapshot empty;
  const auto past_files = capture::detect_changes({root}, empty, {3, 1000});
  EXPECT_EQ(past_files.changes.size(), 3u);
  EXPECT_EQ(past_files.not_staged, 1u);
  const auto past_bytes = capture::detect_changes({root}, empty, {10, 12});
  EXPECT_EQ(past_bytes.changes.size(), 2u);
  EXPECT_EQ(past_bytes.not_staged, 2u);
  EXPECT_EQ(capture::detect_changes({root}, empty, {4, 20}).not_staged, 0u);

  EXPECT_EQ(tool_error_of([&] { capture::capture_scope_snapshot({tmp.path / "missing"}); }),
            "Internal error: Failed to read directory '" + (tmp.path / "missing").string() +
                "': No such file or directory");
}

class CommandStaging : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {platform::pg::uuid(user_)});
  }
  Uuid pending_write(const std::string& path, const std::string& intent) const {
    changes_service::WriteProposal p;
    p.path = path;
    p.proposed_content = "agent text";
    p.previous_content = "";
    p.source_type = "agent";
    p.intent = intent;
    return changes_service::enqueue_write(pool(), user_, p).change_id;
  }
  capture::StagingSettings tool_settings() const {
    capture::StagingSettings s;
    s.user_id = user_;
    s.source_id = session_;
    s.triggering_tool_call_id = "call_9";
    s.log_target = "test";
    return s;
  }
  Uuid user_ = Uuid::v4();
  Uuid session_ = Uuid::v4();
  zarvo_test::TempDir tmp_;
};

TEST_F(CommandStaging, AMergeKeepsTheChangesIdAndIntentBecomesACommandsChangeAndTheApprovalLeavesTheFileOut) {
  const std::string merged_path = (tmp_.path / "merged.txt").string();
  const std::string fresh_path = (tmp_.path / "fresh.txt").string();
  const Uuid existing = pending_write(merged_path, "first intent");
  std::vector<capture::FileChange> changes = {{merged_path, "old", "command text"}, {fresh_path, "", "new"}};

  auto staged = capture::stage_changes(pool(), changes, tool_settings());
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].change_id, existing);
  EXPECT_FALSE(staged[0].applied);
  EXPECT_EQ(staged[1].bytes_old, 0u);
  EXPECT_EQ(staged[1].bytes_new, 3u);
  auto merged = changes_service::get(pool(), user_, existing);
  EXPECT_EQ(merged.proposed_content, "command text");
  EXPECT_EQ(merged.intent, "first intent");
  // The command's text is on disk: the change is a command's now, and its previous content is
  // what the file held before the command ran, which a reject puts back.
  EXPECT_EQ(merged.source_type, "command");
  EXPECT_EQ(merged.previous_content, "old");
  EXPECT_EQ(merged.previous_sha256, platform::crypto::sha256_hex("old"));
  auto fresh = changes_service::get(pool(), user_, staged[1].change_id);
  EXPECT_EQ(fresh.source_type, "command");
  EXPECT_EQ(fresh.source_id, session_);
  EXPECT_EQ(fresh.triggering_tool_call_id, "call_9");
  EXPECT_EQ(fresh.previous_content, "");
  EXPECT_EQ(fresh.previous_sha256, platform::crypto::sha256_hex(""));

  // The approval's settings: no merge, the failure logged, the next change goes on.
  zarvo_test::LogCapture log;
  auto approval = tool_settings();
  approval.source_id.reset();
  approval.triggering_tool_call_id.reset();
  approval.merge_into_pending = false;
  approval.stop_on_failure = false;
  const std::string other_path = (tmp_.path / "other.txt").string();
  auto second = capture::stage_changes(pool(), {{merged_path, "", "again"}, {other_path, "", "x"}}, approval);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].path, other_path);
  EXPECT_TRUE(log.contains("Failed to enqueue change for '" + merged_path +
                           "': Conflict: A pending change already exists"));
  EXPECT_EQ(changes_service::get(pool(), user_, existing).proposed_content, "command text");
  EXPECT_FALSE(changes_service::get(pool(), user_, second[0].change_id).source_id.has_value());

  // The tool's settings end the call at the first failure, with the changes before it staged.
  auto stopping = tool_settings();
  stopping.source_id = Uuid::v4();  // no such conversation is fine: the column has no key
  const std::string bad_path = std::string("/tmp/with\0nul", 13);
  const std::string before_path = (tmp_.path / "before.txt").string();
  std::string error = tool_error_of([&] {
    capture::stage_changes(pool(), {{before_path, "", "b"}, {bad_path, "", "x"}}, stopping);
  });
  EXPECT_EQ(error.rfind("Internal error: Failed to enqueue command change: ", 0), 0u) << error;
  EXPECT_TRUE(changes_service::find_pending_by_path(pool(), user_, before_path).has_value());
}

}  // namespace
