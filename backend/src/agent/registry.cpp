/*
 * Keeps one turn's tools in a name-sorted map that owns them, and runs the calls the model makes
 * on them. Lookups by name go through `find`, whose null result each caller turns into its own
 * answer: false, a threshold, no summary or an error result. `execute` filters out unknown names
 * and trimmed-history arguments before the tool runs, then turns exceptions into error results the
 * model can read.
 */
#include "agent/registry.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "platform/log.hpp"

namespace zarvo_backend::agent::registry {

namespace {
constexpr std::string_view kTarget = "zarvo_backend::agent::registry";
}

void ToolRegistry::register_tool(std::unique_ptr<AgentTool> tool) {
  // The key is an owned copy, so the map does not depend on the storage behind the view that
  // `name()` returns.
  std::string name(tool->name());
  tools_[std::move(name)] = std::move(tool);
}

// The map's transparent comparator lets a string_view be looked up without building a std::string.
// The pointer is borrowed and dies when another tool is registered under the same name.
const AgentTool* ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.get();
}

bool ToolRegistry::has_tool(std::string_view name) const {
  return find(name) != nullptr;
}

std::vector<std::string> ToolRegistry::tool_names() const {
  std::vector<std::string> names;
  for (const auto& [name, tool] : tools_) names.push_back(name);
  return names;
}

std::vector<tool::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<tool::ToolDefinition> defs;
  defs.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) defs.push_back(tool->definition());
  return defs;
}

std::map<std::string, std::uint8_t> ToolRegistry::collapse_policies() const {
  std::map<std::string, std::uint8_t> policies;
  for (const auto& [name, tool] : tools_) policies[name] = tool->collapse_policy();
  return policies;
}

std::uint64_t ToolRegistry::result_size_threshold(std::string_view name) const {
  const auto* tool = find(name);
  return tool ? tool->result_size_threshold() : tool::kNeverStored;
}

std::optional<std::string> ToolRegistry::summarize(std::string_view name, std::string_view body) const {
  const auto* tool = find(name);
  if (!tool) return std::nullopt;
  return tool->summarize(body);
}

ToolResult ToolRegistry::execute(std::string_view name, boost::json::value args,
                                 const ToolContext& ctx) const {
  const auto* tool = find(name);
  if (!tool) return ToolResult::error(fmt::format("Unknown tool: '{}'", name));
  if (args.is_object()) {
    const auto* collapsed = args.as_object().if_contains("_collapsed");
    // Only a boolean true counts; an object with `"_collapsed": "yes"` still goes to the tool.
    if (collapsed && collapsed->is_bool() && collapsed->as_bool()) {
      platform::log::emit(
          platform::log::Level::Warn, kTarget,
          "tool called with an elided history placeholder (`_collapsed`); returning correction "
          "instead of dispatching",
          {platform::log::str("tool", std::string(name))});
      return ToolResult::error(
          fmt::format("`{0}` was called with an elided history placeholder, not real arguments. A "
                      "`{{\"_collapsed\": true, "
                      "...}}` object only marks where an earlier call's input was trimmed from context to "
                      "save space — it is "
                      "NOT a usable input. Re-issue `{0}` with the actual arguments.",
                      name));
    }
  }
  // ToolError is itself a std::exception, so it must be caught first to keep its own prefix; other
  // exceptions get "Internal error: ".
  try {
    return tool->call(std::move(args), ctx);
  } catch (const tool::ToolError& e) {
    return e.into_result();
  } catch (const std::exception& e) {
    return tool::ToolError::internal(e.what()).into_result();
  }
}

}  // namespace zarvo_backend::agent::registry
