/*
 * Answers the settings requests under `/api/settings/llm` by turning each one into calls on the
 * default pool or, for keys and the active provider, on the cloud gateway when the state holds
 * one. A handler resolves the caller first, then parses the body, then checks and stores, and last
 * builds the JSON answer. The three cloud handlers share `settings_of`, so GET, PATCH and DELETE
 * report one and the same view. Two ids run through the code: `authenticated_user_id` owns keys,
 * selection and cloud model, while `user_id` owns the history size and the agent settings.
 */
#include "routes/llm/llm_settings.hpp"

#include <boost/json/value.hpp>

#include "agent/code/project_map.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "llm/remote.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"
#include "routes/llm/llm_settings_config.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/qelmar_project.hpp"
#include "services/llm/llm_key_service.hpp"
#include "services/llm/local_provider_service.hpp"

namespace zarvo_backend::routes::llm_settings {

// The lists name members as plain strings, so a member renamed in the header has to be renamed
// here as well.
ZARVO_JSON_RECORD_IMPL(LlmKeyEntry, .skip_if_none = {"base_url", "model"})
ZARVO_JSON_RECORD_IMPL(LlmSettingsResponse,
                       .skip_if_none = {"active_local_provider_id", "active_cloud_model_id"})
ZARVO_JSON_RECORD_IMPL(UpdateLlmSettingsRequest, .defaults = {"active_provider", "base_url", "model",
                                                              "default_next_turn_n", "active_cloud_model_id"})

ZARVO_JSON_RECORD_IMPL(UpdateCommandAllowlistRequest)
ZARVO_JSON_RECORD_IMPL(UpdateCommandDenylistRequest)
ZARVO_JSON_RECORD_IMPL(UpdateAgentShellRequest)
ZARVO_JSON_RECORD_IMPL(CommandAllowlistResponse)
ZARVO_JSON_RECORD_IMPL(CommandDenylistResponse)
ZARVO_JSON_RECORD_IMPL(AgentShellResponse)
ZARVO_JSON_RECORD_IMPL(UpdateProjectRootsRequest)
ZARVO_JSON_RECORD_IMPL(ProjectRootsResponse)

namespace http = platform::http;
namespace defaults = services::user_agent_defaults_service;
namespace keys = services::llm_key_service;
namespace log = platform::log;
namespace pg = platform::pg;
using error::AppError;
using llm::remote::GatewayClient;
using llm::remote::GatewayError;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::routes::llm_settings";
// Inclusive upper bound. The refusal text in `check_update` spells the number out, so the two have
// to change together.
constexpr std::int32_t kMaxNextTurnN = 1000;

// The acting user: the row of `user_agent_defaults` is theirs.
platform::Uuid acting_user(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

// Only tells whether the name maps to a known provider. The canonical form is dropped, and callers
// go on with the name as it was given.
bool is_supported(std::string_view provider) {
  return keys::canonical_provider(provider).has_value();
}

// Joins the names in the order of `kProviderNames` for the refusal messages. The separator goes in
// front of every name but the first, so two names `a` and `b` give "a, b" with nothing trailing.
std::string supported_list() {
  std::string out;
  for (auto name : keys::kProviderNames) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The GET and POST calls use this path as it is; deleting a key appends "/" and the provider name.
std::string keys_path(const platform::Uuid& user) {
  return "/v1/keys/" + user.str();
}

// A missing member, a null and a value of another type all come out as none, so the callers need
// no separate case for a null from the gateway.
std::optional<std::string> string_member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The user's keys and active provider as the gateway lists them. Elements without a
// string provider and key hint are skipped.
void list_gateway_keys(const GatewayClient& gateway, const platform::Uuid& user, LlmSettingsResponse& out) {
  boost::json::value answer;
  try {
    answer = gateway.call_json("GET", keys_path(user));
  } catch (const GatewayError& e) {
    // A failing gateway fails the whole request with an internal error instead of answering with
    // an empty key list, which would look like a user without keys.
    throw AppError::internal(std::string("Gateway list_keys failed: ") + e.what());
  }
  // An answer that is not an object leaves `keys` empty and `active_provider` unset, without an
  // error.
  if (!answer.is_object()) return;
  const auto& object = answer.get_object();
  if (const auto* list = object.if_contains("keys"); list && list->is_array()) {
    for (const auto& element : list->get_array()) {
      if (!element.is_object()) continue;
      const auto& entry = element.get_object();
      auto provider = string_member(entry, "provider");
      auto hint = string_member(entry, "key_hint");
      if (!provider || !hint) continue;
      out.keys.push_back({std::move(*provider), std::move(*hint), string_member(entry, "base_url"),
                          string_member(entry, "model")});
    }
  }
  // Read independently of the list above: a missing or malformed `keys` member does not keep the
  // active provider from being reported.
  out.active_provider = string_member(object, "active_provider");
}

// The key named in config.toml, for a user who has stored nothing. A file that cannot be
// read or parsed is logged and answered as no file.
std::optional<LlmKeyEntry> config_fallback() {
  auto key = configured_llm_key();
  if (!key) return std::nullopt;
  // The key is masked here because the entry goes straight into the answer. The file has no
  // counterpart for `base_url` and `model`, so both stay absent.
  return LlmKeyEntry{std::move(key->provider), keys::mask_key(key->api_key), std::nullopt, std::nullopt};
}

// Fills the answer in two stages: first the values that come from the database in either mode,
// then keys and active provider from the gateway or the local store. It reads everything anew, so
// after a write it must be called once the write is committed.
LlmSettingsResponse settings_of(const AppState& state, const auth::AuthUser& caller) {
  const auto& own = caller.authenticated_user_id;
  LlmSettingsResponse out;
  out.default_next_turn_n = defaults::get_default_next_turn_n(*state.pool, caller.user_id);
  auto selection = services::local_provider_service::get_selection(*state.pool, own);
  out.use_local = selection.use_local;
  out.active_local_provider_id = selection.active_local_provider_id;
  out.active_cloud_model_id = keys::get_active_cloud_model_id(*state.pool, own);

  // With a gateway the function ends in this branch, so neither `is_local_mode` nor the
  // config.toml fallback is consulted.
  if (state.gateway) {
    list_gateway_keys(*state.gateway, own, out);
    out.local_mode = false;
    return out;
  }
  for (auto& key : keys::list_keys(*state.pool, own)) {
    out.keys.push_back(
        {std::move(key.provider), std::move(key.key_hint), std::move(key.base_url), std::move(key.model)});
  }
  out.active_provider = keys::get_active_provider(*state.pool, own);
  out.local_mode = is_local_mode();
  // Both conditions are needed for the fallback: a user with no keys but with an active provider
  // has stored something, and gets an empty list rather than the key of the file.
  if (out.keys.empty() && !out.active_provider) {
    if (auto entry = config_fallback()) out.keys.push_back(std::move(*entry));
    // Runs whether or not the file supplied an entry. It clears the id in this answer only; the
    // stored one is not touched.
    out.active_cloud_model_id.reset();
  }
  return out;
}

// Every check of a PATCH, before anything is stored or sent.
void check_update(const UpdateLlmSettingsRequest& body) {
  // Both ends are allowed: 0 and 1000 pass, -1 and 1001 are refused. An absent value skips the
  // check.
  if (body.default_next_turn_n &&
      (*body.default_next_turn_n < 0 || *body.default_next_turn_n > kMaxNextTurnN)) {
    throw AppError::bad_request("default_next_turn_n must be between 0 and 1000");
  }
  // Without `api_key` the members `provider`, `base_url` and `model` are not looked at, so a
  // request carrying only those passes and changes nothing. The checks run in order and the first
  // failure decides the message.
  if (body.api_key) {
    if (body.api_key->empty()) throw AppError::bad_request("API key cannot be empty");
    if (!body.provider || body.provider->empty()) {
      throw AppError::bad_request("Provider is required when saving an API key");
    }
    // Comes after the test for an absent or empty provider, which makes the dereference valid.
    if (!is_supported(*body.provider)) {
      throw AppError::bad_request("Invalid provider '" + *body.provider +
                                  "'. Supported: " + supported_list());
    }
    if (*body.provider == "custom") {
      if (!body.base_url || body.base_url->empty() || !body.model || body.model->empty()) {
        throw AppError::bad_request("Custom provider requires both base_url and model");
      }
      // Throws its own refusal for a URL that is not http(s). For other providers a `base_url` is
      // not checked here.
      keys::check_base_url(*body.base_url);
    }
  }
  // The outer optional says that the member was sent, the inner one that it holds a name. A null
  // passes unchecked, since clearing the provider needs no valid name.
  if (body.active_provider && *body.active_provider && !is_supported(**body.active_provider)) {
    throw AppError::bad_request("Invalid active provider '" + **body.active_provider +
                                "'. Supported: " + supported_list());
  }
}

// The key and the active provider at the gateway, the provider names as given.
void send_to_gateway(const GatewayClient& gateway, const platform::Uuid& user,
                     const UpdateLlmSettingsRequest& body) {
  // The key goes first, so a request with both members has its key stored before the provider is
  // made active. `check_update` must have run: `provider` is dereferenced below without a test.
  if (body.api_key) {
    boost::json::object key;
    key["api_key"] = *body.api_key;
    // Absent members are left out of the object rather than sent as null.
    if (body.base_url) key["base_url"] = *body.base_url;
    if (body.model) key["model"] = *body.model;
    key["provider"] = *body.provider;
    try {
      gateway.call_json("POST", keys_path(user), boost::json::value(std::move(key)));
    } catch (const GatewayError& e) {
      throw AppError::internal(std::string("Gateway save_key failed: ") + e.what());
    }
  }
  if (body.active_provider) {
    try {
      // The inner optional is handed on as it is, so a null from the request reaches the gateway
      // as a request to clear.
      gateway.set_active_provider(user, *body.active_provider);
    } catch (const GatewayError& e) {
      throw AppError::internal(std::string("Gateway set_active_provider failed: ") + e.what());
    }
  }
}

}  // namespace

http::Response get_llm_settings(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  return json_ok(settings_of(state, caller));
}

http::Response update_llm_settings(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto body = json_body<UpdateLlmSettingsRequest>(request);
  // Has to stay ahead of the transaction and the gateway call, because both branches below rely on
  // `provider` being present whenever `api_key` is.
  check_update(body);
  const auto& own = caller.authenticated_user_id;

  {
    // The local writes commit only once the gateway, when there is one, has taken its
    // part. The connection goes back to the pool before the answer is read.
    auto tx = state.pool->begin();
    if (body.default_next_turn_n)
      defaults::set_default_next_turn_n(tx, caller.user_id, *body.default_next_turn_n);
    // Tests only whether the member was sent; a null inside it is passed on and clears the stored
    // id.
    if (body.active_cloud_model_id) keys::set_active_cloud_model_id(tx, own, *body.active_cloud_model_id);
    // Keys and active provider go to exactly one place. A throw from either branch leaves the
    // block before `commit`, so the two writes above are not committed either.
    if (state.gateway) {
      send_to_gateway(*state.gateway, own, body);
    } else {
      // The store has a refusal of its own, for `base_url` or `model` with a provider other than
      // custom. It can still come here, after `check_update` has passed.
      if (body.api_key) keys::save_key(tx, own, *body.provider, *body.api_key, body.base_url, body.model);
      if (body.active_provider) keys::set_active_provider(tx, own, *body.active_provider);
    }
    tx.commit();
  }
  return json_ok(settings_of(state, caller));
}

http::Response delete_llm_key(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto provider = http::read_path<std::string>(request.captures);
  // Stands before both branches, so an unknown name reaches neither the gateway path, into which
  // it is joined as given, nor the store.
  if (!is_supported(provider)) throw AppError::bad_request("Invalid provider: " + provider);
  const auto& own = caller.authenticated_user_id;
  if (state.gateway) {
    try {
      state.gateway->call("DELETE", keys_path(own) + "/" + provider);
    } catch (const GatewayError& e) {
      throw AppError::internal(std::string("Gateway delete_key failed: ") + e.what());
    }
  } else {
    keys::delete_key(*state.pool, own, provider);
  }
  // In local use, removing the last key can make the config.toml entry appear in this answer,
  // provided no active provider is set.
  return json_ok(settings_of(state, caller));
}

// Pairs the user's own list with the built-in one, which is the same for all users and cannot be
// changed through these routes.
http::Response get_command_allowlist(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  return json_ok(CommandAllowlistResponse{defaults::get_command_allowlist(*state.pool, user),
                                          defaults::known_binaries()});
}

http::Response update_command_allowlist(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  auto body = json_body<UpdateCommandAllowlistRequest>(request);
  // Must come before the answer is built, which moves `binaries` out of the body. The answer
  // repeats the list as sent instead of reading it back.
  defaults::set_command_allowlist(*state.pool, user, body.binaries);
  return json_ok(CommandAllowlistResponse{std::move(body.binaries), defaults::known_binaries()});
}

http::Response get_command_denylist(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  return json_ok(CommandDenylistResponse{defaults::get_command_denylist(*state.pool, user),
                                         defaults::denylisted_binaries()});
}

http::Response update_command_denylist(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  auto body = json_body<UpdateCommandDenylistRequest>(request);
  // Stores before the move below, as for the allowlist; the answer again holds the list as sent.
  defaults::set_command_denylist(*state.pool, user, body.binaries);
  return json_ok(CommandDenylistResponse{std::move(body.binaries), defaults::denylisted_binaries()});
}

http::Response get_agent_shell(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  return json_ok(AgentShellResponse{defaults::get_agent_shell(*state.pool, user)});
}

http::Response update_agent_shell(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  auto body = json_body<UpdateAgentShellRequest>(request);
  // Stays none for a missing, null or blank shell. For example, " /bin/sh " is stored as
  // "/bin/sh", while "   " stores none.
  std::optional<std::string> shell;
  if (body.shell) {
    auto trimmed = platform::text::trim(*body.shell);
    if (!trimmed.empty()) shell = std::string(trimmed);
  }
  defaults::set_agent_shell(*state.pool, user, shell);
  return json_ok(AgentShellResponse{defaults::get_agent_shell(*state.pool, user)});
}

http::Response get_project_roots(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  return json_ok(ProjectRootsResponse{defaults::get_project_roots(*state.pool, user)});
}

http::Response update_project_roots(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  auto body = json_body<UpdateProjectRootsRequest>(request);
  // Runs before the store, so a refused root leaves the saved list as it was. What is saved and
  // answered is the prepared list, which can be shorter than the one sent.
  auto roots =
      services::qelmar_project::prepare_project_roots(body.roots, agent::project_map::build_project_map);
  defaults::set_project_roots(*state.pool, user, roots);
  return json_ok(ProjectRootsResponse{std::move(roots)});
}

// The `{provider}` pattern also fits paths such as `command-allowlist`, but it is registered for
// DELETE alone, while the fixed names use GET and PUT, so no request fits two entries.
// `delete_llm_key` reads that captured part.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/settings/llm", get_llm_settings);
  registry.add("PATCH", "/api/settings/llm", update_llm_settings);
  registry.add("DELETE", "/api/settings/llm/{provider}", delete_llm_key);
  registry.add("GET", "/api/settings/llm/command-allowlist", get_command_allowlist);
  registry.add("PUT", "/api/settings/llm/command-allowlist", update_command_allowlist);
  registry.add("GET", "/api/settings/llm/command-denylist", get_command_denylist);
  registry.add("PUT", "/api/settings/llm/command-denylist", update_command_denylist);
  registry.add("GET", "/api/settings/llm/agent-shell", get_agent_shell);
  registry.add("PUT", "/api/settings/llm/agent-shell", update_agent_shell);
  registry.add("GET", "/api/settings/llm/project-roots", get_project_roots);
  registry.add("PUT", "/api/settings/llm/project-roots", update_project_roots);
}

}  // namespace zarvo_backend::routes::llm_settings
