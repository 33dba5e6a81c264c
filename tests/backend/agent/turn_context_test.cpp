// Whole turns with their context: compaction of an over-budget history, the context
// blocks in their order around a summary, the error block of the previous iteration, the
// persona choices of the delegation tools.
#include <gtest/gtest.h>

#include "agent/loop/error_log.hpp"
#include "platform/json.hpp"
#include "support/test_util.hpp"
#include "turn_harness.hpp"

namespace {

using namespace zarvo_turn_test;
namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace llm = zarvo_llm_core::types;
using zarvo_backend::agent::loop_limits::LoopConfig;
using Strings = std::vector<std::string>;

// A tool with a schema of its own.
class SchemaTool : public AgentTool {
 public:
  // The schema is fixed at construction, so the persona test can register three tools that differ
  // only in name and parameter shape.
  SchemaTool(std::string name, json::value schema) : name_(std::move(name)), schema_(std::move(schema)) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return {name_, "d", schema_}; }
  ToolCategory category() const override { return ToolCategory::Orchestration; }
  ToolResult call(json::value, const ToolContext&) const override { return ToolResult::success("ok"); }

 private:
  std::string name_;
  json::value schema_;
};

// What a recorded OpenAI request holds, in order: "user:<text>", "call:<name>",
// "result:<content>" and "assistant:<text>".
Strings outline(const zarvo_test::RecordedRequest& request) {
  // Entries follow the order of the request's messages, which lets a test compare positions as
  // well as content. A missing "messages", "role" or tool "content" key makes at() throw, so a
  // malformed request fails the test instead of giving a short outline.
  Strings out;
  auto body = json::parse(request.body).as_object();
  for (const auto& m : body.at("messages").as_array()) {
    const auto& o = m.as_object();
    const std::string role(o.at("role").as_string());
    // Content may be a plain string or an array of parts. From an array only the first part's text
    // is read; an empty array or a part without text gives "", so the message still takes its
    // place in the outline with nothing after the colon.
    auto text_of = [](const json::value& v) -> std::string {
      if (v.is_string()) return std::string(v.as_string());
      if (v.is_array() && !v.as_array().empty() && v.as_array()[0].is_object()) {
        const auto* t = v.as_array()[0].as_object().if_contains("text");
        if (t && t->is_string()) return std::string(t->as_string());
      }
      return "";
    };
    // System messages are left out, so the first entry of an outline is the first message of the
    // conversation itself.
    if (role == "system") continue;
    if (role == "tool") {
      out.push_back("result:" + text_of(o.at("content")));
    } else if (const auto* calls = o.if_contains("tool_calls"); calls && calls->is_array()) {
      // A message with two calls gives two entries, in call order. Since this branch excludes the
      // next one, text sent beside the calls doesn't appear in the outline.
      for (const auto& c : calls->as_array())
        out.push_back("call:" + std::string(c.at("function").at("name").as_string()));
    } else if (const auto* c = o.if_contains("content")) {
      out.push_back(role + ":" + text_of(*c));
    }
  }
  return out;
}

// Strips the five characters of "call:", so "call:grep" becomes "grep". Results and texts are
// dropped, which leaves just the order of the tool names.
Strings calls_only(const Strings& outline) {
  Strings out;
  for (const auto& s : outline)
    if (s.starts_with("call:")) out.push_back(s.substr(5));
  return out;
}

class TurnContext : public TurnSuite {
 protected:
  // Inserts a row and returns the id the database gave it. The row's role is 'user' whatever the
  // caller keeps in memory, and is_interjection is not set, which the interjection test relies on
  // for its ordinary message.
  platform::Uuid stored_message(const platform::Uuid& session, const std::string& text) {
    return pool()
        .exec(
            "INSERT INTO agent_messages (session_id, role, content) VALUES ($1, 'user', $2) RETURNING "
            "message_id",
            {pg::uuid(session), pg::jsonb(platform::json::to_string(
                                    std::vector<llm::ContentBlock>{llm::ContentBlock::Text{text}}))})
        .one()
        .get<platform::Uuid>(0);
  }

