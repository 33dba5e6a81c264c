// The message route of the built-in MCP server: a posted body read as a JSON-RPC request by
// the route's own body reader, then answered by a session's dispatch. Tool calls stop at
// their params (the tools need a database). A reply must be JSON that echoes the id given.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "platform/request_readers.hpp"

namespace protocol = zarvo_backend::mcp::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  protocol::JsonRpcRequest request;
  try {
    request = platform::http::read_json_body<protocol::JsonRpcRequest>("application/json", body);
  } catch (const platform::http::Rejection&) {
    return 0;
  }
  if (request.method == "tools/call") {
    if (request.params) {
      try {
        (void)platform::json::read<protocol::ToolCallParams>(*request.params);
      } catch (const platform::json::ReadError&) {
      }
    }
    return 0;
  }
  zarvo_backend::mcp::server::McpServer server(nullptr, platform::Uuid::v4());
  auto reply = server.handle_request(request);
  if (!reply) return 0;
  auto written = boost::json::parse(reply->to_json());
  const auto* id = written.as_object().if_contains("id");
  if (request.id.has_value() != (id != nullptr)) std::abort();
  if (id && *id != *request.id) std::abort();
  return 0;
}
