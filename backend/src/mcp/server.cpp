/*
 * Answers one JSON-RPC request at a time by choosing a handler from the method name. Handlers
 * return complete replies that echo the request's id; an empty optional means that nothing is to
 * be sent back.
 */
#include "mcp/server.hpp"

#include <boost/json.hpp>

#include "mcp/tools.hpp"

namespace zarvo_backend::mcp::server {

using protocol::JsonRpcResponse;

std::optional<JsonRpcResponse> McpServer::handle_request(const protocol::JsonRpcRequest& request) const {
  const auto& m = request.method;
  if (m == "ping") return JsonRpcResponse::success(request.id, boost::json::object());
  if (m == "initialize") return handle_initialize(request.id);
  // A notification gets no reply, even if it carries an id.
  if (m == "notifications/initialized") return std::nullopt;
  if (m == "tools/list") return handle_tools_list(request.id);
  if (m == "tools/call") return handle_tools_call(request.id, request.params);
  // An unknown method without an id is taken as a notification and ignored; with an id it gets
  // error -32601.
  if (!request.id) return std::nullopt;
  return JsonRpcResponse::error_reply(request.id, protocol::kMethodNotFound, "Method not found");
}

JsonRpcResponse McpServer::handle_initialize(const std::optional<boost::json::value>& id) const {
  return JsonRpcResponse::success(id, platform::json::write(protocol::InitializeResult::ours()));
}

JsonRpcResponse McpServer::handle_tools_list(const std::optional<boost::json::value>& id) const {
  return JsonRpcResponse::success(
      id, platform::json::write(protocol::ToolsListResult{tools::tool_definitions()}));
}

JsonRpcResponse McpServer::handle_tools_call(const std::optional<boost::json::value>& id,
                                             const std::optional<boost::json::value>& params) const {
  if (!params) return JsonRpcResponse::invalid_params(id, "Missing params for tools/call");
  protocol::ToolCallParams call;
  try {
    // Params of the wrong shape become an invalid-params reply, so the ReadError does not reach
    // the caller.
    call = platform::json::read<protocol::ToolCallParams>(*params);
  } catch (const platform::json::ReadError& e) {
    return JsonRpcResponse::invalid_params(id, std::string("Invalid tool call params: ") + e.what());
  }
  // Whatever result the tool returns, including one marked isError, goes out as a JSON-RPC
  // success.
  return JsonRpcResponse::success(
      id, tools::handle_tool_call(*pool_, user_id_, call.name, call.arguments).to_value());
}

}  // namespace zarvo_backend::mcp::server