  // A stored history of `n` long user/assistant messages.
  void history(const platform::Uuid& session, int n) {
    // Even numbers are user messages and odd ones assistant messages. With n = 4 the history ends
    // on an assistant message, so the turn's own user message continues the alternation. Each text
    // is 410 characters long for a one-digit number: "history 0 " is 10, and the filler is 400.
    for (int i = 0; i < n; ++i) {
      auto text = "history " + std::to_string(i) + " " + std::string(400, 'h');
      llm::Message m{i % 2 ? llm::Role::Assistant : llm::Role::User, {llm::ContentBlock::Text{text}}};
      // Every message in the state gets the id of a real row, because compaction stores such an id
      // in the session as the anchor of its summary.
      state_.push_message_with_id(m, std::nullopt, stored_message(session, text));
    }
  }
};

TEST_F(TurnContext, OverBudgetTurnIsSummarisedStoredAndSentWithTheSummaryFirst) {
  ctx_.session_id = new_session(false);
  state_.session_id = *ctx_.session_id;
  history(*ctx_.session_id, 4);
  // Index 3 is the last of the four history messages. The summary is expected to reach exactly up
  // to it, leaving out the turn's message that run() adds behind it.
  const auto anchor = *state_.message_ids[3];
  // Replies are handed out in the order they are pushed, so the summarizer's answer must come
  // before the answer to the turn.
  server_.push(text_reply("## Goal\nport the code"));  // the summarizer
  server_.push(text_reply("Done."));
  LoopConfig config;
  // The history of about 480 tokens is over 300 by itself, while the short new message and the
  // reserve of 100 fit. That makes this a case where dropping the history helps.
  config.context_window = 300;
  config.output_reserve_tokens = 100;
  auto events = run("next step", config);

  EXPECT_EQ(types_of(events),
            (Strings{"compaction", "next_turn_context_changed", "text_delta", "turn_complete", "done"}));
  const auto& compaction = *events[0].get_if<AgentEvent::Compaction>();
  // Four history messages and "next step" make five before. Afterwards the summary stands in for
  // the four.
  EXPECT_EQ(compaction.messages_before, 5u);
  EXPECT_EQ(compaction.messages_after, 2u) << "the summary and the turn's message";
  EXPECT_GT(compaction.estimated_tokens_saved, 300u);
  EXPECT_EQ(events[1].to_json(), R"({"type":"next_turn_context_changed","reason":"auto_compaction"})");

  // The summary has to be in the session row as well as in the state, with the same text and
  // anchor in both.
  auto row =
      pool()
          .exec(
              "SELECT pre_summary_text, pre_summary_anchor_message_id, pre_summary_generated_at IS NOT NULL "
              "FROM agent_sessions WHERE session_id = $1",
              {pg::uuid(*ctx_.session_id)})
          .one();
  EXPECT_EQ(row.get<std::string>(0), "## Goal\nport the code");
  EXPECT_EQ(row.get<platform::Uuid>(1), anchor);
  EXPECT_TRUE(row.get<bool>(2));
  EXPECT_EQ(state_.next_turn.pre_summary, "## Goal\nport the code");
  EXPECT_EQ(state_.next_turn.pre_summary_anchor_message_id, anchor);
  // Four history messages, "next step" and the reply "Done." make six. Compaction changes what is
  // sent, while the message list keeps its full length.
  EXPECT_EQ(state_.messages.size(), 6u) << "nothing is cut out of the state";

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("Summarize the following conversation transcript"), std::string::npos);
  // The last history message must be in the transcript, since the anchor claims that the summary
  // covers it.
  EXPECT_NE(requests[0].body.find("history 3"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("next step"), std::string::npos)
      << "the turn's own message is not summarised";
  // The summary travels as a user message under a fixed heading, and none of the four history
  // messages follows it.
  EXPECT_EQ(outline(requests[1]),
            (Strings{"user:[CONVERSATION CONTEXT — summary of earlier discussion]\n\n## Goal\nport the code",
                     "user:next step"}));
}

TEST_F(TurnContext, ARequestThatWouldNotFitWithoutItsHistoryIsNotSummarised) {
  ctx_.session_id = new_session(false);
  state_.session_id = *ctx_.session_id;
  history(*ctx_.session_id, 4);
  // Just one reply is queued, since no summarizer call is expected to take one first.
  server_.push(text_reply("Done."));
  LoopConfig config;
  // The history is about 480 tokens; the turn's own message and the reserve alone pass 60.
  config.context_window = 60;
  config.output_reserve_tokens = 100;
  // The log capture is set up before the turn starts, so that the lines written during it are
  // counted.
  zarvo_test::LogLines logs("info");
  auto events = run("next step", config);
  EXPECT_EQ(types_of(events), (Strings{"text_delta", "turn_complete", "done"}));
  EXPECT_EQ(logs.count("over budget but compacting would not make it fit"), 1);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u) << "no summary is asked for";
  EXPECT_NE(requests[0].body.find("history 3"), std::string::npos) << "the history is sent whole";
  EXPECT_FALSE(state_.next_turn.pre_summary);
}

