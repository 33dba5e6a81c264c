// The protocol run tools through the default registry on a real database: the list, starting a
// walk by name (trimmed, case-insensitive, oldest first, only the caller's), answering to the
// completion, aborting, and the golden texts of format_turn.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/tool_sets.hpp"
#include "agent/tools/protocols/protocol_starter.hpp"
#include "agent/tools/protocols/protocol_tools.hpp"
#include "error.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/protocols/protocol_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace mp = zarvo_backend::models::protocol;
namespace walk = zarvo_backend::services::protocol_session_service;
namespace proto_tools = zarvo_backend::agent::tools::protocols;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;

class ProtocolTools : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    ctx_.db = shared_pool();
    ctx_.user_id = user_;
    ctx_.session_id = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  }
  mp::ProtocolDetailResponse protocol(const std::string& json, const Uuid* owner = nullptr) const {
    return zarvo_backend::services::protocol_service::create_protocol(
        pool(), owner ? *owner : user_, platform::json::parse<mp::CreateProtocolRequest>(json));
  }
  // "ok: text" or "error: text".
  std::string run(const std::string& tool, const std::string& args, const ToolContext* ctx = nullptr) const {
    auto result = registry_.execute(tool, platform::json::parse_value(args), ctx ? *ctx : ctx_);
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }

  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
  Uuid user_;
  ToolContext ctx_;
};

constexpr const char* kDaily = R"({"name":"Daily review","steps":[
  {"step_name":"Mood","sort_order":0,"prompts":[{"prompt_text":"Good day?","sort_order":0,"prompt_type":"yes_no"},
                                                {"prompt_text":"Score it","sort_order":1,"prompt_type":"scale","scale_min":0,"scale_max":10}]},
  {"step_name":"Plan","sort_order":1,"prompts":[{"prompt_text":"Tomorrow's tasks?","sort_order":0,"prompt_type":"list"}]}]})";

TEST_F(ProtocolTools, ListShowsNameOrderWithNullCategoriesOrTheEmptyText) {
  EXPECT_EQ(run("list_protocols", "{}"), std::string("ok: ") + proto_tools::kNoProtocolsText);
  protocol(R"({"name":"b","description":"second","category":"planning","steps":[]})");
  protocol(R"({"name":"a","steps":[]})");
  EXPECT_EQ(run("list_protocols", "{}"), R"(ok: {"protocols":[{"category":null,"description":"","name":"a"},)"
                                         R"({"category":"planning","description":"second","name":"b"}]})");
}

