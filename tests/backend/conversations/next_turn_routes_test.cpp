// The next-turn preview, its knobs, the include overrides and the summaries over HTTP on
// 127.0.0.1; regeneration runs against a fake OpenAI-compatible server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/context/context_assembly.hpp"
#include "backend/conversations/conversation_suite.hpp"
#include "routes/chat/agent_chat.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace {

using namespace zarvo_conversation_test;
namespace store = zarvo_backend::services::agent_session_service;

// Tests compare two views of one conversation: preview() asks the running backend over HTTP, while
// row() reads agent_sessions directly. That separates what a route reports from what it stored,
// and catches a request that answers well but writes nothing, or writes too much.
class NextTurnRoutes : public ConversationSuite {
 protected:
  // The status check is EXPECT because gtest's ASSERT macros need a function returning void. After
  // a wrong status the body is still parsed, so a caller's at() may fail on top of it.
  bj::value preview(const Uuid& id) const {
    auto a = call("GET", at(id, "/next-turn-context"));
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a);
  }
  // Flattens one session row into a JSON object, so that two snapshots can be compared with a
  // single ==. The four text columns keep their column names, the others get the shorter keys set
  // below.
  static bj::object row(const Uuid& id) {
    auto r = pool()
                 .exec(
                     "SELECT user_summary_text, user_summary_updated_at IS NOT NULL AS stamped, "
                     "final_summary_manual_text, final_summary_mode, next_turn_default_n, "
                     "next_turn_include_summary, next_turn_include_pre_cut_messages, pre_summary_text, "
                     "pre_summary_anchor_message_id FROM agent_sessions WHERE session_id = $1",
                     {pg::uuid(id)})
                 .one();
    bj::object o;
    // SQL NULL becomes JSON null and an empty string stays "", which lets the summary tests tell a
    // cleared column from an empty one.
    auto text = [&](const char* c) {
      auto v = r.get<std::optional<std::string>>(c);
      o[c] = v ? bj::value(*v) : bj::value(nullptr);
    };
    text("user_summary_text");
    text("final_summary_manual_text");
    text("final_summary_mode");
    text("pre_summary_text");
    // Only whether the timestamp is set is kept, not its value, so snapshots stay comparable
    // across runs.
    o["stamped"] = r.get<bool>("stamped");
    o["n"] = r.get<std::int32_t>("next_turn_default_n");
    o["include_summary"] = r.get<bool>("next_turn_include_summary");
    o["include_pre_cut"] = r.get<bool>("next_turn_include_pre_cut_messages");
    auto anchor = r.get<std::optional<Uuid>>("pre_summary_anchor_message_id");
    o["anchor"] = anchor ? bj::value(anchor->str()) : bj::value(nullptr);
    return o;
  }
};

