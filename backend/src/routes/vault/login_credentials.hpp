#pragma once
// The vault's login identities of the caller: website logins, identity-provider accounts
// and federated logins, each listed, created, changed and deleted. They live in the
// default database whatever connection a request names, scoped by the acting user. No
// answer carries a password, a TOTP secret or anything decrypted.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::login_credentials {

platform::http::Response list_logins(const AppState& state, platform::http::Request& request);
platform::http::Response create_login(const AppState& state, platform::http::Request& request);
platform::http::Response update_login(const AppState& state, platform::http::Request& request);
platform::http::Response delete_login(const AppState& state, platform::http::Request& request);
platform::http::Response list_provider_accounts(const AppState& state, platform::http::Request& request);
platform::http::Response create_provider_account(const AppState& state, platform::http::Request& request);
platform::http::Response update_provider_account(const AppState& state, platform::http::Request& request);
platform::http::Response delete_provider_account(const AppState& state, platform::http::Request& request);
platform::http::Response list_federated_logins(const AppState& state, platform::http::Request& request);
platform::http::Response create_federated_login(const AppState& state, platform::http::Request& request);
platform::http::Response update_federated_login(const AppState& state, platform::http::Request& request);
platform::http::Response delete_federated_login(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::login_credentials
