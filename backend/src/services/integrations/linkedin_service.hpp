#pragma once
// LinkedIn: a member account connected through OAuth 2.0 with the app the user stored as the
// vault's "linkedin_config", kept as the token credential "linkedin", and posts published on
// the member's feed through the Posts API. Failures throw AppError; the texts that mean no
// account is connected hold "not connected", a 429 "rate limit".

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"
#include "services/integrations/provider_endpoints.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::linkedin_service {

using integrations::ProviderEndpoints;

inline constexpr std::string_view kScope = "openid profile w_member_social";
inline constexpr std::string_view kApiVersion = "202401";

struct LinkedInConfig {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  static LinkedInConfig from_db(platform::pg::Pool& pool, const platform::Uuid& user_id);
};

// Stores the app credential; an empty member is AppError::BadRequest.
void save_config(platform::pg::Pool& pool, const platform::Uuid& user_id, const LinkedInConfig& config);
bool is_configured(platform::pg::Pool& pool, const platform::Uuid& user_id);
std::string build_auth_url(const ProviderEndpoints& endpoints, const LinkedInConfig& config,
                           std::string_view state);
void handle_callback(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                     const platform::Uuid& user_id, const std::string& code);
boost::json::object get_status(platform::pg::Pool& pool, const platform::Uuid& user_id);
std::string get_valid_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                            const platform::Uuid& user_id);
std::string refresh_token(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                          const platform::Uuid& user_id);
// Publishes one post; {"response", "status", "success"}.
boost::json::object create_post(platform::pg::Pool& pool, const ProviderEndpoints& endpoints,
                                const platform::Uuid& user_id, const std::string& text,
                                const std::string& visibility, const std::optional<std::string>& article_url,
                                const std::optional<std::string>& article_title);

}  // namespace zarvo_backend::services::linkedin_service
