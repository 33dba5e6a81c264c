#pragma once
// The tools of the external MCP servers a conversation has activated, offered to the model
// as tools of their own under a name made of the server's slug and the tool's name.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.hpp"
#include "agent/tool.hpp"
#include "platform/uuid.hpp"
#include "services/mcp/mcp_server_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::tools::mcp_native {

// The server name as the prefix of its tools' names (services::mcp_server_service).
using services::mcp_server_service::slugify;

// slug + "__" + the tool name with every character other than an ASCII letter, digit, "_"
// or "-" turned into "_". A result over 64 bytes is cut to 64 and loses its trailing "_"
// and "-"; a shorter one is kept as it is.
std::string namespaced_tool_name(std::string_view slug, std::string_view tool_name);

// The schema as an object with "type" ("object" when absent) and "properties" ({} when
// absent); a schema that is not an object becomes {"properties":{},"type":"object"}.
boost::json::value sanitize_input_schema(const boost::json::value& schema);

// True only for annotations that are an object whose "readOnlyHint" is the boolean true.
bool tool_is_read_only(const std::optional<boost::json::value>& annotations);

// One tool of an active MCP server, registered for one turn under its namespaced name.
class NativeMcpTool final : public tool::AgentTool {
 public:
  NativeMcpTool(std::string server_name, std::string tool_name, std::string namespaced_name,
                std::string description, boost::json::value input_schema, platform::Uuid mcp_server_id,
                bool read_only);

  std::string_view name() const override { return namespaced_name_; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Integrations; }
  // Desktop turns only. Under the context's approval flag every call is queued in the
  // outbox as "mcp_tool_call", whatever the server says of the tool: its read-only hint is
  // the server's own claim.
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;

  const std::string& server_name() const { return server_name_; }
  const std::string& tool_name() const { return tool_name_; }
  const platform::Uuid& mcp_server_id() const { return mcp_server_id_; }
  bool read_only() const { return read_only_; }

 private:
  std::string server_name_;
  std::string tool_name_;
  std::string namespaced_name_;
  std::string description_;
  boost::json::value input_schema_;
  platform::Uuid mcp_server_id_;
  bool read_only_;
};

// Registers one NativeMcpTool per cached tool of each listed server of the user, in list
// order (a later tool of the same name replaces an earlier one). Reads only the stored
// rows, never the servers. A server that is missing, disabled, has no cache row or a cache
// that does not read as tool records adds nothing; nothing fails or is logged.
void register_active_mcp_tools(registry::ToolRegistry& registry, platform::pg::Pool& pool,
                               const platform::Uuid& user_id, const std::vector<platform::Uuid>& server_ids);

}  // namespace zarvo_backend::agent::tools::mcp_native