// One conversation is set up so that every rule for picking messages applies to at least one of
// its eight messages: summary coverage, both overrides, the window and the current turn.
TEST_F(NextTurnRoutes, PreviewOfASeededConversation) {
  const Uuid id = local_conversation(user_, "System text.");
  std::vector<Uuid> ids;
  // Even numbers are user messages and odd ones assistant messages. Each text carries its index,
  // which the checks on previews and sent texts below rely on.
  for (int i = 0; i < 8; ++i)
    ids.push_back(say(id, i % 2 ? "assistant" : "user", "message " + std::to_string(i)));
  // Anchoring the summary at message 2 makes messages 0 to 2 covered. Mode 'pre' selects
  // pre_summary_text as the final summary.
  pool().exec(
      "UPDATE agent_sessions SET next_turn_default_n = 3, pre_summary_text = 'Earlier: setup.', "
      "pre_summary_anchor_message_id = $2, final_summary_mode = 'pre' WHERE session_id = $1",
      {pg::uuid(id), pg::uuid(ids[2])});
  // Message 1 lies before the anchor, so this shows that a forced include beats summary coverage.
  ASSERT_EQ(call("PATCH", at(id, "/messages/" + ids[1].str() + "/include"), R"({"included":true})").status,
            204);
  // Message 5 lies inside the window, so this shows that a forced exclude beats the window.
  ASSERT_EQ(call("PATCH", at(id, "/messages/" + ids[5].str() + "/include"), R"({"included":false})").status,
            204);

  auto p = preview(id);
  // Boost.JSON objects iterate in insertion order, so comparing the key list pins the order of the
  // response members as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : p.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"final_summary",
                                            "final_summary_mode",
                                            "messages_for_llm",
                                            "inclusions",
                                            "estimated_tokens",
                                            "system_prompt_tokens",
                                            "tools_tokens",
                                            "messages_tokens",
                                            "summary_tokens",
                                            "default_n",
                                            "include_summary",
                                            "include_pre_cut",
                                            "context_window",
                                            "reserve_tokens",
                                            "pre_summary",
                                            "pre_summary_anchor_message_id",
                                            "pre_summary_generated_at",
                                            "user_summary",
                                            "user_summary_updated_at",
                                            "final_summary_manual"}));
  // covered is held apart from the reason because message 1 is covered by the summary and yet
  // included through its override.
  struct Verdict {
    bool included;
    const char* reason;
    bool covered;
  };
  // The window of 3 counts back from the message before the current turn: 7 is the current turn,
  // so 4, 5 and 6 are in the window and 3 is outside. Excluding 5 does not pull 3 in to replace
  // it.
  const Verdict expected[] = {{false, "covered_by_summary", true}, {true, "user_override_include", true},
                              {false, "covered_by_summary", true}, {false, "outside_window", false},
                              {true, "default_window", false},     {false, "user_override_exclude", false},
                              {true, "default_window", false},     {true, "current_turn", false}};
  const auto& inclusions = p.at("inclusions").as_array();
  // Fatal on a mismatch, since the loop indexes eight entries.
  ASSERT_EQ(inclusions.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inclusions[i].at("index").as_int64(), static_cast<std::int64_t>(i));
    EXPECT_EQ(inclusions[i].at("message_id").as_string(), ids[i].str());
    EXPECT_TRUE(inclusions[i].at("iteration").is_null());
    EXPECT_EQ(inclusions[i].at("included").as_bool(), expected[i].included);
    EXPECT_EQ(inclusions[i].at("reason").as_string(), expected[i].reason);
    EXPECT_EQ(inclusions[i].at("covered_by_summary").as_bool(), expected[i].covered);
    EXPECT_EQ(inclusions[i].at("preview").as_string(), "message " + std::to_string(i));
  }
  // Five entries: the summary first, then the four messages marked as included above.
  const auto& sent = p.at("messages_for_llm").as_array();
  ASSERT_EQ(sent.size(), 5u);
  // Comparing serialized text pins the exact shape: one text block, "type" before "text", with the
  // fixed lead directly in front of the stored summary.
  EXPECT_EQ(
      bj::serialize(sent[0].at("content")),
      bj::serialize(bj::array{bj::object{
          {"type", "text"},
          {"text", std::string(zarvo_backend::agent::context_assembly::kSummaryLead) + "Earlier: setup."}}}));
  // Starts at 1 to step over the summary entry and takes the first content block of each remaining
  // message.
  std::vector<std::string> texts;
  for (std::size_t i = 1; i < sent.size(); ++i)
    texts.emplace_back(sent[i].at("content").at(0).at("text").as_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"message 1", "message 4", "message 6", "message 7"}));
  EXPECT_EQ(p.at("final_summary").as_string(), "Earlier: setup.");
  EXPECT_EQ(p.at("final_summary_mode").as_string(), "pre");
  EXPECT_EQ(p.at("tools_tokens").as_int64(), 0);
  EXPECT_EQ(p.at("reserve_tokens").as_int64(), 4096);
  EXPECT_GT(p.at("system_prompt_tokens").as_int64(), 0);
  EXPECT_GT(p.at("summary_tokens").as_int64(), 0);
  // summary_tokens is positive but is not added on its own, since the summary already travels as
  // the first of the messages. tools_tokens is 0 here, so this sum does not show how tools would
  // count.
  EXPECT_EQ(p.at("estimated_tokens").as_int64(),
            p.at("system_prompt_tokens").as_int64() + p.at("messages_tokens").as_int64());
  EXPECT_EQ(p.at("default_n").as_int64(), 3);
  EXPECT_EQ(p.at("pre_summary_anchor_message_id").as_string(), ids[2].str());
  EXPECT_TRUE(p.at("user_summary").is_null());
  EXPECT_EQ(p.at("context_window").as_int64(), 32768);

  // A cloud conversation without a registered window gets 200000; a registered one wins.
  pool().exec(
      "UPDATE agent_sessions SET provider_kind = 'cloud', cloud_provider = 'anthropic', local_provider_id = "
      "NULL "
      "WHERE session_id = $1",
      {pg::uuid(id)});
  // Each preview reads the session row afresh, so the switch of provider shows at once; the same
  // conversation reported 32768 while it was local.
  EXPECT_EQ(preview(id).at("context_window").as_int64(), 200000);
  pool().exec(
      "INSERT INTO user_model_registry (user_id, provider, model_id, display_name, context_window) "
      "VALUES ($1, 'anthropic', 'm', 'M', 64000)",
      {pg::uuid(user_)});
  // The registry row belongs to this user, provider 'anthropic' and model 'm', and its 64000
  // replaces the fallback even though it is smaller.
  EXPECT_EQ(preview(id).at("context_window").as_int64(), 64000);

  // The preview wrote nothing.
  EXPECT_EQ(row(id).at("n").as_int64(), 3);
}

