#pragma once
// The agent tools that change the shape of the user's data: "create_entity_type",
// "add_column", "add_reference_column", "rename_column", and "request_scope_extension", which
// asks for a wider conversation scope. With the context's approval flag set a schema change is
// queued (a pending entity change, or an outbox action for a new type); without it the change is
// made at once. The column objects a model writes become field definitions through the helpers
// below, which limit the kinds and relationship shapes the agent may use.

#include <string>
#include <string_view>
#include <variant>

#include "agent/tool.hpp"
#include "models/entities/orchestration_fields.hpp"

namespace zarvo_backend::agent::tools::entity_schema {

// One column object ({"name", "field_type", "required", "instruction", "options",
// "allow_new_options", "validation"}) as a field definition, or the text that refuses it.
std::variant<models::orchestration::FieldDefinition, std::string> column_from_json(
    const boost::json::value& column);

// The kind named exactly by `text` when the agent may use it (29 of the 32), or the refusal
// text listing those it may.
std::variant<models::orchestration::FieldType, std::string> allowed_field_type(std::string_view text);

// The program's own text of the cardinality named exactly by `text`, or the refusal text.
std::variant<std::string_view, std::string> allowed_cardinality(std::string_view text);

class CreateEntityTypeTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_entity_type"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Schema; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class RequestScopeExtensionTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "request_scope_extension"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Schema; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class AddColumnTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "add_column"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Schema; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class AddReferenceColumnTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "add_reference_column"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Schema; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class RenameColumnTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "rename_column"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Schema; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::entity_schema
