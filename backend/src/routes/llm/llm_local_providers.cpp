/*
 * Lets a person manage their own local model providers and choose whether and which of them is
 * used. Each handler takes the person's own id first, then reads the path or body, and passes
 * everything to the local provider service with the shared pool. The selection has two parts, the
 * active provider and a switch for using local ones, and each is set by its own route. Reads and
 * saves answer with JSON, while deleting and changing the selection answer 204 with no body.
 */
#include "routes/llm/llm_local_providers.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/llm/local_provider_service.hpp"

namespace zarvo_backend::routes::llm_local_providers {

// Only the implementing half of the record macros stands here, because the response type itself is
// not defined in this source file.
ZARVO_JSON_RECORD_IMPL(LocalProviderListResponse)

namespace http = platform::http;
namespace service = services::local_provider_service;
namespace model = models::local_provider;

namespace {

// The caller's own id: local providers belong to the person, not to an acting
// organisation user.
platform::Uuid own_id(const AppState& state, const http::Request& request) {
  // Most other handlers take user_id from the same result. Using that here would make the
  // providers follow the organisation a person acts for.
  return auth::from_request_parts(request, state).authenticated_user_id;
}

platform::Uuid path_id(const http::Request& request) {
  return http::read_path<platform::Uuid>(request.captures);
}

}  // namespace

http::Response list_local_providers(const AppState& state, http::Request& request) {
  auto user = own_id(state, request);
  auto providers = service::list(*state.pool, user);
  auto selection = service::get_selection(*state.pool, user);
  // The list and the selection go out together, so a client can mark the active provider without a
  // second request. The fields are filled by position and must follow the order of the struct.
  return json_ok(LocalProviderListResponse{std::move(providers), selection.use_local,
                                           selection.active_local_provider_id});
}

http::Response create_local_provider(const AppState& state, http::Request& request) {
  auto user = own_id(state, request);
  auto body = json_body<model::CreateLocalProviderRequest>(request);
  return json_ok(service::create(*state.pool, user, body));
}

http::Response get_local_provider(const AppState& state, http::Request& request) {
  auto user = own_id(state, request);
  auto id = path_id(request);
  return json_ok(service::get(*state.pool, user, id));
}

http::Response update_local_provider(const AppState& state, http::Request& request) {
  auto user = own_id(state, request);
  auto id = path_id(request);
  auto body = json_body<model::UpdateLocalProviderRequest>(request);
  return json_ok(service::update(*state.pool, user, id, body));
}

http::Response delete_local_provider(const AppState& state, http::Request& request) {
  auto user = own_id(state, request);
  auto id = path_id(request);
  // The service reports by its return value whether it removed something, and false becomes a 404.
  // Deleting the same provider twice therefore gives 204 first and then 404.
  if (!service::remove(*state.pool, user, id)) throw error::AppError::not_found("not found");
  return http::Response::empty(204);
}

http::Response set_active_local_provider(const AppState& state, http::Request& request) {
  auto user = own_id(state, request);
  auto body = json_body<model::SetActiveLocalProviderRequest>(request);
  // Only the id is sent; the use-local switch is not touched by this handler.
  service::set_active(*state.pool, user, body.id);
  return http::Response::empty(204);
}

http::Response set_use_local(const AppState& state, http::Request& request) {
  auto user = own_id(state, request);
  auto body = json_body<model::SetUseLocalRequest>(request);
  // Passes just the flag and no provider id, so choosing a provider and turning local use on are
  // two separate requests.
  service::set_use_local(*state.pool, user, body.enabled);
  return http::Response::empty(204);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/llm/local-providers", list_local_providers);
  registry.add("POST", "/api/llm/local-providers", create_local_provider);
  // The fixed paths active and use-local have the same length as the {id} path but use PUT, which
  // is not registered for {id}. Adding a PUT on {id} would make the two patterns overlap.
  registry.add("PUT", "/api/llm/local-providers/active", set_active_local_provider);
  registry.add("PUT", "/api/llm/local-providers/use-local", set_use_local);
  registry.add("GET", "/api/llm/local-providers/{id}", get_local_provider);
  registry.add("PATCH", "/api/llm/local-providers/{id}", update_local_provider);
  registry.add("DELETE", "/api/llm/local-providers/{id}", delete_local_provider);
}

}  // namespace zarvo_backend::routes::llm_local_providers
