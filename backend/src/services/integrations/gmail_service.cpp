#include "services/integrations/gmail_service.hpp"

#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "error.hpp"
#include "models/integrations/integration_records.hpp"
#include "platform/json.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::services::gmail_service {

namespace json = boost::json;
namespace common = oauth_common;
namespace http_client = platform::http_client;
using error::AppError;
using models::integrations::GmailTokenResponse;
using models::integrations::GoogleUserInfo;

const std::string_view kScope =
    "https://www.googleapis.com/auth/gmail.send https://www.googleapis.com/auth/userinfo.email "
    "https://www.googleapis.com/auth/userinfo.profile";

namespace {

constexpr std::string_view kService = "gmail";
constexpr std::string_view kTarget = "zarvo_backend::services::gmail_service";

const common::TokenRules kRules{
    .service_name = kService,
    .not_connected = "Gmail not connected. Please connect your Google account in Automation > Integrations.",
    .not_connected_short = "Gmail not connected",
    .refresh_failed = "Gmail token refresh failed: ",
    .refresh_margin = std::chrono::seconds(300),
    .log_target = kTarget,
};

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw AppError::internal(std::string(name) + " not configured");
  return value;
}

template <class T>
T parse_answer(const std::string& body, std::string_view prefix) {
  try {
    return platform::json::parse<T>(body);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string(prefix) + e.what());
  }
}

std::string expiry_after(std::uint64_t seconds, std::string_view prefix) {
  auto at = common::after_seconds(common::now_utc(), seconds);
  if (!at) throw AppError::internal(std::string(prefix) + "expires_in is out of range");
  return common::format_utc(*at);
}

void refuse_line_breaks(std::string_view name, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    throw AppError::bad_request(std::string(name) + " must not contain a line break");
}

http_client::Request send_request(const ProviderEndpoints& endpoints, const std::string& token,
                                  const std::string& body) {
  http_client::Request request;
  request.method = "POST";
  request.url = endpoints.gmail_api_url + "/gmail/v1/users/me/messages/send";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = body;
  return request;
}

}  // namespace

GmailConfig GmailConfig::from_env() {
  GmailConfig config;
  config.client_id = env_value("GOOGLE_CLIENT_ID");
  config.client_secret = env_value("GOOGLE_CLIENT_SECRET");
  config.redirect_uri = env_value("GOOGLE_REDIRECT_URI");
  return config;
}

std::string build_auth_url(const ProviderEndpoints& endpoints, const GmailConfig& config,
                           std::string_view state) {
  // The client id is percent-encoded like every other value: a client id with "&" or "#" must
  // not add members to the consent request.
  std::string url = endpoints.google_auth_url + "/o/oauth2/v2/auth?response_type=code&client_id=";
  url += common::percent_encode(config.client_id);
  url += "&redirect_uri=" + common::percent_encode(config.redirect_uri);
  url += "&scope=" + common::percent_encode(kScope);
  url += "&state=";
  url += state;
  url += "&access_type=offline&prompt=consent";
  return url;
}

void handle_callback(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                     const platform::Uuid& user_id, const std::string& code) {
  auto config = GmailConfig::from_env();
  auto client = common::provider_client(endpoints);
  http_client::Response answer;
  try {
    answer = common::send(
        client, endpoints,
        common::form_post(endpoints.google_token_url + "/token", {{"grant_type", "authorization_code"},
                                                                  {"code", code},
                                                                  {"redirect_uri", config.redirect_uri},
                                                                  {"client_id", config.client_id},
                                                                  {"client_secret", config.client_secret}}));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("Gmail token exchange failed: ") + e.what());
  }
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("Gmail token exchange error: " + answer.body);
  auto tokens = parse_answer<GmailTokenResponse>(answer.body, "Failed to parse Gmail token response: ");
  auto expires_at = expiry_after(tokens.expires_in, "Failed to parse Gmail token response: ");

  GoogleUserInfo info;
  try {
    http_client::Request lookup;
    lookup.url = endpoints.google_api_url + "/oauth2/v2/userinfo";
    lookup.headers = {{"Authorization", "Bearer " + tokens.access_token}};
    auto who = common::send(client, endpoints, lookup);
    info = platform::json::parse<GoogleUserInfo>(who.body);
  } catch (const std::exception&) {
    info = {};  // the connection goes on without the identity
  }

  json::object metadata;
  if (info.email)
    metadata["email"] = *info.email;
  else
    metadata["email"] = nullptr;
  metadata["expires_at"] = expires_at;
  if (info.name)
    metadata["profile_name"] = *info.name;
  else
    metadata["profile_name"] = nullptr;
  metadata["scope"] = common::scope_words(kScope);
  common::store_token(
      pool, user_id, kService,
      common::token_secret(tokens.access_token, tokens.refresh_token, tokens.token_type.value_or("Bearer")),
      std::move(metadata));
}

