// The built program driven over HTTP as a user drives it: a local provider pointed at a
// scripted OpenAI-compatible server whose model calls http_request, against small APIs on
// loopback addresses; once with 127.0.0.1 allowed and once without the allow-list.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

#include "support/desktop_process.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace sse = zarvo_test::openai_sse;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// A model turn that calls `tool` with `args`.
Reply call_reply(const std::string& tool, const bj::object& args) {
  return Reply::sse({sse::tool_calls({{0, "call_" + tool, tool, bj::serialize(args)}}),
                     sse::finish("tool_calls"), std::string(sse::kDone)});
}

// The content of the tool result event in a turn's event stream.
std::string tool_result_of(const std::string& stream) {
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    boost::system::error_code ec;
    bj::value event = bj::parse(line.substr(6), ec);
    if (!ec && event.is_object() && event.at("type") == "tool_result")
      return std::string(event.at("content").as_string());
  }
  return "(no tool result)";
}

class WebToolsRun : public ::testing::Test {
 protected:
  // Starts the program on the folder's home and opens a conversation on the fake model.
  void start(const zarvo_test::EnvChanges& extra) {
    // After a tool result the model closes its turn with text, and a request without tools (the
    // conversation's compaction) gets a summary; otherwise it makes the queued call.
    llm_.set_responder([](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
      boost::system::error_code ec;
      bj::value body = bj::parse(r.body, ec);
      const bj::value* messages =
          !ec && body.is_object() ? body.as_object().if_contains("messages") : nullptr;
      const bool closing = messages && messages->is_array() && !messages->as_array().empty() &&
                           messages->as_array().back().at("role") == "tool";
      if (closing || (messages && !body.as_object().contains("tools")))
        return Reply::sse({sse::text("done"), sse::finish("stop"), std::string(sse::kDone)});
      return std::nullopt;
    });
    desktop_ = std::make_unique<zarvo_test::DesktopProcess>(zarvo_test::headless_env(dir_.path, extra));
    ASSERT_TRUE(desktop_->wait_for_health(3min)) << desktop_->output();
    if (session_.empty()) {
      auto provider = zarvo_test::http_request(
          "POST", desktop_->url("/api/llm/local-providers"), {{"Content-Type", "application/json"}},
          bj::serialize(bj::object{
              {"name", "fake"}, {"kind", "custom"}, {"base_url", llm_.url("/v1")}, {"model", "m"}}));
      ASSERT_EQ(provider.status, 200) << provider.body;
      auto conversation = zarvo_test::http_request(
          "POST", desktop_->url("/api/agent/conversations"), {{"Content-Type", "application/json"}},
          bj::serialize(bj::object{{"provider_kind", "local"},
                                   {"local_provider_id", bj::parse(provider.body).at("id")},
                                   {"model", "m"}}));
      ASSERT_EQ(conversation.status, 200) << conversation.body;
      session_ = std::string(bj::parse(conversation.body).at("session_id").as_string());
    }
  }
  // One chat turn whose model calls the tool; the tool result it was sent.
  std::string turn(const std::string& tool, const bj::object& args) {
    llm_.push(call_reply(tool, args));
    auto answer = zarvo_test::http_request(
        "POST", desktop_->url("/api/agent/conversations/" + session_ + "/message"),
        {{"Content-Type", "application/json"}}, bj::serialize(bj::object{{"message", "go"}}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return tool_result_of(answer.body);
  }

  zarvo_test::TempDir dir_{zarvo_test::TempDir::InMemory{}};
  FakeLlmServer llm_;
  std::unique_ptr<zarvo_test::DesktopProcess> desktop_;
  std::string session_;
};

TEST_F(WebToolsRun, TheAllowListOpensLoopbackForTestsAndNothingElse) {
  FakeLlmServer api;
  FakeLlmServer beyond({.address = "127.0.0.2"});
  beyond.set_fallback(Reply::text(200, "never"));
  start({{"ZARVO_OUTBOUND_ALLOW_CIDRS", "127.0.0.1/32"}});
  EXPECT_EQ(desktop_->lines_with("Outbound allow-list: 1 range(s)").size(), 1u) << desktop_->output();

  // A GET: status, the passed headers and a cut body (the result is under the stored size).
  api.push(Reply::text(200, std::string(3000, 'a'), "text/plain")
               .header("Retry-After", "3")
               .header("X-Other", "no"));
  auto got = bj::parse(turn("http_request", {{"method", "GET"}, {"url", api.url("/items")}})).as_object();
  EXPECT_EQ(got.at("status"), 200);
  EXPECT_EQ(got.at("headers"), (bj::object{{"content-type", "text/plain"}, {"retry-after", "3"}}));
  EXPECT_EQ(got.at("body").as_string().size(), 3000u);

  // A POST waits for approval: the API sees nothing.
  auto queued =
      bj::parse(turn("http_request", {{"method", "POST"}, {"url", api.url("/hooks")}, {"body", {{"a", 1}}}}));
  EXPECT_EQ(queued.at("status"), "pending_approval");
  EXPECT_EQ(api.requests().size(), 1u);

  // A redirect beyond the allow-list ends the call; the second server sees no connection.
  api.push(Reply::text(302, "").header("Location", beyond.url("/secret")));
  EXPECT_EQ(turn("http_request", {{"method", "GET"}, {"url", api.url("/go")}}),
            "Request failed: redirect to " + beyond.url("/secret") +
                " refused: requests to private/internal IP 127.0.0.2 are not allowed");
  EXPECT_EQ(beyond.connections(), 0);

  // The backend's own name stays refused.
  EXPECT_EQ(
      turn("http_request",
           {{"method", "GET"}, {"url", "http://localhost:" + std::to_string(desktop_->port()) + "/api/me"}}),
      "Invalid input: requests to localhost are not allowed");

  // Without the variable the same GET is refused naming the address.
  desktop_->signal(SIGTERM);
  ASSERT_EQ(desktop_->wait_exit(2min), 0) << desktop_->output();
  start({});
  EXPECT_EQ(turn("http_request", {{"method", "GET"}, {"url", api.url("/items")}}),
            "Invalid input: requests to private/internal IP 127.0.0.1 are not allowed");
  EXPECT_EQ(api.requests().size(), 2u);
  desktop_->kill9();
  EXPECT_FALSE(desktop_->running());
}

}  // namespace
