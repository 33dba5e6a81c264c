#pragma once
// The protocol run tools: "list_protocols", "start_protocol", "submit_protocol_answer" and
// "abort_protocol", with format_turn, the one rendering of a protocol turn as instructions for
// the model that the tools, the turn loop and the chat share.

#include <string>

#include "agent/tool.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::tools::protocols {

inline constexpr const char* kNoConversationText =
    "Protocol tools can only run inside an agent conversation (no session_id in this context).";
inline constexpr const char* kNoProtocolsText =
    "No protocols available — neither system defaults nor user-authored.";

// The instruction text of a turn; pure, cannot fail.
std::string format_turn(const services::protocol_session_service::ProtocolTurn& turn);

// Opens the walk of the protocol named `name` in the conversation and returns its first turn,
// rendered. Throws ToolError.
std::string start_walk(platform::pg::Pool& pool, const platform::Uuid& user_id,
                       const platform::Uuid& conversation_id, const boost::json::value& name);

class ListProtocolsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_protocols"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Protocols; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class StartProtocolTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "start_protocol"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Protocols; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class SubmitProtocolAnswerTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "submit_protocol_answer"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Protocols; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class AbortProtocolTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "abort_protocol"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Protocols; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::protocols
