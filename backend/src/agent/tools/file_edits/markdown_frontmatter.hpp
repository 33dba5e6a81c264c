#pragma once
// The agent tools "read_markdown_frontmatter" and "update_markdown_frontmatter" over the
// YAML front matter block of Markdown notes; the reader and writer of the block itself are
// services/files/markdown_frontmatter.

#include <yaml-cpp/node/node.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/tool.hpp"
#include "services/files/markdown_frontmatter.hpp"

namespace zarvo_backend::agent::tools::markdown_frontmatter {

inline constexpr std::uint64_t kMaxFileBytes = 262144;

// The front matter reader the tools are built on.
using services::markdown_frontmatter::apply_update;
using services::markdown_frontmatter::assemble_with_frontmatter;
using services::markdown_frontmatter::extract_frontmatter_with_body;
using services::markdown_frontmatter::Extracted;
using services::markdown_frontmatter::Filtered;
using services::markdown_frontmatter::json_to_yaml;
using services::markdown_frontmatter::Mapping;
using services::markdown_frontmatter::mapping_to_json_filtered;
using services::markdown_frontmatter::NoBlock;
using services::markdown_frontmatter::NotMapping;
using services::markdown_frontmatter::ParseFailure;
using services::markdown_frontmatter::Update;
using services::markdown_frontmatter::UpdateOutcome;
using services::markdown_frontmatter::WithBody;
using services::markdown_frontmatter::write_mapping;
using services::markdown_frontmatter::yaml_mapping_to_json;
using services::markdown_frontmatter::yaml_value_to_json;

class ReadMarkdownFrontmatterTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "read_markdown_frontmatter"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// Writes the updated block back: when the call requires approval the new text is staged as
// a pending change of the file (merged into one already pending, and built on its text),
// otherwise the file is replaced in one rename.
class UpdateMarkdownFrontmatterTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_markdown_frontmatter"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// For tests: called with the target path once the new text of a direct update is written
// beside the file, just before the check and the rename that commit it. Empty to remove.
void set_before_replace_hook(std::function<void(std::string_view path)> hook);

}  // namespace zarvo_backend::agent::tools::markdown_frontmatter