// The three sources hold different texts, so the mode alone explains which one turns up as
// final_summary.
TEST_F(NextTurnRoutes, EveryModeResolvesItsSummary) {
  const Uuid id = local_conversation(user_);
  say(id, "user", "hello");
  pool().exec(
      "UPDATE agent_sessions SET pre_summary_text = 'auto', user_summary_text = 'mine', "
      "final_summary_manual_text = 'by hand' WHERE session_id = $1",
      {pg::uuid(id)});
  struct Case {
    const char* mode;
    // nullopt marks the merged mode, for which the test checks that both texts are present but
    // leaves their order and the wording around them open.
    std::optional<std::string> summary;
  };
  const Case cases[] = {{"pre", "auto"}, {"user", "mine"}, {"manual", "by hand"}, {"merged", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The patch carries the mode alone, so the three stored texts survive from one case to the
    // next.
    ASSERT_EQ(call("PATCH", at(id, "/summary"), std::string(R"({"mode":")") + c.mode + "\"}").status, 204);
    auto p = preview(id);
    EXPECT_EQ(p.at("final_summary_mode").as_string(), c.mode);
    if (c.summary) {
      EXPECT_EQ(p.at("final_summary").as_string(), *c.summary);
    } else {
      // Merged carries both texts.
      std::string merged(p.at("final_summary").as_string());
      EXPECT_NE(merged.find("auto"), std::string::npos);
      EXPECT_NE(merged.find("mine"), std::string::npos);
    }
  }
  // Without the summary switch nothing leads the messages.
  ASSERT_EQ(call("PATCH", at(id, "/context-config"), R"({"include_summary":false})").status, 204);
  // The mode is still merged and the texts are still stored, so the single entry is the "hello"
  // message and the missing summary is due to the switch alone.
  auto p = preview(id);
  EXPECT_EQ(p.at("messages_for_llm").as_array().size(), 1u);
  EXPECT_EQ(p.at("summary_tokens").as_int64(), 0);
  EXPECT_FALSE(p.at("include_summary").as_bool());
}

// Calls the conversion directly, because the PATCH routes refuse a negative window and the
// spelling "Merged", so these values cannot be put in place through them.
TEST_F(NextTurnRoutes, SettingsMapNegativeWindowsAndUnknownModes) {
  zarvo_backend::models::agent::AgentSession s;
  s.next_turn_default_n = -4;
  s.final_summary_mode = "Merged";
  auto settings = zarvo_backend::routes::agent::session_to_next_turn_settings(s);
  // A negative window becomes 0. Converting -4 straight to an unsigned count would instead give an
  // enormous window.
  EXPECT_EQ(settings.default_n, 0u);
  EXPECT_EQ(settings.final_summary_mode, zarvo_backend::agent::types::FinalSummaryMode::Merged);
  // A known mode other than the fallback shows that the conversion does not simply answer Merged
  // for everything.
  s.final_summary_mode = "manual";
  EXPECT_EQ(zarvo_backend::routes::agent::session_to_next_turn_settings(s).final_summary_mode,
            zarvo_backend::agent::types::FinalSummaryMode::Manual);
}

// The cases run in order on one conversation, and each starts from what the one before it left in
// the row.
TEST_F(NextTurnRoutes, ContextConfigChecksTheWindowAndWritesOnlyTheGivenMembers) {
  const Uuid id = local_conversation(user_);
  struct Case {
    const char* body;
    int status;
    // The stored window after the case, not the value sent: the two refused bodies leave the
    // initial 5, and null or an absent member leaves the 1000 written before.
    std::int64_t n;
  };
  // The first body joins a bad window with a valid include_pre_cut. The flag has to stay false
  // afterwards, so a refusal must drop the whole patch and not just the bad member. Both limits, 0
  // and 1000, are themselves accepted.
  const Case cases[] = {
      {R"({"default_n":-1,"include_pre_cut":true})", 400, 5},
      {R"({"default_n":1001})", 400, 5},
      {R"({"default_n":0})", 204, 0},
      {R"({"default_n":1000})", 204, 1000},
      {R"({"default_n":null,"include_summary":null})", 204, 1000},
      {"{}", 204, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = call("PATCH", at(id, "/context-config"), c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(message(a), "default_n must be between 0 and 1000");
    }
    auto r = row(id);
    EXPECT_EQ(r.at("n").as_int64(), c.n);
    EXPECT_FALSE(r.at("include_pre_cut").as_bool());
    EXPECT_TRUE(r.at("include_summary").as_bool());
  }
  // Done after the loop because every case in it expects the flag to be false.
  ASSERT_EQ(call("PATCH", at(id, "/context-config"), R"({"include_pre_cut":true})").status, 204);
  EXPECT_TRUE(row(id).at("include_pre_cut").as_bool());
  EXPECT_TRUE(preview(id).at("include_pre_cut").as_bool());
  // Another user's or an unknown conversation: 204, nothing changes.
  const Uuid theirs = local_conversation(new_user());
  // The status is the same as for a successful write, so only the row read on the next line shows
  // that the foreign conversation kept its window of 5.
  EXPECT_EQ(call("PATCH", at(theirs, "/context-config"), R"({"default_n":9})").status, 204);
  EXPECT_EQ(row(theirs).at("n").as_int64(), 5);
  EXPECT_EQ(call("PATCH", at(Uuid::v4(), "/context-config"), R"({"default_n":9})").status, 204);
}

// Walks one message through exclude, include and removal, checking both the stored override row
// and the verdict the preview derives from it.
TEST_F(NextTurnRoutes, IncludeOverridesTrueFalseAndNull) {
  const Uuid id = local_conversation(user_);
  const Uuid first = say(id, "user", "one");
  say(id, "assistant", "two");
  say(id, "user", "three");
  // Runs the query anew on each call and returns the whole result, so the checks can look at the
  // number of rows as well as the flag.
  auto overrides = [&] {
    return pool().exec(
        "SELECT included FROM agent_message_overrides WHERE session_id = $1 AND message_id = $2",
        {pg::uuid(id), pg::uuid(first)});
  };
  const std::string path = at(id, "/messages/" + first.str() + "/include");
  ASSERT_EQ(call("PATCH", path, R"({"included":false})").status, 204);
  ASSERT_EQ(overrides().size(), 1);
  EXPECT_FALSE(overrides()[0].get<bool>(0));
  EXPECT_EQ(preview(id).at("inclusions").at(0).at("reason").as_string(), "user_override_exclude");
  ASSERT_EQ(call("PATCH", path, R"({"included":true})").status, 204);
  // Still one row: a second patch replaces the earlier flag rather than adding another override
  // beside it.
  ASSERT_EQ(overrides().size(), 1);
  EXPECT_TRUE(overrides()[0].get<bool>(0));
  EXPECT_EQ(preview(id).at("inclusions").at(0).at("reason").as_string(), "user_override_include");
  ASSERT_EQ(call("PATCH", path, R"({"included":null})").status, 204);
  // null deletes the row instead of storing a third state. The verdict then falls back to the
  // window, whose initial size of 5 holds all three messages.
  EXPECT_EQ(overrides().size(), 0);
  EXPECT_EQ(preview(id).at("inclusions").at(0).at("reason").as_string(), "default_window");
  // An empty body is accepted too, even though no override is left to remove.
  ASSERT_EQ(call("PATCH", path, "{}").status, 204);

  // A message of another conversation: 404 for a flag, 204 for a removal; nothing written.
  const Uuid other = local_conversation(user_);
  // Both conversations belong to the same user, so the 404 comes from the message not being part
  // of the conversation in the path, not from ownership.
  const std::string cross = at(other, "/messages/" + first.str() + "/include");
  auto refused = call("PATCH", cross, R"({"included":true})");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(message(refused), "not found");
  EXPECT_EQ(call("PATCH", cross, R"({"included":null})").status, 204);
  // Looks under both session ids, since a stray write could be filed under either. The first
  // conversation's own override was already removed above.
  EXPECT_EQ(pool()
                .exec("SELECT 1 FROM agent_message_overrides WHERE session_id IN ($1, $2)",
                      {pg::uuid(id), pg::uuid(other)})
                .size(),
            0);
  // Another user's conversation is not previewed.
  EXPECT_EQ(call("GET", at(local_conversation(new_user()), "/next-turn-context")).status, 404);
}

// Separates three kinds of member: absent keeps the column, null clears the text, and a string is
// stored as given. For mode, null counts as absent.
TEST_F(NextTurnRoutes, SummaryPatchKeepsAbsentClearsNullAndRefusesUnknownModes) {
  const Uuid id = local_conversation(user_);
  pool().exec(
      "UPDATE agent_sessions SET user_summary_text = 'old notes', final_summary_manual_text = 'old manual' "
      "WHERE session_id = $1",
      {pg::uuid(id)});
  struct Case {
    const char* body;
    // A JSON value rather than a string, so that a case can expect null and "" as different
    // results.
    bj::value user_summary;
    bool stamped;
    bj::value manual;
    const char* mode;
  };
  // Expectations build up from case to case. The second stores "" and keeps the mode, the third
  // keeps the spaces around "pinned", and the last clears both texts while the mode stays "user"
  // from the third.
  const Case cases[] = {
      {"{}", "old notes", false, "old manual", "merged"},
      {R"({"user_summary":"","mode":null})", "", true, "old manual", "merged"},
      {R"({"user_summary":"  pinned  ","final_manual_text":"manual","mode":"user"})", "  pinned  ", true,
       "manual", "user"},
      {R"({"user_summary":null,"final_manual_text":null})", nullptr, true, nullptr, "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Resetting the stamp before each case makes stamped tell whether this very patch touched the
    // user summary; otherwise the second case's stamp would carry over. Clearing with null counts
    // as a touch.
    pool().exec("UPDATE agent_sessions SET user_summary_updated_at = NULL WHERE session_id = $1",
                {pg::uuid(id)});
    auto a = call("PATCH", at(id, "/summary"), c.body);
    EXPECT_EQ(a.status, 204) << a.body;
    auto r = row(id);
    EXPECT_EQ(r.at("user_summary_text"), c.user_summary);
    EXPECT_EQ(r.at("stamped").as_bool(), c.stamped);
    EXPECT_EQ(r.at("final_summary_manual_text"), c.manual);
    EXPECT_EQ(r.at("final_summary_mode").as_string(), c.mode);
  }
  // The refused body also holds a valid user_summary. Comparing whole rows shows that it was not
  // written ahead of the mode check.
  const auto before = row(id);
  auto refused = call("PATCH", at(id, "/summary"), R"({"user_summary":"x","mode":"Merged"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "invalid final_summary_mode: Merged");
  EXPECT_EQ(row(id), before);
  // Another user's conversation: 404 even with a bad mode.
  EXPECT_EQ(call("PATCH", at(local_conversation(new_user()), "/summary"), R"({"mode":"Merged"})").status,
            404);
}

// Follows a regeneration from the stored messages, through the request sent to the fake model, to
// the response and the session row.
TEST_F(NextTurnRoutes, RegenerateStoresTheSummaryOfTheConversationsOwnProvider) {
  const Uuid id = local_conversation(user_);
  say(id, "user", "Plan the trip.");
  const Uuid last = say(id, "assistant", "Day one: museum.");
  // The user's own summary is seeded so that the test can look for it in the text sent to the
  // summarizer.
  pool().exec("UPDATE agent_sessions SET user_summary_text = 'Budget is tight.' WHERE session_id = $1",
              {pg::uuid(id)});
  // The route replies only once it has the summary, so the model's answer has to be queued before
  // the call.
  llm_.push(answer("## Goal\nA trip."));
  auto a = call("POST", at(id, "/summary/regenerate"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto p = json(a);
  EXPECT_EQ(p.at("pre_summary").as_string(), "## Goal\nA trip.");
  // The anchor is the newest message, which means the new summary covers the whole conversation up
  // to this point.
  EXPECT_EQ(p.at("pre_summary_anchor_message_id").as_string(), last.str());
  EXPECT_FALSE(p.at("pre_summary_generated_at").is_null());
  auto r = row(id);
  EXPECT_EQ(r.at("pre_summary_text").as_string(), "## Goal\nA trip.");
  EXPECT_EQ(r.at("anchor").as_string(), last.str());
  // Regenerating stores the text but does not switch the conversation over to mode "pre".
  EXPECT_EQ(r.at("final_summary_mode").as_string(), "merged");

  auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto sent = bj::parse(requests[0].body);
  std::string all = bj::serialize(sent.at("messages"));
  EXPECT_NE(all.find("Budget is tight."), std::string::npos);
  EXPECT_NE(all.find("Day one: museum."), std::string::npos);
  // if_contains returns a null pointer for a missing key, so this demands that "tools" is absent
  // altogether, not merely empty.
  EXPECT_EQ(sent.as_object().if_contains("tools"), nullptr);

  // A JSON object body with unknown members is the same; a text body is refused.
  llm_.push(answer("Second."));
  EXPECT_EQ(call("POST", at(id, "/summary/regenerate"), R"({"anything":1})").status, 200);
  // A second run overwrites the earlier summary instead of adding to it.
  EXPECT_EQ(row(id).at("pre_summary_text").as_string(), "Second.");
  // Sent without the call() helper so that the test can set the content type itself. No answer is
  // queued, as the request should be refused before a model is needed.
  auto text_body = zarvo_test::http_request("POST", backend_->url(at(id, "/summary/regenerate")),
                                            {{"Content-Type", "text/plain"}}, "hi");
  EXPECT_EQ(text_body.status, 415);
}

// Each failure leaves pre_summary_text null: a useless answer, an empty conversation, a missing
// provider and a foreign conversation.
TEST_F(NextTurnRoutes, RegenerateFailuresStoreNothing) {
  const Uuid id = local_conversation(user_);
  say(id, "user", "hello");
  // A blank answer.
  llm_.push(answer("  \n "));
  auto blank = call("POST", at(id, "/summary/regenerate"));
  EXPECT_EQ(blank.status, 500);
  EXPECT_EQ(code(blank), "LLM_ERROR");
  // rfind with position 0 matches only at the start, so this is a prefix check and the text after
  // the status may vary.
  EXPECT_EQ(message(blank).rfind("summarizer failed: API error from compaction: status 0", 0), 0u)
      << blank.body;
  EXPECT_TRUE(row(id).at("pre_summary_text").is_null());

  // No messages: nothing is asked of any model.
  const Uuid empty = local_conversation(user_);
  // Taken after the blank answer, so that request is already counted. The comparison below then
  // shows that neither of the next two failures reached the model, whatever number the first one
  // used.
  const auto asked = llm_.requests().size();
  auto none = call("POST", at(empty, "/summary/regenerate"));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(message(none), "nothing to summarize: conversation has no messages");

  // The conversation's local provider is gone.
  pool().exec(
      "DELETE FROM user_local_providers WHERE id = (SELECT local_provider_id FROM agent_sessions WHERE "
      "session_id = $1)",
      {pg::uuid(id)});
  // The conversation has a message and its row outlives the deleted provider, so this 400 can only
  // come from the provider lookup and not from an empty history.
  auto gone = call("POST", at(id, "/summary/regenerate"));
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(
      message(gone),
      "The local provider this conversation used is no longer available. Start a new conversation and pick "
      "another model.");
  EXPECT_EQ(llm_.requests().size(), asked);
  EXPECT_TRUE(row(id).at("pre_summary_text").is_null());
  EXPECT_EQ(call("POST", at(local_conversation(new_user()), "/summary/regenerate")).status, 404);
}

}  // namespace
