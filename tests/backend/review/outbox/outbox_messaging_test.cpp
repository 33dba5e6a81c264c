// The messaging tools and the outbox's messaging actions against local fakes of Gmail,
// LinkedIn, Reddit (FakeOAuthProvider) and the Telegram Bot API: a queued message sends
// nothing and its approval sends it once; without approval the tool sends at once; the chat a
// queued Telegram message shows is the chat it reaches; the checks of each message kind run in
// the tool and again in the action; the providers' refusals become the answers and failure
// texts of the tools and the actions; the bot token is in no text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent/tools/integrations/messaging_tools.hpp"
#include "backend/review/outbox/outbox_support.hpp"
#include "services/integrations/message_checks.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/integrations/telegram_service.hpp"
#include "services/review/outbox/action_dispatcher.hpp"
#include "services/vault/credential_service.hpp"
#include "support/fake_oauth_provider.hpp"
#include "support/refusing_port.hpp"

namespace {

using namespace zarvo_outbox_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zarvo_backend::agent::tool::AgentTool;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::services::integrations::ProviderEndpoints;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;
namespace common = zarvo_backend::services::oauth_common;
namespace credentials = zarvo_backend::services::credential_service;
namespace checks = zarvo_backend::services::message_checks;
namespace dispatch = zarvo_backend::services::outbox;
namespace tools = zarvo_backend::agent::tools;

// The last fixture test searches error texts and rows for a middle piece of this token. Change the
// two together, because a piece that no longer occurs here would make that search pass whatever
// the texts hold.
constexpr const char* kBotToken = "123456:SECRET-bot-token-xyz";
// The Bot API carries the token in the request path, so any error text that quoted the URL would
// reveal it. That is why the token search covers transport failures and not only Telegram's own
// refusals.
const std::string kSendPath = std::string("/bot") + kBotToken + "/sendMessage";
// The chat id here differs on purpose from the chats the tests send to. The success case expects
// message_id 42 from this reply but "chat-Z" from the request, so a sender that echoed the reply's
// chat would fail.
constexpr const char* kTelegramOk = R"({"ok":true,"result":{"message_id":42,"chat":{"id":7}}})";

// What a tool call came to: its result, or the ToolError it threw.
struct Outcome {
  // Kept apart from is_error because a failure can come in two forms. A ToolError sets both flags,
  // while a tool that answers with an error result sets only is_error, and the tests pin which
  // form each failure takes.
  bool threw = false;
  bool is_error = false;
  std::string text;
};

// Two paths lead to a provider here. run() and perform() work in the test's own process and read
// endpoints_ at each call, while approve() goes through the running backend, which holds the
// endpoints it was started with. Both talk to the same fakes and the same database, so a row
// queued by one is seen by the other.
class OutboxMessaging : public OutboxSuite {
 public:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1), ($2)", {pg::uuid(user_), pg::uuid(other_)});
    // The fallback answers when no reply was pushed for a request. Tests that need a refusal push
    // a single reply in front of it and leave later calls successful.
    bot_.set_fallback(Reply::json(200, kTelegramOk));
    endpoints_ = oauth_.endpoints();
    // Both overrides must come before start(), because the backend gets its own copy of the
    // endpoints. The short timeout keeps the silent-server test to seconds.
    endpoints_.telegram_api_url = bot_.url();
    endpoints_.call_timeout = 1500ms;
    start(endpoints_);
  }

  // The old backend is destroyed before the new state is built, so two of them never run side by
  // side on the shared pool.
  void start(const ProviderEndpoints& endpoints) {
    backend_.reset();
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.integration_endpoints = endpoints;
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }

  // With nullopt the metadata has no chat_id key at all, which is the "connected but no default
  // chat" state. Calling this again for the same user changes the default, as the queued-message
  // test does when it moves from chat-A to chat-B.
  void connect_telegram(const std::optional<std::string>& default_chat) const {
    bj::object metadata;
    if (default_chat) metadata["chat_id"] = *default_chat;
    credentials::store_credential(pool(), user_, "telegram", "api_key", kBotToken, bj::value(metadata));
  }
  // A token credential valid for an hour, with the provider's app where it brings one.
  void connect(const std::string& service) const {
    bj::object metadata{{"expires_at", common::format_utc(common::now_utc() + std::chrono::hours(1))}};
    if (service == "linkedin") metadata["linkedin_user_id"] = "member-7";
    if (service == "gmail") metadata["email"] = "alice@example.com";
    credentials::store_credential(
        pool(), user_, service, "oauth2",
        common::token_secret("access-stored", std::string("refresh-stored"), "Bearer"), bj::value(metadata));
    // Gmail gets no app row of its own. The client id holds a space and an ampersand, characters
    // that have to be escaped in a form-encoded request, so a sender that pasted it in raw would
    // send a broken form.
    if (service != "gmail")
      credentials::store_credential(pool(), user_, service + "_config", "oauth2",
                                    bj::serialize(bj::object{{"client_id", "client id&1"},
                                                             {"client_secret", "client-secret-1"},
                                                             {"redirect_uri", "http://127.0.0.1/cb"}}),
                                    std::nullopt);
  }
  void connect_all() const {
    connect_telegram("chat-A");
    for (const char* s : {"gmail", "linkedin", "reddit"}) connect(s);
  }

  // Any name the first three branches do not match gets the Telegram tool, so a new messaging tool
  // needs its own branch above the last return.
  std::unique_ptr<AgentTool> tool(const std::string& name) const {
    if (name == "send_email") return std::make_unique<tools::gmail::SendEmailTool>(endpoints_);
    if (name == "post_to_linkedin") return std::make_unique<tools::linkedin::PostToLinkedInTool>(endpoints_);
    if (name == "submit_reddit_post")
      return std::make_unique<tools::reddit::SubmitRedditPostTool>(endpoints_);
    return std::make_unique<tools::telegram::SendTelegramMessageTool>(endpoints_);
  }
  // Builds a fresh tool for each call, so a change to endpoints_ takes effect at once. Only
  // ToolError is turned into an Outcome; any other exception escapes and fails the test, which
  // keeps an unexpected error from passing as a refusal.
  Outcome run(const std::string& name, bj::value args, bool require_approval) const {
    ToolContext ctx;
    ctx.db = shared_pool();
    ctx.user_id = user_;
    ctx.require_approval = require_approval;
    try {
      auto r = tool(name)->call(std::move(args), ctx);
      return {false, r.is_error(), r.content};
    } catch (const ToolError& e) {
      return {true, true, e.what()};
    }
  }
  // The action performed directly, as the approval performs it.
  dispatch::ActionOutcome perform(const std::string& name, const bj::value& input) const {
    // Goes straight to the dispatcher: no row is written, no status changes and no approval is
    // needed. It shows what the action does with an input that the tool would have refused before
    // queueing.
    dispatch::ActionEnvironment env;
    env.endpoints = endpoints_;
    dispatch::ActionContext ctx{pool(), pool(), user_, env};
    return dispatch::execute_external_action(ctx, name, input);
  }

  // Every request that reached a messaging provider.
  std::size_t sent_count() const {
    // Every request to the bot server counts, whatever its path, but on the OAuth fake only the
    // three sending paths do. Token or profile calls there leave the number alone, so a difference
    // of one means one message.
    std::size_t n = bot_.requests().size();
    for (const char* path : {"/gmail/v1/users/me/messages/send", "/rest/posts", "/api/submit"})
      n += oauth_.requests_to(path).size();
    return n;
  }
  // Oldest first, so at(0) is the first row the test queued. Rows of any status are returned, not
  // only those still pending, which lets tests read a row after its approval.
  std::vector<pg::Row> pending_rows() const {
    auto result = pool().exec("SELECT * FROM pending_external_actions WHERE user_id = $1 ORDER BY created_at",
                              {pg::uuid(user_)});
    std::vector<pg::Row> rows;
    for (const auto& row : result) rows.push_back(row);
    return rows;
  }

  // A member, so the key is in place before SetUp starts the backend or a test stores a
  // credential. Backend and test process must see the same key for one to read what the other
  // stored.
  zarvo_auth_test::ScopedEnv key_{"ENCRYPTION_KEY", "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo="};
  FakeLlmServer bot_;
  zarvo_test::FakeOAuthProvider oauth_;
  ProviderEndpoints endpoints_;
};

