// The generic routes over the caller's credential vault entries.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <string_view>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "models/integrations/integration_records.hpp"
#include "platform/json.hpp"
#include "routes/handler_support.hpp"
#include "routes/integrations/integrations.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::routes::integrations {

namespace http = platform::http;
namespace json = boost::json;
namespace vault = services::credential_service;
using error::AppError;

namespace {

// The accepted values, matched exactly and with case. The error text in store_credential spells
// the same three out by hand, so a new type has to be added in both places.
constexpr std::string_view kCredentialTypes[] = {"oauth2", "api_key", "bearer_token"};

// A missing key and a value of another JSON type both give false. The content is not looked at, so
// an empty string still counts as a string.
bool has_string(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(json::string_view(key.data(), key.size()));
  return found != nullptr && found->is_string();
}

// The entries the integrations read back must keep the shape they read, or every later use of
// them would fail as an unreadable credential.
void check_reserved_shape(std::string_view service_name, std::string_view secret) {
  // Token entries need an access_token and app entries need the three client fields. There is no
  // gmail_config among them because the Gmail consent route reads its app config from the
  // environment.
  const bool token = service_name == "gmail" || service_name == "linkedin" || service_name == "reddit";
  const bool app = service_name == "linkedin_config" || service_name == "reddit_config";
  if (!token && !app) return;
  json::value parsed;
  try {
    // A parse failure is swallowed on purpose: parsed then stays JSON null, which is not an
    // object, so the shape checks below refuse it. A reddit secret of plain abc thus gets the same
    // message as an object without access_token.
    parsed = platform::json::parse_value(secret);
  } catch (const std::exception&) {
  }
  const std::string name(service_name);
  if (token) {
    if (!parsed.is_object() || !has_string(parsed.as_object(), "access_token"))
      throw AppError::bad_request("the secret of \"" + name +
                                  "\" must be a JSON object with a string access_token");
    return;
  }
  // The is_object test must come first, since as_object may be reached only for a value that
  // really is an object.
  if (!parsed.is_object() || !has_string(parsed.as_object(), "client_id") ||
      !has_string(parsed.as_object(), "client_secret") || !has_string(parsed.as_object(), "redirect_uri"))
    throw AppError::bad_request(
        "the secret of \"" + name +
        "\" must be a JSON object with string client_id, client_secret and redirect_uri");
}

}  // namespace

http::Response list_credentials(const AppState& state, http::Request& request) {
  auto user = auth::from_request_parts(request, state).user_id;
  return json_ok(vault::list_credentials(*state.pool, user));
}

// Checks run from the cheapest to the most specific, and the vault is written only after all have
// passed. The caller gets the message of the first check that fails.
http::Response store_credential(const AppState& state, http::Request& request) {
  auto user = auth::from_request_parts(request, state).user_id;
  auto body = json_body<models::integrations::StoreCredentialRequest>(request);
  if (body.service_name.empty()) throw AppError::bad_request("service_name is required");
  if (body.secret.empty()) throw AppError::bad_request("secret is required");
  bool known = false;
  for (auto type : kCredentialTypes) known = known || body.credential_type == type;
  if (!known) throw AppError::bad_request("credential_type must be one of: oauth2, api_key, bearer_token");
  // Names outside the reserved ones pass through unchecked, so their secret may be any non-empty
  // text.
  check_reserved_shape(body.service_name, body.secret);
  return json_ok(vault::store_credential(*state.pool, user, body.service_name, body.credential_type,
                                         body.secret, body.metadata));
}

http::Response delete_credential(const AppState& state, http::Request& request) {
  auto user = auth::from_request_parts(request, state).user_id;
  // A missing capture becomes an empty name, so the code below has a string to work with in every
  // case.
  auto name = request.capture("service_name").value_or("");
  // The disconnect routes delete through this same service call, so removing an entry named gmail
  // here has the same effect on the vault as disconnecting Gmail.
  vault::delete_credential(*state.pool, user, name);
  json::object answer;
  answer["deleted"] = json::string_view(name.data(), name.size());
  return http::Response::json(200, json::serialize(answer));
}

}  // namespace zarvo_backend::routes::integrations
