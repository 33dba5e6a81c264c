#pragma once
// The agent tool "delegate_task", and the worker run it shares with "spawn_subagents": a
// worker is a sub-agent with its own child conversation, process row, prompt and tools that
// runs one self-contained task inside the calling tool call (under the caller's gate permit
// and stop token) and hands back only its final answer.
//
// The worker's tools never exceed the caller's: a named persona's tools are intersected with
// the caller's allow-list, and the two delegation tools are always left out, so a worker can
// neither gain tools nor delegate further. The worker's row carries the caller's whole scope
// (entity types and rows included), and a guard finishes an interrupted worker: its row
// 'failed', its messages saved, its live stream removed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"
#include "agent/types.hpp"
#include "models/agent.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::tools::delegate_task {

// The identity body of a worker whose inherited persona body cannot be resolved.
inline constexpr std::string_view WORKER_FALLBACK_IDENTITY =
    "You are a Delegated Task worker. You were spawned by another agent (the director) to complete one "
    "specific task \u2014 described in your first user message.\n\nYou have your own tools and your own "
    "scope, "
    "inherited from the director, minus the `delegate_task` tool itself. You do NOT have access to the "
    "director's chat history; everything the director wanted you to know is in the task description.";

// The instruction that ends every worker prompt.
inline constexpr std::string_view kFinalMessageInstruction =
    "Your final message \u2014 when you stop calling tools \u2014 must contain your complete answer in the "
    "shape "
    "the director requested. The director will not see your intermediate work, only this final message. Do "
    "not include preamble or commentary; emit the answer in the requested shape and stop.";

// `source` in its order without "delegate_task" and "spawn_subagents" (duplicates and unknown
// names stay); without a source, every built tool of the default set (and of the local-only
// set when `is_local`) without those two.
std::vector<std::string> compute_child_tools(const std::optional<std::vector<std::string>>& source,
                                             bool is_local);

// The tools a worker gets: the persona's tools (none: every tool) intersected with the
// caller's allow-list (none: every tool), in the persona's order, without the two delegation
// tools.
std::vector<std::string> bounded_child_tools(const std::optional<std::vector<std::string>>& persona_tools,
                                             const std::optional<std::vector<std::string>>& parent_tools,
                                             bool is_local);

// identity (trailing white space removed) + "\n\n" + the usage hints of the tools + "\n\n" +
// the final-message instruction.
std::string assemble_worker_prompt(std::string_view identity_body,
                                   const std::vector<std::string>& tool_names);

// "--- Task ---\n<task>\n\n--- Expected output shape ---\n<shape>", then
// "\n\n--- Success criteria ---\n<criteria>" when criteria are given.
std::string build_first_user_message(std::string_view task_description,
                                     std::string_view expected_output_shape,
                                     const std::optional<std::string>& success_criteria);

// "Worker: " + the first 50 code points of the task.
std::string worker_title(std::string_view task_description);
// The first `n` code points of valid UTF-8 `text`.
std::string first_code_points(std::string_view text, std::size_t n);

// Inserts the worker's conversation: entry point 'delegated_task', the parent's model, files,
// folders and entity scope, linked to the parent. Throws the database's error.
platform::Uuid insert_worker_session(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const models::agent::AgentSession& parent,
                                     std::string_view worker_prompt, std::string_view task_description,
                                     const std::vector<std::string>& tools,
                                     const std::optional<platform::Uuid>& persona_id);

// Inserts the worker's process row straight as 'running' (no gate, no permit). Throws the
// database's error.
platform::Uuid insert_child_process(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& worker_session_id, std::string_view label,
                                    std::string_view model_name);

// The newest running conversation row of the parent; none also when the read fails.
std::optional<platform::Uuid> find_parent_running_process(platform::pg::Pool& pool,
                                                          const platform::Uuid& parent_session_id);
// 'running' → 'delegating' and back; each only from the other status, failures ignored.
void mark_parent_delegating(platform::pg::Pool& pool, const std::optional<platform::Uuid>& process_id);
void restore_parent_running(platform::pg::Pool& pool, const std::optional<platform::Uuid>& process_id);

struct WorkerOutcome {
  std::string status;  // "success", "exhausted", "error" or "stopped"
  std::string text;
};

// What the caller learns of a worker that was stopped before it finished.
inline constexpr std::string_view kWorkerStoppedText =
    "The worker was stopped before it finished; it gave no answer.";

// The outcome read from the worker's last assistant message.
WorkerOutcome extract_worker_outcome(const types::ConversationState& state);

// A failure before the worker's turn starts; each tool words it its own way.
struct WorkerSetupError {
  enum class Stage { PersonaLookup, UnknownPersona, PresetResolve, SessionInsert, ProcessInsert, LoopLimits };
  Stage stage;
  // The failing call's display text (for UnknownPersona: the trimmed name).
  std::string detail;
  // The worker session, when it was written before the failure.
  std::optional<platform::Uuid> worker_session_id;
};

// What one worker run needs besides the caller's context and conversation.
struct WorkerSpec {
  std::string task_description;  // for the title, the label and the start event
  std::string first_message;
  std::string process_label;
  std::string job_kind;
  std::string target_kind;
  std::string progress_label;
  // The trimmed, non-empty persona name; none inherits the caller's persona.
  std::optional<std::string> persona;
  // The tools of an inheriting worker when already computed for a batch.
  const std::vector<std::string>* inherited_tools = nullptr;
  // When the loop limits cannot be read: true runs with the built-in limits of the profile,
  // false fails the run.
  bool default_limits_on_failure = false;
  // True: "delegation_started" after the run is set up; false: before.
  bool start_event_after_setup = true;
  std::string_view log_target;
  std::string_view fallback_identity_log;
  std::string_view default_skills_log;
  // Called after the default skills, before the process row is written.
  std::function<void()> before_process_insert;
  // Called after the worker's row is finished, before "delegation_ended".
  std::function<void()> before_end_event;
};

struct WorkerRun {
  platform::Uuid worker_session_id;
  WorkerOutcome outcome;
  bool stopped = false;
};

// Runs one worker for the caller in `ctx` whose conversation row is `parent`. The worker has a
// stop source of its own that follows `ctx.stop` and, with `ctx.abort_handles`, is registered
// under the worker's conversation id while it runs, so its conversation's stop route and its
// process row's stop-immediate route stop it, and a message to its conversation is refused as
// to a conversation with a running turn. A stopped worker's outcome is "stopped", never its
// answer. Throws WorkerSetupError for the failures before the turn; a turn that ends badly is
// an outcome.
WorkerRun run_worker(const tool::ToolContext& ctx, const models::agent::AgentSession& parent,
                     const WorkerSpec& spec);

// The display text of a caught failure: an AppError's, a database error's as the database
// variant, else the exception's text.
std::string failure_text(std::exception_ptr error);

class DelegateTaskTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delegate_task"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Orchestration; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::delegate_task
