#pragma once
// The JSON-RPC handler of one MCP session: bound at open time to the database pool and the
// user of the request that opened it, and never changed.

#include <memory>
#include <optional>

#include "mcp/protocol.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::mcp::server {

class McpServer {
 public:
  McpServer(std::shared_ptr<platform::pg::Pool> pool, platform::Uuid user_id)
      : pool_(std::move(pool)), user_id_(user_id) {}

  // The reply to one request; none for a notification and for an unknown method without id.
  // Methods: "ping", "initialize", "notifications/initialized", "tools/list", "tools/call";
  // any other with an id answers -32601 "Method not found". Never throws.
  std::optional<protocol::JsonRpcResponse> handle_request(const protocol::JsonRpcRequest& request) const;

  protocol::JsonRpcResponse handle_initialize(const std::optional<boost::json::value>& id) const;
  protocol::JsonRpcResponse handle_tools_list(const std::optional<boost::json::value>& id) const;
  protocol::JsonRpcResponse handle_tools_call(const std::optional<boost::json::value>& id,
                                              const std::optional<boost::json::value>& params) const;

  const platform::Uuid& user_id() const { return user_id_; }

 private:
  std::shared_ptr<platform::pg::Pool> pool_;
  platform::Uuid user_id_;
};

}  // namespace zarvo_backend::mcp::server
