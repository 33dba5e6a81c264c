#pragma once
// The agent tool "list_directory": one folder's entries under the read roots, folders
// first, each file with a size label. The listing text is shared with the chat's pinned
// folders through read_and_format_listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::list_directory {

inline constexpr std::uint32_t kDefaultLimit = 500;
inline constexpr std::uint32_t kMaxLimit = 2000;

struct DirEntryInfo {
  std::string name;  // invalid UTF-8 replaced
  bool is_dir = false;
  std::optional<std::uint64_t> size;  // absent for folders
};

// The listing of the folder, or the error text to show as it is. Does no access check:
// callers check the path first.
struct Listing {
  std::string text;
  bool failed = false;
};
Listing read_and_format_listing(const std::string& path, std::uint32_t limit, bool include_hidden);

// The listing text of entries already sorted and cut.
std::string format_listing(std::string_view path, const std::vector<DirEntryInfo>& entries, std::size_t total,
                           bool truncated, std::size_t shown);

// "1023 B", "1.5 KB", "5120.0 MB": one decimal, an exact tie going to the even digit.
std::string size_label(std::uint64_t bytes);

class ListDirectoryTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_directory"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::list_directory
