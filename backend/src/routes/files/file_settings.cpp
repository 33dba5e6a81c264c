/*
 * Reads and replaces the signed-in user's list of reference keys, with one response type for both
 * routes.
 */
#include "routes/files/file_settings.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "platform/json_record.hpp"
#include "routes/handler_support.hpp"
#include "services/files/user_file_settings_service.hpp"

namespace zarvo_backend::routes::file_settings {

ZARVO_JSON_RECORD_IMPL(FileSettingsResponse)
ZARVO_JSON_RECORD_IMPL(UpdateFileSettingsRequest)

namespace http = platform::http;
namespace service = services::user_file_settings_service;

http::Response get_file_settings(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  // A pool taken from the request, as the search route does, could point at another database than
  // the one holding these settings.
  return json_ok(FileSettingsResponse{service::get_reference_keys(*state.pool, user.user_id)});
}

http::Response put_file_settings(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<UpdateFileSettingsRequest>(request);
  // Answers with the list the service returns, not the one in the body, so a client should take
  // its new state from the answer.
  return json_ok(FileSettingsResponse{
      service::set_reference_keys(*state.pool, user.user_id, body.reference_metadata_keys)});
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/settings/files", get_file_settings);
  registry.add("PUT", "/api/settings/files", put_file_settings);
}

}  // namespace zarvo_backend::routes::file_settings
