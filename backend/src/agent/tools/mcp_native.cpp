/*
 * Presents the tools of a user's MCP servers as agent tools. Registration walks the given servers,
 * takes each one's cached tool list and wraps every entry under a name prefixed with the server's
 * slug. When called, a wrapped tool either runs on its server at once or, if the context requires
 * approval, is written to the outbox and answered as pending. The server's own tool name is kept
 * beside the prefixed one, because the replacement of characters cannot be undone.
 */
#include "agent/tools/mcp_native.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/review/pending_external_action_service.hpp"

namespace zarvo_backend::agent::tools::mcp_native {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxToolNameBytes = 64;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Works byte by byte, so each byte outside letters, digits, "_" and "-" becomes its own
// underscore: slug "docs" and tool "read file.v2" give "docs__read_file_v2". The slug is used as
// given.
std::string namespaced_tool_name(std::string_view slug, std::string_view tool_name) {
  std::string name(slug);
  name += "__";
  for (char c : tool_name) name += is_ascii_alnum(c) || c == '_' || c == '-' ? c : '_';
  if (name.size() <= kMaxToolNameBytes) return name;
  // Names of up to 64 bytes are kept whole. A longer one is cut to 64 and then loses trailing
  // separators, so it may end up shorter than the limit.
  name.resize(kMaxToolNameBytes);
  while (!name.empty() && (name.back() == '_' || name.back() == '-')) name.pop_back();
  return name;
}

// Fills in what a bare schema lacks and leaves existing members alone. A schema that is not an
// object, such as null, becomes {"properties": {}, "type": "object"}.
json::value sanitize_input_schema(const json::value& schema) {
  json::object out = schema.is_object() ? schema.get_object() : json::object();
  if (!out.contains("type")) out["type"] = "object";
  if (!out.contains("properties")) out["properties"] = json::object();
  json::value sorted(std::move(out));
  platform::json::sort_keys(sorted);
  return sorted;
}

// Only a JSON true counts. Missing annotations, a missing hint, or a hint given as the string
// "true" all read as not read-only.
bool tool_is_read_only(const std::optional<json::value>& annotations) {
  if (!annotations || !annotations->is_object()) return false;
  const json::value* hint = annotations->get_object().if_contains("readOnlyHint");
  return hint && hint->is_bool() && hint->get_bool();
}

NativeMcpTool::NativeMcpTool(std::string server_name, std::string tool_name, std::string namespaced_name,
                             std::string description, json::value input_schema, platform::Uuid mcp_server_id,
                             bool read_only)
    : server_name_(std::move(server_name)),
      tool_name_(std::move(tool_name)),
      namespaced_name_(std::move(namespaced_name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      mcp_server_id_(mcp_server_id),
      read_only_(read_only) {}

tool::ToolDefinition NativeMcpTool::definition() const {
  return {namespaced_name_, description_, input_schema_};
}

tool::ToolResult NativeMcpTool::call(json::value args, const tool::ToolContext& ctx) const {
  if (!ctx.is_local)
    throw tool::ToolError::invalid_input("MCP tools run against locally-reachable servers — desktop-only.");
  // A call without arguments is passed on as an empty object, both to the server and to the
  // outbox.
  if (args.is_null()) args = json::object();
  // The choice between running and queueing rests on the context's flag alone. This branch ends in
  // a return or a throw, so the arguments can be moved from afterwards.
  if (!ctx.require_approval) {
    try {
      auto result = services::mcp_server_service::invoke_tool(*ctx.db, ctx.user_id, mcp_server_id_,
                                                              tool_name_, args, nullptr, ctx.stop);
      return tool::ToolResult::success(json::serialize(result));
    } catch (const error::AppError& e) {
      // Bad requests and a vanished server are reported as invalid input, the remaining kinds as
      // internal errors.
      if (e.kind() == error::AppError::Kind::BadRequest) throw tool::ToolError::invalid_input(e.text());
      if (e.kind() == error::AppError::Kind::NotFound)
        throw tool::ToolError::invalid_input("this MCP server is no longer registered");
      // The tool error carries its own "Internal error: " prefix.
      throw tool::ToolError::internal(e.kind() == error::AppError::Kind::Internal ? e.text() : e.display());
    } catch (const platform::pg::Error& e) {
      throw tool::ToolError::internal(error::AppError::database(e).display());
    }
  }
  namespace outbox = services::pending_external_action_service;
  json::object input;
  input["arguments"] = std::move(args);
  // The stored input holds the server id and the server's own tool name, the same pair the direct
  // call uses, next to the prefixed name the agent saw.
  input["mcp_server_id"] = mcp_server_id_.str();
  input["namespaced_name"] = namespaced_name_;
  input["tool_name"] = tool_name_;
  outbox::PendingExternalAction action;
  try {
    // Database errors are caught ahead of the general handler so that they get the same wording as
    // in the direct branch.
    action = outbox::enqueue(*ctx.db, {ctx.user_id, "mcp_tool_call", std::move(input),
                                       fmt::format("Agent wants to call MCP tool '{}' on server '{}'",
                                                   namespaced_name_, server_name_),
                                       "agent", ctx.session_id, std::nullopt, ctx.tool_use_id, std::nullopt});
  } catch (const platform::pg::Error& e) {
    throw tool::ToolError::internal(error::AppError::database(e).display());
  } catch (const std::exception& e) {
    throw tool::ToolError::internal(e.what());
  }
  json::object out;
  out["message"] =
      "This MCP tool may have side effects, so it was queued in the Outbox for the user to approve — it has "
      "NOT run "
      "yet. Tell the user it's awaiting approval; don't assume it succeeded.";
  // The result counts as a success because queueing worked; the status and message carry the fact
  // that the tool itself has not run.
  out["pending_action_id"] = action.action_id.str();
  out["status"] = "pending_approval";
  return tool::ToolResult::success(json::serialize(out));
}

void register_active_mcp_tools(registry::ToolRegistry& registry, platform::pg::Pool& pool,
                               const platform::Uuid& user_id, const std::vector<platform::Uuid>& server_ids) {
  namespace mcp = services::mcp_server_service;
  for (const auto& id : server_ids) {
    models::mcp_server::McpServer server;
    std::optional<mcp::CachedMcpTools> cached;
    try {
      // A server that cannot be loaded is skipped, so one failing entry does not keep the other
      // servers' tools from being registered.
      server = mcp::get_mcp_server(pool, user_id, id);
      // A disabled server's tools could not run: it offers none.
      if (!server.enabled) continue;
      cached = mcp::get_cached_tools(pool, user_id, id);
    } catch (const std::exception&) {
      continue;
    }
    if (!cached) continue;
    const std::string slug = slugify(server.name);
    for (const auto& def : cached->tools) {
      // The substitute text is used only when the description is absent; an empty one is kept as
      // it is.
      std::string description =
          def.description ? *def.description
                          : fmt::format("Tool '{}' exposed by MCP server '{}'.", def.name, server.name);
      registry.register_tool(std::make_unique<NativeMcpTool>(
          server.name, def.name, namespaced_tool_name(slug, def.name), std::move(description),
          sanitize_input_schema(def.input_schema), id, tool_is_read_only(def.annotations)));
    }
  }
}

}  // namespace zarvo_backend::agent::tools::mcp_native
