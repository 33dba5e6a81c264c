// "list_skills" and "load_skill" through the default registry on a real database and real skill
// folders: the listing's nulls and order, exact names, SKILL.md read whole over a stored body,
// the attachments (regular files only: no sub-folder files, no links), a folder without
// SKILL.md, and folders outside the user's skill places.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace fs = std::filesystem;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;

// Pairs skill rows with folders on disk for one new user, runs the two tools by name through the
// registry and compares the answer as text or as parsed JSON. The row decides which skill is found
// and the folder what is read, so tests write them with add_skill and put_file and join them
// through the stored folder path. SetUp makes two sibling folders and names root_ as the sole
// project root, which leaves elsewhere_ outside until a test adds it. put_file creates missing
// parents first, since a stream does not, and writes in binary so that file sizes equal text
// lengths.
void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SkillReadTools : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    // The temporary directory may itself be reached through a link, so it is resolved first. The
    // new name is appended afterwards because canonical fails on a path that does not exist yet.
    root_ = fs::canonical(fs::temp_directory_path()) / ("skill-tools-" + Uuid::v4().str());
    elsewhere_ = fs::canonical(fs::temp_directory_path()) / ("skill-tools-out-" + Uuid::v4().str());
    fs::create_directories(root_);
    fs::create_directories(elsewhere_);
    zarvo_backend::services::user_agent_defaults_service::set_project_roots(pool(), user_, {root_.string()});
  }
  // remove_all deletes a link and not its target, and a folder that is already gone is no error.
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(elsewhere_);
  }
  // Puts the outcome in front of the content, so one text comparison checks both. The context is
  // built anew on each call, and nothing carries over from one run to the next.
  std::string run(std::string_view tool, const std::string& args, bool require_approval = false) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.require_approval = require_approval;
    auto result = registry_.execute(tool, platform::json::parse_value(args), c);
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  // EXPECT_EQ does not stop the test, so a refused call returns a JSON null instead of parsing an
  // error text. A following at() on that null throws and ends the test.
  bj::value ok(std::string_view tool, const std::string& args) const {
    auto text = run(tool, args);
    EXPECT_EQ(text.substr(0, 4), "ok: ") << text;
    if (text.substr(0, 4) != "ok: ") return nullptr;
    return platform::json::parse_value(text.substr(4));
  }
  // An absent optional is stored as NULL. The attachment count is whatever the test passes and is
  // not taken from the folder; it is bound as a 64-bit number and cast to the column's integer in
  // the statement.
  Uuid add_skill(const std::string& name, const std::optional<std::string>& description,
                 const std::optional<std::string>& body, const std::optional<std::string>& folder,
                 std::optional<std::int64_t> attachments = std::nullopt) const {
    return pool()
        .exec(
            "INSERT INTO skills (user_id, name, description, body, folder_path, attachment_count) VALUES "
            "($1, "
            "$2, $3, $4, $5, $6::integer) RETURNING skill_id",
            {pg::uuid(user_), pg::text(name), pg::text(description), pg::text(body), pg::text(folder),
             pg::int8(attachments)})
        .one()
        .get<Uuid>(0);
  }
  // name → (kind, path, size) of the loaded skill's attachments.
  static std::map<std::string, std::tuple<std::string, std::string, std::int64_t>> attachments_of(
      const bj::value& loaded) {
    // Keyed by name, so the comparison does not depend on the order in which the directory is
    // read.
    std::map<std::string, std::tuple<std::string, std::string, std::int64_t>> out;
    for (const auto& a : loaded.at("attachments").as_array())
      out[std::string(a.at("name").as_string())] = {std::string(a.at("kind").as_string()),
                                                    std::string(a.at("path").as_string()),
                                                    a.at("size_bytes").to_number<std::int64_t>()};
    return out;
  }

  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
  Uuid user_;
  fs::path root_;
  fs::path elsewhere_;
};

