#pragma once
// The agent tool "read_file": a window of numbered lines of a text file under the read
// roots, the path's pending proposal in place of the disk text, an outline of the whole
// file above a partial window, and a record of every read (which lifts the stale-lines lock
// of the line tools).

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::read_file {

inline constexpr std::uint64_t kResultThreshold = 65536;

class ReadFileTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "read_file"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::uint64_t result_size_threshold() const override { return kResultThreshold; }
  std::string summarize(std::string_view body) const override;
};

// "File: path (lines a-b of n)", the outline of the whole text when the window stops early,
// the lines from `offset` (1-based) on, at most `limit`, numbered in 6 columns and a tab,
// and the footer telling the offset to continue with.
std::string format_with_line_numbers(std::string_view text, std::uint64_t offset, std::uint64_t limit,
                                     std::string_view path);

}  // namespace zarvo_backend::agent::tools::read_file
