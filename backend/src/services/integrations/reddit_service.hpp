#pragma once
// Reddit: an account connected through OAuth 2.0 with the app the user stored as the vault's
// "reddit_config" (HTTP basic client authentication, a permanent grant), kept as the token
// credential "reddit", and text or link posts submitted to subreddits. Every request to Reddit
// carries kUserAgent. Failures throw AppError; the texts that mean no account or no app hold
// "not connected" or "not configured", a 429 "rate limit".

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/uuid.hpp"
#include "services/integrations/provider_endpoints.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::reddit_service {

using integrations::ProviderEndpoints;
using SubmitForm = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kScope = "identity submit";
inline constexpr std::string_view kUserAgent = "Zarvo/1.0 (Zarvo agent Reddit integration)";

struct RedditConfig {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  static RedditConfig from_db(platform::pg::Pool& pool, const platform::Uuid& user_id);
};

// Stores the app credential; an empty member is AppError::BadRequest.
void save_config(platform::pg::Pool& pool, const platform::Uuid& user_id, const std::string& client_id,
                 const std::string& client_secret, const std::string& redirect_uri);
bool is_configured(platform::pg::Pool& pool, const platform::Uuid& user_id);
std::string build_auth_url(const ProviderEndpoints& endpoints, const RedditConfig& config,
                           std::string_view state);
void handle_callback(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                     const platform::Uuid& user_id, const std::string& code);
boost::json::object get_status(platform::pg::Pool& pool, const platform::Uuid& user_id);
std::string get_valid_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                            const platform::Uuid& user_id);
std::string refresh_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                          const platform::Uuid& user_id);
// One POST of the form to /api/submit with the token; the answer whatever its status.
// AppError::Internal "Reddit submit request failed: " when it cannot be sent or answered.
platform::http_client::Response send_submit(const platform::http_client::Client& client,
                                            const ProviderEndpoints& endpoints,
                                            const std::string& access_token, const SubmitForm& form);
// "r/rust", "/rust" and " rust " all give "rust".
std::string normalize_subreddit(std::string_view subreddit);
// Submits one post: {"permalink", "subreddit", "success"}.
boost::json::object submit_post(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                                const platform::Uuid& user_id, const std::string& subreddit,
                                const std::string& title, const std::optional<std::string>& text,
                                const std::optional<std::string>& url);
// The entries of json.errors of a submit answer joined with "; "; empty when there are none.
std::string submit_errors(const boost::json::value& answer);

}  // namespace zarvo_backend::services::reddit_service
