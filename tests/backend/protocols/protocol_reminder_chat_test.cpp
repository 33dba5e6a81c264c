// The cursor reminder reaches the model: a chat turn on a conversation whose protocol walk the
// test inserted sends the reminder in the system prompt of the request to the fake
// OpenAI-compatible server on 127.0.0.1, and a walk the model starts with "start_protocol" is
// reminded in the requests that follow, moving on as the model submits answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backend/agent/local_conversation.hpp"
#include "backend/agent/sse_reader.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace mp = zarvo_backend::models::protocol;
using platform::Uuid;

// Drives chat turns through a running backend and checks what the fake model server received and
// what the database stored. Replies are queued on the fake server before a turn posts its message;
// the turn then reads the event stream to its end, so the recorded requests and the stored answers
// are complete when the assertions look at them. The three tests cover a walk inserted straight
// into the database, a walk the model starts and answers through tool calls, and the rule that the
// message starting a walk is not taken as its first answer. User, fake server and backend are
// shared by the helpers through the fixture.
class ProtocolReminderChat : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
    // The user row has to exist before a test creates conversations, protocols or sessions that
    // belong to this user.
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
  }
  void TearDown() override { backend_.reset(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }

  // The system prompts of the requests the model received, in order.
  std::vector<std::string> systems() const {
    std::vector<std::string> out;
    // One entry is added per request, even when the first message has another role; that case
    // yields an empty string. Positions in the result therefore match positions in
    // llm_.requests().
    for (const auto& r : llm_.requests()) {
      auto sent = boost::json::parse(r.body);
      const auto& first = sent.at("messages").at(0);
      out.emplace_back(first.at("role") == "system" ? first.at("content").as_string() : "");
    }
    return out;
  }
  // Extra request fields come in through the body argument, and the message is written over
  // whatever that object holds under "message". The ASSERT inside ends this helper alone, not the
  // calling test.
  void turn(const Uuid& conversation, const std::string& message, boost::json::object body = {}) {
    body["message"] = message;
    zarvo_test::SseReader reader(port(), "POST",
                                 "/api/agent/conversations/" + conversation.str() + "/message",
                                 {"Content-Type: application/json"}, boost::json::serialize(body));
    ASSERT_EQ(reader.status(), 200);
    // Reading to the end of the stream waits for the whole turn, including the model requests that
    // follow a tool call. Without it a test could count requests or answers too early.
    reader.rest();
  }
  // Scripts a model reply holding a single tool call at index 0. The arguments are the JSON text
  // of an object, and the finish reason "tool_calls" makes the backend run the tool and ask the
  // model again, so one such reply needs a further one queued behind it.
  static zarvo_test::Reply call(const std::string& id, const std::string& tool,
                                const std::string& arguments) {
    return zarvo_test::Reply::sse({sse::tool_calls({{0, id, tool, arguments}}), sse::finish("tool_calls"),
                                   sse::usage(5, 2), std::string(sse::kDone)});
  }
  // A plain text reply that finishes with "stop", which ends the turn without another request.
  static zarvo_test::Reply say(const std::string& text) {
    return zarvo_test::Reply::sse(
        {sse::text(text), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)});
  }

  // Declared before acting_, which reads it while the members are being constructed.
  const Uuid user_ = Uuid::v4();
  // Set during construction, hence before SetUp starts the backend, so that the backend acts as
  // the user whose rows the test inserts.
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(ProtocolReminderChat, ATurnCarriesTheReminderOfTheActiveWalk) {
  Uuid conversation = zarvo_test::local_conversation(pool(), user_, llm_);
  auto protocol = zarvo_backend::services::protocol_service::create_protocol(
      pool(), user_,
      platform::json::parse<mp::CreateProtocolRequest>(
          R"({"name":"Daily review","steps":[{"step_name":"Mood","sort_order":0,"prompts":[
             {"prompt_text":"How did today go?","sort_order":0}]}]})"));
  // Writing the session row directly puts the walk on its first step without a start_protocol
  // call. The agent_session_id column ties the walk to this conversation, which is how the turn
  // finds it.
  pool().exec(
      "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, agent_session_id) VALUES ($1, "
      "$2, "
      "$3, $4)",
      {pg::uuid(protocol.protocol_id), pg::uuid(user_), pg::uuid(protocol.steps[0].step_id),
       pg::uuid(conversation)});
  llm_.push(zarvo_test::Reply::sse(
      {sse::text("How did today go?"), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)}));
  boost::json::object body{{"message", "Let's start"}};
  zarvo_test::SseReader reader(port(), "POST", "/api/agent/conversations/" + conversation.str() + "/message",
                               {"Content-Type: application/json"}, boost::json::serialize(body));
  ASSERT_EQ(reader.status(), 200);
  reader.rest();
  // The front request is the first one of the turn, so the reminder must already be there before
  // the model has said anything.
  auto requests = llm_.requests();
  ASSERT_FALSE(requests.empty());
  auto sent = boost::json::parse(requests.front().body);
  const auto& system = sent.at("messages").at(0);
  EXPECT_EQ(system.at("role"), "system");
  const std::string text(system.at("content").as_string());
  // The step is counted from one although its sort_order is 0, and the prompt gave no prompt_type,
  // so the expected answer type falls back to free_text.
  EXPECT_NE(text.find("--- Protocol cursor (rebuilt each turn — supersedes message history) ---\n"
                      "Active protocol: \"Daily review\". Cursor on step 1/1: Mood.\n"
                      "Current prompt to ask the user verbatim: \"How did today go?\"\n"
                      "Expected answer type: free_text (string).\n"),
            std::string::npos)
      << text;
}