// The same case serves the queued and the direct path. check_sent looks at what the fake received
// and at the sender's JSON, which comes from the row's execution_result in one test and from the
// tool's text in the other.
struct MessageCase {
  std::string tool;
  bj::object args;
  std::string summary;
  std::function<void(OutboxMessaging&, const bj::value& result)> check_sent;
};

// Each check expects exactly one request at its provider, and the fakes keep requests for the
// length of a test. A second case for the same provider would therefore break the size checks of
// both.
std::vector<MessageCase> message_cases() {
  return {
      {"send_email",
       {{"to", "bob@example.com"},
        {"subject", "Quarterly"},
        {"body", "Numbers attached"},
        {"is_html", "yes"}},
       "Email to bob@example.com: Quarterly",
       [](OutboxMessaging& s, const bj::value& result) {
         auto messages = s.oauth_.gmail_messages();
         ASSERT_EQ(messages.size(), 1u);
         EXPECT_THAT(messages[0], HasSubstr("To: bob@example.com"));
         EXPECT_THAT(messages[0], HasSubstr("Numbers attached"));
         EXPECT_THAT(messages[0], HasSubstr("text/plain"));  // is_html as a string is no boolean
         EXPECT_EQ(result.at("success"), true);
         EXPECT_EQ(result.at("to"), "bob@example.com");
       }},
      {"post_to_linkedin",
       {{"content", std::string(51, 'x')}},
       "LinkedIn post: " + std::string(50, 'x') + "...",
       [](OutboxMessaging& s, const bj::value& result) {
         // The content is one character over the summary's limit of 50. The summary must end in
         // "..." while the post itself still carries all 51 characters, so a sender that reused
         // the shortened text would fail.
         auto posts = s.oauth_.requests_to("/rest/posts");
         ASSERT_EQ(posts.size(), 1u);
         auto body = bj::parse(posts[0].body);
         EXPECT_EQ(body.at("commentary").as_string(), std::string(51, 'x'));
         EXPECT_EQ(body.at("visibility"), "PUBLIC");  // no visibility: "anyone"
         EXPECT_EQ(result.at("success"), true);
       }},
      {"submit_reddit_post",
       {{"subreddit", " r/science "}, {"title", "A finding"}, {"url", "https://example.com/paper"}},
       "Reddit link post to r/science: A finding",
       [](OutboxMessaging& s, const bj::value& result) {
         auto submits = s.oauth_.requests_to("/api/submit");
         ASSERT_EQ(submits.size(), 1u);
         // The input " r/science " is trimmed and loses its prefix before it is sent, so the
         // form's sr is "science", while the summary adds one "r/" back. The kind is "link"
         // because a url was given.
         auto form = zarvo_test::parse_form(submits[0].body);
         EXPECT_EQ(zarvo_test::form_value(form, "sr"), "science");
         EXPECT_EQ(zarvo_test::form_value(form, "kind"), "link");
         EXPECT_EQ(zarvo_test::form_value(form, "url"), "https://example.com/paper");
         EXPECT_EQ(result.at("success"), true);
         EXPECT_EQ(result.at("subreddit"), "science");
       }},
      {"send_telegram_message",
       {{"text", "Build is green"}, {"chat_id", "chat-Z"}, {"parse_mode", "HTML"}},
       "Telegram to chat-Z: Build is green",
       [](OutboxMessaging& s, const bj::value& result) {
         auto seen = s.bot_.requests();
         ASSERT_EQ(seen.size(), 1u);
         EXPECT_EQ(seen[0].method, "POST");
         EXPECT_EQ(seen[0].target, kSendPath);
         // The whole body is compared, not single fields, so an extra key sent to Telegram fails
         // the test as surely as a missing one. The same holds for the result two lines down.
         EXPECT_EQ(bj::parse(seen[0].body),
                   (bj::object{{"chat_id", "chat-Z"}, {"text", "Build is green"}, {"parse_mode", "HTML"}}));
         EXPECT_EQ(result, (bj::object{{"chat_id", "chat-Z"}, {"message_id", 42}, {"success", true}}));
       }},
  };
}

