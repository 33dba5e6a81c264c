#pragma once
// The agent tool "read_file_with_extended_info": a compact JSON summary of a source file
// (language, size, line count, the imports and symbols of its outline) from its first
// 512 KiB, so that the agent can decide whether a full read is worth it.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::read_file_with_extended_info {

inline constexpr std::uint64_t kMaxExamined = 524288;

// "1024B" up to 1024 bytes, else whole KiB rounded down: "1KB", "512KB".
std::string size_label(std::uint64_t bytes);
// The language name of an extension (case-sensitive); any other extension as it is.
std::string language_of(std::string_view extension);

class ReadFileWithExtendedInfoTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "read_file_with_extended_info"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::read_file_with_extended_info
