#pragma once
// The tools one agent turn can use, by name, and the dispatch of a call.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::registry {

using tool::AgentTool;
using tool::ToolContext;
using tool::ToolResult;

class ToolRegistry {
 public:
  // Takes the tool over under its name; a tool already registered under that name is dropped.
  void register_tool(std::unique_ptr<AgentTool> tool);
  bool has_tool(std::string_view name) const;
  // In name order.
  std::vector<std::string> tool_names() const;
  // One definition per tool, in name order.
  std::vector<tool::ToolDefinition> definitions() const;
  std::map<std::string, std::uint8_t> collapse_policies() const;
  // The named tool's threshold; the largest value (never stored) for an unknown name.
  std::uint64_t result_size_threshold(std::string_view name) const;
  // The named tool's summary of `body`; none for an unknown name.
  std::optional<std::string> summarize(std::string_view name, std::string_view body) const;
  // Runs one call and always gives a result: an unknown name, an elided history placeholder
  // as arguments or a thrown ToolError become error results for the model.
  ToolResult execute(std::string_view name, boost::json::value args, const ToolContext& ctx) const;
  std::size_t size() const { return tools_.size(); }

 private:
  const AgentTool* find(std::string_view name) const;

  std::map<std::string, std::unique_ptr<AgentTool>, std::less<>> tools_;
};

}  // namespace zarvo_backend::agent::registry