TEST_F(ProtocolTools, StartFindsTheOldestOwnNamesakeAndPutsTheFirstPrompt) {
  auto first = protocol(kDaily);
  protocol(R"({"name":"DAILY review","steps":[]})");  // younger namesake without steps
  const Uuid other = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
  protocol(
      R"({"name":"Theirs","steps":[{"step_name":"x","sort_order":0,"prompts":[{"prompt_text":"x","sort_order":0}]}]})",
      &other);
  EXPECT_EQ(
      run("start_protocol", R"({"name":"Theirs \"q\""})"),
      R"(error: Invalid input: No protocol named "Theirs \"q\"". Call list_protocols to see available names.)");
  EXPECT_EQ(
      run("start_protocol", R"({"name":"Theirs"})"),
      R"(error: Invalid input: No protocol named "Theirs". Call list_protocols to see available names.)");
  EXPECT_EQ(run("start_protocol", R"({"name":"   "})"),
            R"(error: Invalid input: No protocol named "   ". Call list_protocols to see available names.)");
  EXPECT_EQ(run("start_protocol", R"({"name":3})"),
            "error: Invalid input: missing or invalid 'name' (expected string)");
  auto started = run("start_protocol", R"({"name":"  daily REVIEW "})");
  EXPECT_EQ(
      started,
      "ok: Protocol \"Daily review\" — step 1/2: Mood\n"
      "Expected answer type: yes_no (boolean true/false, or 'yes'/'no')\n"
      "\nAsk the user, word-for-word, in your reply (do not paraphrase, no preamble):\n\n"
      "> Good day?\n\n"
      "When the user answers, call submit_protocol_answer with a SELF-CONTAINED restatement of their reply — "
      "not "
      "the raw text. The stored answer is later displayed next to the prompt above with no surrounding chat "
      "context, so it must make sense on its own. If you offered choices, examples, or propositions the user "
      "is "
      "responding to, bake the relevant ones into the answer (e.g. instead of \"all of them make sense\", "
      "write "
      "\"User accepts all proposed chunks: invest-at-all, position size, entry timing, thesis, downsides, "
      "hold "
      "horizon\"). Preserve the user's intent and any specifics they added; do not editorialize or add "
      "information the user didn't give. For yes/no, scale, and similarly self-evident types, the canonical "
      "answer is already self-contained — pass it as-is.");
  EXPECT_EQ(pool()
                .exec("SELECT protocol_id FROM protocol_sessions WHERE agent_session_id = $1",
                      {pg::uuid(*ctx_.session_id)})
                .one()
                .get<Uuid>(0),
            first.protocol_id);
  EXPECT_EQ(run("start_protocol", R"({"name":"nothing like it"})"),
            "error: Invalid input: Protocol \"Daily review\" is already active in this conversation. Call "
            "abort_protocol to drop it before starting a new one.");
  EXPECT_EQ(run("abort_protocol", "{}"), R"(ok: {"aborted":true})");
  EXPECT_EQ(run("abort_protocol", "{}"), R"(ok: {"aborted":false})");
  pool().exec("UPDATE protocols SET created_at = created_at - interval '1 day' WHERE name = 'DAILY review'");
  EXPECT_EQ(run("start_protocol", R"({"name":"daily review"})"),
            R"(error: Invalid input: Protocol "DAILY review" has no steps to walk.)");
  pool().exec("UPDATE protocols SET created_at = created_at + interval '2 days' WHERE name = 'DAILY review'");
  auto again = run("start_protocol", R"({"name":"daily review"})");
  EXPECT_EQ(again.substr(0, again.find(':', 4)), "ok: Protocol \"Daily review\" — step 1/2");

  ToolContext without = ctx_;
  without.session_id.reset();
  for (const char* tool : {"start_protocol", "submit_protocol_answer", "abort_protocol"})
    EXPECT_EQ(run(tool, R"({"name":"x","answer":1})", &without),
              std::string("error: Invalid input: ") + proto_tools::kNoConversationText);
}

TEST_F(ProtocolTools, SubmitWalksToTheCompletion) {
  EXPECT_EQ(run("submit_protocol_answer", R"({"answer":"yes"})"),
            "error: Invalid input: No active protocol session. Call start_protocol first.");
  protocol(kDaily);
  run("start_protocol", R"({"name":"Daily review"})");
  EXPECT_EQ(run("submit_protocol_answer", "{}"), "error: Invalid input: missing 'answer' field");
  // null reaches the validator.
  EXPECT_EQ(run("submit_protocol_answer", R"({"answer":null})"),
            "error: Invalid input: yes/no prompt expects a boolean or 'yes'/'no'");
  auto scale = run("submit_protocol_answer", R"({"answer":true})");
  EXPECT_NE(scale.find("Expected answer type: scale (integer in [0, 10])\n"), std::string::npos) << scale;
  EXPECT_EQ(run("submit_protocol_answer", R"({"answer":"7"})"),
            "error: Invalid input: scale prompt expects an integer");
  run("submit_protocol_answer", R"({"answer":7})");
  EXPECT_EQ(
      run("submit_protocol_answer", R"({"answer":["rest"]})"),
      "ok: Protocol \"Daily review\" complete — 2 steps walked, 3 prompts answered.\n\n"
      "Summarise the user's answers back to them in your next reply, then close out the conversation. Do not "
      "start a new protocol unless the user asks.");
  EXPECT_EQ(run("abort_protocol", "{}"), R"(ok: {"aborted":false})");
}

