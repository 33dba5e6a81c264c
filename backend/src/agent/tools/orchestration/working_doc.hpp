#pragma once
// The agent tool "update_working_doc": merges the given parts into the conversation's working
// document (lists replace whole, null and values of the wrong type are ignored) and answers
// with its rendering. The read, merge and write run in one transaction under the
// conversation's row lock, so two overlapping calls never lose each other's parts.

#include "agent/tool.hpp"
#include "services/conversations/working_doc_service.hpp"

namespace zarvo_backend::agent::tools::working_doc {

// `doc` with the members of `input` that have the right type merged in.
void merge_update(services::working_doc_service::WorkingDocument& doc, const boost::json::value& input);

class UpdateWorkingDocTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_working_doc"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Skills; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::working_doc