json::object get_status(platform::pg::Pool& pool, const platform::Uuid& user_id) {
  json::object status;
  auto stored = credential_service::get_credential(pool, user_id, kService);
  if (!stored) {
    status["connected"] = false;
    return status;
  }
  status["connected"] = true;
  status["email"] = common::metadata_text(stored->metadata, "email", "");
  common::add_expiry_status(status, stored->metadata);
  status["profile_name"] = common::metadata_text(stored->metadata, "profile_name", "");
  return status;
}

std::string get_valid_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                            const platform::Uuid& user_id) {
  return common::valid_token(pool, user_id, kRules, [&] { return refresh_token(pool, endpoints, user_id); });
}

std::string refresh_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                          const platform::Uuid& user_id) {
  auto config = GmailConfig::from_env();
  auto stored = common::read_token(pool, user_id, kService);
  if (!stored) throw AppError::bad_request(std::string(kRules.not_connected_short));
  auto refresh = common::stored_refresh_token(*stored);

  auto client = common::provider_client(endpoints);
  http_client::Response answer;
  try {
    answer = common::send(
        client, endpoints,
        common::form_post(endpoints.google_token_url + "/token", {{"grant_type", "refresh_token"},
                                                                  {"refresh_token", refresh},
                                                                  {"client_id", config.client_id},
                                                                  {"client_secret", config.client_secret}}));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("Gmail token refresh failed: ") + e.what());
  }
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("Gmail token refresh error: " + answer.body);
  auto tokens = parse_answer<GmailTokenResponse>(answer.body, "Failed to parse refresh response: ");
  auto expires_at = expiry_after(tokens.expires_in, "Failed to parse refresh response: ");

  common::store_token(pool, user_id, kService,
                      common::token_secret(tokens.access_token, tokens.refresh_token.value_or(refresh),
                                           tokens.token_type.value_or("Bearer")),
                      common::refreshed_metadata(stored->metadata, expires_at));
  return tokens.access_token;
}

std::string compose_message(const std::string& from, const std::string& to, const std::string& subject,
                            const std::string& body, const std::optional<std::string>& cc,
                            const std::optional<std::string>& bcc, bool is_html) {
  refuse_line_breaks("from", from);
  refuse_line_breaks("to", to);
  refuse_line_breaks("subject", subject);
  if (cc) refuse_line_breaks("cc", *cc);
  if (bcc) refuse_line_breaks("bcc", *bcc);
  std::string message;
  message.reserve(body.size() + 256);
  message += "From: " + from + "\r\n";
  message += "To: " + to + "\r\n";
  message += "Subject: " + subject + "\r\n";
  if (cc) message += "Cc: " + *cc + "\r\n";
  if (bcc) message += "Bcc: " + *bcc + "\r\n";
  message += std::string("Content-Type: ") + (is_html ? "text/html" : "text/plain") + "; charset=utf-8\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "\r\n";
  message += body;
  return message;
}

json::object send_email(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                        const platform::Uuid& user_id, const std::string& to, const std::string& subject,
                        const std::string& body, const std::optional<std::string>& cc,
                        const std::optional<std::string>& bcc, bool is_html) {
  // Header values are checked before anything else, so a refused message costs no request.
  compose_message("me", to, subject, "", cc, bcc, is_html);
  auto token = get_valid_token(pool, endpoints, user_id);
  auto stored = credential_service::get_credential(pool, user_id, kService);
  if (!stored) throw AppError::bad_request(std::string(kRules.not_connected_short));
  auto from = common::metadata_text(stored->metadata, "email", "me");
  auto message = compose_message(from, to, subject, body, cc, bcc, is_html);

  json::object payload;
  payload["raw"] = common::base64url(message);
  auto payload_text = json::serialize(payload);

  auto client = common::provider_client(endpoints);
  http_client::Response answer;
  try {
    answer = common::send(client, endpoints, send_request(endpoints, token, payload_text));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("Gmail send failed: ") + e.what());
  }
  if (answer.head.status == 401) {
    auto fresh = refresh_token(pool, endpoints, user_id);
    http_client::Response again;
    try {
      again = common::send(client, endpoints, send_request(endpoints, fresh, payload_text));
    } catch (const http_client::Error& e) {
      throw AppError::internal(std::string("Gmail send retry failed: ") + e.what());
    }
    if (again.head.status < 200 || again.head.status > 299)
      throw AppError::internal("Gmail send failed after refresh (" + common::status_text(again.head.status) +
                               "): " + again.body);
    json::object result;
    result["status"] = again.head.status;
    result["success"] = true;
    return result;
  }
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("Gmail send failed (" + common::status_text(answer.head.status) +
                             "): " + answer.body);

  json::object result;
  std::string message_id;
  try {
    auto parsed = platform::json::parse_value(answer.body);
    if (parsed.is_object())
      if (const auto* id = parsed.as_object().if_contains("id"); id != nullptr && id->is_string())
        message_id = std::string(id->as_string());
  } catch (const std::exception&) {
  }
  result["message_id"] = message_id;
  result["subject"] = subject;
  result["success"] = true;
  result["to"] = to;
  return result;
}

}  // namespace zarvo_backend::services::gmail_service
