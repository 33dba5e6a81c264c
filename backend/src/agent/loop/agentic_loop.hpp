#pragma once
// One agent turn: call the model again and again (each call streamed as events), run the
// tools it asks for one after the other, feed their results back, and stop when the model
// answers without tools, when a limit or a gate ends the turn, or when the iterations run
// out. The turn is a blocking call on its caller's task: every wait takes `stop`, and a stop
// returns at once without the turn's end steps (no "done", totals unchanged).

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/loop/loop_limits.hpp"
#include "agent/registry.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"
#include "llm_core/provider.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::agentic_loop {

// The tool statistics of one iteration that ran tools.
struct IterationStats {
  // ref_id of every result that is a JSON object with a text "ref_id" (a stored-result Handle).
  std::vector<std::string> handles_minted;
  // "ref_id" of the input of every read_tool_result call.
  std::vector<std::string> handles_read;
  std::uint64_t research_calls = 0;
  std::uint64_t mutating_calls = 0;
  std::uint64_t error_results = 0;
  std::uint64_t read_result_calls = 0;
};

// The path a file-editing call names: "path" of write_file and edit_file, "source_path" of
// move_file; none for other tools or a missing or non-text argument.
std::optional<std::string> edited_path(std::string_view tool_name, const boost::json::value& input);

// True when a successful result asks for the user's approval: a JSON object whose top-level
// "status" is "pending_approval".
bool awaits_approval(std::string_view content);

// The registry price of the call in micro-dollars: (input × input price) / 1e6 + (output ×
// output price) / 1e6, each product saturating; none without a row or without a non-zero
// price. Throws the database's error.
std::optional<std::uint64_t> lookup_cost_from_registry(platform::pg::Pool& pool,
                                                       const platform::Uuid& user_id,
                                                       std::string_view provider, std::string_view model_id,
                                                       std::uint32_t input_tokens,
                                                       std::uint32_t output_tokens);

// The provider whose registry prices a model: "anthropic", "openai", "google" or "deepseek" by
// the name's start; none for any other name.
std::optional<std::string_view> provider_for_model(std::string_view model);

// Runs one turn on `state` (see the file comment). `events` is the sending half of the
// caller's bounded channel; a closed channel only drops events. `interjections` is the
// receiving half of the conversation's interjection queue, absent for sub-agent and workflow
// turns.
void run_turn(std::optional<std::string> user_text,
              std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
              const registry::ToolRegistry& registry, types::ConversationState& state,
              const loop_limits::LoopConfig& config, const tool::ToolContext& ctx, types::EventSender events,
              platform::UnboundedReceiver<platform::Uuid>* interjections, std::stop_token stop);

// Runs one turn on owned arguments: builds the turn's registry (the built-in tools the
// state's `enabled_tools` admits and, when `ctx.is_local`, the cached tools of the state's
// `active_mcp_servers`), runs the turn on it, and hands back the state and the interjection
// receiver. Never fails: MCP servers that cannot be read are skipped.
std::pair<types::ConversationState, std::optional<platform::UnboundedReceiver<platform::Uuid>>>
run_turn_owned(types::ConversationState state, tool::ToolContext ctx, std::optional<std::string> user_text,
               loop_limits::LoopConfig config,
               std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
               types::EventSender events,
               std::optional<platform::UnboundedReceiver<platform::Uuid>> interjections,
               std::stop_token stop);

}  // namespace zarvo_backend::agent::agentic_loop
