#pragma once
// Where the OAuth integrations reach their providers, and how long they wait. The product's
// values are the providers' public endpoints; the start-up may name others (the environment
// variables of outbound_environment.hpp), tests point them at local fakes. These addresses are
// configuration, never user input, so they do not pass the outbound screen.

#include <chrono>
#include <string>

namespace zarvo_backend::services::integrations {

struct ProviderEndpoints {
  // Google: the consent page (/o/oauth2/v2/auth), the token endpoint (/token), the user-info
  // endpoint (/oauth2/v2/userinfo) and the Gmail API (/gmail/v1/users/me/messages/send).
  std::string google_auth_url = "https://accounts.google.com";
  std::string google_token_url = "https://oauth2.googleapis.com";
  std::string google_api_url = "https://www.googleapis.com";
  std::string gmail_api_url = "https://gmail.googleapis.com";
  // LinkedIn: the consent page and token endpoint (/oauth/v2/...), and the API host
  // (/v2/userinfo, /rest/posts).
  std::string linkedin_url = "https://www.linkedin.com";
  std::string linkedin_api_url = "https://api.linkedin.com";
  // Reddit: the main web host (/api/v1/authorize, /api/v1/access_token) and the OAuth API host
  // (/api/v1/me, /api/submit).
  std::string reddit_url = "https://www.reddit.com";
  std::string reddit_oauth_url = "https://oauth.reddit.com";
  // Telegram: the Bot API host (/bot<token>/sendMessage).
  std::string telegram_api_url = "https://api.telegram.org";

  // Establishing one connection to a provider, and one whole request from start to end.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds call_timeout{std::chrono::seconds(60)};
};

}  // namespace zarvo_backend::services::integrations