// Each case goes through the full life of a row: queued by the tool, read from the table, approved
// over HTTP, then checked at the fake. The sent count is taken at each stage, so a message that
// left too early is caught as well as one sent twice.
TEST_F(OutboxMessaging, AQueuedMessageSendsNothingAndItsApprovalSendsItOnce) {
  connect_all();
  for (auto& c : message_cases()) {
    SCOPED_TRACE(c.tool);
    // Clears the row of the previous case so that exactly one is left to find. The fakes are not
    // cleared, which is why the sent count is compared with its value before the case rather than
    // with zero.
    pool().exec("DELETE FROM pending_external_actions");
    const std::size_t before = sent_count();
    auto queued = run(c.tool, c.args, true);
    ASSERT_FALSE(queued.is_error) << queued.text;
    auto answer = bj::parse(queued.text).as_object();
    EXPECT_EQ(answer.at("status"), "pending_approval");
    EXPECT_EQ(answer.at("tool"), bj::value(c.tool));
    EXPECT_EQ(answer.at("message").as_string(), "External action queued for review: " + c.summary +
                                                    ". Awaiting user approval in Automation > Outbox.");
    auto rows = pending_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>("display_summary"), c.summary);
    EXPECT_EQ(rows[0].get<std::string>("status"), "pending");
    EXPECT_EQ(sent_count(), before);

    // The approval uses the id from the tool's answer, while the status is later read by the id of
    // the stored row. Both must name the same action for the test to pass.
    auto approved = approve(Uuid::parse(std::string(answer.at("pending_action_id").as_string())).value());
    ASSERT_EQ(approved.status, 200) << approved.body;
    auto body = json(approved).as_object();
    EXPECT_EQ(body.at("execution_success"), true) << approved.body;
    EXPECT_EQ(sent_count(), before + 1);
    c.check_sent(*this, body.at("action").at("execution_result"));
    EXPECT_EQ(status_of(rows[0].get<Uuid>("action_id")), "executed");
  }
}