TEST_F(ProtocolReminderChat, AWalkTheModelStartsIsRemindedInTheRequestsThatFollow) {
  zarvo_backend::services::agent_session_service::NewSession s;
  s.user_id = user_;
  s.model = "m";
  s.system_prompt = "You help.";
  s.provider_kind = "local";
  s.local_provider_id = zarvo_test::fake_local_provider(pool(), user_, llm_);
  s.enabled_tools = std::vector<std::string>{"start_protocol", "submit_protocol_answer"};
  const Uuid conversation =
      zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  zarvo_backend::services::protocol_service::create_protocol(
      pool(), user_,
      platform::json::parse<mp::CreateProtocolRequest>(
          R"({"name":"Daily review","steps":[{"step_name":"Mood","sort_order":0,"prompts":[
             {"prompt_text":"Good day?","sort_order":0,"prompt_type":"yes_no"}]},
             {"step_name":"Plan","sort_order":1,"prompts":[{"prompt_text":"Tomorrow?","sort_order":0}]}]})"));
  // The lower-case name must still find "Daily review". This turn uses two replies: the tool call,
  // then the text sent after the tool's result, which makes requests 0 and 1.
  llm_.push(call("call_start", "start_protocol", R"({"name":"daily review"})"));
  llm_.push(say("Good day?"));
  turn(conversation, "Run my daily review");
  // The second turn makes requests 2 and 3, with the submitted answer falling between them.
  llm_.push(call("call_answer", "submit_protocol_answer", R"({"answer":true})"));
  llm_.push(say("Tomorrow?"));
  turn(conversation, "Yes, it was");

  auto sent = systems();
  ASSERT_EQ(sent.size(), 4u);
  const std::string cursor = "--- Protocol cursor (rebuilt each turn — supersedes message history) ---\n";
  // Before the start no walk exists; after it every request names the prompt the walk stands on.
  EXPECT_EQ(sent[0].find(cursor), std::string::npos) << sent[0];
  // Request 1 follows the tool call that started the walk. Request 2 opens the next turn, where
  // the user has replied but the model has not submitted the answer yet, so both still stand on
  // step 1.
  for (std::size_t i : {1u, 2u})
    EXPECT_NE(sent[i].find(cursor + "Active protocol: \"Daily review\". Cursor on step 1/2: Mood.\n"
                                    "Current prompt to ask the user verbatim: \"Good day?\"\n"
                                    "Expected answer type: yes_no (boolean true/false, or 'yes'/'no').\n"),
              std::string::npos)
        << i << sent[i];
  // After submit_protocol_answer the cursor has moved to the second step, and the boolean true
  // given to the yes_no prompt is listed as "yes".
  EXPECT_NE(
      sent[3].find("Cursor on step 2/2: Plan.\nCurrent prompt to ask the user verbatim: \"Tomorrow?\"\n"
                   "Expected answer type: free_text (string).\n\nAnswers so far (canonical — supersede any "
                   "conflicting message history):\n- Step 1 \"Mood\": yes\n"),
      std::string::npos)
      << sent[3];
  // The tool's first turn reached the model as the call's result.
  auto second = boost::json::parse(llm_.requests()[1].body);
  // The last message of request 1 is the tool's result, since the request was sent right after the
  // call ran. It must quote the first prompt for the model to ask it.
  const auto& messages = second.at("messages").as_array();
  EXPECT_NE(std::string(messages.back().at("content").as_string()).find("> Good day?\n\n"), std::string::npos)
      << boost::json::serialize(messages.back());
}

