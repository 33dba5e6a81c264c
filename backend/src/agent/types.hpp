#pragma once
// What a running agent turn reports (AgentEvent, one compact JSON object per event) and
// the in-memory state of the conversation a turn works on (ConversationState).

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm_core/types.hpp"
#include "platform/channel.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::agent::types {

using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::StopReason;

// Which scope extension would let a refused file operation succeed.
struct RecoveryHint {
  enum class Kind { AddReadScope, AddWriteScope };
  Kind kind = Kind::AddReadScope;
  std::string path;

  static RecoveryHint add_read_scope(std::string path) { return {Kind::AddReadScope, std::move(path)}; }
  static RecoveryHint add_write_scope(std::string path) { return {Kind::AddWriteScope, std::move(path)}; }
  // "add_read_scope" or "add_write_scope".
  std::string_view kind_text() const;
  // {"kind":…,"path":…}, in this order.
  boost::json::value to_json() const;
  bool operator==(const RecoveryHint&) const = default;
};

// What one conversation may read and write; a plain value, copied whole.
struct AgentContextScope {
  std::vector<platform::Uuid> input_entity_type_ids;
  std::vector<platform::Uuid> output_entity_type_ids;
  std::optional<std::vector<platform::Uuid>> input_row_ids;
  std::optional<platform::Uuid> path_id;
  std::vector<std::string> input_files;
  std::vector<std::string> input_folders;
  std::vector<std::string> write_files;
  std::vector<std::string> write_folders;
  bool scope_to_paths = false;
  std::optional<std::string> primary_folder;

  // The files and folders a file tool may write: the write lists when either is non-empty,
  // else the input lists.
  std::pair<std::vector<std::string>, std::vector<std::string>> effective_write_paths() const;
  // True when both entity type lists are empty or the id is in either.
  bool is_entity_type_allowed(const platform::Uuid& entity_type_id) const;
};

// One happening of a turn. Written by to_json as one compact object: "type" first, then the
// members in their declared order.
struct AgentEvent {
  struct TextDelta {
    std::string text;
    std::uint32_t iteration = 0;
  };
  struct ThinkingDelta {
    std::string text;
    std::uint32_t iteration = 0;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    boost::json::value input;
    std::uint32_t iteration = 0;
    std::uint32_t estimated_input_tokens = 0;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    bool is_error = false;
    std::uint32_t iteration = 0;
    std::uint32_t estimated_output_tokens = 0;
    std::optional<RecoveryHint> recovery;
  };
  struct TurnComplete {
    std::uint32_t iteration = 0;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cache_creation_input_tokens = 0;
    std::uint32_t cache_read_input_tokens = 0;
  };
  struct Done {
    std::uint32_t total_input_tokens = 0;
    std::uint32_t total_output_tokens = 0;
    std::uint32_t total_cache_creation_tokens = 0;
    std::uint32_t total_cache_read_tokens = 0;
    std::optional<std::string> last_stop_reason;
  };
  struct Error {
    std::string message;
  };
  struct Compaction {
    std::uint64_t messages_before = 0;
    std::uint64_t messages_after = 0;
    std::uint32_t estimated_tokens_saved = 0;
  };
  struct ContextSnapshot {
    platform::Uuid snapshot_id;
    platform::Uuid turn_id;
    std::uint32_t iteration = 0;
    std::uint32_t est_total_tokens = 0;
    std::uint32_t est_system_tokens = 0;
    std::uint32_t est_tools_tokens = 0;
    std::uint32_t est_messages_tokens = 0;
    std::uint32_t message_count = 0;
    std::uint32_t collapsed_blocks = 0;
    std::optional<std::int32_t> cache_checkpoint_index;
    std::optional<std::int32_t> within_turn_cache_index;
  };
  struct NextTurnContextChanged {
    std::string reason;
  };
  struct ContextSnapshotComplete {
    platform::Uuid snapshot_id;
    std::uint32_t iteration = 0;
    std::uint32_t actual_input_tokens = 0;
    std::uint32_t actual_output_tokens = 0;
    std::uint32_t actual_cache_creation_tokens = 0;
    std::uint32_t actual_cache_read_tokens = 0;
    std::string stop_reason;
  };
  struct DelegationStarted {
    std::string tool_use_id;
    platform::Uuid worker_session_id;
    platform::Uuid worker_process_id;
    std::string task_description;
  };
  struct DelegationEnded {
    std::string tool_use_id;
    platform::Uuid worker_session_id;
    std::string status;
  };
  struct ToolProgress {
    std::string tool_use_id;
    std::string message;
  };
  struct InterjectionQueued {
    platform::Uuid message_id;
    std::string text;
  };
  struct InterjectionDelivered {
    platform::Uuid message_id;
    std::uint32_t iteration = 0;
  };
  struct SideTaskCompleted {
    platform::Uuid child_session_id;
    std::string summary;
  };
  struct ChecklistChanged {};
  struct SubagentModelUsage {
    std::string tool_use_id;
    std::string tool_name;
    std::string model;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
  };
  using Variant =
      std::variant<TextDelta, ThinkingDelta, ToolCall, ToolResult, TurnComplete, Done, Error, Compaction,
                   ContextSnapshot, NextTurnContextChanged, ContextSnapshotComplete, DelegationStarted,
                   DelegationEnded, ToolProgress, InterjectionQueued, InterjectionDelivered,
                   SideTaskCompleted, ChecklistChanged, SubagentModelUsage>;

