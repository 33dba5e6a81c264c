#pragma once
// The agent tools over the background process registry: "start_background_process" starts a
// long-lived command (a dev server, a watch build) whose every program is allowed, with its
// output in a private log file, and can wait until a line of that log matches a ready
// pattern; "background_process" lists the conversation's processes, tails a log, or stops a
// process with its whole process group.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/tool.hpp"

namespace re2 {
class RE2;
}
namespace zarvo_backend::agent::background_process {
class ManagedProcess;
}

namespace zarvo_backend::agent::tools::background_process {

inline constexpr std::uint32_t kDefaultReadyTimeoutSecs = 30;
inline constexpr std::uint32_t kMaxReadyTimeoutSecs = 180;
inline constexpr std::chrono::milliseconds kReadyPollInterval{250};
inline constexpr std::size_t kStartTailBytes = 4096;
inline constexpr std::size_t kLogTailBytes = 16384;
// A log line longer than this is matched in pieces of this size.
inline constexpr std::size_t kMaxReadyLineBytes = 4194304;

struct ReadyOutcome {
  enum class Kind { Ready, Exited, TimedOut, Stopped };
  Kind kind = Kind::TimedOut;
  int exit_code = 0;  // Exited: the code, -1 after a signal
};

// Waits until a line that the process adds to its log matches `pattern`, the process
// exits, `timeout` passes, or `stop` fires. Each pass, every 250 ms, matches only the lines
// written since the previous one, so a pass costs the new output, whatever the pattern.
ReadyOutcome wait_for_ready(agent::background_process::ManagedProcess& process, const re2::RE2& pattern,
                            std::chrono::seconds timeout, std::stop_token stop);

class StartBackgroundProcessTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "start_background_process"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Execution; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class BackgroundProcessTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "background_process"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Execution; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::background_process
