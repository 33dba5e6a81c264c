// The skill routes over HTTP with the real database, and the skill folder reader on real
// folders: the sync of one folder inside a project root, the refusal of folders and files that
// lie or lead elsewhere, the front matter, the attachments and their kinds, the partial update
// and the limits of names and bodies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "backend/entities/api/entity_api_support.hpp"
#include "error.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/skill_folder_service.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/agent_config/user_skill_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace folders = zarvo_backend::services::skill_folder_service;
namespace skills = zarvo_backend::services::user_skill_service;
using platform::Uuid;
using zarvo_test::HttpAnswer;

// Replaces an existing file. Binary mode keeps the bytes as given, which the size and line-ending
// checks rely on, and the temporary stream closes at the end of the statement, so the file is
// complete before the next request reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps two separate folders for each test: root_ is registered as the caller's project root,
// while elsewhere_ is not, so a sound skill folder placed there can be refused only for its
// location.
class SkillRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The temporary directory is made canonical because it may itself be a link on some systems, and
  // a sync refuses folders reached through links. Random names keep parallel runs apart. The base
  // set-up goes first, as set_project_roots is given pool() and caller_.
  void SetUp() override {
    EntityApiSuite::SetUp();
    root_ = fs::canonical(fs::temp_directory_path()) / ("skills-root-" + Uuid::v4().str());
    elsewhere_ = fs::canonical(fs::temp_directory_path()) / ("skills-elsewhere-" + Uuid::v4().str());
    fs::create_directories(root_);
    fs::create_directories(elsewhere_);
    zarvo_backend::services::user_agent_defaults_service::set_project_roots(pool(), caller_,
                                                                            {root_.string()});
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the targets outside
  // these folders, such as /etc/hostname, stay untouched.
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(elsewhere_);
    EntityApiSuite::TearDown();
  }
  // The body is serialized and not pasted together, so that any character in a path is escaped
  // correctly.
  HttpAnswer sync(const std::string& folder) const {
    bj::object body;
    body["folder_path"] = folder;
    return call("POST", "/api/agent/skills/sync/fs", bj::serialize(body));
  }

  fs::path root_;
  fs::path elsewhere_;
};

TEST_F(SkillRoutes, AFolderUnderAProjectRootSyncsAsCreatedThenUpdated) {
  // The front matter asks for the name "renamed", yet the skill is stored as "x": the folder gives
  // the name. The blank lines around the front matter and the quotes of the description are
  // dropped from what is stored.
  write_file(root_ / "x" / "SKILL.md",
             "\n\n---\ndescription: \"Checks x\"\nname: renamed\n---\n\n\nBody of x.\n");
  write_file(root_ / "x" / "notes.MD", "n");
  write_file(root_ / "x" / "a.ts", "abc");
  fs::create_directories(root_ / "x" / "sub");
  // One link leads out of the folder and the other to a file inside it. Neither may appear among
  // the attachments, so being a link is enough to be left out, wherever it leads.
  fs::create_symlink("/etc/hostname", root_ / "x" / "escape.txt");
  fs::create_symlink("a.ts", root_ / "x" / "inner.md");

  auto first = sync((root_ / "x").string());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"created":["x"],"updated":[],"deleted":[],"unchanged":[]})");
  // The trailing slash still means the same skill, so this is an update and not a second row. The
  // file has not changed, yet the sync reports "updated" and not "unchanged".
  auto second = sync((root_ / "x").string() + "/");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, R"({"created":[],"updated":["x"],"deleted":[],"unchanged":[]})");

  auto row = pool()
                 .exec("SELECT description, body, folder_path FROM skills WHERE user_id = $1 AND name = 'x'",
                       {pg::uuid(caller_)})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "Checks x");
  EXPECT_EQ(row.get<std::string>(1), "Body of x.\n");
  // The folder path is stored as it was last sent, with the slash.
  EXPECT_EQ(row.get<std::string>(2), (root_ / "x").string() + "/");

  // Collected in a map so that the order in which the directory is read does not matter. Besides
  // the two links, SKILL.md and the folder sub are expected to be absent; "abc" gives size 3 and
  // "n" gives size 1.
  std::map<std::string, std::pair<std::string, std::uint64_t>> attachments;
  for (const auto& a : folders::list_attachments(root_, "x")) attachments[a.name] = {a.kind, a.size};
  EXPECT_EQ(attachments,
            (std::map<std::string, std::pair<std::string, std::uint64_t>>{
                {"a.ts", {"text/javascript", 3}}, {"notes.MD", {"application/octet-stream", 1}}}));
}

