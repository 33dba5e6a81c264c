#pragma once
// The system's fixed tool sets (the default set every conversation can use and the
// local-only set of desktop turns), the registry a turn gets from them, and the tool
// catalogue that presets, authoring tools and settings show. Registries are built afresh
// for every turn and never shared.

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/loop/effects.hpp"
#include "agent/registry.hpp"
#include "agent/tool.hpp"

namespace zarvo_backend::agent::registry {

// One tool of a fixed set: its name, its category and the subsystem that builds it.
struct ToolSetEntry {
  std::string_view name;
  tool::ToolCategory category;
  std::uint8_t subsystem;
};

inline constexpr std::size_t kDefaultToolCount = 98;
inline constexpr std::size_t kLocalOnlyToolCount = 23;
// In registration order; no name occurs twice in or across the sets.
extern const std::array<ToolSetEntry, kDefaultToolCount> kDefaultToolSet;
extern const std::array<ToolSetEntry, kLocalOnlyToolCount> kLocalOnlyToolSet;

// Kept by build_filtered_registry whatever the enabled list says.
inline constexpr std::array<std::string_view, 5> kAlwaysKeptTools = {
    "read_tool_result", "add_checklist_item", "mark_in_progress", "complete_checklist_item",
    "skip_checklist_item"};

// The tool of a set entry. A tool whose subsystem is not built yet is a placeholder with the
// entry's name and category, no effects, and the error result "Tool `name` is not available
// in this build" for every call.
std::unique_ptr<AgentTool> make_set_tool(const ToolSetEntry& entry);
// Whether the entry's tool is built (false: make_set_tool gives the placeholder).
bool is_built(const ToolSetEntry& entry);
// Whether a tool of this name is built.
bool is_built_tool(std::string_view name);
// Whether either set names this tool, built or not (a name a tool list may hold).
bool is_set_tool(std::string_view name);

// Registries hold only the built tools of the sets: a tool that is not built is never
// offered to the model.
ToolRegistry build_default_registry();
void register_local_only_tools(ToolRegistry& registry);
// The default set, plus the local-only set when asked; restricted to `enabled` (plus the
// always-kept tools) when a list is given. Names that no built tool has are ignored; an
// empty list keeps only the always-kept tools.
ToolRegistry build_filtered_registry(const std::optional<std::vector<std::string>>& enabled,
                                     bool include_local_only);

// One row of the catalogue.
struct ToolCatalogEntry {
  std::string name;
  std::string description;
  std::string category;  // the category's snake-case name
  std::vector<effects::EffectSchema> effects;
  effects::Tier tier = effects::Tier::Read;
  boost::json::value input_schema;
  // False for a tool that is not built: no turn offers it.
  bool available = true;

  // {"name","description","category","effects","tier","input_schema","available"}, in this
  // order.
  boost::json::value to_json() const;
};

// Every tool of the default set (and of the local-only set when asked), sorted by category
// name and then by tool name, both as byte strings.
std::vector<ToolCatalogEntry> tool_catalog(bool include_local_only);
boost::json::value catalog_to_json(const std::vector<ToolCatalogEntry>& catalog);
// Each entry's name and category, as the tool presets expand against them.
std::vector<std::pair<std::string, std::string>> catalog_pairs(const std::vector<ToolCatalogEntry>& catalog);

}  // namespace zarvo_backend::agent::registry
