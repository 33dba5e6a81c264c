#include "services/integrations/reddit_service.hpp"

#include "error.hpp"
#include "models/integrations/integration_records.hpp"
#include "platform/json.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::services::reddit_service {

namespace json = boost::json;
namespace common = oauth_common;
namespace http_client = platform::http_client;
using error::AppError;
using models::integrations::RedditMeInfo;
using models::integrations::RedditTokenResponse;

namespace {

constexpr std::string_view kRedditService = "reddit";
constexpr std::string_view kRedditConfig = "reddit_config";
constexpr std::string_view kRedditTarget = "zarvo_backend::services::reddit_service";

const common::TokenRules kRedditRules{
    .service_name = kRedditService,
    .not_connected = "Reddit not connected. Please connect your account in Settings.",
    .not_connected_short = "Reddit not connected",
    .refresh_failed = "Reddit token refresh failed: ",
    .refresh_margin = std::chrono::seconds(300),
    .log_target = kRedditTarget,
};

http_client::Request token_request(const ProviderEndpoints& endpoints, const RedditConfig& config,
                                   const common::FormFields& fields) {
  http_client::Request request;
  request.method = "POST";
  request.url = endpoints.reddit_url + "/api/v1/access_token";
  request.headers = {{"Authorization", common::basic_authorization(config.client_id, config.client_secret)},
                     {"User-Agent", std::string(kUserAgent)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = common::form_encode(fields);
  return request;
}

RedditTokenResponse read_reddit_tokens(const std::string& body, std::string_view prefix) {
  try {
    return platform::json::parse<RedditTokenResponse>(body);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string(prefix) + e.what());
  }
}

std::string reddit_expiry(std::uint64_t seconds, std::string_view prefix) {
  auto at = common::after_seconds(common::now_utc(), seconds);
  if (!at) throw AppError::internal(std::string(prefix) + "expires_in is out of range");
  return common::format_utc(*at);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string error_entry(const json::value& entry) {
  std::string out = "ERROR";
  std::string detail;
  if (entry.is_array()) {
    const auto& items = entry.as_array();
    if (!items.empty() && items[0].is_string()) out = std::string(items[0].as_string());
    if (items.size() > 1 && items[1].is_string()) detail = std::string(items[1].as_string());
  }
  return out + ": " + detail;
}

}  // namespace

RedditConfig RedditConfig::from_db(platform::pg::Pool& pool, const platform::Uuid& user_id) {
  auto app = common::read_app_credential(pool, user_id, kRedditConfig, "Reddit");
  return {std::move(app.client_id), std::move(app.client_secret), std::move(app.redirect_uri)};
}

void save_config(platform::pg::Pool& pool, const platform::Uuid& user_id, const std::string& client_id,
                 const std::string& client_secret, const std::string& redirect_uri) {
  common::save_app_credential(pool, user_id, kRedditConfig, {client_id, client_secret, redirect_uri});
}

bool is_configured(platform::pg::Pool& pool, const platform::Uuid& user_id) {
  return common::has_credential(pool, user_id, kRedditConfig);
}

std::string build_auth_url(const ProviderEndpoints& endpoints, const RedditConfig& config,
                           std::string_view state) {
  std::string url = endpoints.reddit_url + "/api/v1/authorize?response_type=code&client_id=";
  url += common::percent_encode(config.client_id);
  url += "&redirect_uri=" + common::percent_encode(config.redirect_uri);
  url += "&scope=" + common::percent_encode(kScope);
  url += "&state=";
  url += state;
  url += "&duration=permanent";
  return url;
}

void handle_callback(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                     const platform::Uuid& user_id, const std::string& code) {
  auto config = RedditConfig::from_db(pool, user_id);
  auto client = common::provider_client(endpoints);
  http_client::Response answer;
  try {
    answer = common::send(
        client, endpoints,
        token_request(
            endpoints, config,
            {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", config.redirect_uri}}));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("Reddit token exchange failed: ") + e.what());
  }
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("Reddit token exchange returned error: " + answer.body);
  constexpr std::string_view kParse = "Failed to parse Reddit token response: ";
  auto tokens = read_reddit_tokens(answer.body, kParse);
  auto expires_at = reddit_expiry(tokens.expires_in, kParse);

  http_client::Response who;
  try {
    http_client::Request lookup;
    lookup.url = endpoints.reddit_oauth_url + "/api/v1/me";
    lookup.headers = {{"Authorization", "Bearer " + tokens.access_token},
                      {"User-Agent", std::string(kUserAgent)}};
    who = common::send(client, endpoints, lookup);
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("Reddit /me request failed: ") + e.what());
  }
  std::optional<std::string> username;
  try {
    username = platform::json::parse<RedditMeInfo>(who.body).name;
  } catch (const std::exception&) {
  }

  json::object metadata;
  metadata["expires_at"] = expires_at;
  metadata["scopes"] = common::scope_words(kScope);
  if (username)
    metadata["username"] = *username;
  else
    metadata["username"] = nullptr;
  common::store_token(pool, user_id, kRedditService,
                      common::token_secret(tokens.access_token, tokens.refresh_token, "Bearer"),
                      std::move(metadata));
}

json::object get_status(platform::pg::Pool& pool, const platform::Uuid& user_id) {
  json::object status;
  auto stored = credential_service::get_credential(pool, user_id, kRedditService);
  if (!stored) {
    status["connected"] = false;
    return status;
  }
  status["connected"] = true;
  common::add_expiry_status(status, stored->metadata);
  status["username"] = common::metadata_text(stored->metadata, "username", "Unknown");
  return status;
}

std::string get_valid_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                            const platform::Uuid& user_id) {
  return common::valid_token(pool, user_id, kRedditRules,
                             [&] { return refresh_token(pool, endpoints, user_id); });
}

std::string refresh_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                          const platform::Uuid& user_id) {
  auto config = RedditConfig::from_db(pool, user_id);
  auto stored = common::read_token(pool, user_id, kRedditService);
  if (!stored) throw AppError::bad_request(std::string(kRedditRules.not_connected_short));
  auto refresh = common::stored_refresh_token(*stored);

  auto client = common::provider_client(endpoints);
  http_client::Response answer;
  try {
    answer = common::send(
        client, endpoints,
        token_request(endpoints, config, {{"grant_type", "refresh_token"}, {"refresh_token", refresh}}));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("Reddit token refresh failed: ") + e.what());
  }
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("Reddit token refresh error: " + answer.body);
  constexpr std::string_view kParse = "Failed to parse refresh response: ";
  auto tokens = read_reddit_tokens(answer.body, kParse);
  auto expires_at = reddit_expiry(tokens.expires_in, kParse);
  common::store_token(
      pool, user_id, kRedditService,
      common::token_secret(tokens.access_token, tokens.refresh_token.value_or(refresh), "Bearer"),
      common::refreshed_metadata(stored->metadata, expires_at));
  return tokens.access_token;
}

http_client::Response send_submit(const http_client::Client& client, const ProviderEndpoints& endpoints,
                                  const std::string& access_token, const SubmitForm& form) {
  http_client::Request request;
  request.method = "POST";
  request.url = endpoints.reddit_oauth_url + "/api/submit";
  // Request headers never reach the client's error texts or logs.
  request.headers = {{"Authorization", "Bearer " + access_token},
                     {"User-Agent", std::string(kUserAgent)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = common::form_encode(form);
  try {
    return common::send(client, endpoints, std::move(request));
  } catch (const http_client::Error& e) {
    throw AppError::internal(std::string("Reddit submit request failed: ") + e.what());
  }
}

std::string normalize_subreddit(std::string_view subreddit) {
  while (!subreddit.empty() && is_space(subreddit.front())) subreddit.remove_prefix(1);
  while (!subreddit.empty() && is_space(subreddit.back())) subreddit.remove_suffix(1);
  while (subreddit.starts_with("r/")) subreddit.remove_prefix(2);
  while (subreddit.starts_with("/")) subreddit.remove_prefix(1);
  return std::string(subreddit);
}

std::string submit_errors(const json::value& answer) {
  if (!answer.is_object()) return {};
  const auto* inner = answer.as_object().if_contains("json");
  if (inner == nullptr || !inner->is_object()) return {};
  const auto* errors = inner->as_object().if_contains("errors");
  if (errors == nullptr || !errors->is_array()) return {};
  std::string joined;
  for (const auto& entry : errors->as_array()) {
    if (!joined.empty()) joined += "; ";
    joined += error_entry(entry);
  }
  return joined;
}

json::object submit_post(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                         const platform::Uuid& user_id, const std::string& subreddit,
                         const std::string& title, const std::optional<std::string>& text,
                         const std::optional<std::string>& url) {
  auto token = get_valid_token(pool, endpoints, user_id);
  auto sr = normalize_subreddit(subreddit);
  SubmitForm form = {{"api_type", "json"}, {"sr", sr}, {"kind", url ? "link" : "self"}, {"title", title}};
  if (url)
    form.emplace_back("url", *url);
  else if (text)
    form.emplace_back("text", *text);

  auto client = common::provider_client(endpoints);
  auto answer = send_submit(client, endpoints, token, form);
  if (answer.head.status == 401) {
    auto fresh = refresh_token(pool, endpoints, user_id);
    answer = send_submit(client, endpoints, fresh, form);
  }
  if (answer.head.status == 429)
    throw AppError::bad_request("Reddit rate limit hit. Retry after " + common::retry_after_text(answer) +
                                " seconds.");
  if (answer.head.status < 200 || answer.head.status > 299)
    throw AppError::internal("Reddit submit failed (" + common::status_text(answer.head.status) +
                             "): " + answer.body);
  json::value parsed;
  try {
    parsed = platform::json::parse_value(answer.body);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("Failed to parse Reddit submit response: ") + e.what() + " (" +
                             answer.body + ")");
  }
  auto errors = submit_errors(parsed);
  if (!errors.empty()) throw AppError::bad_request("Reddit rejected the post — " + errors);

  json::object result;
  result["permalink"] = nullptr;
  if (parsed.is_object())
    if (const auto* inner = parsed.as_object().if_contains("json"); inner != nullptr && inner->is_object())
      if (const auto* data = inner->as_object().if_contains("data"); data != nullptr && data->is_object())
        if (const auto* link = data->as_object().if_contains("url"); link != nullptr && link->is_string())
          result["permalink"] = link->as_string();
  result["subreddit"] = sr;
  result["success"] = true;
  return result;
}

}  // namespace zarvo_backend::services::reddit_service
