/*
 * Reads and updates a user's agent defaults: tools, preset, persona, file system roots and loop
 * limits. A PUT checks the names in the body first, then merges and writes everything in one
 * transaction, and answers with the same read_defaults that serves the GET. Loop limits are kept
 * per profile, a pair of model kind and conversation class, and only overrides are stored; the
 * built-in limits fill the gaps when the answer is built.
 */
#include "routes/agent_config/agent_defaults.hpp"

#include <array>
#include <map>

#include "agent/loop/loop_limits.hpp"
#include "agent/tool_sets.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "routes/conversations/agent_create.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/agent_config/user_loop_limits_service.hpp"

namespace zarvo_backend::routes::agent {

namespace http = platform::http;
namespace pg = platform::pg;
namespace defaults = services::user_agent_defaults_service;
namespace limits = services::user_loop_limits_service;
using error::AppError;
using platform::Uuid;

// The limits listed as defaults may be missing from an update, which leaves them unchanged;
// model_kind and conversation_class are not listed, as they name the profile to change.
ZARVO_JSON_RECORD_IMPL(LoopLimitProfileUpdate, .defaults = {"max_iterations", "max_same_tool_same_input",
                                                            "stuck_cap", "max_consecutive_tool_errors"})
ZARVO_JSON_RECORD_IMPL(UpdateAgentDefaultsRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(LoopLimitProfileDto)
ZARVO_JSON_RECORD_IMPL(AgentDefaultsResponse)

namespace {

struct Profile {
  const char* model_kind;
  const char* conversation_class;
};
// The order here is the order of the profiles in the answer. The texts are the same ones
// put_agent_defaults accepts, so a new kind has to be added in both places.
constexpr std::array<Profile, 4> kProfiles = {
    {{"local", "manual"}, {"local", "workflow"}, {"cloud", "manual"}, {"cloud", "workflow"}}};

// The outer optional says whether the field was sent, the inner one whether it was null. With 20
// stored, a missing field keeps 20, null clears the override and 5 replaces it.
std::optional<std::int32_t> merged(const std::optional<std::optional<std::int32_t>>& given,
                                   const std::optional<std::int32_t>& stored) {
  return given ? *given : stored;
}

AgentDefaultsResponse read_defaults(pg::Pool& pool, const Uuid& user_id) {
  AgentDefaultsResponse answer;
  answer.default_enabled_tools = defaults::get_default_tools(pool, user_id);
  answer.default_preset_id = defaults::get_default_preset_id(pool, user_id);
  answer.default_persona_id = defaults::get_default_persona_id(pool, user_id);
  answer.default_fs_roots = defaults::get_default_fs_roots(pool, user_id);
  // A constant, not a stored setting: the update request has no counterpart for it.
  answer.default_agent_model = kFallbackModel;
  answer.loop_limits = build_loop_limit_dtos(pool, user_id);
  return answer;
}

}  // namespace

// Returns one entry for each profile in kProfiles, even for a user who has stored nothing; the
// override fields are then empty and the effective ones hold the built-in limits.
std::vector<LoopLimitProfileDto> build_loop_limit_dtos(pg::Pool& pool, const Uuid& user_id) {
  const auto stored = limits::get_all_loop_limits(pool, user_id);
  std::vector<LoopLimitProfileDto> out;
  for (const auto& profile : kProfiles) {
    LoopLimitProfileDto dto;
    dto.model_kind = profile.model_kind;
    dto.conversation_class = profile.conversation_class;
    for (const auto& row : stored) {
      // Stored rows come in no assumed order, so each profile searches them all and stops at its
      // match.
      if (row.model_kind != dto.model_kind || row.conversation_class != dto.conversation_class) continue;
      dto.max_iterations = row.overrides.max_iterations;
      dto.max_same_tool_same_input = row.overrides.max_same_tool_same_input;
      dto.stuck_cap = row.overrides.stuck_cap;
      dto.max_consecutive_tool_errors = row.overrides.max_consecutive_tool_errors;
      break;
    }
    // The two texts become flags here: "local" with "workflow" asks for the limits of (false,
    // true).
    const auto builtin = zarvo_backend::agent::loop_limits::builtin_limits(
        dto.model_kind == "cloud", dto.conversation_class == "workflow");
    // A stored override wins over the built-in value. The DTO carries both forms, so a client can
    // tell a chosen 50 from a built-in 50. The cast expects built-in limits to fit a signed 32-bit
    // number.
    auto effective = [](const std::optional<std::int32_t>& value, std::uint32_t fallback) {
      return value.value_or(static_cast<std::int32_t>(fallback));
    };
    dto.effective_max_iterations = effective(dto.max_iterations, builtin.max_iterations);
    dto.effective_max_same_tool_same_input =
        effective(dto.max_same_tool_same_input, builtin.max_same_tool_same_input);
    dto.effective_stuck_cap = effective(dto.stuck_cap, builtin.stuck_cap);
    dto.effective_max_consecutive_tool_errors =
        effective(dto.max_consecutive_tool_errors, builtin.max_consecutive_tool_errors);
    out.push_back(std::move(dto));
  }
  return out;
}

http::Response get_agent_defaults(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  return json_ok(read_defaults(*state.pool, caller.user_id));
}

http::Response put_agent_defaults(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto body = json_body<UpdateAgentDefaultsRequest>(request);
  const Uuid& user_id = caller.user_id;
  // Only the outer optionals are tested, so a field sent as null counts as supplied:
  // {"default_preset_id": null} is accepted as a request to clear, {} is refused.
  if (!body.default_enabled_tools && !body.default_preset_id && !body.default_persona_id &&
      !body.default_fs_roots && !body.loop_limits)
    throw AppError::bad_request(
        "supply at least one of default_enabled_tools, default_preset_id, default_persona_id, "
        "default_fs_roots, or "
        "loop_limits (use null to clear)");

  // Tests both levels: null clears the list and has no names to check.
  if (body.default_enabled_tools && *body.default_enabled_tools) {
    for (const auto& name : **body.default_enabled_tools)
      if (!zarvo_backend::agent::registry::is_set_tool(name))
        throw AppError::bad_request("Unknown tool name: '" + name + "'");
  }
  if (body.loop_limits) {
    // All entries are checked before the transaction begins, so one bad entry refuses the whole
    // request, and the map below can only hold the four known profiles.
    for (const auto& update : *body.loop_limits) {
      if (update.model_kind != "local" && update.model_kind != "cloud")
        throw AppError::bad_request("invalid model_kind: " + update.model_kind);
      if (update.conversation_class != "manual" && update.conversation_class != "workflow")
        throw AppError::bad_request("invalid conversation_class: " + update.conversation_class);
    }
  }

  auto tx = state.pool->begin();
  // The profiles as merged so far, so later updates of one profile see the earlier ones.
  std::map<std::pair<std::string, std::string>, limits::LoopLimitOverrides> profiles;
  if (body.loop_limits) {
    // Each profile is read, and its row locked, once and in the map's order whatever the order
    // of the body: two requests never hold each other's rows.
    for (const auto& update : *body.loop_limits)
      profiles.try_emplace(std::make_pair(update.model_kind, update.conversation_class));
    for (auto& [key, stored] : profiles) stored = limits::get_loop_limit(tx, user_id, key.first, key.second);
    for (const auto& update : *body.loop_limits) {
      // Each key was inserted above, so at() finds it. Two updates of local/manual, one setting
      // max_iterations and one stuck_cap, end up in the same entry; if both set the same limit,
      // the later one wins.
      auto& o = profiles.at(std::make_pair(update.model_kind, update.conversation_class));
      o.max_iterations = merged(update.max_iterations, o.max_iterations);
      o.max_same_tool_same_input = merged(update.max_same_tool_same_input, o.max_same_tool_same_input);
      o.stuck_cap = merged(update.stuck_cap, o.stuck_cap);
      o.max_consecutive_tool_errors =
          merged(update.max_consecutive_tool_errors, o.max_consecutive_tool_errors);
      // Runs after each update on the merged values, and before the first write of this request. A
      // combination must therefore be valid at each step, not just at the end.
      limits::validate_all(o);
    }
  }
  // From here on the inner optional is passed along as it is, so null reaches the setter as an
  // empty value.
  if (body.default_enabled_tools) defaults::set_default_tools(tx, user_id, *body.default_enabled_tools);
  if (body.default_preset_id) defaults::set_default_preset_id(tx, user_id, *body.default_preset_id);
  if (body.default_persona_id) defaults::set_default_persona_id(tx, user_id, *body.default_persona_id);
  if (body.default_fs_roots) defaults::set_default_fs_roots(tx, user_id, *body.default_fs_roots);
  // Writes only the profiles named in the body, once each with all updates merged.
  for (const auto& [key, overrides] : profiles)
    limits::set_loop_limit(tx, user_id, key.first, key.second, overrides);
  tx.commit();
  // Read back after the commit, because the pool's connections do not see a transaction's changes
  // before that.
  return json_ok(read_defaults(*state.pool, user_id));
}

void register_defaults_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/settings/agent-defaults", get_agent_defaults);
  registry.add("PUT", "/api/settings/agent-defaults", put_agent_defaults);
}

}  // namespace zarvo_backend::routes::agent
