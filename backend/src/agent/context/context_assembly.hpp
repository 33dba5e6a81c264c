#pragma once
// What the model is shown of a stored conversation: for every stored message, whether it
// goes into the next request and why (the current turn, the sliding window, the user's
// overrides, the part a summary covers, pinned messages, tool calls kept with their
// results), the summary in force and the token estimates of the result. Pure: no I/O.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "llm_core/types.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::agent::context_assembly {

using types::FinalSummaryMode;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::Role;

// The lead of the summary message put in front of the assembled messages.
inline constexpr std::string_view kSummaryLead = "[CONVERSATION CONTEXT — summary of earlier discussion]\n\n";
inline constexpr std::size_t kPreviewChars = 160;

// The argument of assemble_next_turn_context: views of the caller's data, which must
// outlive the call. The three lists have the same length.
struct NextTurnContextInput {
  std::optional<std::string_view> pre_summary;
  std::optional<std::string_view> user_summary;
  std::optional<std::string_view> final_summary_manual;
  std::string_view system_prompt;
  std::span<const Message> messages;
  // Absent: history (and the turn's user message); 0: pinned; n: iteration n of this turn.
  std::span<const std::optional<std::uint32_t>> message_iterations;
  std::span<const std::optional<platform::Uuid>> message_ids;
  std::size_t default_n = 5;
  std::uint64_t tool_definitions_chars = 0;
  // Stored message id → included; none is the same as an empty map.
  const std::map<platform::Uuid, bool>* overrides = nullptr;
  FinalSummaryMode final_summary_mode = FinalSummaryMode::Merged;
  std::optional<platform::Uuid> pre_summary_anchor_message_id;
  bool include_summary = true;
  bool include_pre_cut = false;
};

// The input for the next request of a turn on `state`, with `overrides` (the state's own
// completed with the automatic exclusions) and the size of the turn's tool definitions.
NextTurnContextInput input_from_state(const types::ConversationState& state,
                                      const std::map<platform::Uuid, bool>& overrides,
                                      std::uint64_t tool_definitions_chars);

enum class InclusionReason : std::uint8_t {
  CurrentTurn,
  DefaultWindow,
  UserOverrideInclude,
  UserOverrideExclude,
  OutsideWindow,
  CoveredBySummary,
  PairForced,
  PinnedSentinel,
};
BOOST_DESCRIBE_ENUM(InclusionReason, CurrentTurn, DefaultWindow, UserOverrideInclude, UserOverrideExclude,
                    OutsideWindow, CoveredBySummary, PairForced, PinnedSentinel)
ZARVO_JSON_ENUM(InclusionReason)

// The verdict on one input message; JSON members in this order.
struct MessageInclusion {
  std::uint64_t index = 0;
  std::optional<platform::Uuid> message_id;
  std::optional<std::uint32_t> iteration;
  bool included = false;
  InclusionReason reason = InclusionReason::CurrentTurn;
  Role role = Role::User;
  std::string preview;
  bool covered_by_summary = false;
  bool operator==(const MessageInclusion&) const = default;
};
BOOST_DESCRIBE_STRUCT(MessageInclusion, (),
                      (index, message_id, iteration, included, reason, role, preview, covered_by_summary))
ZARVO_JSON_RECORD(MessageInclusion)

struct NextTurnContext {
  std::vector<Message> messages;
  // Parallel to `messages`; absent for the summary message and the context blocks.
  std::vector<std::optional<std::uint32_t>> message_iterations;
  // One per input message, in input order.
  std::vector<MessageInclusion> inclusions;
  std::optional<std::string> final_summary;
  std::uint32_t estimated_tokens = 0;
  std::uint32_t system_prompt_tokens = 0;
  std::uint32_t tools_tokens = 0;
  std::uint32_t messages_tokens = 0;
  // Above zero only when the summary message leads `messages`.
  std::uint32_t summary_tokens = 0;
  // True when `messages` starts with the summary message (whose estimate may round to 0).
  bool leads_with_summary = false;
  FinalSummaryMode final_summary_mode = FinalSummaryMode::Merged;
};

NextTurnContext assemble_next_turn_context(const NextTurnContextInput& input);

// The summary in force for `mode`; blank texts count as absent. "merged" joins both under
// two headings when both are there, else gives the one that is.
std::optional<std::string> resolve_final_summary(std::optional<std::string_view> pre_summary,
                                                 std::optional<std::string_view> user_summary,
                                                 FinalSummaryMode mode,
                                                 std::optional<std::string_view> manual_summary);

// The first text a block of the message yields (a non-blank text, a tool call, a tool
// result), cut by truncate; empty when none does.
std::string preview_text(const Message& message, std::size_t max_chars);

// The first `max_chars` characters followed by "…" when the text is longer; else the text.
std::string truncate(std::string_view text, std::size_t max_chars);

}  // namespace zarvo_backend::agent::context_assembly