TEST_F(TurnContext, BlankSummaryLeavesEverythingUnchanged) {
  ctx_.session_id = new_session(false);
  state_.session_id = *ctx_.session_id;
  history(*ctx_.session_id, 4);
  // A reply of nothing but whitespace counts as empty. It still uses up one queued reply, so
  // "Done." is left for the turn itself.
  server_.push(text_reply(" \n \n"));
  server_.push(text_reply("Done."));
  LoopConfig config;
  config.context_window = 300;
  config.output_reserve_tokens = 100;
  zarvo_test::LogLines logs("info");
  auto events = run("next step", config);
  EXPECT_EQ(types_of(events), (Strings{"text_delta", "turn_complete", "done"}));
  EXPECT_EQ(logs.count("compaction summarization failed, continuing without compacting"), 1);
  EXPECT_EQ(logs.count("summarizer returned empty response"), 1);
  // Neither the state nor the session row may hold a partial result: text and anchor both stay
  // unset.
  EXPECT_EQ(state_.next_turn.pre_summary, std::nullopt);
  EXPECT_TRUE(pool()
                  .exec("SELECT 1 FROM agent_sessions WHERE session_id = $1 AND pre_summary_text IS NULL AND "
                        "pre_summary_anchor_message_id IS NULL",
                        {pg::uuid(*ctx_.session_id)})
                  .maybe_one());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Four history messages and "next step". A failed summary doesn't stop the turn, which goes on
  // with the uncompacted request.
  EXPECT_EQ(outline(requests[1]).size(), 5u) << "the history goes out whole";
}

