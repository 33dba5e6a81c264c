// The browser tools in a chat turn over the real routes: a fake OpenAI-compatible server on
// 127.0.0.1 scripts the calls, real Chromium runs them against the fixture pages, and the
// turn's event stream carries their answers (and never a secret of the vault).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app_state.hpp"
#include "backend/agent/local_conversation.hpp"
#include "backend/agent/sse_reader.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/browser/browser_test_support.hpp"
#include "services/browser/browser_egress_service.hpp"
#include "services/browser/login_trace.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/vault/login_credential_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/fixture_pages.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
using platform::Uuid;
using zarvo_test::Reply;
using zarvo_test::SseReader;

// Letters, digits and a hyphen pass through form encoding unchanged, so this text can be searched
// for as it stands in a posted body, the stream, the log and the database. The check of the posted
// body spells it out again, so both places change together.
constexpr const char* kShopPassword = "Tr1cky-Pa55word";

// Each test queues the model's replies with script(), one per tool call, and then calls send(),
// which adds the closing reply and posts the user's message. The registry is shared with the
// backend, so a test can look up the browser session under the conversation's id.
class BrowserChatTurn : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    auto state = zarvo_test::chat_state(shared_pool());
    // This has to be set before the state is moved into the backend.
    state.browser_sessions = fx_.registry;
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
    // The id is random for each test and is the one acting_ puts in ZARVO_USER_ID, so the routes
    // act for the user whose provider, egress entry and conversation are created here.
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    zarvo_backend::services::browser_egress_service::create_entry(
        pool(), user_, {.cidr = "127.0.0.0/8", .label = std::nullopt});
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    s.system_prompt = "You help.";
    s.provider_kind = "local";
    s.local_provider_id = zarvo_test::fake_local_provider(pool(), user_, llm_);
    s.enabled_tools = std::vector<std::string>{"browser_navigate", "browser_snapshot", "browser_extract",
                                               "vault_list_logins", "browser_login"};
    conversation_ = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  }
  void TearDown() override {
    // The backend goes first, while the registry, the pages and the model server it works with
    // still exist. The registry is then told to end the session even when the test has already
    // deleted the conversation.
    backend_.reset();
    fx_.registry->end(conversation_);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }

  // Queues one model answer that asks for a single tool call; `args` is the call's arguments as
  // JSON text. Replies are used in the order they were pushed, so the calls of a test are scripted
  // in the order they should run.
  void script(const std::string& id, const std::string& tool, const std::string& args) {
    llm_.push(Reply::sse({sse::tool_calls({{0, id, tool, args}}), sse::finish("tool_calls"),
                          sse::usage(10, 2), std::string(sse::kDone)}));
  }
  // Sends the message; the raw event stream.
  std::string send() {
    // The plain text answer with "stop" ends the turn. It has to be queued after the tool calls,
    // so a test calls script() before send().
    llm_.push(
        Reply::sse({sse::text("Done."), sse::finish("stop"), sse::usage(10, 2), std::string(sse::kDone)}));
    SseReader reader(port(), "POST", "/api/agent/conversations/" + conversation_.str() + "/message",
                     {"Content-Type: application/json"}, R"({"message":"go"})");
    EXPECT_EQ(reader.status(), 200);
    std::string all;
    // One event per line, each closed by a newline, which lets a test split the result again or
    // search it as a whole.
    for (auto& data : reader.rest()) all += data + "\n";
    return all;
  }

  const Uuid user_ = Uuid::v4();
  // Reads user_ in its initializer, so it must stay declared after it.
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_test::ScopedEnv encryption_{"ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  zarvo_browser_test::RegistryFixture fx_;
  zarvo_test::FixturePages pages_;
  zarvo_test::FakeLlmServer llm_;
  Uuid conversation_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(BrowserChatTurn, ATurnBrowsesExtractsAndLogsInWithoutASecretInItsStream) {
  pages_.add("/login", R"(<!doctype html><title>Sign in</title><form action="/account" method="post">
<input name="user" aria-label="Email"><input name="pass" type="password" aria-label="Password">
<button>Sign in</button></form>)");
  pages_.add("/account", R"(<!doctype html><title>Account</title><table><tbody>
<tr><td>Invoice 1</td><td>10.00</td></tr><tr><td>Invoice 2</td><td>12.50</td></tr></tbody></table>)");
  // The host equals the one the first scripted call opens, and no approval is required, so the
  // turn can log in without waiting for a person.
  const auto id =
      zarvo_backend::services::login_credential_service::create_login(pool(), user_,
                                                                      {.label = "Shop",
                                                                       .site_host = "shop.localhost",
                                                                       .username = "bob.builder@shop.example",
                                                                       .password = kShopPassword,
                                                                       .totp_secret = std::nullopt,
                                                                       .require_approval = false})
          .credential_id;
  zarvo_test::LogCapture log;
  script("c1", "browser_navigate", R"({"url":")" + pages_.url_as("shop.localhost", "/login") + R"("})");
  script("c2", "vault_list_logins", "{}");
  // The model's side only ever names the credential by its id; the targets match the labels and
  // the button of the /login page.
  script("c3", "browser_login",
         R"({"credential_id":")" + id.str() +
             R"(","username_target":{"name":"Email"},"password_target":{"name":"Password"},
             "submit_target":{"role":"button","name":"Sign in"}})");
  // This runs on /account, where the submitted form leads: "tbody tr" matches two rows, and "td"
  // picks the first cell of each.
  script("c4", "browser_extract", R"({"container":{"fallback_selector":"tbody tr"},
      "fields":[{"field":"what","target":{"fallback_selector":"td"},"source":{"from":"text"}}]})");
  const auto stream = send();

  std::vector<bj::object> results;
  // Every line must parse as a JSON object with a type; anything else throws and fails the test.
  for (std::size_t at = 0, end; (end = stream.find('\n', at)) != std::string::npos; at = end + 1) {
    const auto e = bj::parse(stream.substr(at, end - at)).as_object();
    if (e.at("type") == "tool_result") results.push_back(e);
  }
  ASSERT_EQ(results.size(), 4u) << stream;
  for (const auto& r : results) EXPECT_FALSE(r.at("is_error").as_bool()) << bj::serialize(r);
  EXPECT_NE(stream.find("Title: Sign in"), std::string::npos);
  EXPECT_NE(stream.find("Logged in as"), std::string::npos) << stream;
  // The extraction is stored and the stream carries its handle, not the rows.
  EXPECT_EQ(stream.find("Invoice 2"), std::string::npos) << stream;

  // Shows that the password really was typed and submitted. Without it, the searches for leaks
  // below would also pass for a login that never happened.
  bool posted = false;
  for (const auto& r : pages_.requests())
    posted |= r.target == "/account" && r.body.find("pass=Tr1cky-Pa55word") != std::string::npos;
  EXPECT_TRUE(posted) << "the fixture server received the password";
  for (const std::string& secret : {std::string(kShopPassword), std::string("bob.builder@shop.example")}) {
    EXPECT_EQ(stream.find(secret), std::string::npos) << "the turn's stream holds " << secret;
    EXPECT_EQ(log.count(secret), 0u);
    // Neither value contains % or _, so LIKE looks for it literally inside the stored JSON text.
    const auto stored = pool()
                            .exec(
                                "SELECT count(*) FROM agent_messages WHERE session_id = $1 AND content::text "
                                "LIKE '%' || $2 || '%'",
                                {pg::uuid(conversation_), pg::text(secret)})
                            .one()
                            .get<std::int64_t>(0);
    EXPECT_EQ(stored, 0) << "a stored message holds " << secret;
  }
  auto session = fx_.registry->get(conversation_);
  ASSERT_TRUE(session);
  // The trace is read through the session's lock, which must therefore be held for as long as the
  // trace is used.
  auto lock = session->lock();
  EXPECT_TRUE(zarvo_backend::services::browser::holds_login(session->trace(lock)));
}

