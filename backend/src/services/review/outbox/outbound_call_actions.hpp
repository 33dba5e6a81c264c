#pragma once
// The actions that reach outside or release an outside step: "http_request" sends the proposed
// request once (through the outbound screen, every redirect hop screened too), "mcp_tool_call"
// calls one tool of the user's MCP server, "browser_login" releases a login the browser tool
// holds back.

#include <cstddef>

#include "services/review/outbox/action_context.hpp"

namespace zarvo_backend::services::outbox {

// The most of a response body an executed "http_request" keeps; a longer one is cut on a
// character boundary and followed by "...".
inline constexpr std::size_t kStoredHttpBodyBytes = 4096;

// {"body", "status"} for every status; a refused URL or hop, a failed connection or the time-out
// is a failure with the screen's or the client's text.
ActionOutcome perform_http_request(const ActionContext& ctx, const boost::json::value& input);
// The "result" of the tools/call reply, unchanged.
ActionOutcome perform_mcp_tool_call(const ActionContext& ctx, const boost::json::value& input);
// {"status": "approved"}.
ActionOutcome perform_browser_login(const ActionContext& ctx, const boost::json::value& input);

}  // namespace zarvo_backend::services::outbox