// A folder skill's list entry counts the attachments its last sync found (regular files beside
// SKILL.md: not folders, links or the skill file); a skill made in the database has none.
TEST_F(SkillRoutes, TheListCountsTheAttachmentsOfEachFolderSkillAsItsLastSyncFoundThem) {
  write_file(root_ / "x" / "SKILL.md", "Body of x.\n");
  write_file(root_ / "x" / "a.ts", "abc");
  write_file(root_ / "x" / "b.md", "b");
  fs::create_directories(root_ / "x" / "sub");
  fs::create_symlink("a.ts", root_ / "x" / "link.md");
  write_file(root_ / "y" / "SKILL.md", "Body of y.\n");
  ASSERT_EQ(call("POST", "/api/agent/skills", R"({"name":"z","body":"in the database"})").status, 200);
  // Reads the counts through the list route, keyed by skill name, so the checks do not depend on
  // the order of the list. The values stay JSON values to keep null distinct from 0.
  auto counts = [&] {
    std::map<std::string, bj::value> out;
    auto list = call("GET", "/api/agent/skills");
    EXPECT_EQ(list.status, 200) << list.body;
    const auto entries = json(list);
    for (const auto& entry : entries.as_array())
      out[std::string(entry.at("name").as_string())] = entry.at("attachment_count");
    return out;
  };

  ASSERT_EQ(sync((root_ / "x").string()).status, 200);
  ASSERT_EQ(sync((root_ / "y").string()).status, 200);
  // For x only a.ts and b.md count, which makes 2. y was synced and has no attachments, so it has
  // 0, whereas z has no folder and gets null.
  EXPECT_EQ(counts(), (std::map<std::string, bj::value>{{"x", 2}, {"y", 0}, {"z", nullptr}}));

  // A later sync writes the count it found; syncing one folder leaves the others' counts alone.
  fs::remove(root_ / "x" / "b.md");
  write_file(root_ / "x" / "c.txt", "c");
  write_file(root_ / "x" / "d.txt", "d");
  // y gains a file but is not synced again, so its count must stay 0. In x, b.md has gone and
  // c.txt and d.txt have come, leaving a.ts, c.txt and d.txt: 3.
  write_file(root_ / "y" / "e.txt", "e");
  ASSERT_EQ(sync((root_ / "x").string()).status, 200);
  EXPECT_EQ(counts(), (std::map<std::string, bj::value>{{"x", 3}, {"y", 0}, {"z", nullptr}}));
}

