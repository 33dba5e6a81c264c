// The cursor reminder reaches the model: a chat turn on a conversation whose protocol walk the
// test inserted sends the reminder in the system prompt of the request to the fake
// OpenAI-compatible server on 127.0.0.1.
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

class ProtocolReminderChat : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
  }
  void TearDown() override { backend_.reset(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }

  const Uuid user_ = Uuid::v4();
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
  auto requests = llm_.requests();
  ASSERT_FALSE(requests.empty());
  auto sent = boost::json::parse(requests.front().body);
  const auto& system = sent.at("messages").at(0);
  EXPECT_EQ(system.at("role"), "system");
  const std::string text(system.at("content").as_string());
  EXPECT_NE(text.find("--- Protocol cursor (rebuilt each turn — supersedes message history) ---\n"
                      "Active protocol: \"Daily review\". Cursor on step 1/1: Mood.\n"
                      "Current prompt to ask the user verbatim: \"How did today go?\"\n"
                      "Expected answer type: free_text (string).\n"),
            std::string::npos)
      << text;
}

}  // namespace
