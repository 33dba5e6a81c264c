// The outbox's queue over the real routes and database: the dispatch of unknown names and of
// names this build cannot perform yet, the prerequisite block, rejection and the edit while
// pending, another user's rows, the list's filters and order, the count, the bulk decision,
// approvals that race (one performance each), and the start-up sweep of rows a stopped process
// left 'approved'.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "backend/review/outbox/outbox_support.hpp"
#include "services/review/outbox/action_dispatcher.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace zarvo_outbox_test;
namespace dispatcher = zarvo_backend::services::outbox;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Uses the shared suite as it is. Rows are put straight into the table with queue(), decided
// through the HTTP routes, and read back with status_of() and row() so that the stored state is
// checked besides the answer.
class OutboxQueue : public OutboxSuite {};

// Three of the names differ from known ones only by case or a space, so a dispatcher that trimmed
// or folded names would perform them. Approval answers 200 all the same: the decision was taken,
// and the failure is told by execution_success and the row.
TEST_F(OutboxQueue, AnUnknownNameEndsFailedAndNamesCompareExactly) {
  for (const std::string name : {"x", "HTTP_REQUEST", " http_request", "browser_login "}) {
    const Uuid id = queue(name, bj::object{});
    auto a = approve(id);
    ASSERT_EQ(a.status, 200) << a.body;
    auto body = json(a).as_object();
    EXPECT_EQ(body.at("execution_success"), false);
    const auto& action = body.at("action").as_object();
    EXPECT_EQ(action.at("status"), "failed");
    EXPECT_EQ(action.at("execution_error"), ("Unknown tool: " + name).c_str());
    EXPECT_TRUE(action.at("execution_result").is_null());
    // The reviewer and the time are recorded even though the action failed, because they describe
    // the decision and not its outcome.
    EXPECT_EQ(action.at("reviewed_by"), user_.str().c_str());
    EXPECT_FALSE(action.at("reviewed_at").is_null());
    // Compared as a list, so the order of the 16 keys is pinned along with their names. Adding,
    // renaming or moving a field in the answer means changing this list.
    std::vector<std::string> keys;
    for (const auto& kv : action) keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"action_id", "user_id", "tool_name", "tool_input", "display_summary",
                                        "source_type", "source_id", "triggering_tool_call_id", "workflow_id",
                                        "blocked_on_action_id", "status", "execution_result",
                                        "execution_error", "reviewed_by", "reviewed_at", "created_at"}));
  }
}

TEST_F(OutboxQueue, EveryKnownNameHasAHandler) {
  // The 34 names; none waits for a later build.
  const std::set<std::string> built = {"create_schedule",
                                       "create_browser_connector",
                                       "create_connector",
                                       "preview_connector",
                                       "send_email",
                                       "post_to_linkedin",
                                       "send_telegram_message",
                                       "submit_reddit_post",
                                       "http_request",
                                       "mcp_tool_call",
                                       "browser_login",
                                       "extend_scope",
                                       "create_entity_type",
                                       "create_template",
                                       "update_template",
                                       "delete_template",
                                       "create_file_template",
                                       "update_file_template",
                                       "delete_file_template",
                                       "create_persona",
                                       "update_persona",
                                       "delete_persona",
                                       "create_skill",
                                       "update_skill",
                                       "delete_skill",
                                       "create_tool_preset",
                                       "update_tool_preset",
                                       "delete_tool_preset",
                                       "create_protocol",
                                       "update_protocol",
                                       "delete_protocol",
                                       "create_workflow",
                                       "update_workflow",
                                       "delete_workflow"};
  std::set<std::string> seen_built, seen_not_built;
  // Kinds without a handler are gathered separately, so an unfinished one is shown by name when
  // the test fails.
  for (const auto& kind : dispatcher::action_kinds())
    (kind.handler ? seen_built : seen_not_built).insert(std::string(kind.name));
  // The sets would hide a name listed twice. The size of the table together with 34 distinct names
  // rules that out.
  EXPECT_EQ(dispatcher::action_kinds().size(), 34u);
  EXPECT_EQ(seen_built, built);
  EXPECT_TRUE(seen_not_built.empty());
}