TEST_F(OutboxMessaging, WithoutApprovalTheToolSendsAtOnceAndAnswersTheSendersJson) {
  connect_all();
  for (auto& c : message_cases()) {
    SCOPED_TRACE(c.tool);
    auto sent = run(c.tool, c.args, false);
    ASSERT_FALSE(sent.is_error) << sent.text;
    auto value = bj::parse(sent.text);
    c.check_sent(*this, value);
    EXPECT_THAT(sent.text, HasSubstr("\n  \""));  // indented
    // Sorting a copy and printing it again must give back the exact text. This pins both the key
    // order and the layout, since a parsed object keeps the order its keys had in the text.
    bj::value sorted = value;
    platform::json::sort_keys(sorted);
    EXPECT_EQ(platform::json::to_string_pretty(sorted), sent.text);
  }
  EXPECT_TRUE(pending_rows().empty());
}

TEST_F(OutboxMessaging, AQueuedTelegramMessageGoesToTheDefaultChatItShowed) {
  connect_telegram("chat-A");
  // The chat_id is a number, not a string, so it counts as absent and the default is taken. That
  // default is resolved when the message is queued, which is why the summary can already name
  // chat-A.
  auto queued = run("send_telegram_message", bj::object{{"text", "hello"}, {"chat_id", 17}}, true);
  ASSERT_FALSE(queued.is_error) << queued.text;
  auto rows = pending_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("display_summary"), "Telegram to chat-A: hello");
  // The default changes between queueing and approval. The approved message must still reach
  // chat-A, the chat the reviewer saw; an action that looked the default up again would send it to
  // chat-B.
  connect_telegram("chat-B");
  auto approved = approve(rows[0].get<Uuid>("action_id"));
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_EQ(bot_.requests().size(), 1u);
  EXPECT_EQ(bj::parse(bot_.requests()[0].body).at("chat_id"), "chat-A");
  EXPECT_EQ(json(approved).at("action").at("execution_result").at("chat_id"), "chat-A");

  // A row without a chat (queued by hand, or its chat edited out) takes the default as it is now;
  // an empty chat is a chat and reaches Telegram as it is.
  auto later = perform("send_telegram_message", bj::object{{"text", "hi"}});
  ASSERT_TRUE(later.ok()) << later.error;
  EXPECT_EQ(bj::parse(bot_.requests().back().body).at("chat_id"), "chat-B");
  // This pushed reply is used before the fallback and refuses the empty chat. The error shows that
  // Telegram made that judgement, and the next line shows that the empty string was really sent
  // and not replaced by chat-B.
  bot_.push(Reply::json(400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"));
  auto empty = perform("send_telegram_message", bj::object{{"text", "hi"}, {"chat_id", ""}});
  EXPECT_EQ(empty.error, "Internal error: Telegram API error: Bad Request: chat not found");
  EXPECT_EQ(bj::parse(bot_.requests().back().body).at("chat_id"), "");
}

// Two missing things fail differently. Without an account the tool gives an error result, but with
// an account and no default chat it throws. Both are found out before anything is sent, so the bot
// server must have seen no request by the end.
TEST_F(OutboxMessaging, TelegramWithoutAnAccountOrADefaultChat) {
  const std::string not_connected = std::string(zarvo_backend::services::telegram_service::kNotConnected);
  const std::string no_chat = std::string(zarvo_backend::services::telegram_service::kNoDefaultChat);
  for (bool approval : {true, false}) {
    // No chat is named, so the tool has to look up the account for its default even when it would
    // only queue. The answer is therefore the same with and without approval, and nothing is
    // queued.
    auto none = run("send_telegram_message", bj::object{{"text", "x"}}, approval);
    EXPECT_FALSE(none.threw);
    EXPECT_TRUE(none.is_error);
    EXPECT_EQ(none.text, not_connected);
  }
  EXPECT_EQ(perform("send_telegram_message", bj::object{{"text", "x"}}).error,
            "Bad request: " + not_connected);
  // Named chat, approval required, no token: queued; the failure shows when it is performed.
  auto queued = run("send_telegram_message", bj::object{{"text", "x"}, {"chat_id", "c"}}, true);
  ASSERT_FALSE(queued.is_error) << queued.text;
  auto approved = approve(pending_rows().at(0).get<Uuid>("action_id"));
  EXPECT_EQ(json(approved).at("action").at("execution_error").as_string(), "Bad request: " + not_connected);
  EXPECT_EQ(run("send_telegram_message", bj::object{{"text", "x"}, {"chat_id", "c"}}, false).text,
            "Failed to send Telegram message: Bad request: " + not_connected);

  connect_telegram(std::nullopt);
  auto no_default = run("send_telegram_message", bj::object{{"text", "x"}}, true);
  EXPECT_TRUE(no_default.threw);
  EXPECT_EQ(no_default.text, "Invalid input: " + no_chat);
  // The action reports the bare text, while the tool puts "Invalid input: " in front of the same
  // text.
  EXPECT_EQ(perform("send_telegram_message", bj::object{{"text", "x"}}).error, no_chat);
  EXPECT_TRUE(bot_.requests().empty());
}

// One table per message kind: the input, and the text the tool refuses it with ("" passes).
struct CheckCase {
  bj::object input;
  std::string text;
};

// The same input goes to the tool and to the action, and both must refuse it with the same words.
// The action cannot rely on the tool's check, because a row's input can be edited after it was
// queued.
TEST_F(OutboxMessaging, EachMessageKindIsCheckedByTheToolAndAgainByTheAction) {
  // The limits count characters, not bytes. 3000 of these take 6000 bytes and still pass as a
  // post; one more "x" makes 3001 characters and is refused. The title works the same way at 300
  // and 301.
  const std::string multi = "\xC3\xA9";  // two bytes, one character
  std::string post_3000;
  for (int i = 0; i < 3000; ++i) post_3000 += multi;
  std::string title_300;
  for (int i = 0; i < 300; ++i) title_300 += multi;
  const std::map<std::string, std::vector<CheckCase>> tables = {
      {"send_email",
       {{{{"subject", "s"}, {"body", "b"}}, "missing 'to'"},
        {{{"to", 5}, {"subject", "s"}, {"body", "b"}}, "missing 'to'"},
        {{{"to", "a@b.c"}, {"body", "b"}}, "missing 'subject'"},
        {{{"to", "a@b.c"}, {"subject", "s"}}, "missing 'body'"},
        {{{"to", ""}, {"subject", "s"}, {"body", "b"}}, "'to' cannot be empty"},
        {{{"to", "a@b.c"}, {"subject", ""}, {"body", "b"}}, "'subject' cannot be empty"},
        {{{"to", " "}, {"subject", "s"}, {"body", ""}}, ""}}},
      {"post_to_linkedin",
       {{{}, "missing 'content'"},
        {{{"content", ""}}, "content cannot be empty"},
        {{{"content", post_3000 + "x"}}, "content is 3001 characters, max is 3000"},
        {{{"content", post_3000}, {"visibility", "friends"}}, ""}}},
      {"submit_reddit_post",
       {{{{"title", "t"}}, "missing 'subreddit'"},
        {{{"subreddit", "   "}, {"title", "t"}}, "subreddit cannot be empty"},
        {{{"subreddit", "rust"}}, "missing 'title'"},
        {{{"subreddit", "rust"}, {"title", ""}}, "title cannot be empty"},
        {{{"subreddit", "rust"}, {"title", title_300 + "x"}}, "title is 301 characters, max is 300"},
        {{{"subreddit", "rust"}, {"title", title_300}}, ""},
        {{{"subreddit", "rust"}, {"title", "  "}}, ""}}},
      {"send_telegram_message",
       {{{{"chat_id", "c"}}, "missing 'text'"},
        {{{"chat_id", "c"}, {"text", 3}}, "missing 'text'"},
        {{{"chat_id", "c"}, {"text", ""}}, "'text' cannot be empty"},
        // A parse mode outside the two offered is not refused here: Telegram judges it.
        {{{"chat_id", "c"}, {"text", " "}, {"parse_mode", "Bogus"}}, ""}}},
  };
  for (const auto& [name, table] : tables) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE(name + " case " + std::to_string(i));
      const auto& c = table[i];
      // Approval is required, so an input that passes the checks is merely queued and needs no
      // account. The Telegram inputs all name a chat for the same reason: a missing one would
      // bring in the lookup of the default.
      auto by_tool = run(name, c.input, true);
      auto by_action = perform(name, c.input);
      if (c.text.empty()) {
        EXPECT_FALSE(by_tool.is_error) << by_tool.text;
        // With no credentials stored, the action still fails on inputs that pass. Only the kind of
        // failure matters here: it must not be the one the checks give.
        EXPECT_THAT(by_action.error, Not(HasSubstr("Invalid input")));
      } else {
        EXPECT_TRUE(by_tool.threw);
        EXPECT_EQ(by_tool.text, "Invalid input: " + c.text);
        EXPECT_EQ(by_action.error, "Invalid input: " + c.text);
      }
    }
  }
  // Nothing was connected: the passing cases failed at the provider; the refused ones reached none.
  EXPECT_EQ(sent_count(), 0u);
  EXPECT_EQ(checks::char_count(post_3000), 3000u);
}

