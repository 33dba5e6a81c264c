// Tag bindings, ignored tags and the tag scan over HTTP on 127.0.0.1 against the suite's
// database: normalisation, the one active binding per tag (also under concurrent creates), soft
// deletes, the workflow check, the viewer's refusals, and a scan whose bound match starts the
// bound workflow's run as its tag input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/workflows/automation_routes_support.hpp"
#include "llm/remote.hpp"
#include "platform/crypto.hpp"
#include "services/workflows/tag_scanner.hpp"

namespace {

using namespace zarvo_automation_test;
namespace fs = std::filesystem;

// Drives the tag routes over HTTP and also reads the database directly, so that answers and stored
// rows are both checked. TagBindings adds a tag-triggered workflow and a bind request to the
// shared route fixture, and TagScan adds a directory of notes for the scanner to read. A workflow
// must exist with its mode set before a tag can be bound to it, and bindings and ignored tags must
// be stored before the scan whose grouping they decide. The last test follows the whole path, from
// binding through scan to the run's event stream.
class TagBindings : public AutomationRoutes {
 protected:
  // Rows are inserted directly rather than through the workflow routes. The step's ${line_text}
  // has the name of a member of the tag input that the last test sends.
  Uuid tag_workflow(const Uuid& user, const std::string& name = "On tag") const {
    const auto id = pool()
                        .exec("INSERT INTO unified_workflows (user_id, name, execution_mode) VALUES ($1, $2, "
                              "'tag_triggered') RETURNING workflow_id",
                              {pg::uuid(user), pg::text(name)})
                        .one()
                        .get<Uuid>(0);
    pool().exec(
        "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, content) VALUES ($1, 1, "
        "'user_prompt', 'Handle ${line_text}')",
        {pg::uuid(id)});
    return id;
  }
  // The tag is sent exactly as given, so trimming and the removal of "#" are left to the route.
  zarvo_test::HttpAnswer bind(const std::string& tag, const Uuid& workflow) const {
    bj::object body{{"tag", tag}, {"workflow_id", workflow.str()}};
    return call("POST", "/api/automation/tag-bindings", bj::serialize(body));
  }
  // The query must take the user id as its single parameter and return one bigint, as count(*)
  // does. Soft-deleted rows count too unless the query excludes them.
  static std::int64_t count(const std::string& sql, const Uuid& user) {
    return pool().exec(sql, {pg::uuid(user)}).one().get<std::int64_t>(0);
  }
};

TEST_F(TagBindings, TagsAreNormalisedOrRefusedWithTheirMessages) {
  const auto workflow = tag_workflow(caller_);
  struct Case {
    std::string tag;
    int status;
    std::string outcome;  // the stored tag, or the message
  };
  const std::vector<Case> cases = {
      {"  #Todo_2 ", 201, "Todo_2"},
      {"##todo", 400, "tag must start with a letter (a-z, A-Z)"},
      {"#", 400, "tag must not be empty"},
      {"   ", 400, "tag must not be empty"},
      {"to-do", 400, "tag may only contain letters, digits, and underscores"},
      {"1st", 400, "tag must start with a letter (a-z, A-Z)"},
      {"\xC3\xA9t\xC3\xA9", 400, "tag must start with a letter (a-z, A-Z)"},
      {"caf\xC3\xA9", 400, "tag may only contain letters, digits, and underscores"},
      {"Todo", 201, "Todo"},
      {"todo", 201, "todo"},
  };
  for (const auto& c : cases) {
    const auto answer = bind(c.tag, workflow);
    ASSERT_EQ(answer.status, c.status) << c.tag << ": " << answer.body;
    if (c.status == 201)
      EXPECT_EQ(json(answer).at("tag").as_string(), c.outcome);
    else
      EXPECT_EQ(message(answer), c.outcome);
  }
  const auto list = json(call("GET", "/api/automation/tag-bindings")).at("data").as_array();
  // Only the three accepted cases are listed, all bound to one workflow, so a workflow may have
  // several tags.
  ASSERT_EQ(list.size(), 3u);
  // Ordered by tag in the database's collation; each with its workflow's name and mode.
  EXPECT_EQ(list[0].at("workflow_name").as_string(), "On tag");
  EXPECT_EQ(list[0].at("workflow_execution_mode").as_string(), "tag_triggered");
  // The list leaves deleted_at out, whereas the answer to a create carries it as null, as the next
  // test checks.
  EXPECT_FALSE(list[0].as_object().contains("deleted_at"));
}

TEST_F(TagBindings, OneActiveBindingPerTagWithDeletedOnesKept) {
  const auto first = tag_workflow(caller_, "First");
  const auto second = tag_workflow(caller_, "Second");
  const auto created = bind("todo", first);
  ASSERT_EQ(created.status, 201) << created.body;
  const auto binding = std::string(json(created).at("binding_id").as_string());
  EXPECT_TRUE(json(created).at("deleted_at").is_null());

  const auto again = bind(" #todo", second);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message(again), "Tag #todo is already bound. Update or delete the existing binding first.");