TEST_F(OutboxQueue, ABlockedActionWaitsUntilItsPrerequisiteIsExecuted) {
  const std::string blocked_text =
      "This action is blocked until its prerequisite action is approved (approve the ApiConnector before its "
      "schedule).";
  // Every status of the prerequisite but 'executed' blocks.
  for (const std::string blocker_status : {"pending", "approved", "failed", "rejected"}) {
    const Uuid blocker = queue("browser_login", bj::object{});
    set_status(blocker, blocker_status);
    // The third argument is the owner, left at its default here, and the fourth is the row this
    // one waits for. The prerequisite's status is set directly, so states such as 'approved' can
    // be tested without catching a request halfway.
    const Uuid dependent = queue("browser_login", bj::object{}, std::nullopt, blocker);
    auto a = approve(dependent);
    EXPECT_EQ(a.status, 400) << blocker_status << a.body;
    EXPECT_EQ(message(a), blocked_text);
    // A refused approval must leave the row pending; otherwise it could not be approved once its
    // prerequisite has run, which is what the next part does.
    EXPECT_EQ(status_of(dependent), "pending");
  }
  // Approving the prerequisite unblocks it.
  const Uuid blocker = queue("browser_login", bj::object{});
  const Uuid dependent = queue("browser_login", bj::object{}, std::nullopt, blocker);
  // The first attempt is refused and the same row is approved after its prerequisite. A
  // browser_login action calls no outside service in this test and ends with a fixed result, which
  // makes it a handy filler here and in the other tests.
  EXPECT_EQ(approve(dependent).status, 400);
  ASSERT_EQ(approve(blocker).status, 200);
  auto a = approve(dependent);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json(a).at("action").at("status"), "executed");
  EXPECT_EQ(json(a).at("action").at("execution_result"), (bj::object{{"status", "approved"}}));

  // A deleted prerequisite unblocks (its reference becomes NULL).
  const Uuid gone = queue("browser_login", bj::object{});
  const Uuid orphan = queue("browser_login", bj::object{}, std::nullopt, gone);
  pool().exec("DELETE FROM pending_external_actions WHERE action_id = $1", {pg::uuid(gone)});
  auto b = approve(orphan);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(json(b).at("execution_success"), true);
}

// Two rows go through different lives: one is rejected, the other edited and then executed. After
// each final state the routes are tried again to show that a decided row cannot be decided or
// edited a second time.
TEST_F(OutboxQueue, RejectEditAndApproveTextsFollowTheRowsStatus) {
  const Uuid id = queue("browser_login", bj::object{{"site", "a"}});
  auto r = call("POST", "/" + id.str() + "/reject");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r).at("status"), "rejected");
  EXPECT_EQ(json(r).at("reviewed_by"), user_.str().c_str());
  auto again = call("POST", "/" + id.str() + "/reject");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(message(again), "Action not found or not in pending status");
  // Approval names the status it found, while reject and edit give one text for both a missing row
  // and a decided one.
  auto approve_rejected = approve(id);
  EXPECT_EQ(approve_rejected.status, 400);
  EXPECT_EQ(message(approve_rejected), "Action is 'rejected', not 'pending'");

  const Uuid pending = queue("browser_login", bj::object{{"site", "a"}});
  // A missing tool_input and an explicit null are treated alike, so null cannot be used to clear
  // the stored input.
  for (const std::string body : {"{}", R"({"tool_input":null})"}) {
    auto e = call("PATCH", "/" + pending.str(), body);
    EXPECT_EQ(e.status, 400) << body;
    EXPECT_EQ(message(e), "tool_input required");
  }
  // The body also tries to change the summary. Only tool_input is taken from it, so the summary
  // stays as it was when the row was queued.
  auto edited = call("PATCH", "/" + pending.str(), R"({"tool_input":{"site":"b"},"display_summary":"no"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(json(edited).at("tool_input"), (bj::object{{"site", "b"}}));
  EXPECT_EQ(json(edited).at("display_summary"), "summary of browser_login");
  // PostgreSQL's jsonb cannot hold the character U+0000 in a string. Checking for it first gives
  // the caller a clear 400 in place of a database error.
  auto nul = call("PATCH", "/" + pending.str(), R"({"tool_input":{"site":"a\u0000b"}})");
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(message(nul), "tool_input must not hold NUL characters");
  ASSERT_EQ(approve(pending).status, 200);
  auto late = call("PATCH", "/" + pending.str(), R"({"tool_input":{"site":"c"}})");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(message(late), "Action not found or not in pending status");
  // Still "b": the refused late edit did not touch the row. The space after the colon comes from
  // the way PostgreSQL prints jsonb, not from the text that was sent.
  EXPECT_EQ(row(pending).get<std::string>("tool_input"), R"({"site": "b"})");
  auto twice = approve(pending);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(message(twice), "Action is 'executed', not 'pending'");

  auto missing = call("GET", "/" + Uuid::v4().str());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message(missing), "not found");
  // A malformed id is a bad request, while a well-formed id that matches no row is not found.
  EXPECT_EQ(call("GET", "/not-a-uuid").status, 400);
}