TEST_F(SkillRoutes, FoldersAndFilesThatLieOrLeadElsewhereAreRefused) {
  // This is a complete skill folder, so the refusals of it below can come only from where it lies.
  write_file(elsewhere_ / "outside" / "SKILL.md", "secret");
  fs::create_directories(root_ / "linked-file");
  fs::create_symlink("/etc/hostname", root_ / "linked-file" / "SKILL.md");
  fs::create_directory_symlink(elsewhere_ / "outside", root_ / "linked-folder");
  fs::create_directories(root_ / "pipe");
  // Opening a pipe for reading normally blocks until a writer appears, and this one has none. The
  // reader has to recognise the file type before such an open, or the test would hang instead of
  // failing.
  ASSERT_EQ(::mkfifo((root_ / "pipe" / "SKILL.md").c_str(), 0600), 0);
  fs::create_directories(root_ / "empty");
  struct Case {
    std::string folder;
    std::string message;
  };
  // The "/", empty and ".." rows are refused for the form of the path. The folder x is never
  // created in this test, and the answer still speaks of the missing folder name and not of a
  // missing folder.
  const Case cases[] = {
      {(elsewhere_ / "outside").string(),
       "Failed to read folder: folder is outside the allowed skill folders"},
      {(root_ / "linked-folder").string(),
       "Failed to read folder: folder is reached through a symbolic link"},
      {(root_ / "linked-file").string(),
       "Failed to read folder: Failed to read SKILL.md for 'linked-file': the file is a symbolic link"},
      {(root_ / "pipe").string(),
       "Failed to read folder: Failed to read SKILL.md for 'pipe': not a regular file"},
      {(root_ / "empty").string(), "Failed to read folder: Skill 'empty' not found at \"" +
                                       (root_ / "empty" / "SKILL.md").string() + "\""},
      {"/", "folder_path has no parent directory"},
      {"", "folder_path has no parent directory"},
      {(root_ / "x" / "..").string(), "folder_path has no folder name"},
  };
  for (const auto& c : cases) {
    auto answer = sync(c.folder);
    EXPECT_EQ(answer.status, 400) << c.folder;
    EXPECT_EQ(message(answer), c.message) << c.folder;
  }
  // None of the refused syncs may leave a row behind, not even the ones that got as far as looking
  // for SKILL.md.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM skills WHERE user_id = $1", {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            0);

  // A stored folder path is read again at every use under the same rule.
  {
    // Built in memory with only the folder path set, to stand for a row whose folder is no longer
    // under an allowed root. No sync would store this path.
    zarvo_backend::models::skill::Skill stored;
    stored.folder_path = (elsewhere_ / "outside").string();
    const auto roots = skills::allowed_skill_roots(pool(), caller_);
    EXPECT_EQ(zarvo_test::error_of([&] { skills::resolve_skill_body(stored, roots); }).text(),
              "Failed to read skill body at " + (elsewhere_ / "outside" / "SKILL.md").string() +
                  ": outside the allowed skill folders");
    write_file(root_ / "inside" / "SKILL.md", "---\ndescription: d\n---\nInside.");
    stored.folder_path = (root_ / "inside").string();
    // Here the whole file comes back, front matter included, whereas a sync stores only the body
    // that follows it.
    EXPECT_EQ(skills::resolve_skill_body(stored, roots), "---\ndescription: d\n---\nInside.");
  }
}

