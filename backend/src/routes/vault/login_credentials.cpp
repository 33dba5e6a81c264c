/*
 * Answers the requests for three kinds of login identity, each with the same four operations over
 * one service. A handler first settles the acting user, then the id in the path, then the body,
 * and passes them to the service with the default pool. Bodies of logins and provider accounts go
 * through vault_body, which screens the secret members before the usual JSON reader; federated
 * logins use that reader directly. Deletes share one helper that turns the service's yes or no
 * into 204 or 404.
 */
#include "routes/vault/login_credentials.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "platform/http_rejection.hpp"
#include "routes/handler_support.hpp"
#include "services/vault/login_credential_service.hpp"

namespace zarvo_backend::routes::login_credentials {

namespace http = platform::http;
namespace service = services::login_credential_service;
namespace model = models::login_credential;

namespace {

// The members vault_body insists are a string or null. A new secret member in a login or provider
// account request has to be added here too, or a value of the wrong type reaches the record reader
// and is quoted in its message.
constexpr std::string_view kSecretMembers[] = {"username", "password", "totp_secret"};

// The acting user's id, by which the service calls below are scoped. The handlers call it before
// they read path or body, so a failure here comes first.
platform::Uuid caller(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

// Reads the `{id}` capture as a Uuid, so it fits only handlers registered under a pattern with
// that capture.
platform::Uuid path_id(const http::Request& request) {
  return http::read_path<platform::Uuid>(request.captures);
}

// The body as a request record. A secret member of the wrong type is refused before the
// record reader sees it: its message would quote the value.
template <class T>
T vault_body(const http::Request& request) {
  // The check runs only on a body declared as JSON. With another content type or none, the request
  // goes straight to json_body, which decides on it.
  auto content_type = request.header("content-type");
  if (content_type && http::is_json_content_type(*content_type)) {
    boost::system::error_code ec;
    // The error_code overload keeps malformed JSON from throwing here. Such a body, or one that is
    // not an object, skips the check and gets its answer from json_body, which reads the request
    // body again from the start.
    auto value = boost::json::parse(request.body, ec);
    if (!ec && value.is_object()) {
      for (auto member : kSecretMembers) {
        const auto* found = value.as_object().if_contains(member);
        // Absent and null members pass, since an optional field may be either; the record reader
        // decides whether the target type allows it. For {"password": 1234} the answer is a 422
        // that names `password` and the expected type but not 1234. Only members at the top level
        // are looked at.
        if (found != nullptr && !found->is_string() && !found->is_null())
          throw http::Rejection(422, "Failed to deserialize the JSON body into the target type: " +
                                         std::string(member) + ": invalid type, expected a string");
      }
    }
  }
  return json_body<T>(request);
}

// The service reports whether a row was deleted. False becomes a 404 with `what` as its text, so
// deleting the same id a second time is an error to the client and not another 204.
http::Response no_content_or_404(bool deleted, const char* what) {
  if (!deleted) throw error::AppError::not_found(what);
  return http::Response::empty(204);
}

}  // namespace

http::Response list_logins(const AppState& state, http::Request& request) {
  return json_ok(service::list_logins(*state.pool, caller(state, request)));
}

http::Response create_login(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto body = vault_body<model::CreateLoginRequest>(request);
  return json_ok(service::create_login(*state.pool, user, body));
}

// The id is read before the body, so a path that is no Uuid is refused without parsing the secrets
// sent with it.
http::Response update_login(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  auto body = vault_body<model::UpdateLoginRequest>(request);
  return json_ok(service::update_login(*state.pool, user, id, body));
}

http::Response delete_login(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  return no_content_or_404(service::delete_login(*state.pool, user, id), "login not found");
}

http::Response list_provider_accounts(const AppState& state, http::Request& request) {
  return json_ok(service::list_provider_accounts(*state.pool, caller(state, request)));
}

http::Response create_provider_account(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto body = vault_body<model::CreateProviderAccountRequest>(request);
  return json_ok(service::create_provider_account(*state.pool, user, body));
}

http::Response update_provider_account(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  auto body = vault_body<model::UpdateProviderAccountRequest>(request);
  return json_ok(service::update_provider_account(*state.pool, user, id, body));
}

http::Response delete_provider_account(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  return no_content_or_404(service::delete_provider_account(*state.pool, user, id),
                           "provider account not found");
}

http::Response list_federated_logins(const AppState& state, http::Request& request) {
  return json_ok(service::list_federated_logins(*state.pool, caller(state, request)));
}

// Read with json_body, without the check of kSecretMembers; a request record that gains a secret
// member needs vault_body here and in the update.
http::Response create_federated_login(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto body = json_body<model::CreateFederatedLoginRequest>(request);
  return json_ok(service::create_federated_login(*state.pool, user, body));
}

http::Response update_federated_login(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  auto body = json_body<model::UpdateFederatedLoginRequest>(request);
  return json_ok(service::update_federated_login(*state.pool, user, id, body));
}

http::Response delete_federated_login(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  return no_content_or_404(service::delete_federated_login(*state.pool, user, id),
                           "federated login not found");
}

// The update and delete patterns must keep their `{id}`, which path_id reads; the list and create
// handlers take no capture.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/login-credentials", list_logins);
  registry.add("POST", "/api/agent/login-credentials", create_login);
  registry.add("PATCH", "/api/agent/login-credentials/{id}", update_login);
  registry.add("DELETE", "/api/agent/login-credentials/{id}", delete_login);
  registry.add("GET", "/api/agent/provider-accounts", list_provider_accounts);
  registry.add("POST", "/api/agent/provider-accounts", create_provider_account);
  registry.add("PATCH", "/api/agent/provider-accounts/{id}", update_provider_account);
  registry.add("DELETE", "/api/agent/provider-accounts/{id}", delete_provider_account);
  registry.add("GET", "/api/agent/federated-logins", list_federated_logins);
  registry.add("POST", "/api/agent/federated-logins", create_federated_login);
  registry.add("PATCH", "/api/agent/federated-logins/{id}", update_federated_login);
  registry.add("DELETE", "/api/agent/federated-logins/{id}", delete_federated_login);
}

}  // namespace zarvo_backend::routes::login_credentials
