// The working document tool against the real database: the merge rules, the answer, and two
// overlapping calls of one conversation.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "agent/tools/orchestration/working_doc.hpp"
#include "platform/pg.hpp"
#include "services/conversations/working_doc_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace json = boost::json;
namespace pg = platform::pg;
namespace docs = zarvo_backend::services::working_doc_service;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::agent::tools::working_doc::UpdateWorkingDocTool;

// Runs the working document tool on a real database and compares its answer text and the stored
// row with what is expected. SetUp creates a user and a session and puts the shared pool and both
// ids into the context that update() hands to the tool, so a test supplies only JSON arguments.
// The tests read the row back through docs::load or plain SQL. They cover the merge of partial
// updates, two calls racing on one session, and refusals that must leave the row as it was.
class WorkingDocTool : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    // The database generates the session id, so it is read back through RETURNING, unlike the user
    // id, which is chosen here.
    session_ = pool()
                   .exec(
                       "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') "
                       "RETURNING session_id",
                       {pg::uuid(user_)})
                   .one()
                   .get<Uuid>(0);
    ctx_.db = shared_pool();
    ctx_.user_id = user_;
    ctx_.session_id = session_;
  }
  // A ToolError is not caught here but reaches the test, which the refusal test depends on.
  std::string update(const std::string& args) { return tool_.call(json::parse(args), ctx_).content; }

  const Uuid user_ = Uuid::v4();
  Uuid session_;
  ToolContext ctx_;
  UpdateWorkingDocTool tool_;
};

TEST_F(WorkingDocTool, PartsMergeKeyByKeyAndListsReplaceWhole) {
  EXPECT_EQ(update("{}"), R"({"status":"saved","summary":""})");
  EXPECT_EQ(update(R"({"task":"T"})"),
            "{\"status\":\"saved\",\"summary\":\"\U0001F3AF **Task**\\nT\\n\\n\"}");
  // Items of the wrong shape inside a list must not make the call fail.
  update(
      R"({"plan":["a",1,"b"],"checkpoints":[{"description":"c1","done":true},{"description":"c2","done":"true"},
            {"description":"c3"}],"log":[{"level":"warning","message":"w"},{"level":"error"}],"other":1})");
  struct Case {
    std::string args;
    docs::WorkingDocument expected;
  };
  // The values are positional: task, architecture (left unset), plan, checkpoints, log.
  docs::WorkingDocument base{"T", std::nullopt, {"a", "b"}, {{"c1", true}}, {{"warning", "w"}}};
  auto with = [&](auto change) {
    auto d = base;
    change(d);
    return d;
  };
  // A part of the wrong JSON type, null included, leaves the stored part alone, so null does not
  // erase the task. An empty array is a valid list and does clear the plan.
  const Case cases[] = {
      {R"({"task":null,"architecture":5,"plan":"x","checkpoints":{},"log":null})", base},
      {R"({"architecture":"A"})", with([](auto& d) { d.architecture = "A"; })},
      {R"({"plan":[]})", with([](auto& d) { d.plan.clear(); })},
      {R"({"checkpoints":[{"description":"only","done":false}]})", with([](auto& d) {
         d.checkpoints = {{"only", false}};
       })},
      {R"({"log":[{"level":"decision","message":"m","extra":1}]})", with([](auto& d) {
         d.log = {{"decision", "m"}};
       })},
  };
  for (const auto& c : cases) {
    // Each case starts again from base, so the order of the cases does not matter. UPDATE inserts
    // nothing and relies on the calls above having created the row.
    pool().exec("UPDATE session_working_docs SET document = $2 WHERE session_id = $1",
                {pg::uuid(session_), pg::jsonb(platform::json::to_string(base))});
    update(c.args);
    EXPECT_EQ(docs::load(pool(), session_), c.expected) << c.args;
  }
  auto stored =
      pool()
          .exec("SELECT document::text FROM session_working_docs WHERE session_id = $1", {pg::uuid(session_)})
          .one()
          .get<std::string>(0);
  // The last case leaves architecture unset, yet the stored JSON still has a key for it.
  EXPECT_EQ(json::parse(stored).as_object().size(), 5u);
  // A level other than error and decision is kept and shown with the plain bullet.
  EXPECT_NE(update(R"({"log":[{"level":"warning","message":"w"}]})").find("  \u2022 w"), std::string::npos);
}

TEST_F(WorkingDocTool, OverlappingCallsKeepEachOthersParts) {
  // A lost update depends on timing, so one round could pass by luck.
  for (int round = 0; round < 10; ++round) {
    // With the row gone, the two calls also race to create it, not only to merge into it.
    pool().exec("DELETE FROM session_working_docs WHERE session_id = $1", {pg::uuid(session_)});
    // An exception leaving a thread's function would end the whole test process, so neither call
    // may throw.
    std::thread a([&] { update(R"({"task":"ship it"})"); });
    std::thread b([&] { update(R"({"plan":["one","two"]})"); });
    a.join();
    b.join();
    auto doc = docs::load(pool(), session_);
    EXPECT_EQ(doc.task, "ship it");
    EXPECT_EQ(doc.plan, (std::vector<std::string>{"one", "two"}));
  }
}

TEST_F(WorkingDocTool, RefusalsNameWhatWentWrongAndWriteNothing) {
  ToolContext outside = ctx_;
  outside.session_id.reset();
  try {
    tool_.call(json::parse("{}"), outside);
    ADD_FAILURE() << "no refusal";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.display(), "Invalid input: No active session \u2014 cannot save working document.");
  }
  // This document lacks the other parts and cannot be parsed, so the call fails while loading,
  // before it has anything to merge.
  pool().exec("INSERT INTO session_working_docs (session_id, document) VALUES ($1, '{\"task\":\"x\"}')",
              {pg::uuid(session_)});
  try {
    update(R"({"task":"y"})");
    ADD_FAILURE() << "no refusal";
  } catch (const ToolError& e) {
    EXPECT_TRUE(
        e.display().starts_with("Internal error: Failed to load working doc: Internal error: Failed to "
                                "parse working doc: "))
        << e.display();
  }
  // Read with plain SQL, because docs::load could not parse this row.
  EXPECT_EQ(pool()
                .exec("SELECT document->>'task' FROM session_working_docs WHERE session_id = $1",
                      {pg::uuid(session_)})
                .one()
                .get<std::string>(0),
            "x");
}

}  // namespace
