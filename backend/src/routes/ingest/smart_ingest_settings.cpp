/*
 * Serves the vision settings and the prompt templates to signed-in callers. Each handler takes the
 * pool, resolves the user, reads its input and calls one of two services. The service calls carry
 * no user id, so the settings and templates are addressed without regard to who asks. Most changes
 * are answered by a fresh read after the write, so the client sees the stored state and not an
 * echo of its request.
 */
#include "routes/ingest/smart_ingest_settings.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/ingest/smart_ingest_settings.hpp"
#include "routes/handler_support.hpp"
#include "services/ingest/smart_ingest_prompt_template_service.hpp"
#include "services/ingest/smart_ingest_settings_service.hpp"

namespace zarvo_backend::routes::smart_ingest {

namespace http = platform::http;
namespace vision_settings = services::smart_ingest_settings_service;
namespace templates = services::smart_ingest_prompt_template_service;
using platform::Uuid;

namespace {

// The returned user is dropped, but the call has to stay: an exception from it ends the handler
// before any settings are read. The other handlers here rely on it in the same way.
http::Response get_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  return json_ok(vision_settings::get(*pool));
}

// The write comes first and the answer is read afterwards with the same get as the GET route, so
// both routes answer in one shape. These are two separate calls, so a change made by another
// request in between may show in the answer.
http::Response update_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto body = json_body<models::smart_ingest::UpdateSmartIngestSettings>(request);
  vision_settings::update(*pool, body);
  return json_ok(vision_settings::get(*pool));
}

http::Response list_prompt_templates(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  return json_ok(templates::list(*pool));
}

// Answers with what create returns and needs no second read, because there is no id to read by
// until the service has made one.
http::Response create_prompt_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto body = json_body<models::smart_ingest::CreatePromptTemplateRequest>(request);
  return json_ok(templates::create(*pool, body));
}

// The id comes from the path and the changes from the body. An exception from update skips the
// read, so a template is answered only after its update went through.
http::Response update_prompt_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto body = json_body<models::smart_ingest::UpdatePromptTemplateRequest>(request);
  templates::update(*pool, id, body);
  return json_ok(templates::get(*pool, id));
}

http::Response delete_prompt_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  templates::remove(*pool, id);
  return http::Response::empty(204);
}

// The id in the path is the whole input; no body is read. The answer holds the newly chosen
// template alone, so a client that shows the previous default has to fetch the list again to see
// its changed state.
http::Response set_default_prompt_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  templates::set_default(*pool, id);
  return json_ok(templates::get(*pool, id));
}

}  // namespace

// Several handlers share a path and are told apart by method alone, for instance PATCH and DELETE
// on prompt-templates/{id}.
void register_settings_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/smart-ingest/settings", get_settings);
  registry.add("PATCH", "/api/smart-ingest/settings", update_settings);
  registry.add("GET", "/api/smart-ingest/prompt-templates", list_prompt_templates);
  registry.add("POST", "/api/smart-ingest/prompt-templates", create_prompt_template);
  registry.add("PATCH", "/api/smart-ingest/prompt-templates/{id}", update_prompt_template);
  registry.add("DELETE", "/api/smart-ingest/prompt-templates/{id}", delete_prompt_template);
  registry.add("POST", "/api/smart-ingest/prompt-templates/{id}/set-default", set_default_prompt_template);
}

}  // namespace zarvo_backend::routes::smart_ingest