TEST_F(ProtocolTools, TheChatStarterStartsOrRefusesWithTheActiveReminder) {
  using zarvo_backend::error::AppError;
  protocol(kDaily);
  const zarvo_backend::agent::tools::protocols::SessionProtocolStarter starter;
  const auto& conversation = *ctx_.session_id;
  auto refusal = [&](const std::string& name) {
    try {
      starter.start(pool(), user_, conversation, name);
    } catch (const AppError& e) {
      return (e.kind() == AppError::Kind::BadRequest ? "bad request: " : "other: ") + e.text();
    }
    return std::string("started");
  };
  EXPECT_FALSE(starter.active_reminder(pool(), user_, conversation));
  EXPECT_EQ(refusal("Nope"),
            R"(bad request: No protocol named "Nope". Call list_protocols to see available names.)");
  auto first = starter.start(pool(), user_, conversation, "daily review");
  EXPECT_EQ(first.substr(0, first.find('\n')), "Protocol \"Daily review\" — step 1/2: Mood");
  EXPECT_EQ(
      refusal("Daily review"),
      "bad request: Protocol \"Daily review\" is already active in this conversation. Call abort_protocol to "
      "drop it before starting a new one.");
  auto reminder = starter.active_reminder(pool(), user_, conversation);
  ASSERT_TRUE(reminder);
  EXPECT_EQ(reminder->substr(0, reminder->find('\n')),
            "Active protocol: \"Daily review\". Cursor on step 1/2: Mood.");
  // Another user sees no walk in this conversation.
  EXPECT_FALSE(starter.active_reminder(pool(), Uuid::v4(), conversation));
}

TEST_F(ProtocolTools, SchemasRefuseExtraMembers) {
  const std::vector<std::string> names = {"abort_protocol", "list_protocols", "start_protocol",
                                          "submit_protocol_answer"};
  std::vector<std::string> seen;
  for (const auto& d : registry_.definitions()) {
    if (std::find(names.begin(), names.end(), d.name) == names.end()) continue;
    seen.push_back(d.name);
    EXPECT_EQ(d.input_schema.at("additionalProperties"), false) << d.name;
    EXPECT_EQ(d.input_schema.at("type"), "object") << d.name;
  }
  EXPECT_EQ(seen, names);
}

walk::PromptTurn prompt_turn(mp::ProtocolStepKind kind) {
  walk::PromptTurn t;
  t.protocol_name = "P";
  t.step_name = "S";
  t.step_index = 2;
  t.step_count = 3;
  t.step_kind = kind;
  t.prompt.prompt_text = "Q?";
  return t;
}

