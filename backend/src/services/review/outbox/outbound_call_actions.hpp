#pragma once
// The actions that reach outside or release an outside step: "http_request" sends the proposed
// request once (through the outbound screen, every redirect hop screened too), "mcp_tool_call"
// calls one tool of the user's MCP server, "browser_login" releases a login the browser tool
// holds back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/outbound_url.hpp"
#include "services/review/outbox/action_context.hpp"

namespace zarvo_backend::services::outbox {

// The most of a response body an executed "http_request" keeps; a longer one is cut on a
// character boundary and followed by "...".
inline constexpr std::size_t kStoredHttpBodyBytes = 4096;

// What an "http_request" input asks for: POST, PUT, PATCH or DELETE (any case), else GET; the
// URL (empty when absent); each header whose value is a string and whose name and value are
// valid; the body's JSON text when the input has one (null included), typed application/json
// unless a header types it.
struct HttpActionRequest {
  std::string url;
  outbound_url::FetchRequest request;
};
HttpActionRequest read_http_action(const boost::json::value& input);

// The stored text of a response body of which `kept` was read (at most a few bytes past the
// stored part) out of `total` bytes: UTF-8 by its declared charset (undecodable bytes and NUL
// become U+FFFD), at most kStoredHttpBodyBytes on a character boundary, followed by "..." when
// the body was longer.
std::string stored_http_body(std::string_view kept, std::uint64_t total, std::string_view content_type);

// {"body", "status"} for every status; a refused URL or hop, a failed connection or the time-out
// is a failure with the screen's or the client's text.
ActionOutcome perform_http_request(const ActionContext& ctx, const boost::json::value& input);
// The "result" of the tools/call reply, unchanged.
ActionOutcome perform_mcp_tool_call(const ActionContext& ctx, const boost::json::value& input);
// {"status": "approved"}.
ActionOutcome perform_browser_login(const ActionContext& ctx, const boost::json::value& input);

}  // namespace zarvo_backend::services::outbox
