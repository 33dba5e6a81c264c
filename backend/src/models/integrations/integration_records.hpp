#pragma once
// The records of the outbound integrations: request bodies and queries of their routes, and
// the answers of the providers' OAuth, identity and messaging endpoints as the system reads
// them (members not listed are ignored; a missing required member or one of another type
// makes the answer unreadable).

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace zarvo_backend::models::integrations {

// The body of POST /api/integrations/credentials.
struct StoreCredentialRequest {
  std::string service_name;
  std::string credential_type = "bearer_token";
  std::string secret;
  std::optional<boost::json::value> metadata;
};
BOOST_DESCRIBE_STRUCT(StoreCredentialRequest, (), (service_name, credential_type, secret, metadata))
ZARVO_JSON_RECORD(StoreCredentialRequest)

// The body of POST /config of the integrations whose OAuth application the user brings.
struct AppConfigRequest {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
};
BOOST_DESCRIBE_STRUCT(AppConfigRequest, (), (client_id, client_secret, redirect_uri))
ZARVO_JSON_RECORD(AppConfigRequest)
using LinkedInConfigRequest = AppConfigRequest;
using RedditConfigRequest = AppConfigRequest;

// The query the provider sends the browser back with.
struct OAuthCallbackParams {
  std::string code;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(OAuthCallbackParams, (), (code, state))
ZARVO_JSON_RECORD(OAuthCallbackParams)
using GmailCallbackParams = OAuthCallbackParams;
using LinkedInCallbackParams = OAuthCallbackParams;
using RedditCallbackParams = OAuthCallbackParams;

// Answers of the OAuth token endpoints, to the code exchange and to the refresh.
struct GmailTokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
};
BOOST_DESCRIBE_STRUCT(GmailTokenResponse, (), (access_token, expires_in, refresh_token, token_type))
ZARVO_JSON_RECORD(GmailTokenResponse)

struct LinkedInTokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> refresh_token_expires_in;
};
BOOST_DESCRIBE_STRUCT(LinkedInTokenResponse, (),
                      (access_token, expires_in, refresh_token, refresh_token_expires_in))
ZARVO_JSON_RECORD(LinkedInTokenResponse)

struct RedditTokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
};
BOOST_DESCRIBE_STRUCT(RedditTokenResponse, (), (access_token, expires_in, refresh_token))
ZARVO_JSON_RECORD(RedditTokenResponse)

// Google's user-info answer.
struct GoogleUserInfo {
  std::optional<std::string> email;
  std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(GoogleUserInfo, (), (email, name))
ZARVO_JSON_RECORD(GoogleUserInfo)

// LinkedIn's user-info answer: sub is the member id.
struct LinkedInUserInfo {
  std::string sub;
  std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(LinkedInUserInfo, (), (sub, name))
ZARVO_JSON_RECORD(LinkedInUserInfo)

// Reddit's /api/v1/me answer.
struct RedditMeInfo {
  std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(RedditMeInfo, (), (name))
ZARVO_JSON_RECORD(RedditMeInfo)

// The reply body of the Telegram Bot API.
struct TelegramResponse {
  bool ok = false;
  std::optional<boost::json::value> result;
  std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(TelegramResponse, (), (ok, result, description))
ZARVO_JSON_RECORD(TelegramResponse)

}  // namespace zarvo_backend::models::integrations