TEST(ProtocolFormatTurn, StepKindsPromptTypesAndLoops) {
  using K = mp::ProtocolStepKind;
  using T = mp::ProtocolPromptType;
  auto head = [](const walk::PromptTurn& t) {
    auto text = proto_tools::format_turn(t);
    return text.substr(0, text.find("> "));
  };
  auto tail = [](const walk::PromptTurn& t) {
    auto text = proto_tools::format_turn(t);
    return text.substr(text.find("> "));
  };
  EXPECT_EQ(
      head(prompt_turn(K::InternalReasoning)),
      "Protocol \"P\" — step 2/3: S\nExpected answer type: free_text (string)\n\nThis is an INTERNAL "
      "reasoning "
      "step — do NOT address the user. Reason through the prompt below yourself and produce the answer:\n\n");
  EXPECT_EQ(tail(prompt_turn(K::InternalReasoning)),
            "> Q?\n\nWhen you have reasoned out an answer, call submit_protocol_answer({\"answer\": <your "
            "own reasoned "
            "answer matching the expected type>}). Do not ask the user this question.");
  EXPECT_EQ(proto_tools::format_turn(prompt_turn(K::ExpectedOutput)),
            "Protocol \"P\" — step 2/3: S\nExpected answer type: free_text (string)\n\nThis step expects a "
            "DELIVERABLE "
            "from you — do NOT ask the user. Produce the output requested below:\n\n> Q?\n\nWhen you have "
            "produced the "
            "deliverable, call submit_protocol_answer({\"answer\": <your deliverable matching the expected "
            "type>}). Do "
            "not relay this prompt to the user.");
  EXPECT_EQ(
      proto_tools::format_turn(prompt_turn(K::ForEach)),
      "Protocol \"P\" — step 2/3: S\nExpected answer type: free_text (string)\n\nThis is a ForEach step — "
      "the "
      "runner is iterating a child protocol over a list. You should not see this directly; if you do, treat "
      "the "
      "prompt as authoritative and answer it.\n\n> Q?\n\nCall submit_protocol_answer({\"answer\": <answer "
      "matching the expected type>}).");

  struct Case {
    T type;
    std::optional<std::int16_t> lo, hi;
    std::string hint;
  };
  for (const auto& c : std::vector<Case>{
           {T::YesNo, {}, {}, "yes_no (boolean true/false, or 'yes'/'no')"},
           {T::List, {}, {}, "list (array of strings)"},
           {T::Scale, {}, {}, "scale (integer in [1, 5])"},
           {T::Scale, 0, {}, "scale (integer in [0, 5])"},
           {T::Scale, -2, 2, "scale (integer in [-2, 2])"},
           {T::ScoreMatrix, {}, {}, "score_matrix (object mapping each item label to a numeric score)"}}) {
    auto t = prompt_turn(K::UserInput);
    t.prompt.prompt_type = c.type;
    t.prompt.scale_min = c.lo;
    t.prompt.scale_max = c.hi;
    EXPECT_NE(head(t).find("Expected answer type: " + c.hint + "\n"), std::string::npos) << c.hint;
  }

  auto t = prompt_turn(K::UserInput);
  t.step_description = "  Look back.";
  t.prompt.is_optional = true;
  t.prompt.rationale = "It matters.";
  t.loop_context = walk::LoopContext{"items", bj::value("abc"), 2, 3};
  EXPECT_EQ(head(t),
            "Iterating over `items` — iteration 2 of 3. Current value: abc\n\n"
            "Protocol \"P\" — step 2/3: S\n  Look back.\nExpected answer type: free_text (string)\n"
            "This prompt is optional — the user may decline to answer.\n"
            "Why this question (don't read aloud): It matters.\n"
            "\nAsk the user, word-for-word, in your reply (do not paraphrase, no preamble):\n\n");
  t.step_description = "   ";
  t.prompt.rationale = " ";
  t.loop_context = walk::LoopContext{"items", platform::json::parse_value(R"({"a":1})"), 4, 3};
  EXPECT_EQ(head(t).substr(0, head(t).find("Expected")),
            "Iterating over `items` — iteration 4 of 3. Current value: {\"a\":1}\n\nProtocol \"P\" — step "
            "2/3: S\n");
  t.loop_context->item = nullptr;
  EXPECT_NE(head(t).find("Current value: null\n"), std::string::npos);
  EXPECT_EQ(head(t).find("Why this question"), std::string::npos);

  auto first_line = [](const walk::CompleteTurn& c) {
    auto text = proto_tools::format_turn(c);
    return text.substr(0, text.find('\n'));
  };
  EXPECT_EQ(first_line({"P", Uuid::v4(), 1, 1}),
            "Protocol \"P\" complete — 1 step walked, 1 prompt answered.");
  EXPECT_EQ(first_line({"P", Uuid::v4(), 0, 2}),
            "Protocol \"P\" complete — 0 steps walked, 2 prompts answered.");
}

}  // namespace
