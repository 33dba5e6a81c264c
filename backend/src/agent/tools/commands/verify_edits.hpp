#pragma once
// The check commands of a project root for the agent's "verify_edits": the project's
// configured `verify_commands`, else checkers detected from its marker files.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::verify_edits {

inline constexpr std::size_t kMaxOutputBytes = 4096;
inline constexpr std::string_view kTruncationMark = "... [truncated]";

// The checkers the root's marker files name, in this order: Cargo, Go, Gradle (its
// wrapper when present), Maven, the package.json scripts check/typecheck/type-check/lint
// (pnpm, else yarn, else npm) or svelte-check, else tsc, then ruff or mypy of
// pyproject.toml. A file that cannot be read or parsed counts as absent. Never fails.
std::vector<std::string> detect_verify_commands(const std::filesystem::path& root);

// The first 4096 bytes of a command's output (fewer when a character would be split)
// followed by the truncation mark; a shorter output as it is.
std::string cut_output(std::string_view output);

// "verify_edits": runs the project's check commands one after another in the project root
// (which must lie under a write root) and reports each one's exit code, time and output.
// Configured commands run only when the command policy lets them run without the user's
// approval; detected ones are the fixed checker commands above and always run.
class VerifyEditsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "verify_edits"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Execution; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::verify_edits
