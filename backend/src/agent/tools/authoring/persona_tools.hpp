/*
 * Five tool classes through which the agent works on a user's personas. They carry no fields and
 * their methods are const, so one object can serve call after call without keeping anything from
 * the last. The get and list tools declare a read of the persona library and the others a write.
 * Each write tool may end early with the gate's result, so a successful return does not by itself
 * mean that the persona was changed.
 */
#pragma once
// The persona authoring tools: "get_persona", "list_personas", "create_persona",
// "update_persona" and "delete_persona", over the persona service; the writes pass the
// external-action gate.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::authoring {

class GetPersonaTool final : public tool::AgentTool {
 public:
  // Keep this equal to the literal in the definition, which is written separately; the same goes
  // for the other tools below.
  std::string_view name() const override { return "get_persona"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class ListPersonasTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_personas"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// The create and update tools both parse a request record, and their names are used in the error
// text when that parsing fails.
class CreatePersonaTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_persona"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class UpdatePersonaTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_persona"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  // A fixed declaration that does not depend on the arguments or on whether the gate queues the
  // call.
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// Needs only an id, and its success answer carries no persona name.
class DeletePersonaTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delete_persona"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::authoring
