#pragma once
// The agent tool "grep": a case-insensitive substring search over one file, a folder tree
// (ignore-aware, see platform/ignore_walk) or a text the model passes in, with the modes
// filter, count and extract_json_fields.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::grep {

inline constexpr std::uint32_t kDefaultLimit = 50;
inline constexpr std::uint64_t kMaxTreeFileBytes = 1048576;
inline constexpr std::uint64_t kMaxWholeText = 2097152;
// The largest file whose JSON extract_json_fields parses: it is read and parsed whole.
inline constexpr std::uint64_t kMaxJsonFileBytes = 16777216;

// The pattern's full Unicode lower-case form.
std::string to_lower(std::string_view text);
// True when the lower-case form of `line` contains `lowered_pattern`.
bool line_matches(std::string_view line, std::string_view lowered_pattern);

struct DirectoryMatches {
  std::vector<std::string> entries;  // "relative/path:line: text", at most `limit`
  std::uint64_t total_matches = 0;
  std::uint64_t files_with_matches = 0;
  std::uint64_t files_scanned = 0;
  bool stopped = false;  // the stop token ended the walk
};

// Searches every eligible file under `folder`: regular text files of at most 1 MiB that
// the ignore rules leave in. The counters cover the whole tree whatever the limit.
DirectoryMatches grep_directory(const std::string& folder, std::string_view pattern, std::uint64_t limit,
                                bool count_only, std::stop_token stop = {});

class GrepTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "grep"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Query; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::string summarize(std::string_view body) const override;
};

}  // namespace zarvo_backend::agent::tools::grep
