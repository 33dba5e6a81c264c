// The outbound call actions through the approve route: what a real server on 127.0.0.1 receives
// of an "http_request" (method, headers, body), the stored answer (every status executed, the
// body cut at 4096 bytes), the outbound screen on the first hop and on each redirect, the
// time-out of a silent server, approvals that wait without a handler slot, and "mcp_tool_call"
// against the npm MCP server over stdio.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "backend/executor_wait.hpp"
#include "backend/mcp/mcp_test_support.hpp"
#include "backend/review/outbox/outbox_support.hpp"
#include "long_work.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/mcp/process_pool.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace zarvo_outbox_test;
using namespace std::chrono_literals;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Queues an outbound call, approves it over HTTP and compares the stored outcome with what a local
// fake server recorded. The approval answers 200 even when the call itself fails, so success is
// read from "execution_success" and from the row under "action", whose "execution_result" or
// "execution_error" holds the details. The server's request count shows how many calls really went
// out, which is how a refusal before connecting is told from a failed call. The stalled-approvals
// test restarts the backend with a longer time-out and therefore needs an idle executor first.
class OutboxCallActions : public OutboxSuite {
 protected:
  // The approval's answer: the row after it and whether it was executed.
  bj::object approved(const std::string& tool, bj::value input) const {
    auto a = approve(queue(tool, std::move(input)));
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a).as_object();
  }
};

