#pragma once
// The agent tools "insert_lines" and "delete_lines": edits by line number, staged as
// whole-file proposals, refused while the agent's line numbers are older than an applied
// change of the file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::line_edit {

class DeleteLinesTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delete_lines"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class InsertLinesTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "insert_lines"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

// A text as lines: cut at each line feed, a CR directly before it dropped, a final line feed
// opening no further line; with the break the text uses (CR LF when its first break is one)
// and whether it ends with a break.
struct Lines {
  std::vector<std::string_view> lines;
  std::string_view eol = "\n";
  bool final_break = false;
};
Lines split_lines(std::string_view text);

// The lines joined by their break, with the final break when the text had one.
std::string join_lines(const std::vector<std::string_view>& lines, std::string_view eol, bool final_break);

}  // namespace zarvo_backend::agent::tools::line_edit