// Reading and approving answer 404, exactly as for an id that does not exist. Reject and edit
// answer 400 with the text they also give for a decided row, so no route tells the caller that the
// row is there.
TEST_F(OutboxQueue, AnotherUsersRowsAreInvisibleToEveryRoute) {
  const Uuid foreign = queue("browser_login", bj::object{}, other_);
  auto get = call("GET", "/" + foreign.str());
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(message(get), "not found");
  auto a = approve(foreign);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(message(a), "not found");
  for (const auto& [method, tail, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/reject", "{}"}, {"PATCH", "", R"({"tool_input":{"x":1}})"}}) {
    auto r = call(method, "/" + foreign.str() + tail, body);
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(message(r), "Action not found or not in pending status");
  }
  // The bulk route puts the row's id and the kind of error in front of the text, and the answer
  // for a foreign row differs between approve and reject just as it does on the single routes.
  auto bulk_approve = bulk({foreign}, "approve");
  EXPECT_EQ(json(bulk_approve).at("errors").at(0), (foreign.str() + ": Not found: not found").c_str());
  auto bulk_reject = bulk({foreign}, "reject");
  EXPECT_EQ(json(bulk_reject).at("errors").at(0),
            (foreign.str() + ": Bad request: Action not found or not in pending status").c_str());
  EXPECT_EQ(json(call("GET", "")).at("data").as_array().size(), 0u);
  EXPECT_EQ(json(call("GET", "/count")), (bj::object{{"count", 0}}));
  // Read from the table and not through the API, since the routes cannot show this row to the
  // caller. Neither its status nor its input may have changed.
  EXPECT_EQ(status_of(foreign), "pending");
  EXPECT_EQ(row(foreign).get<std::string>("tool_input"), "{}");
}

TEST_F(OutboxQueue, TheListFiltersByStatusAndToolNewestFirstAndTheCountCountsPending) {
  struct Seed {
    std::string tool, status;
    int minutes_ago;
  };
  // The ages do not follow the order of insertion: the fourth row is the newest at 1 minute and
  // the fifth is 2 minutes old. Sorted newest first this gives 3, 4, 2, 1, 0, which neither
  // insertion order nor its reverse would produce.
  const std::vector<Seed> seeds = {{"send_email", "pending", 5},
                                   {"send_email", "executed", 4},
                                   {"http_request", "pending", 3},
                                   {"send_email", "pending", 1},
                                   {"browser_login", "rejected", 2}};
  std::vector<Uuid> ids;
  for (const auto& s : seeds) {
    ids.push_back(queue(s.tool, bj::object{}));
    set_status(ids.back(), s.status);
    pool().exec(
        "UPDATE pending_external_actions SET created_at = now() - make_interval(mins => $2::int) "
        "WHERE action_id = $1",
        {pg::uuid(ids.back()), pg::int8(s.minutes_ago)});
  }
  // A pending send_email row of the other user would match several of the filters below. It must
  // be absent from each list and from the count.
  queue("send_email", bj::object{}, other_);
  auto listed = [&](const std::string& query) {
    std::vector<Uuid> out;
    auto a = call("GET", query);
    EXPECT_EQ(a.status, 200) << query << a.body;
    // The parsed body is kept in a named value because the loop walks an array inside it.
    const auto body = json(a);
    for (const auto& item : body.at("data").as_array())
      out.push_back(*Uuid::parse(std::string(item.at("action_id").as_string())));
    return out;
  };
  EXPECT_EQ(listed(""), (std::vector<Uuid>{ids[3], ids[4], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(listed("?status=pending"), (std::vector<Uuid>{ids[3], ids[2], ids[0]}));
  EXPECT_EQ(listed("?tool_name=send_email"), (std::vector<Uuid>{ids[3], ids[1], ids[0]}));
  EXPECT_EQ(listed("?status=pending&tool_name=send_email"), (std::vector<Uuid>{ids[3], ids[0]}));
  // An unknown status gives an empty list and not an error. The next query decodes to a name
  // holding both kinds of quotes, which must be compared as plain data and match nothing.
  EXPECT_EQ(listed("?status=archived"), std::vector<Uuid>{});
  EXPECT_EQ(listed("?tool_name=it%27s%20%22quoted%22"), std::vector<Uuid>{});
  // Three of the caller's five rows are pending: the first, the third and the fourth.
  EXPECT_EQ(json(call("GET", "/count")), (bj::object{{"count", 3}}));
}

TEST_F(OutboxQueue, BulkApprovesRejectsAndRefusesOtherWordsPerRow) {
  const Uuid a = queue("browser_login", bj::object{}), b = queue("x", bj::object{});
  auto approved = bulk({a, b}, "approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  // A failed action is processed too.
  EXPECT_EQ(json(approved), (bj::object{{"processed", 2}, {"errors", bj::array{}}}));
  EXPECT_EQ(status_of(a), "executed");
  EXPECT_EQ(status_of(b), "failed");

  const Uuid c = queue("browser_login", bj::object{}), d = queue("browser_login", bj::object{});
  // The middle row was executed above and cannot be rejected. Its error is reported, yet the rows
  // before and after it are still handled, so one bad id does not undo or stop the rest.
  auto rejected = bulk({c, a, d}, "reject");
  EXPECT_EQ(json(rejected).at("processed"), 2);
  EXPECT_EQ(json(rejected).at("errors"),
            (bj::array{bj::value(a.str() + ": Bad request: Action not found or not in pending status")}));
  EXPECT_EQ(status_of(c), "rejected");

  const Uuid e = queue("browser_login", bj::object{}), f = queue("browser_login", bj::object{});
  auto odd = bulk({e, f}, "frobnicate");
  EXPECT_EQ(
      json(odd),
      (bj::object{{"processed", 0},
                  {"errors", bj::array{bj::value(e.str() + ": Bad request: Unknown action: frobnicate"),
                                       bj::value(f.str() + ": Bad request: Unknown action: frobnicate")}}}));
  EXPECT_EQ(status_of(e), "pending");
  // The word is judged row by row, so with no ids even an unknown word gives no error. Leaving the
  // id list out altogether is different: that request is refused with 422.
  EXPECT_EQ(json(bulk({}, "frobnicate")), (bj::object{{"processed", 0}, {"errors", bj::array{}}}));
  EXPECT_EQ(call("POST", "/bulk", R"({"action":"approve"})").status, 422);
}

TEST_F(OutboxQueue, TwentyParallelApprovalsPerformTheRequestOnce) {
  FakeLlmServer target;
  target.set_fallback(Reply::json(200, R"({"sent":true})"));
  const Uuid id =
      queue("http_request", bj::object{{"method", "POST"}, {"url", target.url("/hook")}, {"body", 1}});
  // The vector gets its full size before the threads start, so the pointers into it stay valid.
  // Each thread writes only its own slot, and the slots are read after all joins, which is why no
  // lock is needed.
  std::vector<zarvo_test::HttpAnswer> answers(20);
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&, slot = &answer] { *slot = approve(id); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++ok;
      EXPECT_EQ(json(a).at("execution_success"), true);
      continue;
    }
    // A losing request sees 'approved' while the winner is still sending and 'executed' once it
    // has finished. Both are correct, because the row is claimed before the request goes out.
    EXPECT_EQ(a.status, 400) << a.body;
    const auto text = message(a);
    EXPECT_TRUE(text == "Action is 'approved', not 'pending'" ||
                text == "Action is 'executed', not 'pending'")
        << text;
  }
  EXPECT_EQ(ok, 1);
  // The answers alone would not reveal a second performance, so the requests that reached the
  // target are counted as well.
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(status_of(id), "executed");
}

TEST_F(OutboxQueue, ABulkApprovalRacingASingleOnePerformsTheRowOnce) {
  FakeLlmServer target;
  // The delayed answer keeps the row in 'approved' for about 50 ms, so the two approvals are
  // likely to overlap instead of running one after the other.
  target.set_fallback(Reply::json(200, "{}").pause_head(std::chrono::milliseconds(50)));
  for (int round = 0; round < 5; ++round) {
    const Uuid id = queue("http_request", bj::object{{"method", "PUT"}, {"url", target.url("/r")}});
    zarvo_test::HttpAnswer single, many;
    std::thread a([&] { single = approve(id); });
    std::thread b([&] { many = bulk({id}, "approve"); });
    a.join();
    b.join();
    // Whichever side wins adds one: the single approval by its 200, the bulk one by its processed
    // count. A sum of 0 would mean that both lost, and 2 that both claimed the row.
    const int performed =
        (single.status == 200 ? 1 : 0) + static_cast<int>(json(many).at("processed").as_int64());
    EXPECT_EQ(performed, 1) << single.body << many.body;
    EXPECT_EQ(status_of(id), "executed");
  }
  // Checked after the loop because the target keeps its requests: five rounds with one performance
  // each make five.
  EXPECT_EQ(target.requests().size(), 5u);
}

// Only 'approved' rows are swept. One pending and one executed row stand beside the stuck one to
// show that the sweep leaves both of them alone.
TEST_F(OutboxQueue, TheStartUpSweepFailsRowsLeftApproved) {
  const Uuid stuck = queue("http_request", bj::object{});
  const Uuid waiting = queue("http_request", bj::object{});
  const Uuid done = queue("browser_login", bj::object{});
  set_status(stuck, "approved");
  set_status(done, "executed");
  // Rows of the suite's other tests left 'approved' are swept along.
  const auto approved = pool()
                            .exec("SELECT count(*) FROM pending_external_actions WHERE status = 'approved'")
                            .one()
                            .get<std::int64_t>(0);
  // The count spans the whole table without regard to the user, as the sweep does. Comparing the
  // sweep's return value with a fixed 1 would fail whenever another test had left such a row.
  ASSERT_GE(approved, 1);
  EXPECT_EQ(outbox::sweep_interrupted(pool()), approved);
  EXPECT_EQ(status_of(stuck), "failed");
  // The text leaves the outcome open on purpose: a process can stop before or after the request
  // went out, and the row looks the same in both cases. The row is therefore failed and not
  // performed again.
  EXPECT_EQ(row(stuck).get<std::string>("execution_error"),
            "interrupted during approval; it may or may not have been performed");
  EXPECT_EQ(status_of(waiting), "pending");
  EXPECT_EQ(status_of(done), "executed");
  // The first sweep left no 'approved' rows, so a second one finds nothing and returns 0.
  EXPECT_EQ(outbox::sweep_interrupted(pool()), 0);
}

}  // namespace
