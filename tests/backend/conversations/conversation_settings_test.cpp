// A conversation's tools, MCP servers and model over HTTP on 127.0.0.1: the answers, what is
// stored, the cached working state and the MCP holds, and a first message that lands between
// the model route's check and its write.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <set>
#include <thread>

#include "agent/tool_sets.hpp"
#include "agent/turns/conversation_store.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/mcp/mcp_test_support.hpp"
#include "platform/pg.hpp"
#include "routes/conversations/agent_conversation_settings.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/mcp/process_pool.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace store = zarvo_backend::services::agent_session_service;
namespace types = zarvo_backend::agent::types;
using platform::Uuid;
using zarvo_backend::agent::turns::get_conversation_store;

// Sends real PATCH requests to a backend running on the test's own database pool and checks where
// the outcome can show: the answer, the agent_sessions row, the shared conversation store and the
// holders in the global MCP process pool. The tests create a conversation, seed a cached state
// that differs from the row, send a request and compare. Refused requests must leave row and cache
// as they were. The last test holds a database transaction open to force a particular order
// between a model change and a first message.
class ConversationSettings : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  // The backend goes first, so no request of it can take a hold after the clear. The process pool
  // is global, and holds left in it would still be there for the next test.
  void TearDown() override {
    backend_.reset();
    zarvo_backend::services::mcp_process_pool::global_pool()->clear();
  }

  // "start-model" is the baseline that refused model changes are compared with.
  static Uuid conversation(const Uuid& owner) {
    store::NewSession s;
    s.user_id = owner;
    s.model = "start-model";
    s.system_prompt = "You help.";
    return store::create_session(pool(), s).session_id;
  }
  static Uuid other_user() {
    Uuid other = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
    return other;
  }
  zarvo_test::HttpAnswer patch(const Uuid& id, const std::string& tail, const std::string& body) const {
    return zarvo_test::http_request("PATCH", backend_->url("/api/agent/conversations/" + id.str() + tail),
                                    {{"Content-Type", "application/json"}}, body);
  }
  // at() and as_string() throw on a body of another shape, so an answer without an error message
  // fails the test instead of comparing as empty text.
  static std::string message(const zarvo_test::HttpAnswer& a) {
    return std::string(bj::parse(a.body).at("error").at("message").as_string());
  }
  // The cached model differs from the row's "start-model", which lets a test tell a rewritten
  // cache from an untouched one. The id given to the constructor is random, so session_id is set
  // to the key the state is stored under.
  static void cache(const Uuid& id) {
    types::ConversationState state(Uuid::v4(), "cached prompt", {}, "cached-model");
    state.session_id = id;
    get_conversation_store()->put(id, std::move(state));
  }
  // Runs fn on the stored state itself, by reference. A failed ASSERT_TRUE returns from this
  // helper alone, so the calling test carries on.
  template <class Fn>
  static void with_cached(const Uuid& id, Fn fn) {
    ASSERT_TRUE(get_conversation_store()->refresh(id, [&](types::ConversationState& s) { fn(s); }));
  }
  // Both command and url are filled whatever the transport, so rows differ in owner, transport and
  // enabled flag, and those alone explain different results.
  static Uuid mcp_server(const Uuid& owner, const std::string& transport, bool enabled) {
    return pool()
        .exec(
            "INSERT INTO mcp_servers (user_id, name, transport, command, args, url, enabled) "
            "VALUES ($1, 'srv', $2, $3, '[\"serve\"]', 'http://127.0.0.1:1/mcp', $4) RETURNING mcp_server_id",
            {pg::uuid(owner), pg::text(transport), pg::text(zarvo_mcp_test::fixture()), pg::boolean(enabled)})
        .one()
        .get<Uuid>(0);
  }
  std::set<Uuid> holders(const Uuid& server) const {
    return zarvo_backend::services::mcp_process_pool::global_pool()->holders(server);
  }

  // Declaration order matters: acting_ reads user_ in its initializer, so user_ must come first.
  // Both are built before SetUp runs, so the variable is in place when the backend starts.
  const Uuid user_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(ConversationSettings, ToolsAnswerTable) {
  std::string local_only(zarvo_backend::agent::registry::kLocalOnlyToolSet[0].name);
  struct Case {
    std::string body;
    int status;
    std::string message;
    // NULL and '{}' are different outcomes: a null in the body clears the column, while an empty
    // list stores an empty array.
    std::optional<std::string> stored;  // the column as text; none: NULL
  };
  // One unknown name refuses the whole list, even beside a valid "grep", and the first unknown one
  // is reported. Names are case-sensitive, and duplicates are stored as sent.
  const Case cases[] = {
      {R"({})", 400, "enabled_tools field is required (use null to clear, [] for no tools)", "{grep}"},
      {R"({"enabled_tools":["grep","no_such_tool","other"]})", 400, "Unknown tool name: 'no_such_tool'",
       "{grep}"},
      {R"({"enabled_tools":["Grep"]})", 400, "Unknown tool name: 'Grep'", "{grep}"},
      {R"({"enabled_tools":null})", 204, "", std::nullopt},
      {R"({"enabled_tools":[]})", 204, "", "{}"},
      {R"({"enabled_tools":["grep","grep"]})", 204, "", "{grep,grep}"},
      {R"({"enabled_tools":[")" + local_only + R"("]})", 204, "", "{" + local_only + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Uuid id = conversation(user_);
    // The row starts at {grep}, so a refusal must leave exactly that value and the null case has
    // to really change the column.
    pool().exec("UPDATE agent_sessions SET enabled_tools = '{grep}' WHERE session_id = $1", {pg::uuid(id)});
    cache(id);
    auto answer = patch(id, "/tools", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 204) {
      EXPECT_EQ(message(answer), c.message);
    }
    auto stored =
        pool()
            .exec("SELECT enabled_tools::text FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)})
            .one()
            .get<std::optional<std::string>>(0);
    EXPECT_EQ(stored, c.stored);
    with_cached(id, [&](types::ConversationState& s) {
      if (c.status == 204) {
        auto expected = bj::parse(c.body).at("enabled_tools");
        if (expected.is_null()) {
          EXPECT_FALSE(s.enabled_tools);
        } else {
          ASSERT_TRUE(s.enabled_tools);
          // Duplicates count here too: ["grep","grep"] must give a cached list of size 2.
          EXPECT_EQ(s.enabled_tools->size(), expected.as_array().size());
        }
      } else {
        EXPECT_FALSE(s.enabled_tools);  // untouched
      }
      // The prompt exists in the cache alone, the row says "You help.", so this shows the state
      // was changed in place and not rebuilt from the row.
      EXPECT_EQ(s.system_prompt, "cached prompt");
    });
  }
  // Another user's conversation: 204 and nothing changes, neither the row nor the cache.
  Uuid foreign = conversation(other_user());
  cache(foreign);
  EXPECT_EQ(patch(foreign, "/tools", R"({"enabled_tools":[]})").status, 204);
  EXPECT_TRUE(
      pool()
          .exec("SELECT enabled_tools IS NULL FROM agent_sessions WHERE session_id = $1", {pg::uuid(foreign)})
          .one()
          .get<bool>(0));
  with_cached(foreign, [](types::ConversationState& s) { EXPECT_FALSE(s.enabled_tools); });
}

TEST_F(ConversationSettings, McpServersAreCheckedStoredCachedAndHeld) {
  Uuid id = conversation(user_);
  cache(id);
  Uuid stdio = mcp_server(user_, "stdio", true);
  Uuid disabled = mcp_server(user_, "stdio", false);
  Uuid remote = mcp_server(user_, "http", true);
  Uuid strangers = mcp_server(other_user(), "stdio", true);

  // The first id is valid and the second belongs to another user. The checks below show that the
  // valid one is neither stored nor held.
  auto refused = patch(id, "/mcp-servers",
                       R"({"active_mcp_servers":[")" + stdio.str() + R"(",")" + strangers.str() + R"("]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "No MCP server with id " + strangers.str());
  // An id that does not exist gets the same wording as another user's server, so the answer does
  // not tell the two apart.
  auto unknown = Uuid::v4();
  EXPECT_EQ(message(patch(id, "/mcp-servers", R"({"active_mcp_servers":[")" + unknown.str() + R"("]})")),
            "No MCP server with id " + unknown.str());
  EXPECT_TRUE(store::get_session(pool(), id, user_).active_mcp_servers.empty());
  EXPECT_TRUE(holders(stdio).empty());
  EXPECT_EQ(patch(id, "/mcp-servers", R"({"active_mcp_servers":["not-a-uuid"]})").status, 422);

  // The order is mixed, stdio appears twice and a disabled server is included; row and cache must
  // both return this exact list.
  std::vector<Uuid> wanted{remote, stdio, disabled, stdio};
  bj::array ids;
  for (const auto& w : wanted) ids.emplace_back(w.str());
  auto ok = patch(id, "/mcp-servers", bj::serialize(bj::object{{"active_mcp_servers", ids}}));
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(store::get_session(pool(), id, user_).active_mcp_servers, wanted);
  with_cached(id, [&](types::ConversationState& s) { EXPECT_EQ(s.active_mcp_servers, wanted); });
  // Of the listed servers just the enabled stdio one is held, and the hold is recorded under the
  // conversation's id.
  EXPECT_EQ(holders(stdio), std::set<Uuid>{id});
  EXPECT_TRUE(holders(disabled).empty());
  EXPECT_TRUE(holders(remote).empty());

  // Storing an empty list also releases the hold taken by the previous request.
  EXPECT_EQ(patch(id, "/mcp-servers", R"({"active_mcp_servers":[]})").status, 204);
  EXPECT_TRUE(store::get_session(pool(), id, user_).active_mcp_servers.empty());
  EXPECT_TRUE(holders(stdio).empty());

  // Another user's conversation with the caller's own server: 204, nothing stored or held.
  Uuid foreign = conversation(other_user());
  EXPECT_EQ(patch(foreign, "/mcp-servers", R"({"active_mcp_servers":[")" + stdio.str() + R"("]})").status,
            204);
  EXPECT_TRUE(holders(stdio).empty());
  EXPECT_TRUE(pool()
                  .exec("SELECT active_mcp_servers = '{}' FROM agent_sessions WHERE session_id = $1",
                        {pg::uuid(foreign)})
                  .one()
                  .get<bool>(0));
}

TEST_F(ConversationSettings, ModelAnswerTable) {
  auto provider = zarvo_backend::services::local_provider_service::create(
      pool(), user_, {"fake-provider", "custom", "http://127.0.0.1:1/v1", "m", std::nullopt});
  struct Case {
    std::string body;
    int status;
    // The exact body for a 200, the error message for any other status.
    std::string answer_or_message;
  };
  // Explicit nulls act like absent fields, and an empty body falls back to the default model. The
  // provider kind is case-sensitive, so "Cloud" is refused before its missing key matters.
  const Case cases[] = {
      {R"({"model":"gpt-x"})", 200, R"({"model":"gpt-x","provider_kind":null})"},
      {R"({"model":"gpt-x","provider_kind":null,"cloud_provider":null})", 200,
       R"({"model":"gpt-x","provider_kind":null})"},
      {R"({})", 200, R"({"model":"claude-sonnet-4-20250514","provider_kind":null})"},
      {R"({"provider_kind":"local","local_provider_id":")" + provider.id.str() + R"(","model":"m1"})", 200,
       R"({"model":"m1","provider_kind":"local"})"},
      {R"({"provider_kind":"Cloud","cloud_provider":"openai"})", 400,
       "invalid provider_kind 'Cloud' (expected 'cloud' or 'local')"},
      {R"({"provider_kind":"cloud"})", 400, "provider_kind=cloud requires cloud_provider"},
      {R"({"provider_kind":"cloud","cloud_provider":"openai"})", 400,
       "no stored key for cloud provider 'openai' \u2014 add one in Settings \u2192 LLM before selecting its "
       "models"},
      {R"({"provider_kind":"local"})", 400, "provider_kind=local requires local_provider_id"},
      {R"({"provider_kind":"local","local_provider_id":")" + Uuid::v4().str() + R"("})", 400,
       "local_provider_id does not exist or is not owned by the user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Uuid id = conversation(user_);
    cache(id);
    auto answer = patch(id, "/model", c.body);
    // A wrong status ends the test here, because the checks below parse the body according to the
    // expected status.
    ASSERT_EQ(answer.status, c.status) << answer.body;
    auto session = store::get_session(pool(), id, user_);
    std::string cached_model;
    with_cached(id, [&](types::ConversationState& s) { cached_model = s.model; });
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer_or_message);
      auto expected = bj::parse(c.answer_or_message);
      EXPECT_EQ(session.model, expected.at("model").as_string());
      EXPECT_EQ(cached_model, session.model);
      EXPECT_EQ(session.provider_kind.has_value(), !expected.at("provider_kind").is_null());
    } else {
      EXPECT_EQ(message(answer), c.answer_or_message);
      EXPECT_EQ(session.model, "start-model");
      EXPECT_EQ(cached_model, "cached-model");
    }
  }
  // Unlike the tools and MCP routes, which answer 204 for another user's conversation, this one
  // answers 404.
  EXPECT_EQ(patch(conversation(other_user()), "/model", R"({"model":"x"})").status, 404);
  // A single stored user message is enough to lock the model.
  Uuid started = conversation(user_);
  store::save_message(pool(), started, "user", bj::array{bj::object{{"type", "text"}, {"text", "hi"}}});
  auto locked = patch(started, "/model", R"({"model":"x"})");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(message(locked), zarvo_backend::routes::agent::kModelLockedText);
}

TEST_F(ConversationSettings, AFirstMessageStoredAfterTheCheckLocksTheModel) {
  Uuid id = conversation(user_);
  cache(id);
  // The first message lands uncommitted and the conversation table is held: the route's check
  // sees no message, and its guarded write waits for the table until the message is committed.
  auto tx = pool().begin();
  tx.exec("INSERT INTO agent_messages (session_id, role, content) VALUES ($1, 'user', '[]'::jsonb)",
          {pg::uuid(id)});
  // EXCLUSIVE mode still lets plain SELECTs through but blocks an UPDATE, so the route can read
  // the conversation and then stops at its write.
  tx.exec("LOCK TABLE agent_sessions IN EXCLUSIVE MODE");
  // The request runs on another thread because it cannot finish until this one commits.
  auto answer = std::async(std::launch::async, [&] { return patch(id, "/model", R"({"model":"raced"})"); });
  bool waiting = false;
  // Polls up to 400 times with 25 ms pauses, about 10 seconds, and stops as soon as the blocked
  // write shows up.
  for (int i = 0; i < 400 && !waiting; ++i) {
    // The pattern is anchored at the start, so this polling query, which begins with SELECT, does
    // not match itself. It depends on the opening words of the route's UPDATE, so rewording that
    // statement means changing this too.
    waiting = pool()
                  .exec(
                      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                      "'UPDATE agent_sessions SET model%'")
                  .one()
                  .get<std::int64_t>(0) > 0;
    if (!waiting) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(waiting);
  // The commit makes the message visible and releases the table lock together, so the waiting
  // UPDATE resumes with the message in place.
  tx.commit();
  auto a = answer.get();
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(message(a), zarvo_backend::routes::agent::kModelLockedText);
  // The refused write must leave the row at its starting model and the cache at its own.
  EXPECT_EQ(store::get_session(pool(), id, user_).model, "start-model");
  with_cached(id, [&](types::ConversationState& s) { EXPECT_EQ(s.model, "cached-model"); });
}

}  // namespace
