// The agent tool http_request against real servers on loopback addresses and the real
// outbox: what the model is told, what the server sees, and what never leaves.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/tools/web/http_request.hpp"
#include "platform/pg.hpp"
#include "support/fake_llm_server.hpp"
#include "support/pg_harness.hpp"
#include "support/refusing_port.hpp"

namespace {

using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace web = zarvo_backend::agent::tools::web;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_backend::agent::tools::http_request::HttpRequestTool;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

web::WebToolSettings http_settings() {
  web::WebToolSettings s;
  s.outbound.allow = platform::net::parse_cidr_list("127.0.0.1/32");
  return s;
}

// The tool's answer: its result, or the display text of the ToolError it threw.
struct Outcome {
  // Filled when the call returned, even if the result is itself marked as an error. It stays empty
  // when a ToolError was thrown, and then the error text is set instead.
  std::optional<ToolResult> result;
  std::string error;
  // Needs a result whose content is a JSON object. Without a result the dereference is undefined,
  // and on plain texts such as "Request timed out after 2s" the parse throws, so tests check the
  // outcome first where a failure is likely.
  bj::object json() const { return bj::parse(result->content).as_object(); }
};

// Two kinds of failure stay apart here: refused arguments arrive as a thrown ToolError, while a
// failed transfer is a returned result with its error flag set.
Outcome run_http(const HttpRequestTool& tool, bj::value args, const ToolContext& ctx = {}) {
  Outcome out;
  try {
    out.result = tool.call(std::move(args), ctx);
  } catch (const ToolError& e) {
    out.error = e.display();
  }
  return out;
}

// The database suite is needed by the approval test, which lets the tool write to the outbox and
// reads the row back.
class HttpRequestToolTest : public zarvo_test::DatabaseSuite {
 protected:
  HttpRequestTool tool_{http_settings()};
};

TEST_F(HttpRequestToolTest, ArgumentsAreCheckedInOrderWithTheTextsTheModelReads) {
  HttpRequestTool strict{web::WebToolSettings{}};
  // The rows follow the order of the checks: method, presence of the URL, its form, its scheme,
  // then its host. The second row has a faulty url as well but must complain about the method.
  // Hosts are judged by meaning and not by spelling: capitals do not hide localhost, and the short
  // form 127.1 is read as 127.0.0.1.
  const std::pair<bj::value, std::string> cases[] = {
      {bj::object{}, "Invalid input: missing 'method'"},
      {bj::object{{"url", 5}}, "Invalid input: missing 'method'"},
      {bj::object{{"method", "head"}, {"url", "http://a.b/"}},
       "Invalid input: unsupported method 'HEAD'. Use GET, POST, PUT, DELETE, or PATCH"},
      {bj::object{{"method", "get"}}, "Invalid input: missing 'url'"},
      {bj::object{{"method", "GET"}, {"url", "no url"}}, "Invalid input: invalid URL: mismatch"},
      {bj::object{{"method", "GET"}, {"url", "ftp://a.b/"}},
       "Invalid input: unsupported scheme 'ftp'. Only http and https are allowed"},
      {bj::object{{"method", "GET"}, {"url", "http://LOCALHOST:3013/api/me"}},
       "Invalid input: requests to localhost are not allowed"},
      {bj::object{{"method", "GET"}, {"url", "http://127.1:3013/api/me"}},
       "Invalid input: requests to private/internal IP 127.0.0.1 are not allowed"},
      {bj::object{{"method", "POST"}, {"url", "http://[::1]/"}},
       "Invalid input: requests to private/internal IP ::1 are not allowed"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(bj::serialize(args));
    // Had the tool accepted the arguments, the error text would be empty and the comparison would
    // fail.
    EXPECT_EQ(run_http(strict, args).error, expected);
  }
}

TEST_F(HttpRequestToolTest, AGetAnswersStatusTheFiveHeadersAndACutBody) {
  FakeLlmServer server;
  // 4095 ASCII bytes and a two-byte character across the 4096 line: the cut falls before it.
  std::string body = std::string(4095, 'a') + "\xC3\xA9" + std::string(100, 'b');
  server.push(Reply::text(200, body, "text/plain; charset=utf-8")
                  .header("X-RateLimit-Remaining", "41")
                  .header("Retry-After", "7")
                  .header("X-RateLimit-Reset", "caf\xC3\xA9")  // not visible ASCII: not passed on
                  .header("X-Secret", "never shown"));
  // The method is given in small letters and must reach the server as GET. The header X-Count
  // holds a number, not a string, to show that such an entry is left out without failing the call.
  auto out = run_http(tool_, bj::object{{"method", "get"},
                                        {"url", server.url("/v1/items?page=2")},
                                        {"headers", {{"Accept", "application/json"}, {"X-Count", 3}}}});
  ASSERT_TRUE(out.result) << out.error;
  ASSERT_FALSE(out.result->is_error()) << out.result->content;
  auto o = out.json();
  EXPECT_EQ(o.at("status"), 200);
  EXPECT_EQ(o.at("status_text"), "OK");
  // Names come back in lower case. X-Secret is missing because it is not among the headers passed
  // on, and X-RateLimit-Reset because its value holds bytes beyond visible ASCII.
  EXPECT_EQ(o.at("headers"), (bj::object{{"content-type", "text/plain; charset=utf-8"},
                                         {"x-ratelimit-remaining", "41"},
                                         {"retry-after", "7"}}));
  // The limit of 4096 bytes would split the two-byte character, so the cut moves back to 4095. The
  // number in the notice is the byte length of the whole body: 4095 + 2 + 100 = 4197.
  EXPECT_EQ(o.at("body").as_string(),
            std::string(4095, 'a') + "... [truncated, " + std::to_string(body.size()) + " chars total]");
  // Pretty, sorted members.
  EXPECT_EQ(out.result->content.substr(0, 12), "{\n  \"body\": ");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/items?page=2");
  EXPECT_EQ(seen[0].header("user-agent"), "ZarvoAgent/1.0");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("x-count"), std::nullopt);  // a number is skipped
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpRequestToolTest, BodiesOfExactly4096BytesComeWholeAnd404IsASuccess) {
  FakeLlmServer server;
  // The first two bodies sit on either side of the limit: 4096 bytes come whole, 4097 are cut to
  // 4096 with a notice.
  server.push(Reply::text(404, std::string(4096, 'x')));
  server.push(Reply::text(200, std::string(4097, 'y')));
  // No reason phrase is assigned to 299, so the tool must fall back to "Unknown".
  server.push(Reply::text(299, "odd").header("Content-Type", "text/plain; charset=ISO-8859-1"));
  auto whole = run_http(tool_, bj::object{{"method", "GET"}, {"url", server.url("/")}});
  ASSERT_TRUE(whole.result);
  // An HTTP error status is an answer for the model to read, not a failure of the tool.
  EXPECT_FALSE(whole.result->is_error());
  EXPECT_EQ(whole.json().at("status"), 404);
  EXPECT_EQ(whole.json().at("status_text"), "Not Found");
  EXPECT_EQ(whole.json().at("body").as_string(), std::string(4096, 'x'));
  auto cut = run_http(tool_, bj::object{{"method", "GET"}, {"url", server.url("/")}});
  EXPECT_EQ(cut.json().at("body").as_string(), std::string(4096, 'y') + "... [truncated, 4097 chars total]");
  auto unknown = run_http(tool_, bj::object{{"method", "GET"}, {"url", server.url("/")}});
  EXPECT_EQ(unknown.json().at("status_text"), "Unknown");
}

TEST_F(HttpRequestToolTest, ALatin1BodyIsDecodedByItsDeclaredCharset) {
  FakeLlmServer server;
  // The byte E9 alone is not valid UTF-8 and could not stand in the JSON result. Decoded as
  // ISO-8859-1 it becomes C3 A9.
  server.push(Reply::text(200, "caf\xE9", "text/plain; charset=ISO-8859-1"));
  auto out = run_http(tool_, bj::object{{"method", "GET"}, {"url", server.url("/")}});
  EXPECT_EQ(out.json().at("body").as_string(), "caf\xC3\xA9");
}

TEST_F(HttpRequestToolTest, AWriteUnderApprovalIsQueuedAndNeverSent) {
  FakeLlmServer server;
  const Uuid user = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  // Approval needs all three fields: the flag turns a write into a queued action, and the pool and
  // the user say where and for whom the row is stored.
  ToolContext ctx;
  ctx.db = shared_pool();
  ctx.user_id = user;
  ctx.require_approval = true;
  const std::string url = server.url("/hooks/1");
  // The body serialises to {"a":1}, the 7 bytes named in the summary. The unusable time-out is no
  // reason to refuse: the arguments are queued as they came, "post" in small letters included.
  bj::object args{{"method", "post"}, {"url", url}, {"body", {{"a", 1}}}, {"timeout_seconds", "bad"}};
  auto out = run_http(tool_, args, ctx);
  ASSERT_TRUE(out.result) << out.error;
  auto o = out.json();
  // For a queued action the status is a string; for a request that was sent it is the HTTP number.
  EXPECT_EQ(o.at("status"), "pending_approval");
  EXPECT_EQ(o.at("tool"), "http_request");
  EXPECT_EQ(o.at("message").as_string(), "External action queued for review: post " + url +
                                             " (7 bytes). Awaiting user approval in Automation > Outbox.");
  auto row =
      pool()
          .exec(
              "SELECT tool_name, display_summary, tool_input::text, status FROM pending_external_actions "
              "WHERE action_id = $1 AND user_id = $2",
              {pg::uuid(Uuid::parse(o.at("pending_action_id").as_string())), pg::uuid(user)})
          .one();
  EXPECT_EQ(row.get<std::string>(0), "http_request");
  EXPECT_EQ(row.get<std::string>(1), "post " + url + " (7 bytes)");
  // Both sides are compared as JSON values, so the member order and spacing of the stored text do
  // not matter.
  EXPECT_EQ(bj::parse(row.get<std::string>(2)), bj::value(args));
  EXPECT_EQ(row.get<std::string>(3), "pending");
  // A GET under the same context is a read and runs.
  server.push(Reply::text(200, "read"));
  EXPECT_EQ(run_http(tool_, bj::object{{"method", "GET"}, {"url", url}}, ctx).json().at("body"), "read");
  // One request in all, the GET, proves that the queued POST never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST_F(HttpRequestToolTest, WritesWithoutApprovalAreSentAndADeleteSendsNoBody) {
  FakeLlmServer server;
  // A fallback answers whenever the queue is empty, so one reply serves all three writes.
  server.set_fallback(Reply::text(201, "{}", "application/json"));
  auto post =
      run_http(tool_, bj::object{{"method", "PATCH"}, {"url", server.url("/x")}, {"body", {{"k", "v"}}}});
  ASSERT_TRUE(post.result) << post.error;
  EXPECT_EQ(post.json().at("status_text"), "Created");
  // A content type given by the caller replaces the default application/json, which the PATCH
  // above receives because it names none.
  auto typed = run_http(tool_, bj::object{{"method", "PUT"},
                                          {"url", server.url("/y")},
                                          {"headers", {{"content-type", "application/merge-patch+json"}}},
                                          {"body", bj::array{1, 2}}});
  ASSERT_TRUE(typed.result);
  // The body is dropped without an error, so the model may pass one with DELETE and still get an
  // answer.
  auto del =
      run_http(tool_, bj::object{{"method", "DELETE"}, {"url", server.url("/z")}, {"body", {{"k", "v"}}}});
  ASSERT_TRUE(del.result);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].header("content-type"), "application/merge-patch+json");
  EXPECT_EQ(seen[1].body, "[1,2]");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(HttpRequestToolTest, BadHeadersAreRefusedBeforeAnythingIsSent) {
  FakeLlmServer server;
  auto name =
      run_http(tool_, bj::object{{"method", "GET"}, {"url", server.url()}, {"headers", {{"Bad Name", "v"}}}});
  EXPECT_EQ(name.error,
            "Invalid input: invalid header name 'Bad Name': not a valid HTTP header name (a token)");
  // Let through, the line break would end X-A and make the server read "X-B: two" as a header of
  // its own.
  auto value = run_http(
      tool_, bj::object{{"method", "GET"}, {"url", server.url()}, {"headers", {{"X-A", "one\r\nX-B: two"}}}});
  EXPECT_EQ(value.error, "Invalid input: invalid header value for 'X-A': contains a control character");
  // Connections are counted, not requests, so even opening a socket before the headers are checked
  // would fail the test.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpRequestToolTest, TimeOutsAreBoundedAndNamed) {
  FakeLlmServer server;
  // The server takes the request and never answers, so the tool's own limit has to end the call.
  server.set_fallback(Reply::silence());
  auto start = std::chrono::steady_clock::now();
  auto two = run_http(tool_, bj::object{{"method", "GET"}, {"url", server.url()}, {"timeout_seconds", 2}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(two.result);
  EXPECT_TRUE(two.result->is_error());
  EXPECT_EQ(two.result->content, "Request timed out after 2s");
  // The lower bound is loosened by the slack constant because the timer may fire slightly early.
  EXPECT_GE(took, 2s - zarvo_test::kCurlLimitSlack);
  EXPECT_LT(took, 3s);
  start = std::chrono::steady_clock::now();
  // Zero means giving up at once, not waiting without limit; the bound of 500 ms tells the two
  // apart.
  auto zero = run_http(tool_, bj::object{{"method", "GET"}, {"url", server.url()}, {"timeout_seconds", 0}});
  EXPECT_EQ(zero.result->content, "Request timed out after 0s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  using zarvo_backend::agent::tools::http_request::timeout_seconds_of;
  // Only a value that is too large is clamped, so 500 becomes 120. A negative number, a fraction,
  // a string or a missing member gives the default of 30.
  EXPECT_EQ(timeout_seconds_of(bj::object{{"timeout_seconds", 500}}), 120u);
  EXPECT_EQ(timeout_seconds_of(bj::object{{"timeout_seconds", -5}}), 30u);
  EXPECT_EQ(timeout_seconds_of(bj::object{{"timeout_seconds", 2.5}}), 30u);
  EXPECT_EQ(timeout_seconds_of(bj::object{{"timeout_seconds", "10"}}), 30u);
  EXPECT_EQ(timeout_seconds_of(bj::object{}), 30u);
}

TEST_F(HttpRequestToolTest, ARefusedRedirectAndARefusedConnectionAreTransportFailures) {
  FakeLlmServer first;
  // Also a loopback address but outside the allowed /32, so the first hop is permitted and the
  // second is not.
  FakeLlmServer second({.address = "127.0.0.2"});
  first.push(Reply::text(302, "").header("Location", second.url("/admin")));
  auto redirected = run_http(tool_, bj::object{{"method", "GET"}, {"url", first.url("/go")}});
  ASSERT_TRUE(redirected.result);
  // The target of a redirect passes the same address check as the first URL; otherwise an allowed
  // server could lead the tool to a forbidden one.
  EXPECT_EQ(redirected.result->content,
            "Request failed: redirect to " + second.url("/admin") +
                " refused: requests to private/internal IP 127.0.0.2 are not allowed");
  EXPECT_EQ(second.connections(), 0);
  zarvo_test::RefusingPort closed;
  auto refused = run_http(tool_, bj::object{{"method", "GET"}, {"url", closed.url("/")}});
  ASSERT_TRUE(refused.result);
  // Only the start is compared, as the rest is the transport's own wording.
  EXPECT_TRUE(refused.result->content.starts_with("Connection failed: ")) << refused.result->content;
}

}  // namespace
