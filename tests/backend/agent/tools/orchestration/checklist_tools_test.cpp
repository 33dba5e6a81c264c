// The checklist tools through the default registry, against the real database: additions,
// insertions, the active-item cap under concurrent calls, and the status transitions.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "agent/tool_sets.hpp"
#include "platform/pg.hpp"
#include "services/conversations/checklist_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace json = boost::json;
namespace pg = platform::pg;
namespace checklist = zarvo_backend::services::checklist_service;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;

// Expected both for an id that was never stored and for an item of another conversation, so the
// caller can't tell the two apart.
constexpr std::string_view kStale =
    "Not found: Checklist Item not found in this Session. It may have been deleted by the user, or you may "
    "be "
    "using a stale item_id \u2014 re-read the `checklist_state` block to refresh.";

// The tools work on rows in a real database: SetUp stores a user, then a conversation for that
// user, and points ctx_ at both.
class ChecklistTools : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    session_ = new_session();
    ctx_.db = shared_pool();
    ctx_.user_id = user_;
    ctx_.session_id = session_;
    // Comes back below as the stored item's triggering_tool_call_id.
    ctx_.tool_use_id = "toolu_7";
  }
  Uuid new_session() {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') RETURNING "
            "session_id",
            {pg::uuid(user_)})
        .one()
        .get<Uuid>(0);
  }
  // A null ctx means ctx_ as it is at the time of the call, so a test that changes ctx_.session_id
  // redirects later calls. args must be valid JSON, since parse throws otherwise.
  ToolResult run(std::string_view tool, const std::string& args, const ToolContext* ctx = nullptr) const {
    return registry_.execute(tool, json::parse(args), ctx ? *ctx : ctx_);
  }
  // Both arguments are pasted into the JSON unescaped: text must hold no quotes or backslashes,
  // and extra must start with a comma.
  json::object added(const std::string& text, const std::string& extra = "") {
    auto r = run("add_checklist_item", R"({"text":")" + text + "\"" + extra + "}");
    EXPECT_FALSE(r.is_error()) << r.content;
    return json::parse(r.content).as_object();
  }
  std::string id_of(const json::object& item) { return std::string(item.at("item_id").as_string()); }
  // Reads session_, not ctx_.session_id, so a test that moves to another conversation has to set
  // both.
  std::vector<std::pair<std::string, int>> positions() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& item : checklist::list_items(pool(), session_))
      out.emplace_back(item.text, item.position);
    return out;
  }

  const Uuid user_ = Uuid::v4();
  Uuid session_;
  ToolContext ctx_;
  const zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
};

TEST_F(ChecklistTools, AddsAppendInsertAndAnswerWithTheStoredItem) {
  auto a = added("  Read the brief  ");
  EXPECT_EQ(json::serialize(a),
            R"({"item_id":")" + id_of(a) + R"(","position":0,"status":"ok","text":"Read the brief"})");
  auto b = added("b");
  added("c");
  added("d");
  // The list is in position order, so index 2 is c. Inserting after it takes position 3 and moves
  // d from 3 to 4.
  auto c_item = checklist::list_items(pool(), session_)[2];
  auto inserted = added("after c", R"(,"after_id":")" + c_item.item_id.str() + "\"");
  EXPECT_EQ(inserted.at("position"), 3);
  EXPECT_EQ(positions(), (std::vector<std::pair<std::string, int>>{
                             {"Read the brief", 0}, {"b", 1}, {"c", 2}, {"after c", 3}, {"d", 4}}));
  // A non-string after_id appends.
  EXPECT_EQ(added("e", R"(,"after_id":5)").at("position"), 5);
  auto stored = checklist::list_items(pool(), session_);
  EXPECT_EQ(stored[0].triggering_tool_call_id, "toolu_7");

  struct Case {
    std::string tool, args, message;
  };
  // Well-formed but not stored, so it reaches the lookup; the text nope further down already fails
  // as a UUID.
  const std::string unknown = Uuid::v4().str();
  // 201 characters is the first refused length. Text of spaces alone counts as empty, in line with
  // the trimming seen above.
  const Case cases[] = {
      {"add_checklist_item", R"({"text":7})", "Invalid input: missing 'text' (string)"},
      {"add_checklist_item", R"({"text":"  "})", "Invalid input: Checklist Item text cannot be empty."},
      {"add_checklist_item", R"({"text":")" + std::string(201, 'x') + "\"}",
       "Invalid input: Checklist Item text is too long (201 chars). Keep it under 200."},
      {"add_checklist_item", R"({"text":"x","after_id":")" + unknown + "\"}",
       "Invalid input: after_id " + unknown + " not found in this Session's Checklist."},
      {"mark_in_progress", R"({})", "Invalid input: missing 'item_id' (string UUID)"},
      {"complete_checklist_item", R"({"item_id":")" + unknown + "\"}", std::string(kStale)},
  };
  for (const auto& c : cases) {
    auto r = run(c.tool, c.args);
    EXPECT_TRUE(r.is_error());
    EXPECT_EQ(r.content, c.message) << c.args;
  }
  EXPECT_TRUE(run("add_checklist_item", R"({"text":"x","after_id":"nope"})")
                  .content.starts_with("Invalid input: invalid UUID for 'after_id': "));
  // 200 characters of two bytes each are stored.
  std::string wide;
  // This letter is two bytes in UTF-8, so the text is 400 bytes long; its acceptance shows that
  // the limit counts characters.
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  EXPECT_FALSE(run("add_checklist_item", R"({"text":")" + wide + "\"}").is_error());
  ToolContext outside = ctx_;
  // The calls below pass empty arguments too, so their message also shows that the session is
  // checked before text or item_id.
  outside.session_id.reset();
  EXPECT_EQ(
      run("add_checklist_item", "{}", &outside).content,
      "Internal error: add_checklist_item called outside an agent session \u2014 no session_id on context");
  EXPECT_EQ(
      run("skip_checklist_item", "{}", &outside).content,
      "Internal error: Checklist transition tool called outside an agent session \u2014 no session_id on "
      "context");
  (void)b;
}

