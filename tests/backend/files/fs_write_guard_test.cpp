// What a write through the file browser may not do: give new content a set-id bit or the
// server's owner, replace content that changed since the client read it, or act inside
// roots the client named relatively.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "backend/files/fs_browser_support.hpp"

namespace zarvo_fs_browser_test {
namespace {

class FsWriteGuard : public FsBrowserSuite {
 protected:
  // Without an expected version the member is left out of the request altogether, which asks for
  // an unconditional replace. With one, the server must compare it to the file's present content
  // before writing.
  HttpAnswer write(const std::string& path, const std::string& content,
                   const std::optional<std::string>& expected = std::nullopt) const {
    return call("write", "\"path\":" + json_text(path) + ",\"content\":" + json_text(content) +
                             (expected ? ",\"expected_version\":" + json_text(*expected) : ""));
  }
  // Goes through the read route, so the tests hold the same version text that a client would get.
  std::string version_of(const std::string& path) const {
    auto answer = call("read", "\"path\":" + json_text(path));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(json(answer).at("version").as_string());
  }
};

TEST_F(FsWriteGuard, AWriteDropsSetIdBitsAndKeepsModeOwnerAndGroup) {
  // Giving a file to another user needs root, so the ownership part of the test depends on who
  // runs it.
  const bool privileged = ::geteuid() == 0;
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The set-user and set-group bits go and the rest stays: 06755 without 06000 is 0755, while
  // 01644 keeps its sticky bit because that is not a set-id bit.
  for (const auto& c :
       std::vector<Case>{{06755, 0755}, {04711, 0711}, {02640, 0640}, {0600, 0600}, {01644, 01644}}) {
    // std::to_string writes the mode in decimal, so 06755 gives "tool-3565"; the name only has to
    // differ from case to case.
    const std::string path = file("tool-" + std::to_string(c.before));
    zarvo_test::write_file(path, "#!/bin/sh\necho old\n");
    // The owner is another user's where this process may give files away.
    if (privileged) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // The mode is set after the owner because chown can clear the set-id bits, and the case would
    // then start without the bits it is about.
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    auto answer = write(path, "#!/bin/sh\necho replaced\n");
    ASSERT_EQ(answer.status, 200) << answer.body;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and removes the file type that st_mode
    // also carries.
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    if (privileged) {
      // The server runs as another user here, so a replacement file it creates has to be handed
      // back to the former owner and group.
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    } else {
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_EQ(zarvo_test::read_file(path), "#!/bin/sh\necho replaced\n");
  }
}

TEST_F(FsWriteGuard, AStaleExpectedVersionIsRefusedAndChangesNothing) {
  const std::string path = file("doc.md");
  zarvo_test::write_file(path, "first\n");
  const std::string v1 = version_of(path);
  EXPECT_TRUE(v1.starts_with("sha256:")) << v1;

  // The version read is the version written: a chain of saves goes through.
  auto saved = write(path, "second\n", v1);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string v2(json(saved).at("version").as_string());
  EXPECT_NE(v2, v1);
  // The version answered by a write equals the one a fresh read gives, so a client can save again
  // without reading in between.
  EXPECT_EQ(version_of(path), v2);

  // Changed from outside since (same size, so only the content tells).
  zarvo_test::write_file(path, "SECOND\n");
  // v2 was current until the outside change and v1 is older still. Each is refused with 409, and
  // the content is checked after every attempt so that a partial write would show.
  for (const std::string& stale : {v2, v1, std::string("sha256:00"), std::string("")}) {
    auto refused = write(path, "mine\n", stale);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(message(refused), "File changed since it was read: " + path);
    EXPECT_EQ(zarvo_test::read_file(path), "SECOND\n");
  }
  // Without a version the write replaces whatever is there, as it always did.
  auto blind = write(path, "blind\n");
  EXPECT_EQ(blind.status, 200) << blind.body;
  EXPECT_EQ(zarvo_test::read_file(path), "blind\n");
  // No staged sibling is left by the refusals.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  // Only doc.md itself may be left in the root.
  EXPECT_EQ(entries, 1);
}

TEST_F(FsWriteGuard, OfWritesFromOneVersionAtOnceExactlyOneWins) {
  const std::string path = file("shared.md");
  zarvo_test::write_file(path, "base\n");
  // Read once and handed to all the writers, so each of them starts from a version that was
  // current.
  const std::string base = version_of(path);
  constexpr int kWriters = 8;
  // Sized before the threads start, so each writes its own element without a lock and the vector
  // does not move; the values are read only after the joins.
  std::vector<int> status(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back(
        [&, i] { status[i] = write(path, "writer " + std::to_string(i) + "\n", base).status; });
  for (auto& t : writers) t.join();
  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (status[i] == 200) {
      // Comparing the version and replacing the file must act as one step. If two writers could
      // both compare against "base" before either replaced it, both would get 200.
      EXPECT_EQ(winner, -1) << "two writers of one version both replaced the file";
      winner = i;
    } else {
      EXPECT_EQ(status[i], 409);
    }
  }
  ASSERT_NE(winner, -1);
  // The content is the winner's, so a writer that was answered 409 left nothing in the file.
  EXPECT_EQ(zarvo_test::read_file(path), "writer " + std::to_string(winner) + "\n");
}

TEST_F(FsWriteGuard, RelativeRootsAreRefusedOnEveryRoute) {
  zarvo_test::write_file(file("a.txt"), "a");
  struct Case {
    std::string roots;
    std::string message;
  };
  // One relative root spoils the whole list, even beside a valid absolute one, and the message
  // names that root.
  const std::vector<Case> cases = {
      {"[\"..\"]", "Filesystem roots must be absolute paths: .."},
      {"[\".\"]", "Filesystem roots must be absolute paths: ."},
      {"[\"\"," + json_text(root_) + ",\"notes\"]", "Filesystem roots must be absolute paths: notes"},
      {"[]", "No filesystem roots are configured. Add one in Settings \u2192 LLM \u2192 File access."},
      {"[\"\"]", "No filesystem roots are configured. Add one in Settings \u2192 LLM \u2192 File access."},
  };
  const std::string a = json_text(file("a.txt"));
  // Apart from the roots these requests are well formed, so the 400 comes from the roots check.
  // Nine routes with five root lists make 45 requests.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"list", "\"path\":" + json_text(root_)},
      {"read", "\"path\":" + a},
      {"write", "\"path\":" + a + ",\"content\":\"b\""},
      {"create_file", "\"path\":" + json_text(file("new.txt")) + ",\"content\":\"n\""},
      {"create_folder", "\"path\":" + json_text(file("new"))},
      {"move", "\"from_path\":" + a + ",\"to_path\":" + json_text(file("moved.txt"))},
      {"delete", "\"path\":" + a},
      {"symbols", "\"folders\":[]"},
      {"uid/referencing-rows", "\"path\":" + a},
  };
  for (const auto& [route, members] : routes)
    for (const auto& c : cases) {
      auto answer = post(route, "{" + members + ",\"roots\":" + c.roots + "}");
      EXPECT_EQ(answer.status, 400) << route << " " << c.roots << " " << answer.body;
      EXPECT_EQ(message(answer), c.message) << route << " " << c.roots;
    }
  // An unchanged a.txt rules out the write, the move and the delete; the two checks after it rule
  // out the creations.
  EXPECT_EQ(zarvo_test::read_file(file("a.txt")), "a");
  EXPECT_FALSE(fs::exists(file("new.txt")));
  EXPECT_FALSE(fs::exists(file("new")));
}

}  // namespace
}  // namespace zarvo_fs_browser_test
