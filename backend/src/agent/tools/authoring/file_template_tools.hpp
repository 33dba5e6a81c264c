/*
 * Five tool classes that give the agent access to a user's file templates. All are stateless: they
 * have no fields and their methods are const, so what a call needs arrives through its arguments
 * and its context. A tool describes itself through its name, definition, category and effects, and
 * does its work in call. The get and list tools declare a read of the template library, the other
 * three a write, and those three may answer with the gate's result instead of performing the
 * write.
 */
#pragma once
// The file template authoring tools: "get_file_template", "list_file_templates",
// "create_file_template", "update_file_template" and "delete_file_template", over the file
// template service; the writes pass the external-action gate.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::authoring {

class GetFileTemplateTool final : public tool::AgentTool {
 public:
  // The definition spells out the same name as its own literal, so change both together; this
  // holds for every tool here.
  std::string_view name() const override { return "get_file_template"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class ListFileTemplatesTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_file_templates"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class CreateFileTemplateTool final : public tool::AgentTool {
 public:
  // The call also passes this name to read_request, where it appears in the payload error, and to
  // the gate along with the arguments.
  std::string_view name() const override { return "create_file_template"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class UpdateFileTemplateTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_file_template"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// Unlike create and update, it reads no request record; the id is its whole input.
class DeleteFileTemplateTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delete_file_template"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::authoring
