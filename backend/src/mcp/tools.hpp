#pragma once
// The fourteen tools of the built-in MCP server over the caller's entity types, rows, prompt
// templates and template chains. Reads go straight to the services; row creations, data
// updates and deletions become pending entity changes with the source "agent". A failing
// tool answers an error result, never an exception.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/protocol.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::mcp::tools {

// The catalogue, in its order, built anew on every call.
std::vector<protocol::Tool> tool_definitions();

// The UUID in `args[field]`, or the error result "Missing required field: <field>" (absent,
// not a string, arguments not an object) or "Invalid UUID for <field>: <reader's message>".
std::variant<platform::Uuid, protocol::ToolCallResult> parse_uuid(const boost::json::value& args,
                                                                  std::string_view field);

// Runs one tool for the user; absent or null arguments count as an empty object. Never throws.
protocol::ToolCallResult handle_tool_call(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          std::string_view name,
                                          const std::optional<boost::json::value>& arguments);

// The fields that name a row for a client: the type's `mcp_response_fields` when it lists any,
// else its first plain text field (or first plain field of another kind), with the data's values.
boost::json::object build_row_context(const models::orchestration::CustomEntityType& type,
                                      const boost::json::value& data);

}  // namespace zarvo_backend::mcp::tools