TEST_F(SkillReadTools, TheListShowsEveryRowByNameWithItsNulls) {
  EXPECT_EQ(run("list_skills", "{}"), R"(ok: {"skills":[]})");
  // Inserted before alpha, so a listing in insertion order would fail the checks below.
  const auto b = add_skill("beta", std::nullopt, "b", std::nullopt);
  // This folder is never created on disk, yet the listing shows the count of 2: it comes from the
  // row and not from reading the folder.
  const auto a = add_skill("alpha", "first", std::nullopt, (root_ / "alpha").string(), 2);
  auto listed = ok("list_skills", R"({"ignored":true})");
  const auto& skills = listed.at("skills").as_array();
  ASSERT_EQ(skills.size(), 2u) << listed;
  // The database sets the creation time, so it is read back and written through the same JSON
  // helper before comparing.
  const auto created_a = pool()
                             .exec("SELECT created_at FROM skills WHERE skill_id = $1", {pg::uuid(a)})
                             .one()
                             .get<pg::Timestamp>(0);
  // Compares the whole object, so a further member such as the body or the folder path would fail
  // here.
  EXPECT_EQ(skills[0], (bj::object{{"attachment_count", 2},
                                   {"created_at", platform::json::write(created_a)},
                                   {"description", "first"},
                                   {"id", a.str()},
                                   {"name", "alpha"}}));
  // Object equality ignores the order of members. This checks the order in the text, with rfind at
  // position 0 serving as a starts-with test.
  EXPECT_EQ(bj::serialize(skills[0]).rfind(R"({"attachment_count":2,"created_at":")", 0), 0u);
  EXPECT_EQ(skills[1].at("id"), bj::value(b.str()));
  EXPECT_TRUE(skills[1].at("description").is_null());
  EXPECT_TRUE(skills[1].at("attachment_count").is_null());
}

TEST_F(SkillReadTools, AFolderSkillLoadsSkillMdWholeWithItsRegularFilesOnly) {
  const auto folder = root_ / "review";
  const std::string skill_md = "---\ndescription: Reviews things\n---\n\n# Review\nDo it.\n";
  put_file(folder / "SKILL.md", skill_md);
  put_file(folder / "checklist.md", "12345");
  put_file(folder / "LICENSE", "mit");
  put_file(folder / "notes.MD", "n");
  put_file(folder / "sub" / "deep.txt", "hidden");
  put_file(elsewhere_ / "secret.txt", "secret text");
  fs::create_symlink(elsewhere_ / "secret.txt", folder / "secret.txt");
  // The target is relative to the link's own folder and so stays inside the skill. It is left out
  // like the link that leads outside: being a link decides, not where it points.
  fs::create_symlink("checklist.md", folder / "inner-link.md");
  // Stored with a trailing slash, as a sync of "…/review/" stores it.
  const std::string folder_path = folder.string() + "/";
  const auto id = add_skill("review", "Reviews things", "a stale stored body", folder_path);

  auto loaded = ok("load_skill", R"({"name":"review"})");
  EXPECT_EQ(loaded.at("body"), bj::value(skill_md));
  EXPECT_EQ(loaded.at("id"), bj::value(id.str()));
  EXPECT_EQ(loaded.at("folder_path"), bj::value(folder_path));
  EXPECT_EQ(loaded.at("description"), "Reviews things");
  using Entry = std::tuple<std::string, std::string, std::int64_t>;
  // SKILL.md is the body and not an attachment. The extension is matched with case, so notes.MD
  // gets the general type. The stored path already ends in a slash and is joined as it stands,
  // which gives "review//LICENSE".
  EXPECT_EQ(attachments_of(loaded),
            (std::map<std::string, Entry>{
                {"LICENSE", {"application/octet-stream", folder_path + "/LICENSE", 3}},
                {"checklist.md", {"text/markdown", folder_path + "/checklist.md", 5}},
                {"notes.MD", {"application/octet-stream", folder_path + "/notes.MD", 1}},
            }));
  const auto text = run("load_skill", R"({"name":"review"})");
  EXPECT_EQ(text.rfind(R"(ok: {"attachments":[{"kind":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("body":)"), std::string::npos);

  // Without SKILL.md the body is empty and the files are still listed.
  fs::remove(folder / "SKILL.md");
  // The row still holds a stored body, but a skill with a folder does not fall back to it.
  auto bare = ok("load_skill", R"({"name":"review"})");
  EXPECT_EQ(bare.at("body"), "");
  EXPECT_EQ(attachments_of(bare).size(), 3u);
}

TEST_F(SkillReadTools, NamesMatchExactlyAndDatabaseSkillsHaveNoFolder) {
  add_skill("Deploy", std::nullopt, "Ship it.", std::nullopt);
  // The id is made by the database, so it is taken from the listing, where this is still the one
  // skill; the row "empty" must be added later.
  EXPECT_EQ(run("load_skill", R"({"name":"Deploy"})"),
            R"(ok: {"attachments":[],"body":"Ship it.","description":null,"folder_path":null,"id":")" +
                std::string(ok("list_skills", "{}").at("skills").as_array()[0].at("id").as_string()) +
                R"(","name":"Deploy"})");
  struct Case {
    std::string args;
    std::string expected;
  };
  // Names are neither trimmed nor folded to one case. A name that is not a text is reported as
  // missing, not as unknown.
  const Case cases[] = {
      {R"({"name":"deploy"})", "error: Invalid input: Skill 'deploy' not found"},
      {R"({"name":" Deploy"})", "error: Invalid input: Skill ' Deploy' not found"},
      {R"({"name":"Deploy "})", "error: Invalid input: Skill 'Deploy ' not found"},
      {R"({})", "error: Invalid input: Missing 'name' field"},
      {R"({"name":["Deploy"]})", "error: Invalid input: Missing 'name' field"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("load_skill", c.args), c.expected) << c.args;

  // A row with neither body nor folder loads with an empty body.
  add_skill("empty", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(ok("load_skill", R"({"name":"empty"})").at("body"), "");

  // Reading never queues, whatever the conversation asks.
  EXPECT_EQ(run("load_skill", R"({"name":"Deploy"})", true).rfind("ok: {\"attachments\"", 0), 0u);
  EXPECT_EQ(run("list_skills", "{}", true).rfind("ok: {\"skills\"", 0), 0u);
  // Counts over all calls made so far for this user, with and without the approval flag.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM pending_external_actions WHERE user_id = $1", {pg::uuid(user_)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(SkillReadTools, AFolderOutsideTheUsersSkillPlacesIsNeitherReadNorListed) {
  put_file(elsewhere_ / "stray" / "SKILL.md", "outside body");
  put_file(elsewhere_ / "stray" / "private.key", "k");
  add_skill("stray", std::nullopt, "stored", (elsewhere_ / "stray").string());
  auto loaded = ok("load_skill", R"({"name":"stray"})");
  // Neither the file's text nor the stored one is returned: a folder outside the skill places does
  // not make the tool fall back to the row's body.
  EXPECT_EQ(loaded.at("body"), "");
  EXPECT_EQ(loaded.at("attachments"), bj::array());

  // Once its parent is a project root, the same row loads.
  zarvo_backend::services::user_agent_defaults_service::set_project_roots(
      pool(), user_, {root_.string(), elsewhere_.string()});
  loaded = ok("load_skill", R"({"name":"stray"})");
  EXPECT_EQ(loaded.at("body"), "outside body");
  // The single attachment is private.key, as SKILL.md went into the body.
  EXPECT_EQ(loaded.at("attachments").as_array().size(), 1u);
}

}  // namespace
