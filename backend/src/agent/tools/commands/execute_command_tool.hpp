#pragma once
// The agent tool "execute_command": runs one shell command line in a folder under the write
// roots. A line the command policy does not let run at once is queued in
// `pending_command_approvals` for the user, and so is every line while the sandbox cannot
// start; otherwise the write roots are snapshotted, the command runs in the sandbox (writing
// only there and in a private /tmp, without the network) with its output streamed as progress
// events, and every text file it created or modified there is staged as a pending change of
// source type "command". After a run the project map of the first write root is refreshed in
// the background.

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::execute_command {

inline constexpr std::uint64_t kDefaultTimeoutSecs = 120;
inline constexpr std::uint64_t kMaxTimeoutSecs = 600;

class ExecuteCommandTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "execute_command"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Execution; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 16384; }
};

// The hint of an exit code 127, naming the shell the command ran in.
std::string command_not_found_hint(const std::optional<std::string>& agent_shell);

// The summary of a run that changed `total` files, `applied` of them applied at once.
std::string changes_summary(std::size_t total, std::size_t applied);

// Rebuilds the project map of `root` into its `.qelmar/folder_structure.md` on a task of its
// own; a refresh of the same root still running is asked to stop (the later one wins).
// Failures are dropped.
void refresh_project_map(const std::filesystem::path& root);
// Waits for the refresh of `root` when one is running.
void wait_for_project_map_refresh(const std::filesystem::path& root);
// Waits for the refreshes started so far (tests, and an orderly end).
void wait_for_project_map_refreshes();

}  // namespace zarvo_backend::agent::tools::execute_command
