// The streamable-HTTP transport: one POST per message, the reply as a JSON body or as an
// event in a Server-Sent Events stream.

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "error.hpp"
#include "models/agent_config/mcp_server.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "services/mcp/mcp_client.hpp"

namespace zarvo_backend::services::mcp_client {

namespace {

namespace json = boost::json;
namespace hc = platform::http_client;
using Clock = std::chrono::steady_clock;
using error::AppError;

std::string http_trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Bytes are compared as unsigned, since a plain char may be negative above 0x7F. An empty text
// passes, so callers that need content check for it themselves.
bool visible_ascii(std::string_view v, bool allow_tab) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u <= 0x7E) || (allow_tab && c == '\t'))) return false;
  }
  return true;
}

// Accepts the token characters HTTP allows in a field name: "X-Api_Key" passes, while "X Key",
// "X:Key" and an empty name do not.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool token = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// A line break would end the header early and start another; other bytes except NUL pass,
// non-ASCII ones included.
bool header_value_ok(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// What one POST brought back.
struct Exchange {
  std::optional<hc::ResponseHead> head;
  bool event_stream = false;
  std::string body;                  // a plain or an error body
  std::optional<json::value> reply;  // the event-stream reply
  bool over_limit = false;
};

}  // namespace

std::unique_ptr<HttpMcpConnection> HttpMcpConnection::connect(const models::mcp_server::McpServer& server,
                                                              const CallBounds& bounds) {
  std::string url = server.url ? http_trim(*server.url) : std::string();
  if (url.empty()) throw AppError::bad_request("this http MCP server has no URL configured");
  std::unique_ptr<HttpMcpConnection> c(new HttpMcpConnection);
  c->url_ = std::move(url);
  c->headers_ = string_map(server.headers);
  // The silence limit is fixed here for this connection's life, while `post` reads the size limit
  // anew for each message.
  c->client_.emplace(hc::ClientOptions{.read_timeout = client_limits().response_timeout});
  json::object client_info;
  client_info["name"] = "zarvo";
  client_info["version"] = "0.1.0";
  json::object params;
  params["capabilities"] = json::object();
  params["clientInfo"] = std::move(client_info);
  params["protocolVersion"] = "2025-06-18";
  // The order matters: request() also stores the session id from this answer, and the version must
  // be stored before the notification, so that request_headers sends both from then on. A reply
  // without a string version keeps the default.
  json::value result = c->request("initialize", params, bounds);
  if (const auto* obj = result.if_object())
    if (const auto* v = obj->if_contains("protocolVersion"); v && v->is_string())
      c->protocol_version_ = std::string(v->get_string());
  c->notify("notifications/initialized", json::object(), bounds);
  return c;
}

std::vector<std::pair<std::string, std::string>> HttpMcpConnection::request_headers() const {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("Accept", "application/json, text/event-stream");
  h.emplace_back("MCP-Protocol-Version", protocol_version_);
  h.emplace_back("Content-Type", "application/json");
  if (session_id_) h.emplace_back("Mcp-Session-Id", *session_id_);
  for (const auto& [name, value] : headers_) {
    // Checked for each message, so a bad header of the row already fails the first request and
    // connect returns no connection. The texts give the header's name only, as its value may be an
    // access token.
    if (!header_name_ok(name))
      throw AppError::internal(fmt::format("MCP HTTP request failed: invalid header name '{}'", name));
    if (!header_value_ok(value))
      throw AppError::internal(fmt::format("MCP HTTP request failed: invalid value of header '{}'", name));
    h.emplace_back(name, value);
  }
  return h;
}

