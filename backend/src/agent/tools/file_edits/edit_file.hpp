#pragma once
// The agent tool "edit_file": proposes a find-and-replace inside an existing file, exactly or
// with each line's indentation ignored, and helps the model with near misses.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::edit_file {

class EditFileTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "edit_file"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

// The 0-based indexes of the lines (each cut after its line feed) where a block of whole lines
// equal to those of `old_string` starts, leading white space and line-end CRs ignored; in
// ascending order, blocks never overlapping.
std::vector<std::size_t> indent_insensitive_match_starts(std::string_view base, std::string_view old_string);

struct IndentReplaced {
  std::string text;
  std::size_t replaced = 0;
};
// Why nothing was replaced: no block matched (0), or several did without `replace_all`.
struct IndentMismatch {
  std::size_t blocks = 0;
};
// The matched blocks replaced whole (their line breaks included) by `new_string`, which
// gets a line feed when the block ended with one and it has none.
std::variant<IndentReplaced, IndentMismatch> indent_insensitive_replace(std::string_view base,
                                                                        std::string_view old_string,
                                                                        std::string_view new_string,
                                                                        bool replace_all);

// Up to three lines of `base` closest to the first non-blank line of `old_string`, as a
// text to append to a not-found error; none when no line comes close enough.
std::optional<std::string> nearest_line_hints(std::string_view base, std::string_view old_string);

}  // namespace zarvo_backend::agent::tools::edit_file
