#pragma once
// The routes under /api/integrations: the caller's credential vault entries (list, store,
// delete) and the OAuth connections of Gmail, LinkedIn and Reddit (app config, consent, the
// provider's callback, status, disconnect). All use the default database pool, scoped by the
// acting user; the callbacks take their user from the OAuth state instead. A callback's code
// exchange runs in a task of its own behind a deferred answer, never in a handler's slot.

#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::integrations {

// A new pending state for (integration, user) in the process's table.
std::string issue_oauth_state(const AppState& state, std::string_view integration,
                              const platform::Uuid& user_id);
// The user the state was issued to, the state used up; AppError::BadRequest "Invalid OAuth state"
// for any state not pending for that integration.
platform::Uuid redeem_oauth_state(const AppState& state, std::string_view integration,
                                  std::string_view oauth_state);

platform::http::Response list_credentials(const AppState& state, platform::http::Request& request);
platform::http::Response store_credential(const AppState& state, platform::http::Request& request);
platform::http::Response delete_credential(const AppState& state, platform::http::Request& request);

platform::http::Response gmail_auth(const AppState& state, platform::http::Request& request);
platform::http::Response gmail_auth_url(const AppState& state, platform::http::Request& request);
platform::http::Response gmail_callback(const AppState& state, platform::http::Request& request);
platform::http::Response gmail_status(const AppState& state, platform::http::Request& request);
platform::http::Response gmail_disconnect(const AppState& state, platform::http::Request& request);

platform::http::Response linkedin_config_status(const AppState& state, platform::http::Request& request);
platform::http::Response linkedin_save_config(const AppState& state, platform::http::Request& request);
platform::http::Response linkedin_auth(const AppState& state, platform::http::Request& request);
platform::http::Response linkedin_auth_url(const AppState& state, platform::http::Request& request);
platform::http::Response linkedin_callback(const AppState& state, platform::http::Request& request);
platform::http::Response linkedin_status(const AppState& state, platform::http::Request& request);
platform::http::Response linkedin_disconnect(const AppState& state, platform::http::Request& request);

platform::http::Response reddit_config_status(const AppState& state, platform::http::Request& request);
platform::http::Response reddit_save_config(const AppState& state, platform::http::Request& request);
platform::http::Response reddit_auth(const AppState& state, platform::http::Request& request);
platform::http::Response reddit_auth_url(const AppState& state, platform::http::Request& request);
platform::http::Response reddit_callback(const AppState& state, platform::http::Request& request);
platform::http::Response reddit_status(const AppState& state, platform::http::Request& request);
platform::http::Response reddit_disconnect(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::integrations