namespace {

// Posts `text`. With a request id the answer is read (an event stream up to the reply);
// without one only its head is waited for. The call's deadline holds however the server
// answers, and its stop token ends the transfer.
Exchange post(const hc::Client& client, const std::string& url,
              std::vector<std::pair<std::string, std::string>> headers, const std::string& text,
              std::optional<std::int64_t> id, std::string_view method, const CallBounds& bounds) {
  const auto limits = client_limits();
  hc::Request req{.method = "POST", .url = url, .headers = std::move(headers), .body = text};
  const auto overall = bounds.deadline;
  Exchange ex;
  std::optional<SseReplyReader> sse;
  hc::StreamCallbacks callbacks;
  callbacks.on_head = [&](const hc::ResponseHead& head) {
    ex.head = head;
    // A notification needs no more than the head; returning false ends the transfer, which comes
    // back below as an Aborted error.
    if (!id) return false;
    auto type = head.header("content-type");
    std::string_view ct = type && visible_ascii(*type, true) ? *type : std::string_view();
    // Only a 2xx answer is read as events: 200 with "text/event-stream; charset=utf-8" starts the
    // reader, while a 500 of the same type is collected in `body` for the error text.
    ex.event_stream =
        head.status >= 200 && head.status <= 299 && ct.find("text/event-stream") != std::string_view::npos;
    if (ex.event_stream) sse.emplace(*id, limits.max_message_bytes);
    return true;
  };
  callbacks.on_data = [&](std::string_view block) {
    if (sse) {
      ex.reply = sse->feed(block);
      if (sse->overflowed()) ex.over_limit = true;
      // Stops at the reply, since a server may keep the stream open after it.
      return !ex.reply && !ex.over_limit;
    }
    // Tested before appending, so `body` never grows past the limit and a body of exactly that
    // size is still accepted.
    if (ex.body.size() + block.size() > limits.max_message_bytes) {
      ex.over_limit = true;
      return false;
    }
    ex.body.append(block);
    return true;
  };
  // Gives the same moment however often it is asked, so data that keeps arriving does not extend
  // the call.
  callbacks.deadline = [&]() -> std::optional<Clock::time_point> { return overall; };
  try {
    client.stream(req, callbacks, bounds.stop);
  } catch (const hc::Error& e) {
    using K = hc::Error::Kind;
    if (e.kind() == K::Stopped)
      throw AppError::internal(fmt::format("MCP request '{}' was cancelled", method));
    // Aborted is what the callbacks' own `false` leads to, so with one of these conditions it is
    // an expected end. This test must come before the branches on `head` and `event_stream`, which
    // would report it as a failure.
    if (e.kind() == K::Aborted && (ex.reply || ex.over_limit || (!id && ex.head))) {
      // ended by us: the reply is there, a limit was passed, or a notification was delivered
    } else if (e.kind() == K::Deadline) {
      // The deadline may have been partly used by earlier steps of the same call, so the request
      // can have run for less than the limit named here.
      throw AppError::internal(
          fmt::format("MCP server gave no reply to '{}' within the {} limit of a request", method,
                      describe_duration(limits.request_limit)));
    } else if (e.kind() == K::Refused) {
      // The server's URL names this program itself: the user's to mend, so answered with why.
      throw AppError::bad_request(std::string("MCP HTTP request failed: ") + e.what());
    } else if (!ex.head) {
      if (e.kind() == K::Timeout) throw AppError::internal("MCP HTTP request timed out");
      throw AppError::internal(std::string("MCP HTTP request failed: ") + e.what());
    } else if (ex.event_stream) {
      if (e.kind() == K::Timeout)
        throw AppError::internal(fmt::format("MCP server timed out streaming '{}'", method));
      throw AppError::internal(std::string("reading MCP SSE stream: ") + e.what());
    } else if (e.kind() == K::Timeout && ex.head->status >= 200 && ex.head->status <= 299) {
      // A timeout within a 2xx body fails here. Other read failures fall through with a partial
      // body, which request() then parses or quotes, depending on the status.
      throw AppError::internal(fmt::format("MCP '{}' response wasn't JSON: {}", method, e.what()));
    }
    // An error body that could not be read whole counts as what arrived of it.
  }
  if (ex.over_limit)
    throw AppError::internal(fmt::format("MCP server's answer to '{}' is over the {} limit", method,
                                         describe_bytes(limits.max_message_bytes)));
  return ex;
}

}  // namespace

json::value HttpMcpConnection::request(std::string_view method, const json::value& params,
                                       const CallBounds& bounds) {
  // Taken before sending, so a request that fails uses up its number and no later one repeats it.
  const std::int64_t id = next_id_++;
  Exchange ex = post(*client_, url_, request_headers(), message_text(id, method, params), id, method, bounds);
  // The errors `post` swallows all come after a head, and a transfer that ends normally is taken
  // to have brought one.
  const auto& head = *ex.head;
  // Done before the status check, so an error answer can renew the session id too; an empty or
  // unprintable one leaves the old in place.
  if (auto sid = head.header("mcp-session-id"); sid && !sid->empty() && visible_ascii(*sid, true))
    session_id_ = std::string(*sid);
  if (head.status < 200 || head.status > 299) {
    std::string detail = ex.body.empty() ? std::string() : ": " + truncate(ex.body, 300);
    throw AppError::internal(
        fmt::format("MCP server returned HTTP {} for '{}'{}", head.status, method, detail));
  }
  if (ex.event_stream) {
    if (!ex.reply)
      throw AppError::internal(fmt::format("MCP SSE stream ended before a response to '{}'", method));
    return extract_result(*ex.reply, method);
  }
  // A plain body answers this POST alone, so its id is not compared with `id`.
  json::value body;
  try {
    body = platform::json::parse_value(ex.body);
  } catch (const std::exception& e) {
    throw AppError::internal(fmt::format("MCP '{}' response wasn't JSON: {}", method, e.what()));
  }
  return extract_result(body, method);
}

void HttpMcpConnection::notify(std::string_view method, const json::value& params, const CallBounds& bounds) {
  // Returns once the head is there; its status is not looked at, so an HTTP error answer does not
  // make the call fail.
  post(*client_, url_, request_headers(), message_text(std::nullopt, method, params), std::nullopt, method,
       bounds);
}

std::vector<McpToolDef> HttpMcpConnection::list_tools(const CallBounds& bounds) {
  return read_tools_list(request("tools/list", json::object(), bounds));
}

json::value HttpMcpConnection::call_tool(std::string_view name, const json::value& arguments,
                                         const CallBounds& bounds) {
  json::object params;
  params["arguments"] = arguments;
  params["name"] = name;
  // A tool's own failure, which MCP reports inside the result, is returned to the caller like any
  // other result; a JSON-RPC "error" throws.
  return request("tools/call", params, bounds);
}

}  // namespace zarvo_backend::services::mcp_client
