#pragma once
// The protocol authoring tools: "create_protocol", "update_protocol" (a full replacement, refused
// while the protocol has session history unless forced) and "delete_protocol", over the protocol
// service; each passes the external-action gate before its dependency check and its write.

#include <boost/json/object.hpp>

#include "agent/tool.hpp"
#include "models/protocols/protocol.hpp"

namespace zarvo_backend::agent::tools::authoring {

// The arguments read as a protocol definition (a copy; the arguments stay as sent), or invalid
// input "invalid <tool> payload: …".
models::protocol::CreateProtocolRequest parse_request(const boost::json::value& args,
                                                      std::string_view tool_name);

// The "steps" property of the create and update schemas; the same value on every call.
const boost::json::object& protocol_steps_schema();

class CreateProtocolTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_protocol"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class UpdateProtocolTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_protocol"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class DeleteProtocolTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delete_protocol"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::authoring
