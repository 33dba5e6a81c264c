// "move_file": always staged, hashed up to 262144 bytes, files only.
#include <sys/stat.h>

#include "file_tools_support.hpp"
#include "platform/crypto.hpp"

namespace zarvo_file_tools_test {
namespace {

using MoveFile = FileTools;

// Both paths are passed on as given, so a test can use a relative one on either side.
bj::object move_args(const std::string& from, const std::string& to) {
  return {{"source_path", from}, {"dest_path", to}};
}

TEST_F(MoveFile, StagedEvenUnderAutoApproveWithTheFoldersToCreate) {
  zarvo_test::write_file(file("a.txt"), "a");
  mark_verified(file("a.txt"));
  // The same auto-approve context that applies a line edit at once leaves a move pending. The
  // relative destination is resolved under the write root, as "to_path" shows.
  auto r = run("move_file", move_args(file("a.txt"), "x/y/b.txt"), ctx(true));
  auto o = object_of(r);
  EXPECT_EQ(text_of(o, "status"), "pending_approval");
  EXPECT_EQ(text_of(o, "to_path"), file("x/y/b.txt"));
  // The missing folders are listed from the outermost inwards, "x" before "x/y", an order in which
  // they can be created one after the other.
  EXPECT_EQ(o.at("creates_directories"), (bj::array{file("x"), file("x/y")}));
  EXPECT_TRUE(o.contains("warning"));
  EXPECT_TRUE(r.content.starts_with("{\"change_kind\":\"filesystem\",\"creates_directories\":"));
  // Staging touches nothing on disk: the source is still in its old place.
  EXPECT_TRUE(fs::exists(file("a.txt")));
  auto c = change(text_of(o, "pending_change_id"));
  EXPECT_EQ(c.op, "move");
  // The hash of the source as it was when staged is stored with the change.
  EXPECT_EQ(c.previous_sha256, platform::crypto::sha256_hex("a"));
  EXPECT_EQ(c.creates_directories, (std::vector<std::string>{file("x"), file("x/y")}));
  // A second move of the same source conflicts; a relative source lies under the first root.
  auto again = run("move_file", move_args("a.txt", file("c.txt")));
  EXPECT_TRUE(
      again.content.starts_with("Internal error: Failed to enqueue move: Conflict: A pending change already"))
      << again.content;
}

TEST_F(MoveFile, HashesSourcesUpTo262144Bytes) {
  // The limit of 256 * 1024 = 262144 bytes is inclusive: this file is still hashed, and the one a
  // byte larger is not.
  zarvo_test::write_file(file("max.bin"), std::string(262144, 'm'));
  zarvo_test::write_file(file("over.bin"), std::string(262145, 'o'));
  auto max = object_of(run("move_file", move_args(file("max.bin"), file("max2.bin"))));
  auto over = object_of(run("move_file", move_args(file("over.bin"), file("over2.bin"))));
  EXPECT_EQ(change(text_of(max, "pending_change_id")).previous_sha256,
            platform::crypto::sha256_hex(std::string(262144, 'm')));
  // A source over the limit is still staged; its change just carries no hash.
  EXPECT_FALSE(change(text_of(over, "pending_change_id")).previous_sha256);
}

TEST_F(MoveFile, RefusesFoldersPipesExistingDestinationsAndMissingSources) {
  fs::create_directory(file("dir"));
  EXPECT_EQ(run("move_file", move_args(file("dir"), file("dir2"))).content,
            "Source is a directory. move_file supports files only.");
  // A plain open of a pipe for reading waits until a writer appears, so a tool that read the
  // source before looking at its type could hang here.
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  EXPECT_EQ(run("move_file", move_args(file("pipe"), file("pipe2"))).content,
            "Source is not a regular file (a pipe, socket or device): " + file("pipe") +
                ". move_file supports files only.");
  // Both files lie inside the root and can be edited, so the existing destination is the one
  // reason left to refuse.
  zarvo_test::write_file(file("s.txt"), "s");
  zarvo_test::write_file(file("t.txt"), "t");
  EXPECT_EQ(run("move_file", move_args(file("s.txt"), file("t.txt"))).content,
            "Destination already exists: " + file("t.txt") +
                ". move_file never overwrites — pick a different name.");
  // The message repeats the path as the caller wrote it and not the resolved one.
  EXPECT_EQ(run("move_file", move_args("ghost.txt", file("g.txt"))).content, "Source not found: ghost.txt");
  EXPECT_EQ(run("move_file", bj::object{}).content, "Invalid input: missing 'source_path'");
  zarvo_test::TempDir outside;
  zarvo_test::write_file(outside.path / "o.txt", "o");
  // The link lies inside the write root and its target outside. The place of the target decides,
  // so a link does not widen what may be moved.
  fs::create_symlink(outside.path / "o.txt", file("link.txt"));
  auto r = run("move_file", move_args(file("link.txt"), file("l2.txt")));
  const auto target = fs::canonical(outside.path / "o.txt");
  EXPECT_EQ(r.content, "Source is outside the write-allowed directories: " + target.string() +
                           ". Moving a file requires write access to its current location.");
  // The hint names the folder of the target and not the file, since write access is granted by
  // folder.
  EXPECT_EQ(*r.recovery, RecoveryHint::add_write_scope(target.parent_path().string()));
  // A link to a file inside the roots is not moved in place of it either.
  fs::create_symlink(file("s.txt"), file("in-link.txt"));
  EXPECT_EQ(run("move_file", move_args(file("in-link.txt"), file("l3.txt"))).content,
            "Path '" + file("in-link.txt") + "' is reached through a symbolic link, which is never followed");
  // Counts over all the refusals above: not one of them left a pending change behind.
  EXPECT_EQ(
      pool().exec("SELECT 1 FROM pending_filesystem_changes WHERE user_id = $1", {pg::uuid(user_)}).size(),
      0);
}

}  // namespace
}  // namespace zarvo_file_tools_test
