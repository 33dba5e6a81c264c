/*
 * Answers the model with the tool catalogue as JSON text. The tool's call passes the context's
 * local flag to agent_tools_text, which builds the catalogue, copies three fields of each entry
 * and serializes the result.
 */
#include "agent/tools/authoring/list_agent_tools.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/tool_sets.hpp"
#include "agent/tools/authoring/authoring_frame.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;

std::string agent_tools_text(bool include_local_only) {
  // Rebuilt on every call, so the list always matches the tools compiled in.
  const auto catalog = registry::tool_catalog(include_local_only);
  json::array tools;
  tools.reserve(catalog.size());
  // Only these three fields are passed on; the effects, tier and input schema of an entry are left
  // out.
  for (const auto& entry : catalog)
    tools.push_back(
        json::object{{"category", entry.category}, {"description", entry.description}, {"name", entry.name}});
  // The count is taken from the catalogue, which stays intact, while the array is moved into the
  // answer.
  json::object answer{{"count", catalog.size()}, {"tools", std::move(tools)}};
  try {
    return platform::json::to_string(json::value(std::move(answer)));
  } catch (const std::exception& e) {
    // Only serializing is covered by this handler; an exception from building the catalogue passes
    // through unchanged.
    throw tool::ToolError::internal(e.what());
  }
}

tool::ToolDefinition ListAgentToolsTool::definition() const {
  return {"list_agent_tools",
          "List every agent tool with its category and description. Use this before authoring a Tool Preset "
          "so you "
          "can subscribe to the right `included_categories` (preferred) and only name individual tools in "
          "`also_include`/`also_exclude` when you really need to.",
          object_schema({}, {})};
}

tool::ToolResult ListAgentToolsTool::call(json::value, const tool::ToolContext& ctx) const {
  // Local-only tools are listed just for turns whose context is marked local.
  return tool::ToolResult::success(agent_tools_text(ctx.is_local));
}

}  // namespace zarvo_backend::agent::tools::authoring
