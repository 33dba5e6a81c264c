/*
 * Reads a user's MCP server rows and cached tool lists, and turns server names into slugs. A
 * missing row is an error for the server lookup but an empty optional for the cache, and the stdio
 * filter builds on the server lookup, absorbing its errors. Nothing here writes to the database or
 * contacts a server.
 */
#include "services/agent_config/mcp_server_service.hpp"

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::mcp_server_service {

namespace pg = platform::pg;

namespace {

// Tests single bytes: those of a multi-byte UTF-8 character are outside these ranges, so they
// count as separators.
bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace
using error::AppError;
using models::mcp_server::McpServer;

ZARVO_JSON_RECORD_IMPL(CachedMcpTools)

McpServer get_mcp_server(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& server_id) {
  auto row = pool.exec("SELECT * FROM mcp_servers WHERE mcp_server_id = $1 AND user_id = $2",
                       {pg::uuid(server_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return McpServer::from_row(*row);
}

std::optional<CachedMcpTools> get_cached_tools(pg::Pool& pool, const platform::Uuid& user_id,
                                               const platform::Uuid& server_id) {
  auto row =
      pool.exec("SELECT tools, fetched_at FROM mcp_server_tools WHERE mcp_server_id = $1 AND user_id = $2",
                {pg::uuid(server_id), pg::uuid(user_id)})
          .maybe_one();
  if (!row) return std::nullopt;
  CachedMcpTools cached;
  cached.fetched_at = row->get<platform::json::Timestamp>("fetched_at");
  // Only the reader's error is translated; a failed query has already left as the client's own
  // error.
  try {
    cached.tools = platform::json::read<std::vector<mcp_client::McpToolDef>>(
        platform::json::parse_value(row->raw(row->column("tools"))));
  } catch (const platform::json::ReadError& e) {
    throw AppError::internal("deserialize cached mcp tools: " + e.message());
  }
  return cached;
}

std::vector<platform::Uuid> resolve_stdio_launches(pg::Pool& pool, const platform::Uuid& user_id,
                                                   const std::vector<platform::Uuid>& server_ids) {
  std::vector<platform::Uuid> out;
  for (const auto& id : server_ids) {
    // Caught per id, so one unreadable server does not cost the others their place. Each id takes
    // its own query, and a repeated id is returned twice.
    try {
      auto server = get_mcp_server(pool, user_id, id);
      if (server.enabled && server.transport == "stdio") out.push_back(id);
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::string slugify(std::string_view server_name) {
  // Multi-byte characters become one "_" per byte; the collapse below makes that one.
  const std::string lowered = services::entity_row_service::unicode_lower(server_name);
  std::string slug;
  bool pending_separator = false;
  for (char c : lowered) {
    if (!is_slug_char(c)) {
      // The separator is only noted here and written once another kept character follows, so runs
      // collapse and the ends stay bare: "--A  b!" gives "a_b".
      pending_separator = !slug.empty();
      continue;
    }
    if (pending_separator) slug += '_';
    pending_separator = false;
    slug += c;
  }
  // Slugs are not unique: "a b" and "a-b" both give "a_b".
  return slug.empty() ? "mcp" : slug;
}

}  // namespace zarvo_backend::services::mcp_server_service