  AgentEvent() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, AgentEvent>)AgentEvent(V&& v)
      : value(std::forward<V>(v)) {}
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  // The JSON tag: "text_delta", "tool_call", …
  std::string_view type() const;
  // The wire form: one compact JSON object.
  std::string to_json() const;

  Variant value;
};

using EventSender = platform::Sender<AgentEvent>;

enum class FinalSummaryMode { Pre, User, Merged, Manual };

// "pre", "user", "merged" or "manual" give that mode; any other text gives merged.
FinalSummaryMode final_summary_mode_from_text(std::string_view text);

// A conversation's next-turn context settings, at the defaults of its stored columns.
struct NextTurnSettings {
  std::optional<std::string> pre_summary;
  std::optional<std::string> user_summary;
  std::optional<std::string> final_summary_manual;
  std::size_t default_n = 5;
  std::optional<platform::Uuid> pre_summary_anchor_message_id;
  bool include_summary = true;
  bool include_pre_cut = false;
  FinalSummaryMode final_summary_mode = FinalSummaryMode::Merged;
};

// How a turn ended, as its callers read it.
enum class TurnOutcome : std::uint8_t {
  Completed = 0,          // the model answered and no gate asked for more
  Unfinished = 1,         // iterations ran out, or a tool result awaits the user's approval
  StuckTurn = 2,          // the stuck-turn cap stopped the turn
  SameToolSameInput = 3,  // the same-tool-same-input cap stopped the turn
  SpendCap = 4,           // an input, total or cost cap stopped the turn
};

// The stop reason recorded for an outcome: end_turn, tool_use, max_tokens, error, timeout.
StopReason stop_reason_of(TurnOutcome outcome);
// "end_turn", "tool_use", "max_tokens", "error" or "timeout".
std::string_view stop_reason_text(StopReason reason);

// The state of one conversation that a turn is lent. `messages`, `message_iterations` and
// `message_ids` always have the same length; entry i of the two lists belongs to message i.
struct ConversationState {
  ConversationState(platform::Uuid user_id, std::string system_prompt, AgentContextScope scope,
                    std::string model);

  std::string system_prompt;
  std::vector<Message> messages;
  // Absent: an earlier turn or storage; 0: the caller's injection for this turn; n: iteration n.
  std::vector<std::optional<std::uint32_t>> message_iterations;
  std::vector<std::optional<platform::Uuid>> message_ids;
  AgentContextScope scope;
  std::string model;
  std::vector<platform::Uuid> active_mcp_servers;
  NextTurnSettings next_turn;
  std::optional<std::vector<std::string>> enabled_tools;
  std::map<platform::Uuid, bool> message_overrides;
  platform::Uuid session_id;
  platform::Uuid user_id;
  platform::Timestamp created_at;
  std::uint32_t total_input_tokens = 0;
  std::uint32_t total_output_tokens = 0;
  std::uint32_t total_cache_creation_tokens = 0;
  std::uint32_t total_cache_read_tokens = 0;
  std::optional<StopReason> last_stop_reason;
  TurnOutcome turn_outcome = TurnOutcome::Unfinished;

  void push_message_with_id(Message message, std::optional<std::uint32_t> iteration,
                            std::optional<platform::Uuid> id);
  void push_message(Message message, std::optional<std::uint32_t> iteration);
  // The repair at a turn's start: lists of another length become all-absent; every
  // iteration other than 0 becomes absent.
  void mark_turn_start();
};

}  // namespace zarvo_backend::agent::types
