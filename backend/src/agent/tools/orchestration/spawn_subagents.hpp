#pragma once
// The agent tool "spawn_subagents": a batch of one to ten same-shaped tasks, each run by its
// own worker (see delegate_task.hpp) one after another inside the caller's tool call, answered
// with one compact JSON result that carries every task's outcome. A failing task never stops
// the batch; a stop of the caller's turn starts no further task.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent/tool.hpp"
#include "models/agent.hpp"

namespace zarvo_backend::agent::tools::spawn_subagents {

inline constexpr std::size_t kMaxTasks = 10;

// One element of `tasks`.
struct TaskInput {
  std::optional<std::string> label;
  std::string task_description;
  std::string expected_output_shape;
  std::optional<std::string> success_criteria;
  std::optional<std::string> persona;
};

// The elements of `tasks`, parsed strictly: a required member absent or null, or any member
// of the wrong type, refuses the whole array (ToolError invalid input "invalid 'tasks' array:
// …"); null optional members count as absent and unknown members are ignored.
std::vector<TaskInput> parse_tasks(const boost::json::value& tasks);

// The label of the task at `index`: the given one unchanged when it has a non-blank
// character, else "Task <index + 1>".
std::string task_label(const TaskInput& task, std::size_t index);

// Runs one task's worker and gives its entry of the result; never throws.
boost::json::object run_one_subagent(const tool::ToolContext& ctx, const models::agent::AgentSession& parent,
                                     const TaskInput& task, const std::string& label, std::size_t index,
                                     const std::vector<std::string>& base_tools);

class SpawnSubagentsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "spawn_subagents"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Orchestration; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::spawn_subagents
