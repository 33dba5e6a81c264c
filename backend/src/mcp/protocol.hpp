#pragma once
// The records of the built-in MCP server: the JSON-RPC 2.0 request and reply, the params and
// result of a tool call, the advertised tool and the results of "initialize" and "tools/list".
// Optional members are left out of the written JSON when absent, never written as null.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zarvo_backend::mcp::protocol {

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "zarvo-mcp-server";
inline constexpr std::string_view kServerVersion = "0.1.0";

// Read only. "jsonrpc" must be a string (its value is not compared); "id" and "params" null or
// absent mean none. Also read from an array [jsonrpc, id, method, params?].
struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<boost::json::value> id;
  std::string method;
  std::optional<boost::json::value> params;
};
BOOST_DESCRIBE_STRUCT(JsonRpcRequest, (), (jsonrpc, id, method, params))
ZARVO_JSON_RECORD(JsonRpcRequest)

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;
};
BOOST_DESCRIBE_STRUCT(JsonRpcError, (), (code, message, data))
ZARVO_JSON_RECORD(JsonRpcError)

// Written only, compact, members in declaration order.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<boost::json::value> id;
  std::optional<boost::json::value> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<boost::json::value> id, boost::json::value result);
  static JsonRpcResponse error_reply(std::optional<boost::json::value> id, std::int64_t code,
                                     std::string message);
  static JsonRpcResponse invalid_params(std::optional<boost::json::value> id, std::string message);
  std::string to_json() const;
};
BOOST_DESCRIBE_STRUCT(JsonRpcResponse, (), (jsonrpc, id, result, error))
ZARVO_JSON_RECORD(JsonRpcResponse)

// Read only: "name" required, "arguments" optional (null: none). Also read from [name, arguments?].
struct ToolCallParams {
  std::string name;
  std::optional<boost::json::value> arguments;
};
BOOST_DESCRIBE_STRUCT(ToolCallParams, (), (name, arguments))
ZARVO_JSON_RECORD(ToolCallParams)

struct ToolContent {
  std::string type = "text";
  std::string text;
};
BOOST_DESCRIBE_STRUCT(ToolContent, (), (type, text))
ZARVO_JSON_RECORD(ToolContent)

// The outcome of one tool call: one text item; "isError" true for errors, absent otherwise.
struct ToolCallResult {
  std::vector<ToolContent> content;
  std::optional<bool> is_error;

  // The value as pretty-printed JSON text (two blanks per level).
  static ToolCallResult json(const boost::json::value& value);
  static ToolCallResult error(std::string message);
  boost::json::value to_value() const;
};
BOOST_DESCRIBE_STRUCT(ToolCallResult, (), (content, is_error))
ZARVO_JSON_RECORD(ToolCallResult)

struct Tool {
  std::string name;
  std::string description;
  boost::json::value input_schema;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (name, description, input_schema))
ZARVO_JSON_RECORD(Tool)

struct ToolsListResult {
  std::vector<Tool> tools;
};
BOOST_DESCRIBE_STRUCT(ToolsListResult, (), (tools))
ZARVO_JSON_RECORD(ToolsListResult)

struct ToolsCapability {
  bool list_changed = false;
};
BOOST_DESCRIBE_STRUCT(ToolsCapability, (), (list_changed))
ZARVO_JSON_RECORD(ToolsCapability)

struct ServerCapabilities {
  ToolsCapability tools;
};
BOOST_DESCRIBE_STRUCT(ServerCapabilities, (), (tools))
ZARVO_JSON_RECORD(ServerCapabilities)

struct ServerInfo {
  std::string name;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(ServerInfo, (), (name, version))
ZARVO_JSON_RECORD(ServerInfo)

struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;

  // The server's own: protocol "2024-11-05", no list changes, "zarvo-mcp-server" "0.1.0".
  static InitializeResult ours();
};
BOOST_DESCRIBE_STRUCT(InitializeResult, (), (protocol_version, capabilities, server_info))
ZARVO_JSON_RECORD(InitializeResult)

}  // namespace zarvo_backend::mcp::protocol
