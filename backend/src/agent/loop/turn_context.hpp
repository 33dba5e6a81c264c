#pragma once
// The steps of a turn that prepare each model call besides the request itself: compaction
// of an over-budget history, delivery of the user's interjections, and, once per turn, the
// persona choices of the delegation tools.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include "agent/context/context_assembly.hpp"
#include "agent/loop/loop_limits.hpp"
#include "agent/types.hpp"
#include "llm_core/provider.hpp"
#include "llm_core/types.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::agentic_loop {

using EventSink = std::function<void(types::AgentEvent)>;

// Where the persona property sits in the input schema of each delegation tool.
inline constexpr std::pair<std::string_view, std::string_view> kPersonaTargets[] = {
    {"delegate_task", "/properties/persona"},
    {"spawn_subagents", "/properties/tasks/items/properties/persona"},
};

// The user's overrides with the automatic checklist exclusions, for an assembly of `state`.
std::map<platform::Uuid, bool> completed_overrides(const types::ConversationState& state);

// The summed sizes of the definitions as compact JSON (0 for one that cannot be written).
std::uint64_t tool_definitions_chars(const std::vector<zarvo_llm_core::types::ToolDefinition>& tools);

// When the context the next request would carry does not fit `context_window` with
// `output_reserve_tokens` to spare, summarises the messages before the turn's own with
// one call of `provider` and records the summary as the state's pre-summary (on the
// session row too, through `pool`), then sends "compaction" and
// "next_turn_context_changed" through `send`. Every failure is logged and leaves the turn
// going. Returns the next-turn context of the state as the step leaves it (measured with
// `tool_chars`), so that an unchanged state need not be assembled again.
context_assembly::NextTurnContext maybe_compact(types::ConversationState& state,
                                                const zarvo_llm_core::provider::LlmProvider& provider,
                                                std::uint64_t tool_chars,
                                                const loop_limits::LoopConfig& config,
                                                platform::pg::Pool* pool, const EventSink& send,
                                                std::stop_token stop = {});

// Takes every interjection id waiting in `queue` (without waiting), appends each stored
// interjection as a user message (no iteration, its stored id), marks it delivered by
// `iteration` and sends "interjection_delivered". An id whose row cannot be read, or that
// was delivered already, is logged and skipped.
void deliver_interjections(types::ConversationState& state,
                           platform::UnboundedReceiver<platform::Uuid>& queue, platform::pg::Pool* pool,
                           std::uint32_t iteration, const EventSink& send);

// Adds the user's persona names (an "enum") and their descriptions to the persona
// property of the delegation tools among `tools`. A failed read is logged and changes
// nothing.
void inject_persona_enum_into_delegation_tools(std::vector<zarvo_llm_core::types::ToolDefinition>& tools,
                                               platform::pg::Pool* pool, const platform::Uuid& user_id);

}  // namespace zarvo_backend::agent::agentic_loop