TEST_F(OutboxCallActions, HttpRequestSendsTheMethodHeadersAndBodyAsStored) {
  FakeLlmServer target;
  target.set_fallback(Reply::json(200, R"({"ok":1})"));
  struct Case {
    bj::object input;
    std::string method;
    // The two empty values mean different things: without a body the check is skipped, while an
    // empty content type is compared and demands that the header is absent.
    std::optional<std::string> body, content_type;
  };
  // A lower-case method is sent in capitals, while HEAD and a method that is no string become GET.
  // A body of null counts as present and goes out as the four letters "null"; a missing body sends
  // no content type. A string body is sent as JSON, quotes included, and a Content-Type given by
  // the caller replaces the default one.
  const std::vector<Case> cases = {
      {{{"method", "post"}, {"body", bj::object{{"a", 1}}}}, "POST", R"({"a":1})", "application/json"},
      {{{"method", "HEAD"}}, "GET", std::nullopt, std::nullopt},
      {{}, "GET", std::nullopt, std::nullopt},
      {{{"method", "delete"}, {"body", nullptr}}, "DELETE", "null", "application/json"},
      {{{"method", "PATCH"}, {"body", "x"}, {"headers", bj::object{{"Content-Type", "text/plain"}}}},
       "PATCH",
       R"("x")",
       "text/plain"},
      {{{"method", 7}}, "GET", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto input = cases[i].input;
    input["url"] = target.url("/case/" + std::to_string(i));
    auto answer = approved("http_request", input);
    EXPECT_EQ(answer.at("execution_success"), true) << i;
    // The server's JSON is kept as text under "body" and is not parsed into the result.
    EXPECT_EQ(answer.at("action").at("execution_result"),
              (bj::object{{"body", R"({"ok":1})"}, {"status", 200}}));
    // One more request per case proves that an approval calls the server exactly once; the
    // assertion also keeps back() from being used on an empty list.
    ASSERT_EQ(target.requests().size(), i + 1);
    const auto seen = target.requests().back();
    EXPECT_EQ(seen.method, cases[i].method) << i;
    EXPECT_EQ(seen.target, "/case/" + std::to_string(i));
    if (cases[i].body) {
      EXPECT_EQ(seen.body, *cases[i].body) << i;
    }
    EXPECT_EQ(seen.header("content-type"), cases[i].content_type) << i;
  }

  // A header of a number value or with a blank in its name is left out; the others go.
  auto answer = approved(
      "http_request",
      bj::object{{"url", target.url("/h")},
                 {"headers",
                  bj::object{{"X-Token", "abc"}, {"X-Count", 3}, {"Bad Name", "v"}, {"X-Line", "a\nb"}}}});
  EXPECT_EQ(answer.at("execution_success"), true);
  const auto seen = target.requests().back();
  EXPECT_EQ(seen.header("x-token"), "abc");
  EXPECT_FALSE(seen.header("x-count"));
  // A line break in a value would start a new header line on the wire, so this header is dropped
  // too while the call still succeeds.
  EXPECT_FALSE(seen.header("x-line"));
  for (const auto& [name, value] : seen.headers) EXPECT_EQ(name.find(' '), std::string::npos);
}

TEST_F(OutboxCallActions, EveryStatusIsExecutedAndLongBodiesAreCut) {
  FakeLlmServer target;
  // The two-byte character takes bytes 4096 and 4097, so a cut at 4096 would keep half of it. The
  // expected body therefore stops at 4095 bytes, before the "...".
  const std::string cut_in_char = std::string(4095, 'b') + "\xC3\xA9" + "tail";
  struct Case {
    Reply reply;
    int status;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({Reply::text(500, "boom"), 500, "boom"});
  cases.push_back({Reply::text(404, ""), 404, ""});
  cases.push_back({Reply::text(200, std::string(4096, 'a')), 200, std::string(4096, 'a')});
  // One byte over the limit is enough for a cut: 4096 bytes stay and "..." is added on top, giving
  // 4099. The case before it, at exactly 4096, is stored unchanged.
  cases.push_back({Reply::text(200, std::string(4097, 'a')), 200, std::string(4096, 'a') + "..."});
  cases.push_back({Reply::text(201, std::string(5000, 'z')), 201, std::string(4096, 'z') + "..."});
  cases.push_back({Reply::text(200, cut_in_char), 200, std::string(4095, 'b') + "..."});
  // The explicit length keeps the NUL, at which a plain literal would end. The expected text is
  // split in two because "\xBD" followed directly by "b" would be read as one longer hex escape.
  cases.push_back({Reply::text(200, std::string("a\0b", 3)), 200,
                   "a\xEF\xBF\xBD"
                   "b"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    target.push(cases[i].reply);
    auto answer = approved("http_request", bj::object{{"url", target.url("/s")}});
    EXPECT_EQ(answer.at("execution_success"), true) << i;
    EXPECT_EQ(answer.at("action").at("status"), "executed");
    EXPECT_EQ(answer.at("action").at("execution_result"),
              (bj::object{{"body", cases[i].body}, {"status", cases[i].status}}))
        << i;
  }
}

TEST_F(OutboxCallActions, TheScreenRefusesTheUrlAndEveryRedirectHopBeforeAConnection) {
  // 127.0.0.2 is outside the allow-list: a private address.
  FakeLlmServer refused({.address = "127.0.0.2"});
  refused.set_fallback(Reply::text(200, "secret"));
  FakeLlmServer first;
  // The first server is allowed and answers with a redirect to the refused one, so the refusal can
  // come from the second hop alone.
  first.set_fallback(Reply::text(302, "").header("Location", refused.url("/admin")));

  auto redirected =
      approved("http_request", bj::object{{"method", "POST"}, {"url", first.url("/go")}, {"body", 1}});
  EXPECT_EQ(redirected.at("execution_success"), false);
  EXPECT_EQ(redirected.at("action").at("status"), "failed");
  const std::string error(redirected.at("action").at("execution_error").as_string());
  EXPECT_NE(error.find("127.0.0.2"), std::string::npos) << error;
  // The first hop was really made, once; the screen stopped the call on the redirect's target and
  // not on the URL that was queued.
  EXPECT_EQ(first.requests().size(), 1u);

  // The URL edited while pending is screened at approval too.
  const Uuid id = queue("http_request", bj::object{{"url", first.url("/fine")}});
  ASSERT_EQ(
      call("PATCH", "/" + id.str(), bj::serialize(bj::object{{"tool_input", {{"url", refused.url("/x")}}}}))
          .status,
      200);
  auto edited = approve(id);
  EXPECT_EQ(json(edited).at("action").at("execution_error"),
            "requests to private/internal IP 127.0.0.2 are not allowed");
  // Covers both attempts above, the redirect and the edited URL: neither opened a request to the
  // refused address.
  EXPECT_EQ(refused.requests().size(), 0u);

  const std::pair<std::string, std::string> bad_urls[] = {
      {"", "invalid URL: "},
      {"ftp://example.com/", "unsupported scheme 'ftp'. Only http and https are allowed"},
      {"http://localhost:1/", "requests to localhost are not allowed"},
  };
  for (const auto& [url, text] : bad_urls) {
    auto answer = approved("http_request", bj::object{{"url", url}});
    EXPECT_EQ(answer.at("execution_success"), false) << url;
    const std::string stored(answer.at("action").at("execution_error").as_string());
    // Compares the start of the stored text, so whatever follows "invalid URL: " for the empty URL
    // is left open.
    EXPECT_EQ(stored.rfind(text, 0), 0u) << stored;
  }
}

TEST_F(OutboxCallActions, ASilentServerFailsTheRowAtTheTimeOut) {
  FakeLlmServer silent;
  silent.set_fallback(Reply::silence());
  const Uuid id = queue("http_request", bj::object{{"url", silent.url("/slow")}});
  const auto started = std::chrono::steady_clock::now();
  auto a = approve(id);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json(a).at("execution_success"), false);
  EXPECT_EQ(json(a).at("action").at("status"), "failed");
  EXPECT_FALSE(json(a).at("action").at("execution_error").as_string().empty());
  // Just a lower bound: it shows that the call waited for its limit, less a small slack, and did
  // not fail early for another reason. An upper bound would depend on the machine's speed.
  EXPECT_GE(took, http_limit() - zarvo_test::kCurlLimitSlack);
  EXPECT_EQ(status_of(id), "failed");
}

TEST_F(OutboxCallActions, SeventeenStalledApprovalsLeaveTheHandlersFree) {
  // Leftover work would hold some of the sixteen places, and the wait for sixteen requests below
  // could then not be met.
  ASSERT_TRUE(zarvo_backend_test::wait_until_idle(zarvo_backend::long_work::general()))
      << "work of an earlier test still runs on the executor";
  // The peer holds every call until the test lets go, and the calls' own time-out is far
  // longer than the test: none can end before the checks below, however slow the machine.
  start_backend(std::chrono::minutes(2));
  FakeLlmServer held;
  std::promise<void> release;
  // Shared, because the reply callback keeps a copy and many held connections wait on the same
  // release at once.
  std::shared_future<void> released = release.get_future().share();
  // The bytes sent after the release are no HTTP answer, so every one of these calls ends as
  // "failed", which the final loop expects.
  held.set_fallback(Reply::raw({"not an answer"}).before_each([released](std::size_t) { released.wait(); }));
  std::vector<Uuid> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(queue("http_request", bj::object{{"url", held.url("/p")}}));
  std::vector<std::future<zarvo_test::HttpAnswer>> pending;
  // The id is captured by value because the loop variable changes while the approvals are still
  // running in their own threads.
  for (const auto& id : ids)
    pending.push_back(std::async(std::launch::async, [&, id] { return approve(id); }));
  // Lets the peer go on every way out of the test, before the calls and the peer are waited for.
  struct LetGo {
    std::promise<void>& release;
    bool done = false;
    void now() {
      // The promise accepts one value; a second set_value would throw, and from the destructor
      // that would end the program. The flag lets now() be called by hand and again on
      // destruction.
      if (!std::exchange(done, true)) release.set_value();
    }
    ~LetGo() { now(); }
  } let_go{release};
  // Sixteen run at once on the executor of deferred work, the seventeenth waits for a place
  // holding no slot; another request still finds a handler.
  ASSERT_TRUE(held.wait_for_requests(16, 30s));
  auto me = zarvo_test::http_request("GET", backend_->url("/api/me"));
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(held.requests().size(), 16u) << "more calls ran at once than the executor has places";
  // A zero wait that times out shows that the approval is still open. It holds for the seventeenth
  // too, so it was neither refused nor answered early while waiting for a place.
  for (auto& p : pending) EXPECT_EQ(p.wait_for(0s), std::future_status::timeout);
  let_go.now();
  for (auto& p : pending) {
    auto a = p.get();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json(a).at("action").at("status"), "failed");
  }
  // Once places came free, the waiting approval made its call as well, and no call was repeated.
  EXPECT_EQ(held.requests().size(), 17u);
}

TEST_F(OutboxCallActions, McpToolCallRunsTheServersToolOnce) {
  auto bad = approved("mcp_tool_call", bj::object{{"mcp_server_id", "nope"}, {"tool_name", "echo"}});
  EXPECT_EQ(bad.at("action").at("execution_error"), "mcp_tool_call: missing or invalid 'mcp_server_id'");
  auto absent = approved("mcp_tool_call", bj::object{{"tool_name", "echo"}});
  EXPECT_EQ(absent.at("action").at("execution_error"), "mcp_tool_call: missing or invalid 'mcp_server_id'");
  // The server id is well formed but unknown, yet the error is about the tool's name: both
  // arguments are checked before the server is looked up.
  auto no_tool = approved("mcp_tool_call", bj::object{{"mcp_server_id", Uuid::v4().str()}, {"tool_name", 3}});
  EXPECT_EQ(no_tool.at("action").at("execution_error"), "mcp_tool_call: missing 'tool_name'");
  auto unknown =
      approved("mcp_tool_call", bj::object{{"mcp_server_id", Uuid::v4().str()}, {"tool_name", "echo"}});
  EXPECT_EQ(unknown.at("action").at("execution_error"), "Not found: not found");
  EXPECT_EQ(unknown.at("execution_success"), false);

  // The argument errors above need no peer and are tested on every machine; from here on the real
  // MCP server is required.
  if (!zarvo_mcp_test::have_peers()) GTEST_SKIP() << "the npm test peers are not installed";
  zarvo_auth_test::ScopedEnv key{"ENCRYPTION_KEY", "c2VjcmV0LWtleS1vZi10aGUtYmFja2VuZC0zMmJ5dGU="};
  zarvo_backend::models::mcp_server::CreateMcpServerRequest r;
  r.name = "everything";
  r.command = "node";
  r.args = bj::array{bj::value(zarvo_mcp_test::everything_index()), "stdio"};
  const auto server = zarvo_backend::services::mcp_server_service::create_mcp_server(pool(), user_, r);
  auto echoed = approved("mcp_tool_call", bj::object{{"mcp_server_id", server.mcp_server_id.str()},
                                                     {"tool_name", "echo"},
                                                     {"arguments", {{"message", "from the outbox"}}},
                                                     {"namespaced_name", "everything__echo"}});
  EXPECT_EQ(echoed.at("execution_success"), true) << echoed;
  const auto& result = echoed.at("action").at("execution_result");
  const auto& content = result.at("content").as_array();
  ASSERT_FALSE(content.empty()) << result;
  EXPECT_EQ(content.at(0).at("type"), "text");
  // Searches for the message inside the text, since the server may put words of its own around
  // what it echoes.
  EXPECT_NE(std::string(content.at(0).at("text").as_string()).find("from the outbox"), std::string::npos)
      << result;
  // A NUL in the server's answer, which a JSONB value cannot hold, is stored as U+FFFD.
  auto nul = approved("mcp_tool_call", bj::object{{"mcp_server_id", server.mcp_server_id.str()},
                                                  {"tool_name", "echo"},
                                                  {"arguments", {{"message", std::string("a\0b", 3)}}}});
  EXPECT_EQ(nul.at("action").at("status"), "executed") << nul;
  const std::string text(nul.at("action").at("execution_result").at("content").at(0).at("text").as_string());
  EXPECT_NE(text.find("a\xEF\xBF\xBD"
                      "b"),
            std::string::npos)
      << text;
  // The pool belongs to the whole process, so it is emptied here to keep this test's server from
  // staying in it for later tests.
  zarvo_backend::services::mcp_process_pool::global_pool()->clear();
}

}  // namespace