TEST_F(OutboxMessaging, AnInputEditedToAnEmptyRecipientFailsWithTheToolsTextAndSendsNothing) {
  // Gmail is connected so that the missing account cannot be the cause of the failure. What
  // remains is the check of the recipient.
  connect("gmail");
  auto queued =
      run("send_email", bj::object{{"to", "bob@example.com"}, {"subject", "s"}, {"body", "b"}}, true);
  ASSERT_FALSE(queued.is_error) << queued.text;
  const Uuid id = pending_rows().at(0).get<Uuid>("action_id");
  auto edited =
      call("PATCH", "/" + id.str(),
           bj::serialize(bj::object{{"tool_input", {{"to", ""}, {"subject", "s"}, {"body", "b"}}}}));
  // The edit is accepted although the recipient is empty: the route stores the input without
  // running the message checks. They run at approval, which answers 200 and reports the failure in
  // the body and on the row.
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto approved = approve(id);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(json(approved).at("execution_success"), false);
  EXPECT_EQ(json(approved).at("action").at("execution_error"), "Invalid input: 'to' cannot be empty");
  EXPECT_EQ(status_of(id), "failed");
  EXPECT_TRUE(oauth_.gmail_messages().empty());
}

TEST_F(OutboxMessaging, ProviderRefusalsGiveTheToolsAnswersAndTheActionsTexts) {
  // An empty tool_answer means the tool's text is not compared. action_error is matched as a
  // prefix, which the last case needs because the parser's own words follow the colon.
  struct Case {
    std::string tool;
    bj::object args;
    std::function<void(OutboxMessaging&)> arrange;
    std::string tool_answer;
    std::string action_error;
  };
  const bj::object mail{{"to", "bob@example.com"}, {"subject", "s"}, {"body", "b"}};
  const bj::object post{{"content", "hello"}};
  const bj::object reddit{{"subreddit", "rust"}, {"title", "t"}};
  auto nothing = [](OutboxMessaging&) {};
  const std::vector<Case> cases = {
      {"send_email", mail, nothing,
       "Gmail is not connected. Please ask the user to connect their Google account in Automation > "
       "Integrations.",
       "Bad request: Gmail not connected"},
      {"post_to_linkedin", post, nothing,
       "LinkedIn is not connected. Please ask the user to connect their LinkedIn account in Settings > "
       "Connected "
       "Services.",
       "Bad request: LinkedIn not connected"},
      {"submit_reddit_post", reddit, nothing,
       "Reddit is not connected. Please ask the user to connect their Reddit account in Settings > Connected "
       "Services.",
       "Bad request: Reddit not connected"},
      {"post_to_linkedin", post,
       [](OutboxMessaging& s) {
         s.connect("linkedin");
         s.oauth_.script("/rest/posts", Reply::json(429, "{}").header("retry-after", "120"));
       },
       "Bad request: LinkedIn rate limit hit. Retry after 120 seconds.",
       "Bad request: LinkedIn rate limit hit. Retry after 120 seconds."},
      {"submit_reddit_post", reddit,
       [](OutboxMessaging& s) {
         s.connect("reddit");
         s.oauth_.script("/api/submit", Reply::json(429, "{}").header("retry-after", "30"));
       },
       "Bad request: Reddit rate limit hit. Retry after 30 seconds.",
       "Bad request: Reddit rate limit hit. Retry after 30 seconds."},
      {"send_telegram_message",
       {{"text", "x"}, {"chat_id", "nowhere"}},
       [](OutboxMessaging& s) {
         s.connect_telegram("chat-A");
         s.bot_.push(Reply::json(400, R"({"ok":false,"description":"chat not found"})"));
       },
       "Failed to send Telegram message: Internal error: Telegram API error: chat not found",
       "Internal error: Telegram API error: chat not found"},
      {"send_telegram_message",
       {{"text", "x"}, {"chat_id", "c"}},
       [](OutboxMessaging& s) {
         s.connect_telegram("chat-A");
         // The reply has no description, so the text falls back to the HTTP status and its reason.
         // The case before it has one, and there the description is used instead.
         s.bot_.push(Reply::json(502, R"({"ok":false})"));
       },
       "Failed to send Telegram message: Internal error: Telegram API error: HTTP 502 Bad Gateway",
       "Internal error: Telegram API error: HTTP 502 Bad Gateway"},
      {"send_telegram_message",
       {{"text", "x"}, {"chat_id", "c"}},
       [](OutboxMessaging& s) {
         s.connect_telegram("chat-A");
         s.bot_.push(Reply::text(200, "<html>gateway</html>"));
       },
       "",
       "Internal error: Failed to parse Telegram response: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + cases[i].tool);
    const auto& c = cases[i];
    // Removing all credentials makes each case start unconnected. The first three depend on this,
    // since their arrange step does nothing.
    pool().exec("DELETE FROM integration_credentials");
    pool().exec("DELETE FROM pending_external_actions");
    c.arrange(*this);
    auto by_tool = run(c.tool, c.args, false);
    EXPECT_TRUE(by_tool.is_error);
    EXPECT_FALSE(by_tool.threw);
    if (!c.tool_answer.empty()) EXPECT_EQ(by_tool.text, c.tool_answer);
    // The direct call has used up the scripted refusal, so it is set up a second time for the
    // approval. Without this the approved message would meet the fake's normal answer and succeed.
    c.arrange(*this);
    auto queued = run(c.tool, c.args, true);
    ASSERT_FALSE(queued.is_error) << queued.text;
    auto approved = approve(pending_rows().at(0).get<Uuid>("action_id"));
    ASSERT_EQ(approved.status, 200) << approved.body;
    // The parsed answer is kept in a named value because action is a reference into it; a
    // temporary would be gone before the checks below read it.
    const bj::value answer = json(approved);
    const auto& action = answer.at("action");
    EXPECT_EQ(action.at("status"), "failed");
    EXPECT_THAT(std::string(action.at("execution_error").as_string()), ::testing::StartsWith(c.action_error));
  }
}

TEST_F(OutboxMessaging, ASilentOrUnreachableBotApiFailsTheRowAndNoTextHoldsTheToken) {
  connect_telegram("chat-A");
  // The server takes the request and never answers, so the call can end only through the 1500 ms
  // timeout set in SetUp. The limit of 10 seconds below leaves room for a slow machine but still
  // fails if that timeout is not applied.
  bot_.set_fallback(Reply::silence());
  auto queued = run("send_telegram_message", bj::object{{"text", "x"}}, true);
  ASSERT_FALSE(queued.is_error) << queued.text;
  const Uuid id = pending_rows().at(0).get<Uuid>("action_id");
  const auto started = std::chrono::steady_clock::now();
  auto approved = approve(id);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(status_of(id), "failed");
  const std::string silent_error(json(approved).at("action").at("execution_error").as_string());
  EXPECT_THAT(silent_error, ::testing::StartsWith("Internal error: Telegram request failed: "));

  zarvo_test::RefusingPort refusing;
  // Only perform() and run() see this change; the backend keeps the address it was started with.
  // The port object must stay alive until both calls are done.
  endpoints_.telegram_api_url = refusing.url();
  auto refused = perform("send_telegram_message", bj::object{{"text", "x"}});
  EXPECT_THAT(refused.error, ::testing::StartsWith("Internal error: Telegram request failed: "));
  auto tool_answer = run("send_telegram_message", bj::object{{"text", "x"}}, false);
  EXPECT_THAT(tool_answer.text, ::testing::StartsWith("Failed to send Telegram message: Internal error: "));

  // A middle piece is searched for rather than the whole token. It holds no colon, so it would
  // also be found where the token was cut short or its colon percent-encoded.
  const std::string token_part = "SECRET-bot-token";
  for (const auto& text : {silent_error, refused.error, tool_answer.text, queued.text})
    EXPECT_THAT(text, Not(HasSubstr(token_part)));
  // The stored rows are searched too, because their error and input can be shown later through the
  // outbox. A row without an error holds NULL, which is read as an empty text.
  for (const auto& r : pending_rows()) {
    EXPECT_THAT(r.get<std::optional<std::string>>("execution_error").value_or(""),
                Not(HasSubstr(token_part)));
    EXPECT_THAT(r.get<std::string>("tool_input"), Not(HasSubstr(token_part)));
  }
}

TEST(MessageSummaries, CutOnACharacterBoundary) {
  EXPECT_EQ(checks::summary_cut(std::string(50, 'a')), std::string(50, 'a'));
  // The limit is 50 bytes, and the dots come on top of it: 50 bytes stay whole, 51 become 50 plus
  // "...". This differs from the limits on posts and titles, which count characters.
  EXPECT_EQ(checks::summary_cut(std::string(51, 'a')), std::string(50, 'a') + "...");
  // The 50th byte falls inside "é" (bytes 50 and 51): the cut ends before it.
  const std::string text = std::string(49, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(checks::summary_cut(text), std::string(49, 'a') + "...");
  // Surrounding spaces go first and then each leading "r/", so " r/r/science " ends as "science".
  // A leading slash is not part of that prefix, and the name after it stays untouched.
  EXPECT_EQ(checks::summary_subreddit(" r/r/science "), "science");
  EXPECT_EQ(checks::summary_subreddit("/r/science"), "/r/science");
}

}  // namespace
