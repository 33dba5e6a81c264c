#pragma once
// What the three OAuth integrations (Gmail, LinkedIn, Reddit) do alike: the encodings of their
// requests, the token credential in the vault and the rule that yields a token valid now, the
// refreshed metadata, the texts of a provider's answers, and the page a completed connection
// shows. The providers' own values live in their services.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "services/integrations/provider_endpoints.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::oauth_common {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Every byte but the ASCII letters, digits and - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded, in the order given.
std::string form_encode(const FormFields& fields);
// A POST of `fields` as a form to `url` (the token endpoints' requests).
platform::http_client::Request form_post(const std::string& url, const FormFields& fields);
// Base64 with the URL- and filename-safe alphabet, without "=" padding.
std::string base64url(std::string_view bytes);
// "Basic " and base64 of "user:password" (RFC 7617).
std::string basic_authorization(std::string_view user, std::string_view password);

// RFC 3339 in UTC with the offset "+00:00" and 0, 3 or 6 fraction digits.
std::string format_utc(platform::Timestamp t);
// The instant of RFC 3339 text, none when it is not RFC 3339.
std::optional<platform::Timestamp> parse_rfc3339(std::string_view text);
platform::Timestamp now_utc();
// now + seconds, none when the sum is past the year 9999 (such an answer is unreadable).
std::optional<platform::Timestamp> after_seconds(platform::Timestamp now, std::uint64_t seconds);

// "403 Forbidden"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);
// A Retry-After value fit to quote (tabs and space to tilde only), else "unknown".
std::string retry_after_text(const platform::http_client::Response& answer);

// A client for the requests of one operation (one callback, one send with its second try).
platform::http_client::Client provider_client(const integrations::ProviderEndpoints& endpoints);
// Sends one request within the endpoints' call time-out; the body kept is capped.
platform::http_client::Response send(const platform::http_client::Client& client,
                                     const integrations::ProviderEndpoints& endpoints,
                                     platform::http_client::Request request);

// The split of a scope string at each blank, as a JSON array.
boost::json::array scope_words(std::string_view scope);

// The success page of a completed connection: "<display name> connected".
std::string success_page(std::string_view display_name);

// How one integration keeps and refreshes its token credential.
struct TokenRules {
  std::string_view service_name;         // "gmail"
  std::string_view not_connected;        // the long text of the valid-token rule
  std::string_view not_connected_short;  // "Gmail not connected"
  std::string_view refresh_failed;       // "Gmail token refresh failed: "
  std::chrono::seconds refresh_margin{300};
  std::string_view log_target;
};

// A token credential as stored: the parsed secret and the metadata.
struct StoredToken {
  boost::json::value secret;
  boost::json::value metadata;
};

// The user's token credential; none when there is none. A secret that is not JSON is
// AppError::Internal "Invalid stored credential: " and the parser's message.
std::optional<StoredToken> read_token(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      std::string_view service_name);
// The valid-token rule: the stored access token, refreshed first (through `refresh`) when the
// metadata's expires_at lies before now plus the margin; a failed refresh is logged and the
// stored token used.
std::string valid_token(platform::pg::Pool& pool, const platform::Uuid& user_id, const TokenRules& rules,
                        const std::function<std::string()>& refresh);
// The stored refresh token of a credential (AppError::Internal "No refresh token stored").
std::string stored_refresh_token(const StoredToken& token);
// A copy of the metadata with expires_at set, when it is an object; else unchanged.
boost::json::value refreshed_metadata(const boost::json::value& metadata, const std::string& expires_at);
// The compact secret {"access_token", "refresh_token", "token_type"}.
std::string token_secret(std::string_view access_token, const std::optional<std::string>& refresh_token,
                         std::string_view token_type);
// Stores the token credential (type "oauth2").
void store_token(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view service_name,
                 const std::string& secret, boost::json::value metadata);

// The status object's common members: expires_at (or "") and is_expired.
void add_expiry_status(boost::json::object& status, const boost::json::value& metadata);
// A member of the metadata when it is a string, else `fallback`.
std::string metadata_text(const boost::json::value& metadata, std::string_view key,
                          std::string_view fallback);

// The app credential of LinkedIn or Reddit: client_id, client_secret, redirect_uri.
struct AppCredential {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
};
// Reads "<provider>_config" with the provider's messages ("LinkedIn", "Reddit").
AppCredential read_app_credential(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  std::string_view service_name, std::string_view display_name);
// Stores it (type "oauth2"); an empty member is AppError::BadRequest.
void save_app_credential(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         std::string_view service_name, const AppCredential& app);
bool has_credential(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view service_name);

}  // namespace zarvo_backend::services::oauth_common
