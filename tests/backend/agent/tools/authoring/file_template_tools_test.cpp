// The file template authoring tools through the default registry on a real database: writes
// with and without the approval gate, the stored values (an extension kept with its dot, null
// keeping and "" replacing), ownership and the reads.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;

// Googletest builds a new fixture object for each test, so SetUp gives each test its own user with
// no templates yet. The helpers act for that user unless a test passes another id to ctx.
class FileTemplateTools : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override { user_ = new_user(); }
  // Only the id is filled in; the other columns rely on their defaults. The id is random, so
  // repeated calls give distinct owners.
  Uuid new_user() const {
    const Uuid id = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(id)});
    return id;
  }
  // A null user means the fixture's own user. The pointer is read during the call and the id is
  // copied, so passing the address of a local is enough.
  ToolContext ctx(bool require_approval = false, const Uuid* user = nullptr) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user ? *user : user_;
    c.require_approval = require_approval;
    c.tool_use_id = "toolu_f";
    return c;
  }
  // Outcome and content are joined into one string, so a single comparison checks both. "ok: " is
  // four characters long, which is why the tests take substr(4) before parsing the JSON.
  std::string run(std::string_view tool, const std::string& args, const ToolContext& c) const {
    auto result = registry_.execute(tool, platform::json::parse_value(args), c);
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  std::string run(std::string_view tool, const std::string& args) const { return run(tool, args, ctx()); }
  // Reads the row past the tools. The tests pick columns by position: 0 is description, 1 is
  // file_extension, 2 is updated_at as text. The id must be a valid UUID, since the parse result
  // is dereferenced unchecked.
  pg::Row stored(const std::string& id) const {
    return pool()
        .exec(
            "SELECT description, file_extension, updated_at::text, body FROM file_templates WHERE "
            "template_id = $1",
            {pg::uuid(*Uuid::parse(id))})
        .one();
  }

  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
  Uuid user_;
};

TEST_F(FileTemplateTools, WritesStoreWhatTheirRequestsSay) {
  auto plain = run("create_file_template", R"({"name":"Note","body":"# Title\n"})");
  // rfind with position 0 can match only at the start, so this is a prefix test. It is an ASSERT
  // because the next line cuts off the prefix and parses the rest.
  ASSERT_EQ(plain.rfind("ok: ", 0), 0u) << plain;
  const std::string plain_id(platform::json::parse_value(plain.substr(4)).at("template_id").as_string());
  EXPECT_EQ(plain, R"(ok: {"name":"Note","status":"created","template_id":")" + plain_id + R"("})");
  // Without an extension the column is NULL, which reads as an empty optional; a stored "" would
  // fail here.
  EXPECT_FALSE(stored(plain_id).get<std::optional<std::string>>(1));

  // The name "Note" is used a second time and the call must still succeed: template names need not
  // be unique for a user.
  auto dotted =
      run("create_file_template", R"({"name":"Note","body":"b","file_extension":".md","description":"d"})");
  const std::string id(platform::json::parse_value(dotted.substr(4)).at("template_id").as_string());
  EXPECT_EQ(stored(id).get<std::optional<std::string>>(1), ".md");

  const auto before = stored(id).get<std::string>(2);
  // An update with nothing but the id is accepted, and it still moves updated_at, as the
  // comparison with the earlier value shows.
  EXPECT_EQ(run("update_file_template", R"({"template_id":")" + id + R"("})"),
            R"(ok: {"name":"Note","status":"updated","template_id":")" + id + R"("})");
  EXPECT_NE(stored(id).get<std::string>(2), before);
  run("update_file_template", R"({"template_id":")" + id + R"(","description":null,"file_extension":null})");
  EXPECT_EQ(stored(id).get<std::optional<std::string>>(0), "d");
  EXPECT_EQ(stored(id).get<std::optional<std::string>>(1), ".md");
  // Unlike null, "" is a value of its own: both columns must then hold an empty string, not NULL.
  run("update_file_template", R"({"template_id":")" + id + R"(","description":"","file_extension":""})");
  EXPECT_EQ(stored(id).get<std::optional<std::string>>(0), "");
  EXPECT_EQ(stored(id).get<std::optional<std::string>>(1), "");

  auto got =
      platform::json::parse_value(run("get_file_template", R"({"template_id":")" + id + R"("})").substr(4));
  EXPECT_EQ(got.at("body"), "b");
  auto listed = platform::json::parse_value(run("list_file_templates", "{}").substr(4));
  EXPECT_EQ(listed.at("data").as_array().size(), 2u);

  const Uuid other = new_user();
  // To another user the template looks exactly like a deleted one: the text is the same as after
  // the delete at the end of this test.
  for (const char* tool : {"get_file_template", "update_file_template", "delete_file_template"})
    EXPECT_EQ(run(tool, R"({"template_id":")" + id + R"("})", ctx(false, &other)),
              "error: Invalid input: Not found: not found")
        << tool;
  EXPECT_EQ(run("create_file_template", R"({"name":"No body"})")
                .rfind("error: Invalid input: invalid create_file_template payload: ", 0),
            0u);
  EXPECT_EQ(run("delete_file_template", R"({"template_id":")" + id + R"("})"),
            R"(ok: {"status":"deleted","template_id":")" + id + R"("})");
  EXPECT_EQ(run("get_file_template", R"({"template_id":")" + id + R"("})"),
            "error: Invalid input: Not found: not found");
}

TEST_F(FileTemplateTools, WithApprovalADeleteIsQueuedAndTheRowStays) {
  auto created = run("create_file_template", R"({"name":"Keep","body":"b"})");
  const std::string id(platform::json::parse_value(created.substr(4)).at("template_id").as_string());
  auto queued = platform::json::parse_value(
      run("delete_file_template", R"({"template_id":")" + id + R"("})", ctx(true)).substr(4));
  EXPECT_EQ(queued.at("status"), "pending_approval");
  EXPECT_EQ(queued.at("tool"), "delete_file_template");
  EXPECT_EQ(queued.at("message"),
            boost::json::value("External action queued for review: Delete file template " + id +
                               ". Awaiting user approval in Automation > Outbox."));
  // The count is read straight from the table, because the answer alone would not show whether the
  // delete had run.
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM file_templates WHERE template_id = $1", {pg::uuid(*Uuid::parse(id))})
          .one()
          .get<std::int64_t>(0),
      1);
}

}  // namespace