TEST_F(ProtocolReminderChat, TheMessageThatStartsAWalkIsNeverStoredAsItsFirstAnswer) {
  // Makes a fresh conversation per call, so the walk started by a tool and the walk invoked by
  // name run side by side for the same user.
  auto conversation = [&] {
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    s.provider_kind = "local";
    s.local_provider_id = zarvo_test::fake_local_provider(pool(), user_, llm_);
    s.enabled_tools = std::vector<std::string>{"start_protocol", "submit_protocol_answer"};
    return zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  };
  zarvo_backend::services::protocol_service::create_protocol(
      pool(), user_,
      platform::json::parse<mp::CreateProtocolRequest>(
          R"({"name":"Mood check","steps":[{"step_name":"Mood","sort_order":0,"prompts":[
             {"prompt_text":"How do you feel?","sort_order":0}]},
             {"step_name":"Why","sort_order":1,"prompts":[{"prompt_text":"Why?","sort_order":0}]}]})"));
  // Collects the answers of all the user's walks, oldest first, whichever conversation they belong
  // to. An answer stored wrongly in either conversation would show up in each later comparison.
  auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& row : pool().exec(
             "SELECT r.response_content FROM protocol_session_responses r JOIN protocol_sessions s USING "
             "(session_id) WHERE s.user_id = $1 ORDER BY r.created_at",
             {pg::uuid(user_)}))
      out.push_back(row.get<std::string>(0));
    return out;
  };

  // The model starts the walk itself and asks the first question in the same turn.
  const Uuid asked = conversation();
  llm_.push(call("call_start", "start_protocol", R"({"name":"Mood check"})"));
  llm_.push(say("How do you feel?"));
  // The first prompt takes free text, so this message would pass as an answer to it if the backend
  // stored it.
  turn(asked, "Please run the Mood check protocol with me");
  EXPECT_EQ(answers(), std::vector<std::string>{});

  // The message invokes the protocol by name, and the model asks the first question.
  const Uuid invoked = conversation();
  llm_.push(say("How do you feel?"));
  // No tool call is scripted here: the invoked_protocol_name field alone names the protocol to
  // start.
  turn(invoked, "protocol/Mood check", {{"invoked_protocol_name", "Mood check"}});
  EXPECT_EQ(answers(), std::vector<std::string>{});

  // The user answers the question they saw; the model only replies, and the answer is stored.
  llm_.push(say("Why?"));
  // The scripted reply contains no submit_protocol_answer call, so "Calm" can reach the table only
  // through the backend's own handling of the message. The single entry also shows that the other
  // conversation's walk is still unanswered.
  turn(asked, "Calm");
  EXPECT_EQ(answers(), std::vector<std::string>{"Calm"});
}

}  // namespace