TEST_F(TurnContext, ProjectBlocksStandInTheirOrderAfterTheSummaryAndErrorsShowOnce) {
  zarvo_test::TempDir project;
  // The run of 2048 equal characters is easy to count in a raw request body, and shows that the
  // file arrives without being cut.
  const std::string agent_md = "# Rules\n" + std::string(2048, 'r') + "\n";
  zarvo_test::write_file(project.path / ".qelmar" / "AGENT.md", agent_md);
  zarvo_test::write_file(
      project.path / ".qelmar" / "project.json",
      R"({"name":"demo","language":"Rust","frameworks":[],"build_commands":["cargo build"],)"
      R"("test_commands":[],"verify_commands":[],"conventions":{}})");
  zarvo_test::write_file(project.path / ".qelmar" / "experiences" / "errors" / "e.md",
                         "---\nkind: error\ntitle: Lock poisoned\nfrequency: 2\n---\n");
  // The write root is what ties the turn to the project directory; the files below .qelmar are
  // found through it.
  ctx_.write_roots = {project.path.string()};
  ctx_.session_id = new_session(false);
  state_.session_id = *ctx_.session_id;
  ctx_.error_log = zarvo_backend::agent::error_log::new_error_log();
  // Setting the summary directly gives the turn something to put first without having to run a
  // compaction.
  state_.next_turn.pre_summary = "what happened before";
  pool().exec(
      "INSERT INTO agent_session_checklist_items (session_id, position, text, status) VALUES ($1, 0, 'step "
      "one', "
      "'pending')",
      {pg::uuid(*ctx_.session_id)});
  pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
  // A second session of the same user. Its pending change must stay out of the request, which
  // shows that changes are selected by session and not by user alone.
  const auto other_session = new_session(false);
  for (const auto& [path, source] :
       {std::pair{"/p/mine.rs", *ctx_.session_id}, std::pair{"/p/theirs.rs", other_session}})
    pool().exec(
        "INSERT INTO pending_filesystem_changes (user_id, path, op, proposed_content, source_type, "
        "source_id) "
        "VALUES ($1, $2, 'write', 'abc', 'agent', $3)",
        {pg::uuid(user_), pg::text(path), pg::uuid(source)});
  // The document exists only in the database at first. The turn is expected to write it out as
  // working_doc.json in the project, which is checked after the run.
  pool().exec(
      "INSERT INTO session_working_docs (session_id, document) VALUES ($1, "
      "'{\"task\":\"ship\",\"plan\":[],\"checkpoints\":[],\"log\":[]}')",
      {pg::uuid(*ctx_.session_id)});

  registry_.register_tool(answering("grep", "found"));
  // This tool fails on every call, which gives the error log its entries.
  registry_.register_tool(std::make_unique<StandInTool>(
      "edit_file",
      [](const json::value&, const ToolContext&) -> ToolResult { return ToolResult::error("no match"); }));
  // Five replies drive five iterations: grep, grep, two failing edits, grep, then the closing
  // text. The request of iteration n is requests[n - 1] below.
  server_.push(tool_reply({{"c1", "grep", "{}"}}));
  server_.push(tool_reply({{"c2", "grep", R"({"q":1})"}}));
  server_.push(tool_reply({{"c3", "edit_file", R"({"path":"a"})"}, {"c4", "edit_file", R"({"path":"b"})"}}));
  server_.push(tool_reply({{"c5", "grep", R"({"q":2})"}}));
  server_.push(text_reply("Done."));
  run("go");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(fs::exists(project.path / ".qelmar" / "working_doc.json"));
  EXPECT_TRUE(fs::exists(project.path / ".qelmar" / "folder_structure.md"));

  const auto first = outline(requests[0]);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], "user:[CONVERSATION CONTEXT — summary of earlier discussion]\n\nwhat happened before");
  // The full list is compared, so a new block, a missing one or a changed order fails here. No
  // error_log block is among them, as nothing has failed yet.
  EXPECT_EQ(calls_only(first),
            (Strings{"session_working_document", "working_doc_template", "load_agent_instructions",
                     "load_project_config", "project_structure", "load_experience_index",
                     "pending_changes_state", "checklist_state"}));
  // The proposed content 'abc' is where the 3 bytes come from.
  EXPECT_NE(requests[0].body.find("- /p/mine.rs (write) ~3 bytes"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("theirs.rs"), std::string::npos);
  // All blocks stand before the user's message, which stays last in the first request.
  EXPECT_EQ(first.back(), "user:go");
  EXPECT_NE(requests[0].body.find("## Working Document"), std::string::npos) << "the template shows at once";
  // The search runs over the raw JSON body, where a line break is written as a backslash and an n;
  // hence the doubled backslash.
  EXPECT_NE(requests[0].body.find("🎯 **Task**\\nship"), std::string::npos);
  EXPECT_NE(requests[0].body.find("Lock poisoned"), std::string::npos);
  EXPECT_NE(requests[0].body.find("   Build: cargo build"), std::string::npos);

  // Blocks are rebuilt each iteration and sent whole: one copy of AGENT.md in every request.
  for (const auto& r : requests) {
    EXPECT_EQ(occurrences(r.body, std::string(2048, 'r')), 1);
    EXPECT_EQ(occurrences(r.body, "\"name\":\"project_structure\""), 1);
  }

  // The two failures of iteration 3 are shown in iteration 4 only.
  EXPECT_EQ(occurrences(requests[2].body, "error(s) from previous iteration"), 0);
  EXPECT_EQ(occurrences(requests[3].body, "⚠️ 2 error(s) from previous iteration:"), 1);
  EXPECT_EQ(occurrences(requests[3].body, "**1. tool_error: edit_file** [iteration 3]"), 1);
  EXPECT_EQ(occurrences(requests[3].body, "**2. tool_error: edit_file** [iteration 3]"), 1);
  EXPECT_EQ(occurrences(requests[4].body, "error(s) from previous iteration"), 0);
  // Once there are errors, their block comes third, right behind the working document and its
  // template and ahead of the project blocks.
  const auto fourth = calls_only(outline(requests[3]));
  EXPECT_EQ(Strings(fourth.begin(), fourth.begin() + 3),
            (Strings{"session_working_document", "working_doc_template", "error_log"}));
}

