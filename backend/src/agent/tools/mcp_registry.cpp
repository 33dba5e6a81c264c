/*
 * Gives the model three tools over the user's registered external MCP servers: list them, ask one
 * for its tools, and call one of those tools. Each call() goes to the MCP server service with the
 * context's database and user id and answers with JSON text, and rethrow_for_model turns that
 * service's failures into tool errors. Listing works on any turn, while the other two refuse a
 * turn that is not local before they read an argument. A tool call then takes one of two paths: it
 * runs at once, or, under the approval flag, it is stored in the outbox and answered as pending.
 */
#include "agent/tools/mcp_registry.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/tools/mcp_native.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/review/pending_external_action_service.hpp"

namespace zarvo_backend::agent::tools::library {

namespace json = boost::json;
namespace mcp = services::mcp_server_service;
using error::AppError;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr const char* kDesktopOnly =
    "MCP consumption is currently desktop-only (the agent connecting out to MCP servers).";

// Sorting first makes the text independent of the order in which a caller filled the object. The
// sort works in place, hence the parameter by value.
std::string sorted_text(json::value v) {
  platform::json::sort_keys(v);
  return json::serialize(v);
}

// Keeps the keys, so the model can tell which variables are set without reading them:
// {"TOKEN":"abc"} becomes {"TOKEN":"********"}. A value that is not an object, such as null, has
// no members to replace and is returned as it is.
json::value masked(const json::value& v) {
  if (!v.is_object()) return v;
  json::object out;
  for (const auto& kv : v.get_object()) out[kv.key()] = kMaskedValue;
  return out;
}

// An MCP service failure as the model sees it.
[[noreturn]] void rethrow_for_model(const std::exception& e) {
  // The kind decides what the model reads. A bad request keeps its own text, because the model can
  // act on it; a missing server gets a fixed sentence and also counts as invalid input, since the
  // id came from the model.
  if (const auto* app = dynamic_cast<const AppError*>(&e)) {
    if (app->kind() == AppError::Kind::BadRequest) throw ToolError::invalid_input(app->text());
    if (app->kind() == AppError::Kind::NotFound) throw ToolError::invalid_input("no MCP server with that id");
    // The tool error carries its own "Internal error: " prefix.
    throw ToolError::internal(app->kind() == AppError::Kind::Internal ? app->text() : app->display());
  }
  // A raw database error is wrapped in an AppError first, so that it gets the wording AppError
  // uses for database failures.
  if (const auto* db = dynamic_cast<const platform::pg::Error*>(&e))
    throw ToolError::internal(AppError::database(*db).display());
  throw ToolError::internal(e.what());
}

// The three keys are set in alphabetical order, so the schema needs no sorting pass. A tool
// without parameters passes two empty values and gets empty "properties" and an empty "required".
json::value schema_of(json::object properties, json::array required) {
  json::object schema;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["type"] = "object";
  return schema;
}

json::object uuid_property(std::string_view description) {
  return json::object{{"description", description}, {"format", "uuid"}, {"type", "string"}};
}

}  // namespace

tool::ToolDefinition ListMcpServersTool::definition() const {
  return {
      "list_mcp_servers",
      "List the user's registered external MCP servers, with full connection detail (transport, url/command, "
      "args, env, enabled). This is the MCP-only view of the connector registry; for the unified api+mcp "
      "list "
      "use `list_connectors`. To see the tools a server actually exposes, call `list_mcp_tools` with its "
      "`mcp_server_id`; to invoke one, use `call_mcp_tool` (stdio + http servers, desktop).",
      schema_of({}, {})};
}

// Ignores its arguments and has no desktop check, because it reads only the registry and connects
// to no server.
ToolResult ListMcpServersTool::call(json::value, const tool::ToolContext& ctx) const {
  std::vector<models::mcp_server::McpServer> servers;
  try {
    // The vector is declared outside the try block so that it outlives it. The handler cannot
    // return, so the code below runs only after a successful read.
    servers = mcp::list_mcp_servers(*ctx.db, ctx.user_id);
  } catch (const std::exception& e) {
    rethrow_for_model(e);
  }
  json::array list;
  for (auto& s : servers) {
    // Masking has to come before the write below, which puts the record into the reply. It changes
    // this local list, not the stored rows.
    s.env = masked(s.env);
    s.headers = masked(s.headers);
    list.push_back(platform::json::write(s));
  }
  json::object out;
  // The size must be taken before the list is moved away on the next line.
  out["count"] = list.size();
  out["mcp_servers"] = std::move(list);
  return ToolResult::success(sorted_text(std::move(out)));
}

tool::ToolDefinition ListMcpToolsTool::definition() const {
  return {
      "list_mcp_tools",
      "Connect to a registered external MCP server and fetch the tools it actually exposes — each tool's "
      "name, "
      "description, and argument schema. Unlike `list_mcp_servers` (which only reads the registry entry), "
      "this "
      "launches the server and asks it directly (`tools/list`). Use the id from "
      "`list_mcp_servers`/`list_connectors`. Then invoke a tool with `call_mcp_tool`. Works for `stdio` and "
      "`http` (streamable HTTP, e.g. GitHub) servers; desktop-only for now. The first call to an `npx -y …` "
      "stdio server may be slow while the package downloads.",
      schema_of({{"mcp_server_id", uuid_property("The registered MCP server to introspect.")}},
                {"mcp_server_id"})};
}