TEST(SkillFolder, FrontMatterGivesTheFirstDescriptionAndTheBodyAfterIt) {
  struct Case {
    std::string text;
    std::optional<std::string> description;
    std::string body;
  };
  // Double quotes are stripped, even doubled ones, but single quotes are kept. With two
  // descriptions the first wins, and CRLF line ends work like LF. Without a closing fence the
  // whole text is the body and there is no description; with one, the block is cut off even if it
  // has no description. A closing fence at the very end leaves an empty body.
  const Case cases[] = {
      {"\n\n---\ndescription: \"Quoted\"\n---\n\nBody\n", "Quoted", "Body\n"},
      {"---\r\nname: other\r\ndescription:   'single'  \r\ndescription: second\r\n---\r\nB", "'single'", "B"},
      {"---\ndescription: no close\nBody", std::nullopt, "---\ndescription: no close\nBody"},
      {"  \n---\nkey: v\n---\nB", std::nullopt, "B"},
      {"Plain body", std::nullopt, "Plain body"},
      {"---\n  description: \"\"x\"\"  \n---", "x", ""},
  };
  for (const auto& c : cases) {
    auto [description, body] = folders::split_front_matter(c.text);
    EXPECT_EQ(description, c.description) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(SkillFolder, KindsGoByTheExactExtension) {
  // Only the last extension counts, so x.tar.gz is looked up as .gz. By the rules of
  // std::filesystem ".md" is a name without an extension, so it falls to the default kind like
  // README. The last row is not valid UTF-8 and must get the default too, not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"a.md", "text/markdown"},
      {"a.markdown", "text/markdown"},
      {"a.MD", "application/octet-stream"},
      {"a.txt", "text/plain"},
      {"a.patch", "text/plain"},
      {"a.rs", "text/rust"},
      {"a.py", "text/python"},
      {"a.js", "text/javascript"},
      {"a.ts", "text/javascript"},
      {"a.json", "application/json"},
      {"a.yml", "application/yaml"},
      {"a.toml", "application/toml"},
      {"a.htm", "text/html"},
      {"a.css", "text/css"},
      {"a.png", "image/png"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.svg", "image/svg+xml"},
      {"a.pdf", "application/pdf"},
      {"x.tar.gz", "application/octet-stream"},
      {".md", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(folders::infer_kind(fs::path("/d") / name), kind) << name;
}

TEST_F(SkillRoutes, WritesKeepTheirLimitsAndAnswerEveryFailureAsABadRequest) {
  auto untitled = call("POST", "/api/agent/skills", "{}");
  ASSERT_EQ(untitled.status, 200) << untitled.body;
  EXPECT_EQ(json(untitled).at("name"), bj::value("untitled"));
  EXPECT_EQ(json(untitled).at("body"), bj::value(nullptr));
  const std::string id(json(untitled).at("skill_id").as_string());
  // An empty request takes the name "untitled" again, so it collides with the skill just made.
  auto duplicate = call("POST", "/api/agent/skills", "{}");
  EXPECT_EQ(duplicate.status, 400);
  // rfind with position 0 is a prefix test. The rest of the message is the database's own text and
  // is left unchecked.
  EXPECT_EQ(
      message(duplicate).rfind("Failed to create skill: error returned from database: duplicate key", 0), 0u)
      << duplicate.body;

  // Exactly the largest allowed body, 102400 bytes. The oversized cases add one more 'b' in the
  // literal that follows it, giving 102401, while the skill "full" below uses it as it is and is
  // accepted.
  const std::string limit_body(skills::kMaxSkillBodyBytes, 'b');
  struct Case {
    std::string method, path, body;
    std::string message;
  };
  // A null description counts as a field not sent, so that PATCH fails like an empty one. The
  // names test both ends of the range with 0 and 65 characters. Unknown ids answer 400 here, not
  // 404, for GET and PATCH alike.
  const Case cases[] = {
      {"PATCH", "/api/agent/skills/" + id, "{}",
       "Failed to update skill: encountered unexpected or invalid data: No fields to update"},
      {"PATCH", "/api/agent/skills/" + id, R"({"description":null})",
       "Failed to update skill: encountered unexpected or invalid data: No fields to update"},
      {"PATCH", "/api/agent/skills/" + Uuid::v4().str(), R"({"name":"n"})",
       "Failed to update skill: no rows returned by a query that expected to return at least one row"},
      {"POST", "/api/agent/skills", R"({"name":"big","body":")" + limit_body + R"(b"})",
       "Failed to create skill: skill body too large (max 102400 bytes)"},
      {"PATCH", "/api/agent/skills/" + id, R"({"body":")" + limit_body + R"(b"})",
       "Failed to update skill: skill body too large (max 102400 bytes)"},
      {"POST", "/api/agent/skills", R"({"name":""})",
       "Failed to create skill: skill name must be 1 to 64 characters"},
      {"POST", "/api/agent/skills", R"({"name":")" + std::string(65, 'n') + R"("})",
       "Failed to create skill: skill name must be 1 to 64 characters"},
      {"GET", "/api/agent/skills/" + Uuid::v4().str(), "", "Skill not found"},
  };
  for (const auto& c : cases) {
    auto answer = c.body.empty() ? call(c.method, c.path) : call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 400) << c.method << " " << c.body.substr(0, 40);
    EXPECT_EQ(message(answer), c.message) << c.method << " " << c.body.substr(0, 40);
    EXPECT_EQ(json(answer).at("error").at("code"), bj::value("BAD_REQUEST"));
  }
  auto full = call("POST", "/api/agent/skills", R"({"name":"full","body":")" + limit_body + R"("})");
  EXPECT_EQ(full.status, 200);
  auto renamed = call("PATCH", "/api/agent/skills/" + id, R"({"name":"kept","description":"d"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json(renamed).at("name"), bj::value("kept"));
  auto list = call("GET", "/api/agent/skills");
  ASSERT_EQ(list.status, 200);
  // Only "full" and the renamed skill exist: the refused creates, the oversized "big" among them,
  // wrote nothing.
  ASSERT_EQ(json(list).as_array().size(), 2u);
  EXPECT_EQ(json(list).at(0).at("name"), bj::value("full"));
  EXPECT_FALSE(json(list).at(0).as_object().contains("body"));
  EXPECT_EQ(call("DELETE", "/api/agent/skills/" + id).status, 204);
  // Deleting a skill that is already gone also answers 204, so the status cannot show that the
  // first delete worked; the GET after it does.
  EXPECT_EQ(call("DELETE", "/api/agent/skills/" + id).status, 204);
  EXPECT_EQ(message(call("GET", "/api/agent/skills/" + id)), "Skill not found");
}

}  // namespace