TEST_F(TurnContext, InterjectionsQueuedDuringACallReachTheNextRequestOnceAndInOrder) {
  using namespace std::chrono_literals;
  ctx_.session_id = new_session(false);
  state_.session_id = *ctx_.session_id;
  // Stores the message flagged as an interjection and returns its id. The channel carries only
  // ids, so the text must be in the database before the id is sent.
  auto interjection = [&](const std::string& text) {
    return pool()
        .exec(
            "INSERT INTO agent_messages (session_id, role, content, is_interjection) VALUES ($1, 'user', $2, "
            "TRUE) "
            "RETURNING message_id",
            {pg::uuid(*ctx_.session_id), pg::jsonb(platform::json::to_string(
                                             std::vector<llm::ContentBlock>{llm::ContentBlock::Text{text}}))})
        .one()
        .get<platform::Uuid>(0);
  };
  const auto first = interjection("also check the tests");
  const auto second = interjection("and the docs");
  // Its row exists in the same session but lacks the flag, so sending its id must be treated like
  // sending an unknown one.
  const auto ordinary = stored_message(*ctx_.session_id, "not an interjection");
  registry_.register_tool(answering("grep", "found"));
  // The pause holds the first answer back, leaving time for the ids to be queued while that call
  // is still open.
  server_.push(tool_reply({{"c1", "grep", "{}"}}).pause_head(400ms));
  server_.push(text_reply("Done."));

  auto [tx, rx] = platform::unbounded_channel<platform::Uuid>();
  // Waiting for the first request makes sure the ids arrive after iteration 1 has built its
  // messages. The ids are captured by reference, so the thread has to be joined before they go out
  // of scope.
  std::thread user([&, tx = std::move(tx)]() mutable {
    server_.wait_for_requests(1, 5s);
    tx.send(first);
    tx.send(second);
    tx.send(first);
    tx.send(ordinary);
  });
  auto [etx, erx] = platform::channel<AgentEvent>(256);
  std::vector<AgentEvent> events;
  // Drains the events while the turn runs. The loop ends when receive() yields nothing more, which
  // requires the sending end to be gone; that is why etx is moved into run_turn and the join comes
  // after it.
  std::thread reader([&events, erx = std::move(erx)]() mutable {
    while (auto e = erx.receive()) events.push_back(std::move(*e));
  });
  zarvo_test::LogLines logs("info");
  zarvo_backend::agent::agentic_loop::run_turn("go", provider_, registry_, state_, {}, ctx_, std::move(etx),
                                               &rx, {});
  reader.join();
  user.join();

  Strings delivered;
  for (const auto& e : events)
    if (const auto* d = e.get_if<AgentEvent::InterjectionDelivered>())
      delivered.push_back(d->message_id.str() + "@" + std::to_string(d->iteration));
  // Queued during iteration 1, the messages are delivered at iteration 2, in sending order. The
  // repeated id and the ordinary one produce no event.
  EXPECT_EQ(delivered, (Strings{first.str() + "@2", second.str() + "@2"}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto sent = outline(requests[1]);
  ASSERT_GE(sent.size(), 2u);
  // The interjections come at the very end, behind the tool result of the first iteration.
  EXPECT_EQ(Strings(sent.end() - 2, sent.end()), (Strings{"user:also check the tests", "user:and the docs"}));
  EXPECT_EQ(occurrences(requests[1].body, "also check the tests"), 1) << "an id sent twice is delivered once";
  EXPECT_EQ(occurrences(requests[0].body, "also check the tests"), 0);
  auto marks = pool().exec("SELECT message_id, delivered_iteration FROM agent_messages WHERE session_id = $1",
                           {pg::uuid(*ctx_.session_id)});
  // Goes over all rows of the session: the two interjections must be marked with iteration 2, and
  // the ordinary message must stay unmarked.
  for (const auto& row : marks) {
    const auto id = row.get<platform::Uuid>(0);
    EXPECT_EQ(row.get<std::optional<std::int32_t>>(1),
              id == ordinary ? std::nullopt : std::optional<std::int32_t>(2));
  }
  EXPECT_EQ(logs.count("interjection already delivered; skipping duplicate"), 1);
  EXPECT_EQ(logs.count("drained interjection id not found in DB; ignoring"), 1);
  // The ids in the state are optional, so the searched id is wrapped to match.
  const auto at = std::find(state_.message_ids.begin(), state_.message_ids.end(), std::optional(first));
  ASSERT_NE(at, state_.message_ids.end());
  // message_ids and message_iterations run in parallel, so the position found in one is used as
  // the index into the other.
  EXPECT_EQ(state_.message_iterations[at - state_.message_ids.begin()], std::nullopt);
}

// An undelivered interjection waiting in the database isn't picked up by itself. Without a channel
// to announce its id, the turn sends no delivery event and leaves the row unmarked.
TEST_F(TurnContext, ATurnWithoutAReceiverReadsNoInterjection) {
  ctx_.session_id = new_session(false);
  state_.session_id = *ctx_.session_id;
  pool().exec(
      "INSERT INTO agent_messages (session_id, role, content, is_interjection) VALUES ($1, 'user', '[]', "
      "TRUE)",
      {pg::uuid(*ctx_.session_id)});
  server_.push(text_reply("hi"));
  auto events = run("hello");
  EXPECT_EQ(types_of(events), (Strings{"text_delta", "turn_complete", "done"}));
  EXPECT_TRUE(pool()
                  .exec("SELECT 1 FROM agent_messages WHERE session_id = $1 AND delivered_iteration IS NULL",
                        {pg::uuid(*ctx_.session_id)})
                  .maybe_one());
}

// The counterpart of the block test: with neither a session nor write roots set, the user's
// message is the whole conversation.
TEST_F(TurnContext, WithoutSessionOrRootsNoBlockIsAdded) {
  server_.push(text_reply("hi"));
  run("hello");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(outline(requests[0]), (Strings{"user:hello"}));
}

TEST_F(TurnContext, DelegationSchemasGetTheUsersPersonas) {
  auto persona = [&](const std::string& name, const std::string& description, bool built_in) {
    pool().exec(
        "INSERT INTO personas (user_id, name, description, system_prompt, is_built_in) VALUES ($1, $2, $3, "
        "'p', $4)",
        {pg::uuid(user_), pg::text(name), pg::text(description), pg::boolean(built_in)});
  };
  // The personas are inserted in the reverse of the order expected in the schemas, so a list in
  // insertion order would fail. An empty description must give the bare name, without a dash.
  persona("Zed", "", false);
  persona("Lawyer; `strict`", "reads contracts", false);
  persona("Default", "the usual", true);
  // Starts with a description and an enum of its own, to show that the description is extended
  // while the old enum is replaced.
  registry_.register_tool(std::make_unique<SchemaTool>(
      "delegate_task",
      json::parse(
          R"({"type":"object","properties":{"persona":{"type":"string","description":"Pick one.","enum":["old"]}}})")));
  // Here the persona property sits inside the items of an array and has no description. It gets
  // the enum, and no description is made up for it.
  registry_.register_tool(std::make_unique<SchemaTool>(
      "spawn_subagents",
      json::parse(
          R"({"type":"object","properties":{"tasks":{"type":"array","items":{"type":"object","properties":{"persona":{"type":"string"}}}}}})")));
  // Has a persona property of the same shape under another tool name. It must come through without
  // an enum, so the property name alone doesn't trigger the change.
  registry_.register_tool(std::make_unique<SchemaTool>(
      "other",
      json::parse(R"({"type":"object","properties":{"persona":{"type":"string","description":"x"}}})")));
  server_.push(text_reply("hi"));
  run("hello");

  auto body = json::parse(server_.requests().at(0).body);
  std::map<std::string, json::value> schemas;
  for (const auto& t : body.at("tools").as_array())
    schemas[std::string(t.at("function").at("name").as_string())] = t.at("function").at("parameters");
  const auto names = json::parse(R"(["Default","Lawyer; `strict`","Zed"])");
  const auto& delegate = schemas.at("delegate_task").at_pointer("/properties/persona");
  EXPECT_EQ(delegate.at("enum"), names);
  // The backticks inside the lawyer's name are passed through unchanged, so the enum value and the
  // name in the description agree.
  EXPECT_EQ(
      delegate.at("description").as_string(),
      "Pick one. Available Personas: `Default` — the usual; `Lawyer; `strict`` — reads contracts; `Zed`.");
  const auto& spawn = schemas.at("spawn_subagents").at_pointer("/properties/tasks/items/properties/persona");
  EXPECT_EQ(spawn.at("enum"), names);
  EXPECT_FALSE(spawn.as_object().contains("description"));
  EXPECT_FALSE(schemas.at("other").at_pointer("/properties/persona").as_object().contains("enum"));
  // The registry's own definitions are untouched.
  for (const auto& d : registry_.definitions()) {
    if (d.name == "delegate_task") {
      EXPECT_EQ(d.input_schema.at_pointer("/properties/persona/enum"), json::parse(R"(["old"])"));
    }
  }
}

}  // namespace