TEST_F(BrowserChatTurn, ADeletedConversationEndsItsBrowser) {
  pages_.add("/page", "<!doctype html><title>Page</title><p>x</p>");
  script("c1", "browser_navigate", R"({"url":")" + pages_.url("/page") + R"("})");
  const auto stream = send();
  auto session = fx_.registry->get(conversation_);
  ASSERT_TRUE(session) << stream;
  EXPECT_EQ(session->kind(), zarvo_backend::services::browser::SessionKind::Conversation);
  // The process id is kept because the handle is given up on the next line, so that the test
  // itself does not hold the session while it is deleted.
  const pid_t pid = session->browser_pid();
  session.reset();
  // The group must have processes now, or finding it empty after the delete would prove nothing.
  ASSERT_FALSE(zarvo_browser_test::group_of(pid).empty());
  const auto answer =
      zarvo_test::http_request("DELETE", backend_->url("/api/agent/conversations/" + conversation_.str()));
  EXPECT_EQ(answer.status, 204);
  EXPECT_FALSE(fx_.registry->get(conversation_));
  // The registry forgets the session by the time the route answers, but the processes may take a
  // moment to exit, so this is polled.
  EXPECT_TRUE(zarvo_browser_test::wait_until([&] { return zarvo_browser_test::group_of(pid).empty(); },
                                             std::chrono::seconds(10)))
      << "the deleted conversation's browser still runs";
  EXPECT_EQ(fx_.registry->running(), 0);
}

}  // namespace
