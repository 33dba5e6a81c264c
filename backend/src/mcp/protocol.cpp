/*
 * Ties the MCP records to their JSON form and builds the server's replies. The macro lines map C++
 * member names to the camelCase names on the wire and say which absent members are left out. A
 * tool's outcome is first wrapped as a ToolCallResult, turned into a value, and then placed in the
 * result of a JsonRpcResponse.
 */
#include "mcp/protocol.hpp"

#include <boost/json/serialize.hpp>

#include "platform/json_record.hpp"

namespace zarvo_backend::mcp::protocol {

ZARVO_JSON_RECORD_IMPL(JsonRpcRequest, .defaults = {"params"})
ZARVO_JSON_RECORD_IMPL(JsonRpcError, .skip_if_none = {"data"})
ZARVO_JSON_RECORD_IMPL(JsonRpcResponse, .skip_if_none = {"id", "result", "error"})
ZARVO_JSON_RECORD_IMPL(ToolCallParams, .defaults = {"arguments"})
ZARVO_JSON_RECORD_IMPL(ToolContent)
ZARVO_JSON_RECORD_IMPL(ToolCallResult, .skip_if_none = {"is_error"}, .rename = {{"is_error", "isError"}})
ZARVO_JSON_RECORD_IMPL(Tool, .rename = {{"input_schema", "inputSchema"}})
ZARVO_JSON_RECORD_IMPL(ToolsListResult)
ZARVO_JSON_RECORD_IMPL(ToolsCapability, .rename = {{"list_changed", "listChanged"}})
ZARVO_JSON_RECORD_IMPL(ServerCapabilities)
ZARVO_JSON_RECORD_IMPL(ServerInfo)
ZARVO_JSON_RECORD_IMPL(InitializeResult,
                       .rename = {{"protocol_version", "protocolVersion"}, {"server_info", "serverInfo"}})

JsonRpcResponse JsonRpcResponse::success(std::optional<boost::json::value> id, boost::json::value result) {
  // Error stays unset and is therefore not written, so a reply carries either a result or an
  // error.
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::error_reply(std::optional<boost::json::value> id, std::int64_t code,
                                             std::string message) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.error = JsonRpcError{code, std::move(message), std::nullopt};
  return r;
}

JsonRpcResponse JsonRpcResponse::invalid_params(std::optional<boost::json::value> id, std::string message) {
  return error_reply(std::move(id), kInvalidParams, std::move(message));
}

std::string JsonRpcResponse::to_json() const {
  return platform::json::to_string(*this);
}

ToolCallResult ToolCallResult::json(const boost::json::value& value) {
  std::string text;
  try {
    // The value travels as a string inside a text item, not as nested JSON. If pretty printing
    // throws, the compact form is used, so the call still gets an answer.
    text = platform::json::to_string_pretty(value);
  } catch (const std::exception&) {
    text = boost::json::serialize(value);
  }
  return ToolCallResult{{ToolContent{"text", std::move(text)}}, std::nullopt};
}

// A failed tool is still a result, marked by isError; error_reply is for failures of the request
// itself.
ToolCallResult ToolCallResult::error(std::string message) {
  return ToolCallResult{{ToolContent{"text", std::move(message)}}, true};
}

boost::json::value ToolCallResult::to_value() const {
  return platform::json::write(*this);
}

InitializeResult InitializeResult::ours() {
  // The false is listChanged: the server announces no changes of its tool list.
  return InitializeResult{std::string(kProtocolVersion), ServerCapabilities{ToolsCapability{false}},
                          ServerInfo{std::string(kServerName), std::string(kServerVersion)}};
}

}  // namespace zarvo_backend::mcp::protocol