ToolResult ListMcpToolsTool::call(json::value args, const tool::ToolContext& ctx) const {
  // This check comes before the id is parsed, so a turn that is not local gets the desktop-only
  // message even when the id is malformed.
  if (!ctx.is_local) throw ToolError::invalid_input(kDesktopOnly);
  const auto id = tool::parse_uuid(args, "mcp_server_id");
  std::vector<services::mcp_client::McpToolDef> tools;
  try {
    // Unlike the listing above, this asks the server itself, so a server that cannot be reached
    // surfaces here as a tool error.
    tools = mcp::discover_tools(*ctx.db, ctx.user_id, id, nullptr, ctx.stop);
  } catch (const std::exception& e) {
    rethrow_for_model(e);
  }
  json::object out;
  out["count"] = tools.size();
  out["tools"] = platform::json::write(tools);
  return ToolResult::success(sorted_text(std::move(out)));
}

tool::ToolDefinition CallMcpToolTool::definition() const {
  json::object properties;
  properties["mcp_server_id"] = uuid_property("The registered MCP server that exposes the tool.");
  properties["tool_name"] = json::object{
      {"description", "The tool's name, exactly as returned by list_mcp_tools."}, {"type", "string"}};
  // Not among the required members below: call() uses an empty object when "arguments" is absent
  // or null.
  properties["arguments"] =
      json::object{{"description", "Arguments for the tool, matching its inputSchema. Omit for none."},
                   {"type", "object"}};
  return {
      "call_mcp_tool",
      "Invoke a tool exposed by a registered external MCP server and get its result. Discover the tool name "
      "+ "
      "argument schema first with `list_mcp_tools`, then pass `arguments` matching that schema. stdio "
      "(stdio) "
      "or http (streamable) servers; desktop-only. NOTE: this calls the external tool directly — an MCP tool "
      "may have side effects, so prefer it for read/lookup tools and confirm with the user before anything "
      "that writes or acts.",
      schema_of(std::move(properties), {"mcp_server_id", "tool_name"})};
}

ToolResult CallMcpToolTool::call(json::value args, const tool::ToolContext& ctx) const {
  if (!ctx.is_local) throw ToolError::invalid_input(kDesktopOnly);
  const auto id = tool::parse_uuid(args, "mcp_server_id");
  std::string tool_name;
  if (const auto* obj = args.if_object())
    if (const auto* v = obj->if_contains("tool_name"); v && v->is_string()) {
      // Trims whitespace at both ends, so "  search " becomes "search" and a blank name ends up
      // empty. The casts matter because std::isspace is undefined for negative char values.
      std::string_view t = v->get_string();
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
      tool_name = std::string(t);
    }
  // One test covers four cases: arguments that are not an object, no "tool_name", a value that is
  // not a string, and a blank string.
  if (tool_name.empty()) throw ToolError::invalid_input("missing or empty 'tool_name'");
  json::value arguments = json::object();
  if (const auto* obj = args.if_object())
    if (const auto* v = obj->if_contains("arguments"); v && !v->is_null()) {
      // An array or a string is refused here, before any server is contacted or anything is
      // queued.
      if (!v->is_object())
        throw ToolError::invalid_input("'arguments' must be an object matching the tool's inputSchema");
      arguments = *v;
    }
  // This branch either returns or throws, so everything after it belongs to the approval path
  // alone.
  if (!ctx.require_approval) {
    try {
      // Serialized without sorting, so the result keeps the key order in which the service
      // delivered it.
      return ToolResult::success(json::serialize(
          mcp::invoke_tool(*ctx.db, ctx.user_id, id, tool_name, arguments, nullptr, ctx.stop)));
    } catch (const ToolError&) {
      // A ToolError is already in the form the model reads. Passing it to the general handler
      // below could wrap it a second time as an internal error.
      throw;
    } catch (const std::exception& e) {
      rethrow_for_model(e);
    }
  }
  // Under approval the call waits in the outbox, as every call of an active server's tool does.
  models::mcp_server::McpServer server;
  // The server is loaded for its name, which the outbox entry shows, and for its enabled flag, so
  // that no call is queued for a disabled server. The refusal is thrown inside the try block on
  // purpose: the handler turns it into invalid input with the same text.
  try {
    server = mcp::get_mcp_server(*ctx.db, ctx.user_id, id);
    if (!server.enabled)
      throw AppError::bad_request("MCP server '" + server.name +
                                  "' is disabled — enable it before connecting.");
  } catch (const std::exception& e) {
    rethrow_for_model(e);
  }
  // The slug "github" and the tool "get.issue" give "github__get_issue", the same form of name
  // that an active server's tools carry.
  const std::string namespaced =
      mcp_native::namespaced_tool_name(mcp_native::slugify(server.name), tool_name);
  namespace outbox = services::pending_external_action_service;
  json::object input;
  input["arguments"] = std::move(arguments);
  input["mcp_server_id"] = id.str();
  input["namespaced_name"] = namespaced;
  // The original name is stored beside the namespaced one because the latter cannot be turned
  // back: characters may have been replaced and the end cut off.
  input["tool_name"] = tool_name;
  outbox::PendingExternalAction action;
  try {
    action = outbox::enqueue(
        *ctx.db, {ctx.user_id, "mcp_tool_call", std::move(input),
                  fmt::format("Agent wants to call MCP tool '{}' on server '{}'", namespaced, server.name),
                  "agent", ctx.session_id, std::nullopt, ctx.tool_use_id, std::nullopt});
  } catch (const std::exception& e) {
    rethrow_for_model(e);
  }
  // Queueing counts as success, so the model gets a normal result, and only "status" and "message"
  // tell it that the tool has not run. The keys are added in alphabetical order, so plain
  // serialization is enough.
  json::object out;
  out["message"] =
      "This MCP tool may have side effects, so it was queued in the Outbox for the user to approve — it has "
      "NOT "
      "run yet. Tell the user it's awaiting approval; don't assume it succeeded.";
  out["pending_action_id"] = action.action_id.str();
  out["status"] = "pending_approval";
  return ToolResult::success(json::serialize(out));
}

}  // namespace zarvo_backend::agent::tools::library
