/*
 * Declares five stateless tools through which an agent works with prompt templates. They are meant
 * to be chained: listing yields ids, fetching by id shows the full text, and an edit or delete
 * then names that id. The objects hold no fields, so whose templates are touched is decided by the
 * `ToolContext` of each call.
 */
#pragma once
// The prompt template authoring tools: "get_template", "list_templates", "create_template",
// "update_template" and "delete_template", over the template service; the writes pass the
// external-action gate.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::authoring {

// Runs without approval and returns the complete template, so its reply can be as long as the
// prompt body.
class GetTemplateTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "get_template"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// Takes no arguments; its failures are reported as internal, not as invalid input.
class ListTemplatesTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_templates"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// The reply carries the new template's id, which the edit and delete tools need.
class CreateTemplateTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_template"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// A partial edit: the id is required and the other fields are optional.
class UpdateTemplateTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_template"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// Replies with the id alone, as there is no template left to describe.
class DeleteTemplateTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delete_template"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::authoring
