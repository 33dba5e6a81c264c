#pragma once
// What the files of the MCP tools share: the error text of a failure and the row tools'
// handlers, which the tool-call entry dispatches to.

#include <boost/json/fwd.hpp>
#include <exception>
#include <string>

#include "mcp/protocol.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::mcp::tools {

// "Bad request: …", "Not found: …", "Database error: …" and so on: the display text of the
// AppError that the failure is, or is made into.
std::string failure_text(std::exception_ptr failure);

using protocol::ToolCallResult;

ToolCallResult handle_list_entity_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       const boost::json::value& args);
ToolCallResult handle_get_entity_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const boost::json::value& args);
ToolCallResult handle_search_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const boost::json::value& args);
ToolCallResult handle_create_entity_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const boost::json::value& args);
ToolCallResult handle_update_entity_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const boost::json::value& args);
ToolCallResult handle_delete_entity_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const boost::json::value& args);

}  // namespace zarvo_backend::mcp::tools
