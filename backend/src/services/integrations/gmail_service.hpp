#pragma once
// Gmail: a user's Google account connected through OAuth 2.0 (the application from the
// environment: GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET, GOOGLE_REDIRECT_URI), kept as the
// vault's token credential "gmail", and e-mail sent from it through the Gmail API. Failures
// throw AppError; every text that means no account is connected holds "not connected".

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"
#include "services/integrations/provider_endpoints.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::gmail_service {

using integrations::ProviderEndpoints;

// Google's gmail.send, userinfo.email and userinfo.profile scopes, blank-separated.
extern const std::string_view kScope;

struct GmailConfig {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  // Read afresh on every use; the first unset variable is AppError::Internal
  // "<NAME> not configured".
  static GmailConfig from_env();
};

std::string build_auth_url(const ProviderEndpoints& endpoints, const GmailConfig& config,
                           std::string_view state);
// Exchanges the code, looks the account up and stores the token credential.
void handle_callback(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                     const platform::Uuid& user_id, const std::string& code);
boost::json::object get_status(platform::pg::Pool& pool, const platform::Uuid& user_id);
std::string get_valid_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                            const platform::Uuid& user_id);
std::string refresh_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                          const platform::Uuid& user_id);
// Sends one message; {"message_id", "subject", "success", "to"}, or {"status", "success"} after a
// second sending that followed a refresh. A line break in a header value is refused before
// anything is sent.
boost::json::object send_email(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                               const platform::Uuid& user_id, const std::string& to,
                               const std::string& subject, const std::string& body,
                               const std::optional<std::string>& cc, const std::optional<std::string>& bcc,
                               bool is_html);
// The RFC 822 text of a message (CRLF line ends), as send_email composes it.
std::string compose_message(const std::string& from, const std::string& to, const std::string& subject,
                            const std::string& body, const std::optional<std::string>& cc,
                            const std::optional<std::string>& bcc, bool is_html);

}  // namespace zarvo_backend::services::gmail_service
