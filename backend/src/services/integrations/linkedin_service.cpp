#include "services/integrations/linkedin_service.hpp"

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "models/integrations/integration_records.hpp"
#include "platform/json.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::services::linkedin_service {

namespace json = boost::json;
namespace common = oauth_common;
namespace http_client = platform::http_client;
using error::AppError;
using models::integrations::LinkedInTokenResponse;
using models::integrations::LinkedInUserInfo;

namespace {

constexpr std::string_view kService = "linkedin";
constexpr std::string_view kConfigService = "linkedin_config";
constexpr std::string_view kLinkedInTarget = "zarvo_backend::services::linkedin_service";

const common::TokenRules kLinkedInRules{
    .service_name = kService,
    .not_connected = "LinkedIn not connected. Please connect your account in Settings.",
    .not_connected_short = "LinkedIn not connected",
    .refresh_failed = "LinkedIn token refresh failed: ",
    .refresh_margin = std::chrono::seconds(86400),
    .log_target = kLinkedInTarget,
};

template <class T>
T read_linkedin_answer(const std::string& body, std::string_view prefix) {
  try {
    return platform::json::parse<T>(body);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string(prefix) + e.what());
  }
}

std::optional<std::string> linkedin_expiry(platform::Timestamp now, std::uint64_t seconds,
                                           std::string_view prefix) {
  auto at = common::after_seconds(now, seconds);
  if (!at) throw AppError::internal(std::string(prefix) + "expires_in is out of range");
  return common::format_utc(*at);
}

http_client::Request post_request(const ProviderEndpoints& endpoints, const std::string& token,
                                  const std::string& body) {
  http_client::Request request;
  request.method = "POST";
  request.url = endpoints.linkedin_api_url + "/rest/posts";
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json"},
                     {"LinkedIn-Version", std::string(kApiVersion)},
                     {"X-Restli-Protocol-Version", "2.0.0"}};
  request.body = body;
  return request;
}

json::object posted(const http_client::Response& answer) {
  json::object result;
  result["response"] = answer.body;
  result["status"] = answer.head.status;
  result["success"] = true;
  return result;
}

}  // namespace

LinkedInConfig LinkedInConfig::from_db(platform::pg::Pool& pool, const platform::Uuid& user_id) {
  auto app = common::read_app_credential(pool, user_id, kConfigService, "LinkedIn");
  return {std::move(app.client_id), std::move(app.client_secret), std::move(app.redirect_uri)};
}

void save_config(platform::pg::Pool& pool, const platform::Uuid& user_id, const LinkedInConfig& config) {
  common::save_app_credential(pool, user_id, kConfigService,
                              {config.client_id, config.client_secret, config.redirect_uri});
}

bool is_configured(platform::pg::Pool& pool, const platform::Uuid& user_id) {
  return common::has_credential(pool, user_id, kConfigService);
}

std::string build_auth_url(const ProviderEndpoints& endpoints, const LinkedInConfig& config,
                           std::string_view state) {
  // The client id is percent-encoded like the other values, so it cannot add members.
  std::string url = endpoints.linkedin_url + "/oauth/v2/authorization?response_type=code&client_id=";
  url += common::percent_encode(config.client_id);
  url += "&redirect_uri=" + common::percent_encode(config.redirect_uri);
  url += "&scope=" + common::percent_encode(kScope);
  url += "&state=";
  url += state;
  return url;
}

void handle_callback(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                     const platform::Uuid& user_id, const std::string& code) {
  auto config = LinkedInConfig::from_db(pool, user_id);
  auto client = common::provider_client(endpoints);
  http_client::Response answer;
  try {
    answer = common::send(client, endpoints,
                          common::form_post(endpoints.linkedin_url + "/oauth/v2/accessToken",
                                            {{"grant_type", "authorization_code"},
                                             {"code", code},
                                             {"redirect_uri", config.redirect_uri},
                                             {"client_id", config.client_id},
                                             {"client_secret", config.client_secret}}));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("LinkedIn token exchange failed: ") + e.what());
  }
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("LinkedIn token exchange returned error: " + answer.body);
  constexpr std::string_view kParse = "Failed to parse LinkedIn token response: ";
  auto tokens = read_linkedin_answer<LinkedInTokenResponse>(answer.body, kParse);
  auto now = common::now_utc();
  auto expires_at = linkedin_expiry(now, tokens.expires_in, kParse);
  std::optional<std::string> refresh_expires_at;
  if (tokens.refresh_token_expires_in)
    refresh_expires_at = linkedin_expiry(now, *tokens.refresh_token_expires_in, kParse);

  http_client::Response who;
  try {
    http_client::Request lookup;
    lookup.url = endpoints.linkedin_api_url + "/v2/userinfo";
    lookup.headers = {{"Authorization", "Bearer " + tokens.access_token}};
    who = common::send(client, endpoints, lookup);
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("LinkedIn userinfo request failed: ") + e.what());
  }
  LinkedInUserInfo info;
  try {
    info = platform::json::parse<LinkedInUserInfo>(who.body);
  } catch (const std::exception&) {
    info = {"unknown", std::nullopt};
  }

  json::object metadata;
  metadata["expires_at"] = *expires_at;
  metadata["linkedin_user_id"] = info.sub;
  if (info.name)
    metadata["profile_name"] = *info.name;
  else
    metadata["profile_name"] = nullptr;
  if (refresh_expires_at)
    metadata["refresh_expires_at"] = *refresh_expires_at;
  else
    metadata["refresh_expires_at"] = nullptr;
  metadata["scope"] = common::scope_words(kScope);
  common::store_token(pool, user_id, kService,
                      common::token_secret(tokens.access_token, tokens.refresh_token, "Bearer"),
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
  common::add_expiry_status(status, stored->metadata);
  status["profile_name"] = common::metadata_text(stored->metadata, "profile_name", "Unknown");
  return status;
}

