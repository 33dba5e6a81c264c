/*
 * Serves the list, upsert, import and delete requests for the model registry. A handler resolves
 * the acting user first, then reads whatever body or path id it needs, and passes these to the
 * service together with the pool held in the application state. What the service returns becomes
 * the JSON answer, except for a delete, which has an answer record of its own.
 */
#include "routes/llm/model_registry.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/llm/model_registry_service.hpp"

namespace zarvo_backend::routes::model_registry {

ZARVO_JSON_RECORD_IMPL(DeleteModelResponse)

namespace http = platform::http;
namespace service = services::model_registry_service;

namespace {

// The acting user: the registry follows an organisation user the request acts as.
platform::Uuid acting_id(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

}  // namespace

http::Response list_models(const AppState& state, http::Request& request) {
  auto user = acting_id(state, request);
  return json_ok(service::list_models(*state.pool, user));
}

http::Response upsert_model(const AppState& state, http::Request& request) {
  auto user = acting_id(state, request);
  // The user is resolved before the body is parsed, so a request that fails on its caller never
  // gets as far as a body error.
  auto body = json_body<service::UpsertModelRegistryRequest>(request);
  return json_ok(service::upsert_model(*state.pool, user, body));
}

http::Response bulk_import_models(const AppState& state, http::Request& request) {
  auto user = acting_id(state, request);
  auto body = json_body<service::BulkImportModelsRequest>(request);
  return json_ok(service::bulk_import_models(*state.pool, user, body));
}

http::Response delete_model(const AppState& state, http::Request& request) {
  auto user = acting_id(state, request);
  auto id = http::read_path<platform::Uuid>(request.captures);
  // The service reports a missed delete as false, which turns into a 404 here; a 200 from this
  // route therefore carries deleted = true in every case.
  if (!service::delete_model(*state.pool, user, id)) throw error::AppError::not_found("not found");
  return json_ok(DeleteModelResponse{true});
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/settings/models", list_models);
  registry.add("PUT", "/api/settings/models", upsert_model);
  registry.add("POST", "/api/settings/models/import", bulk_import_models);
  registry.add("DELETE", "/api/settings/models/{id}", delete_model);
}

}  // namespace zarvo_backend::routes::model_registry
