#pragma once
// What the next turn of a conversation carries, and the user's controls over it: the preview
// (the assembly run on the stored conversation with the settings the turn uses), the window and
// summary knobs, the per-message include override, and the two summaries (the user's own text
// and mode, and a regeneration of the automatic summary with the conversation's own provider).

#include <boost/describe/class.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/context/context_assembly.hpp"
#include "models/agent.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_backend::auth {
struct AuthUser;
}

namespace zarvo_backend::routes::agent {

inline constexpr std::uint32_t kReserveTokens = 4096;
inline constexpr std::uint32_t kLocalContextWindow = 32768;

struct NextTurnContextResponse {
  std::optional<std::string> final_summary;
  std::string final_summary_mode;
  std::vector<zarvo_llm_core::types::Message> messages_for_llm;
  std::vector<zarvo_backend::agent::context_assembly::MessageInclusion> inclusions;
  std::uint32_t estimated_tokens = 0;
  std::uint32_t system_prompt_tokens = 0;
  std::uint32_t tools_tokens = 0;
  std::uint32_t messages_tokens = 0;
  std::uint32_t summary_tokens = 0;
  std::int32_t default_n = 0;
  bool include_summary = true;
  bool include_pre_cut = false;
  std::uint32_t context_window = 0;
  std::uint32_t reserve_tokens = kReserveTokens;
  std::optional<std::string> pre_summary;
  std::optional<platform::Uuid> pre_summary_anchor_message_id;
  std::optional<platform::Timestamp> pre_summary_generated_at;
  std::optional<std::string> user_summary;
  std::optional<platform::Timestamp> user_summary_updated_at;
  std::optional<std::string> final_summary_manual;
};
BOOST_DESCRIBE_STRUCT(NextTurnContextResponse, (),
                      (final_summary, final_summary_mode, messages_for_llm, inclusions, estimated_tokens,
                       system_prompt_tokens, tools_tokens, messages_tokens, summary_tokens, default_n,
                       include_summary, include_pre_cut, context_window, reserve_tokens, pre_summary,
                       pre_summary_anchor_message_id, pre_summary_generated_at, user_summary,
                       user_summary_updated_at, final_summary_manual))
ZARVO_JSON_RECORD(NextTurnContextResponse)

// Absent and null both keep a member.
struct PatchContextConfigRequest {
  std::optional<std::int32_t> default_n;
  std::optional<bool> include_summary;
  std::optional<bool> include_pre_cut;
};
BOOST_DESCRIBE_STRUCT(PatchContextConfigRequest, (), (default_n, include_summary, include_pre_cut))
ZARVO_JSON_RECORD(PatchContextConfigRequest)

struct PatchMessageIncludeRequest {
  std::optional<bool> included;
};
BOOST_DESCRIBE_STRUCT(PatchMessageIncludeRequest, (), (included))
ZARVO_JSON_RECORD(PatchMessageIncludeRequest)

// The summary members tell absent (unchanged) from null (cleared); a null mode keeps the mode.
struct PatchSummaryRequest {
  std::optional<std::optional<std::string>> user_summary;
  std::optional<std::optional<std::string>> final_manual_text;
  std::optional<std::string> mode;
};
BOOST_DESCRIBE_STRUCT(PatchSummaryRequest, (), (user_summary, final_manual_text, mode))
ZARVO_JSON_RECORD(PatchSummaryRequest)

// A stored conversation as the assembly reads it: its messages as LLM messages (role user for
// stored "user", assistant otherwise; unreadable content gives no blocks), no iteration marks,
// the message ids and the user's overrides.
struct AssemblyState {
  models::agent::AgentSession session;
  std::vector<zarvo_llm_core::types::Message> messages;
  std::vector<std::optional<std::uint32_t>> iterations;
  std::vector<std::optional<platform::Uuid>> message_ids;
  std::map<platform::Uuid, bool> overrides;
};

// The stored message as the model reads it.
zarvo_llm_core::types::Message llm_message_of(const models::agent::AgentMessage& message);

// AppError not found "not found" for an unknown or another user's conversation.
AssemblyState load_assembly_state_from_db(platform::pg::Pool& pool, const platform::Uuid& session_id,
                                          const platform::Uuid& user_id);

// The preview of the next turn of the caller's conversation; writes nothing.
NextTurnContextResponse get_next_turn_context(const AppState& state, const auth::AuthUser& caller,
                                              const platform::Uuid& session_id);

platform::http::Response next_turn_context(const AppState& state, platform::http::Request& request);
platform::http::Response patch_context_config(const AppState& state, platform::http::Request& request);
platform::http::Response patch_message_include(const AppState& state, platform::http::Request& request);
platform::http::Response patch_summary(const AppState& state, platform::http::Request& request);
platform::http::Response regenerate_pre_summary(const AppState& state, platform::http::Request& request);

void register_next_turn_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