TEST_F(ChecklistTools, TheTwentyFirstActiveItemIsRefusedAndConcurrentAddsStopAtTwenty) {
  for (int i = 0; i < 20; ++i) added("step " + std::to_string(i));
  auto refused = run("add_checklist_item", R"({"text":"one more"})");
  EXPECT_EQ(
      refused.content,
      "Invalid input: Checklist is full (20 active Items). Complete or skip an Item before adding another.");
  // The refused call must leave no row behind.
  EXPECT_EQ(checklist::list_items(pool(), session_).size(), 20u);

  // Another conversation: 50 calls at once leave exactly 20 active items.
  ctx_.session_id = session_ = new_session();
  std::vector<std::thread> threads;
  // The threads write these counters at the same time. Errors other than a full list are counted
  // in neither, so 20 and 30 out of 50 also rule out another kind of failure.
  std::atomic<int> ok = 0, full = 0;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      auto r = run("add_checklist_item", R"({"text":"t)" + std::to_string(i) + "\"}");
      if (!r.is_error())
        ++ok;
      else if (r.content.find("Checklist is full") != std::string::npos)
        ++full;
    });
  // The threads hold references to locals of this test, so they must end before the counters are
  // read or go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(full.load(), 30);
  EXPECT_EQ(checklist::list_active_items(pool(), session_).size(), 20u);
}

TEST_F(ChecklistTools, TransitionsKeepOneItemInProgressAndRepeatedOnesWriteNothing) {
  auto a = id_of(added("a"));
  auto b = id_of(added("b"));
  auto mark = [&](const std::string& tool, const std::string& id) {
    return run(tool, R"({"item_id":")" + id + "\"}");
  };
  // Here status is the result of the call and new_status the state of the item.
  EXPECT_EQ(mark("mark_in_progress", a).content,
            R"({"item_id":")" + a + R"(","new_status":"in_progress","status":"ok","text":"a"})");
  // Starting b sends a back to pending; nothing has to finish a first.
  EXPECT_FALSE(mark("mark_in_progress", b).is_error());
  auto items = checklist::list_items(pool(), session_);
  EXPECT_EQ(items[0].status, "pending");
  EXPECT_EQ(items[1].status, "in_progress");
  EXPECT_EQ(json::parse(mark("mark_in_progress", b).content).at("new_status"), "in_progress");

  EXPECT_EQ(json::parse(mark("complete_checklist_item", a).content).at("new_status"), "done");
  // The repeated completion must succeed and leave this timestamp unchanged, which is how the test
  // sees that no write took place.
  auto first_done = checklist::list_items(pool(), session_)[0].updated_at;
  EXPECT_FALSE(mark("complete_checklist_item", a).is_error());
  EXPECT_EQ(checklist::list_items(pool(), session_)[0].updated_at, first_done);
  // A done item can still be skipped.
  EXPECT_EQ(json::parse(mark("skip_checklist_item", a).content).at("new_status"), "skipped");
  // A finished item can be taken up again.
  EXPECT_EQ(json::parse(mark("mark_in_progress", a).content).at("new_status"), "in_progress");
  EXPECT_EQ(checklist::list_items(pool(), session_)[1].status, "pending");

  // Another conversation's item reads as missing.
  ToolContext other = ctx_;
  // other is a copy, so ctx_ still addresses session_, where the check after the loop finds a
  // unchanged.
  other.session_id = new_session();
  for (std::string_view tool : {"mark_in_progress", "complete_checklist_item", "skip_checklist_item"})
    EXPECT_EQ(run(tool, R"({"item_id":")" + a + "\"}", &other).content, kStale) << tool;
  EXPECT_EQ(checklist::list_items(pool(), session_)[0].status, "in_progress");

  // Concurrent marks of different items leave one in progress.
  std::vector<std::string> ids;
  // With a and b this makes 10 active items, below the cap of 20, so the additions succeed. a is
  // already in progress when the threads start.
  for (int i = 0; i < 8; ++i) ids.push_back(id_of(added("m" + std::to_string(i))));
  std::vector<std::thread> threads;
  // id is copied into each thread; mark is captured by reference and outlives them because of the
  // joins.
  for (const auto& id : ids) threads.emplace_back([&, id] { mark("mark_in_progress", id); });
  for (auto& t : threads) t.join();
  int in_progress = 0;
  for (const auto& item : checklist::list_items(pool(), session_))
    in_progress += item.status == "in_progress";
  EXPECT_EQ(in_progress, 1);
}

}  // namespace
