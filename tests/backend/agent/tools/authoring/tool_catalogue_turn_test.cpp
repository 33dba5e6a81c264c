// The tool catalogue reaches the model whole: a chat turn whose model calls "list_agent_tools"
// sends the complete list back to the fake OpenAI-compatible server on 127.0.0.1, while another
// tool's answer of the same size would be set aside behind a handle.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backend/agent/local_conversation.hpp"
#include "backend/agent/sse_reader.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
using platform::Uuid;

class ToolCatalogueTurn : public zarvo_test::DatabaseSuite {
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

TEST_F(ToolCatalogueTurn, TheWholeCatalogueReachesTheModel) {
  zarvo_backend::services::agent_session_service::NewSession s;
  s.user_id = user_;
  s.model = "m";
  s.system_prompt = "You help.";
  s.provider_kind = "local";
  s.local_provider_id = zarvo_test::fake_local_provider(pool(), user_, llm_);
  s.enabled_tools = std::vector<std::string>{"list_agent_tools"};
  const Uuid conversation =
      zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  llm_.push(zarvo_test::Reply::sse({sse::tool_calls({{0, "call_tools", "list_agent_tools", "{}"}}),
                                    sse::finish("tool_calls"), sse::usage(5, 2), std::string(sse::kDone)}));
  llm_.push(zarvo_test::Reply::sse(
      {sse::text("Listed."), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)}));
  boost::json::object body{{"message", "Which tools exist?"}};
  zarvo_test::SseReader reader(port(), "POST", "/api/agent/conversations/" + conversation.str() + "/message",
                               {"Content-Type: application/json"}, boost::json::serialize(body));
  ASSERT_EQ(reader.status(), 200);
  reader.rest();

  auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto sent = boost::json::parse(requests[1].body);
  const auto& result = sent.at("messages").as_array().back();
  EXPECT_EQ(result.at("role"), "tool");
  const std::string text(result.at("content").as_string());
  // Far beyond the 4096 bytes at which other answers are set aside, and still the list itself.
  EXPECT_GT(text.size(), 20000u);
  EXPECT_EQ(text.find("Body stashed"), std::string::npos);
  auto catalogue = platform::json::parse_value(text);
  EXPECT_EQ(catalogue.at("count").to_number<std::size_t>(), catalogue.at("tools").as_array().size());
}

}  // namespace