  // The update keeps the binding's id and changes its workflow, so a tag can be moved without a
  // delete.
  const auto moved = call("PATCH", "/api/automation/tag-bindings/" + binding,
                          R"({"workflow_id":")" + second.str() + R"("})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json(moved).at("workflow_id").as_string(), second.str());

  EXPECT_EQ(call("DELETE", "/api/automation/tag-bindings/" + binding).status, 204);
  const auto twice = call("DELETE", "/api/automation/tag-bindings/" + binding);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(message(twice), "not found");
  const auto update_deleted = call("PATCH", "/api/automation/tag-bindings/" + binding,
                                   R"({"workflow_id":")" + first.str() + R"("})");
  EXPECT_EQ(update_deleted.status, 404);
  // The row is read directly because the routes no longer find it. It still names the second
  // workflow, so the delete kept the row and the refused update changed nothing.
  EXPECT_EQ(pool()
                .exec("SELECT workflow_id FROM tag_workflow_bindings WHERE binding_id = $1",
                      {pg::uuid(*Uuid::parse(binding))})
                .one()
                .get<Uuid>(0),
            second);

  // Binding the tag again makes a new row instead of reviving the deleted one: two rows are
  // stored, but only one is listed.
  const auto rebound = bind("todo", first);
  ASSERT_EQ(rebound.status, 201);
  EXPECT_NE(json(rebound).at("binding_id").as_string(), binding);
  EXPECT_EQ(count("SELECT count(*) FROM tag_workflow_bindings WHERE user_id = $1 AND tag = 'todo'", caller_), 2);
  EXPECT_EQ(json(call("GET", "/api/automation/tag-bindings")).at("data").as_array().size(), 1u);
}

TEST_F(TagBindings, OnlyTheCallersTagTriggeredWorkflowsCanBeBound) {
  // This workflow runs in 'agent' mode, as the message below shows, so it belongs to the caller
  // and fails on its mode alone.
  const auto agent = workflow_of(caller_);
  const auto other_user = new_user();
  const auto foreign = tag_workflow(other_user);
  const auto unknown = Uuid::v4();

  const auto wrong_mode = bind("todo", agent);
  EXPECT_EQ(wrong_mode.status, 400);
  EXPECT_EQ(message(wrong_mode), "Workflow " + agent.str() +
                                     " has execution_mode 'agent'; only 'tag_triggered' workflows can be bound to "
                                     "a tag. Create the workflow with the \"Triggered by tag\" mode.");
  // Another user's workflow gets the same message as an unknown one, so the answer does not reveal
  // that it exists.
  EXPECT_EQ(message(bind("todo", foreign)), "Workflow " + foreign.str() + " not found");
  EXPECT_EQ(message(bind("todo", unknown)), "Workflow " + unknown.str() + " not found");
  // The update tests the workflow before it looks for the binding.
  const auto update = call("PATCH", "/api/automation/tag-bindings/" + Uuid::v4().str(),
                           R"({"workflow_id":")" + agent.str() + R"("})");
  EXPECT_EQ(update.status, 400);
  EXPECT_EQ(count("SELECT count(*) FROM tag_workflow_bindings WHERE user_id = $1", caller_), 0);
  // A body that lacks workflow_id is a 422, while a malformed id in the path is a 400.
  EXPECT_EQ(call("POST", "/api/automation/tag-bindings", R"({"tag":"x"})").status, 422);
  EXPECT_EQ(call("DELETE", "/api/automation/tag-bindings/not-a-uuid").status, 400);
}

TEST_F(TagBindings, EightConcurrentCreatesOfOneTagGiveOneBinding) {
  const auto workflow = tag_workflow(caller_);
  // The vector has its full size before the threads start and each thread writes only its own
  // slot, so no lock is needed. The slots are read after every thread has been joined.
  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = bind("race", workflow).status; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  // Requests that lose the race must get the same 409 as a later duplicate, not a server error.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  EXPECT_EQ(count("SELECT count(*) FROM tag_workflow_bindings WHERE user_id = $1", caller_), 1);
}

TEST_F(TagBindings, IgnoredTagsKeepTheirFirstTime) {
  const auto first = call("POST", "/api/automation/ignored-tags", R"({"tag":"#todo"})");
  ASSERT_EQ(first.status, 201) << first.body;
  // Ignoring a tag again is no conflict: the answer is 201 once more, with the time of the first
  // request.
  const auto second = call("POST", "/api/automation/ignored-tags", R"({"tag":" todo "})");
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(json(first).at("ignored_at"), json(second).at("ignored_at"));
  EXPECT_EQ(call("POST", "/api/automation/ignored-tags", R"({"tag":"Alpha"})").status, 201);
  const auto list = json(call("GET", "/api/automation/ignored-tags")).at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(message(call("POST", "/api/automation/ignored-tags", R"({"tag":"a b"})")),
            "tag may only contain letters, digits, and underscores");

  EXPECT_EQ(call("DELETE", "/api/automation/ignored-tags/%23todo").status, 204);
  EXPECT_EQ(call("DELETE", "/api/automation/ignored-tags/%23todo").status, 404);
  EXPECT_EQ(call("DELETE", "/api/automation/ignored-tags/%231x").status, 400);
  // Only "Alpha" is left in the table itself: an ignored tag is really deleted, unlike a binding.
  EXPECT_EQ(count("SELECT count(*) FROM ignored_tags WHERE user_id = $1", caller_), 1);
}

TEST_F(TagBindings, AViewerReadsButCannotWrite) {
  const auto workflow = tag_workflow(caller_);
  ASSERT_EQ(bind("todo", workflow).status, 201);
  // The binding has to be made before this line, because the role applies to requests from here to
  // the end of the test, with the backend already running.
  zarvo_auth_test::ScopedEnv role("ZARVO_ORG_ROLE", "viewer");
  EXPECT_EQ(call("GET", "/api/automation/tag-bindings").status, 200);
  EXPECT_EQ(call("GET", "/api/automation/ignored-tags").status, 200);
  EXPECT_EQ(bind("other", workflow).status, 403);
  EXPECT_EQ(call("POST", "/api/automation/ignored-tags", R"({"tag":"x"})").status, 403);
  EXPECT_EQ(call("POST", "/api/automation/tag-scan", R"({"roots":["/tmp"]})").status, 403);
}

class TagScan : public TagBindings {
 protected:
  // The process id and test name keep parallel runs in separate directories, and the first
  // remove_all clears what an aborted run with the same name may have left.
  void SetUp() override {
    TagBindings::SetUp();
    notes_ = fs::temp_directory_path() / ("tag-scan-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(notes_);
    fs::create_directories(notes_ / "b");
  }
  void TearDown() override {
    fs::remove_all(notes_);
    TagBindings::TearDown();
  }
  // Binary mode writes the bytes unchanged, and the temporary stream is closed at the end of the
  // statement, so the file is complete before a scan reads it.
  void write(const std::string& relative, const std::string& text) const {
    std::ofstream(notes_ / relative, std::ios::binary) << text;
  }
  zarvo_test::HttpAnswer scan(const std::vector<std::string>& roots) const {
    bj::array list;
    for (const auto& r : roots) list.emplace_back(r);
    return call("POST", "/api/automation/tag-scan", bj::serialize(bj::object{{"roots", list}}));
  }
  std::string notes() const { return notes_.string(); }

  fs::path notes_;
};

TEST_F(TagScan, BoundMatchesCarryTheirStateAndTheRestIsCounted) {
  const auto workflow = tag_workflow(caller_, "Todos");
  ASSERT_EQ(bind("todo", workflow).status, 201);
  ASSERT_EQ(bind("Todo", workflow).status, 201);
  ASSERT_EQ(bind("unused", workflow).status, 201);
  ASSERT_EQ(call("POST", "/api/automation/ignored-tags", R"({"tag":"skip"})").status, 201);
  write("b/z.md", "#todo last file\n\n#Todo case\n#beta #alpha #skip\n");
  write("a.md", "x\n#todo call Bob   \n#beta #alpha #beta\n#todo call Bob\n");
  // A line that fired before, stored under its location, hash and tag.
  const std::string a = notes() + "/a.md";
  const auto hash = zarvo_backend::services::tag_scanner::line_text_hash("#todo call Bob");
  pool().exec(
      "INSERT INTO tag_match_state (user_id, file_path, line_text_hash, tag, status) VALUES ($1, $2, $3, "
      "'todo', 'approved')",
      {pg::uuid(caller_), pg::text(a), pg::bytea(hash)});

  // The blank root is dropped and the scan goes on with the other one.
  const auto answer = scan({"", notes()});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto result = json(answer);
  const auto& bound = result.at("bound").as_array();
  ASSERT_EQ(bound.size(), 2u) << answer.body;  // "Todo" and "todo" in byte order; "unused" has none
  EXPECT_EQ(bound[0].at("tag").as_string(), "Todo");
  EXPECT_EQ(bound[0].at("matches").as_array().size(), 1u);
  EXPECT_EQ(bound[1].at("tag").as_string(), "todo");
  EXPECT_EQ(bound[1].at("workflow_name").as_string(), "Todos");
  const auto& matches = bound[1].at("matches").as_array();
  ASSERT_EQ(matches.size(), 3u);
  // By location, then line; equal hashes across trailing spaces, both with the recorded state.
  EXPECT_EQ(matches[0].at("file_path").as_string(), a);
  EXPECT_EQ(matches[0].at("line_number").as_int64(), 2);
  // The text is reported with its trailing spaces, although the hash ignores them.
  EXPECT_EQ(matches[0].at("line_text").as_string(), "#todo call Bob   ");
  EXPECT_EQ(matches[0].at("prior_state").as_string(), "approved");
  EXPECT_EQ(matches[1].at("line_number").as_int64(), 4);
  EXPECT_EQ(matches[1].at("line_text_hash"), matches[0].at("line_text_hash"));
  EXPECT_EQ(matches[1].at("prior_state").as_string(), "approved");
  EXPECT_EQ(matches[0].at("line_text_hash").as_string(), platform::crypto::base64_encode(hash));
  EXPECT_EQ(matches[2].at("file_path").as_string(), notes() + "/b/z.md");
  EXPECT_EQ(matches[2].at("prior_state").as_string(), "untouched");

  const auto& unbound = result.at("discovered_unbound").as_array();
  ASSERT_EQ(unbound.size(), 2u);
  // The larger count comes first, not the alphabet: beta has 2 in a.md and 1 in z.md, alpha 1 in
  // each. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(unbound[0], (bj::value{{"tag", "beta"}, {"occurrence_count", 3}}));
  EXPECT_EQ(unbound[1], (bj::value{{"tag", "alpha"}, {"occurrence_count", 2}}));
  const auto& stats = result.at("scan_stats");
  EXPECT_EQ(stats.at("files_scanned").as_int64(), 2);
  EXPECT_EQ(stats.at("files_skipped").as_int64(), 0);
  // Each file holds five tags, 5 + 5 = 10. "skip" is in this total but in neither list above.
  EXPECT_EQ(stats.at("matches_found").as_int64(), 10);  // the ignored one included
}

TEST_F(TagScan, RefusalsAndAnEmptyScan) {
  // Blank roots are dropped first, so two of them amount to none.
  EXPECT_EQ(message(scan({"", ""})), "No filesystem roots provided for scan.");
  EXPECT_EQ(call("POST", "/api/automation/tag-scan", R"({"roots":"x"})").status, 422);
  // A root that does not exist is no error; the scan just reports zero files.
  const auto empty = json(scan({notes() + "/missing"}));
  EXPECT_TRUE(empty.at("bound").as_array().empty());
  EXPECT_TRUE(empty.at("discovered_unbound").as_array().empty());
  EXPECT_EQ(empty.at("scan_stats").at("files_scanned").as_int64(), 0);

  // Starting the backend with a gateway set is what puts it in cloud mode. This comes last because
  // the checks above need a backend without one.
  start_backend([](zarvo_backend::AppState& state) {
    state.gateway = zarvo_backend::llm::remote::GatewayClient::make("http://127.0.0.1:9", "token");
  });
  const auto cloud = scan({notes()});
  EXPECT_EQ(cloud.status, 400);
  EXPECT_EQ(message(cloud), "Tag scanning is disabled in cloud mode.");
}

TEST_F(TagScan, ABoundMatchStartsItsWorkflowsRunAsTheTagInput) {
  const auto workflow = tag_workflow(caller_);
  ASSERT_EQ(bind("todo", workflow).status, 201);
  write("a.md", "intro\n- [ ] call Bob #todo\n");
  const auto result = json(scan({notes()}));
  const auto& group = result.at("bound").as_array().at(0);
  const auto& match = group.at("matches").as_array().at(0);
  // The input is built from the scan's own answer, so this also checks that the scan returns
  // enough to start the run. The tag is taken from the group, the rest from the match.
  bj::object tag_input{{"file_path", match.at("file_path")},
                       {"line_number", match.at("line_number")},
                       {"line_text", match.at("line_text")},
                       {"tag", group.at("tag")}};
  auto reader = open_stream("POST", "/api/automation/workflows/" + std::string(group.at("workflow_id").as_string()) +
                                        "/run",
                            bj::serialize(bj::object{{"tag_input", tag_input}}));
  ASSERT_EQ(reader->status(), 200);
  // The stream is read to its end before the checks, which then look at the complete list of
  // events.
  const auto blocks = read_all(*reader);
  const auto names = event_names(blocks);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "tag_run_start");
  for (const auto& b : blocks)
    if (b.name == "tag_run_start") {
      EXPECT_EQ(b.data.at("file_path"), match.at("file_path"));
      EXPECT_EQ(b.data.at("line_number").as_int64(), 2);
    }
}

}  // namespace