std::string get_valid_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                            const platform::Uuid& user_id) {
  return common::valid_token(pool, user_id, kLinkedInRules,
                             [&] { return refresh_token(pool, endpoints, user_id); });
}

std::string refresh_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                          const platform::Uuid& user_id) {
  auto config = LinkedInConfig::from_db(pool, user_id);
  auto stored = common::read_token(pool, user_id, kService);
  if (!stored) throw AppError::bad_request(std::string(kLinkedInRules.not_connected_short));
  auto refresh = common::stored_refresh_token(*stored);

  auto client = common::provider_client(endpoints);
  http_client::Response answer;
  try {
    answer = common::send(client, endpoints,
                          common::form_post(endpoints.linkedin_url + "/oauth/v2/accessToken",
                                            {{"grant_type", "refresh_token"},
                                             {"refresh_token", refresh},
                                             {"client_id", config.client_id},
                                             {"client_secret", config.client_secret}}));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("LinkedIn token refresh failed: ") + e.what());
  }
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("LinkedIn token refresh error: " + answer.body);
  constexpr std::string_view kParse = "Failed to parse refresh response: ";
  auto tokens = read_linkedin_answer<LinkedInTokenResponse>(answer.body, kParse);
  auto expires_at = linkedin_expiry(common::now_utc(), tokens.expires_in, kParse);
  common::store_token(
      pool, user_id, kService,
      common::token_secret(tokens.access_token, tokens.refresh_token.value_or(refresh), "Bearer"),
      common::refreshed_metadata(stored->metadata, *expires_at));
  return tokens.access_token;
}

json::object create_post(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                         const platform::Uuid& user_id, const std::string& text,
                         const std::string& visibility, const std::optional<std::string>& article_url,
                         const std::optional<std::string>& article_title) {
  auto token = get_valid_token(pool, endpoints, user_id);
  auto stored = credential_service::get_credential(pool, user_id, kService);
  if (!stored) throw AppError::bad_request(std::string(kLinkedInRules.not_connected_short));
  const json::value* member =
      stored->metadata.is_object() ? stored->metadata.as_object().if_contains("linkedin_user_id") : nullptr;
  if (member == nullptr || !member->is_string())
    throw AppError::internal("LinkedIn user ID not found in credential metadata");

  json::object body;
  body["author"] = "urn:li:person:" + std::string(member->as_string());
  body["commentary"] = text;
  if (article_url) {
    json::object article;
    article["source"] = *article_url;
    article["title"] = article_title.value_or(*article_url);
    json::object content;
    content["article"] = std::move(article);
    body["content"] = std::move(content);
  }
  body["distribution"] = json::object{{"feedDistribution", "MAIN_FEED"}};
  body["lifecycleState"] = "PUBLISHED";
  body["visibility"] = visibility == "connections" ? "CONNECTIONS" : "PUBLIC";
  auto body_text = json::serialize(body);

  auto client = common::provider_client(endpoints);
  http_client::Response answer;
  try {
    answer = common::send(client, endpoints, post_request(endpoints, token, body_text));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("LinkedIn post request failed: ") + e.what());
  }
  if (answer.head.status == 429)
    throw AppError::bad_request("LinkedIn rate limit hit. Retry after " + common::retry_after_text(answer) +
                                " seconds.");
  if (answer.head.status == 401) {
    auto fresh = refresh_token(pool, endpoints, user_id);
    http_client::Response again;
    try {
      again = common::send(client, endpoints, post_request(endpoints, fresh, body_text));
    } catch (const http_client::Error& e) {
      throw AppError::internal(std::string("LinkedIn post retry failed: ") + e.what());
    }
    if (again.head.status < 200 || again.head.status > 299)
      throw AppError::internal("LinkedIn post failed after refresh (" +
                               common::status_text(again.head.status) + "): " + again.body);
    return posted(again);
  }
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("LinkedIn post failed (" + common::status_text(answer.head.status) +
                             "): " + answer.body);
  return posted(answer);
}

}  // namespace zarvo_backend::services::linkedin_service
