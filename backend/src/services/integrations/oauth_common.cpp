#include "services/integrations/oauth_common.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <span>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::services::oauth_common {

namespace json = boost::json;
namespace vault = credential_service;
using error::AppError;

namespace {

constexpr std::size_t kAnswerCap = 4 * 1024 * 1024;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string base64_of(std::string_view bytes) {
  return platform::crypto::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

constexpr std::string_view kSuccessPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{NAME} connected</title>
<style>
  body { background: #0e0f12; color: #e6e7eb; margin: 0; min-height: 100vh; display: flex;
         align-items: center; justify-content: center;
         font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; }
  .card { text-align: center; padding: 32px 40px; border-radius: 12px; background: #1a1c21;
          box-shadow: 0 8px 32px rgba(0,0,0,0.3); max-width: 420px; }
  .check { width: 56px; height: 56px; border-radius: 50%; background: #10b981; color: white;
           font-size: 28px; line-height: 56px; margin: 0 auto 16px; }
  h1 { font-size: 1.25rem; margin: 0 0 8px; }
  p { color: #9ca3af; margin: 0; font-size: 0.95rem; }
</style>
</head>
<body>
<div class="card">
<div class="check">&#10003;</div>
<h1>{NAME} connected</h1>
<p>You can close this window and return to the app.</p>
</div>
<script>
  window.addEventListener("load", function () {
    setTimeout(function () { try { window.close(); } catch (e) {} }, 1500);
  });
</script>
</body>
</html>
)";

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

platform::http_client::Request form_post(const std::string& url, const FormFields& fields) {
  platform::http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_encode(fields);
  return request;
}

std::string base64url(std::string_view bytes) {
  auto text = base64_of(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + password.size() + 1);
  pair.append(user).append(":").append(password);
  return "Basic " + base64_of(pair);
}

std::string format_utc(platform::Timestamp t) {
  auto text = platform::format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

std::optional<platform::Timestamp> parse_rfc3339(std::string_view text) {
  try {
    return platform::json::read<platform::json::Timestamp>(
        json::value(json::string_view(text.data(), text.size())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

platform::Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::optional<platform::Timestamp> after_seconds(platform::Timestamp now, std::uint64_t seconds) {
  // The end of 9999 is where RFC 3339 text ends.
  constexpr std::int64_t kLastSecond = 253402300799;
  auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds > static_cast<std::uint64_t>(kLastSecond) ||
      now_seconds > kLastSecond - static_cast<std::int64_t>(seconds))
    return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string status_text(int status) {
  auto phrase = platform::http_client::reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string retry_after_text(const platform::http_client::Response& answer) {
  auto value = answer.head.header("retry-after");
  if (!value) return "unknown";
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return "unknown";
  return std::string(*value);
}

platform::http_client::Client provider_client(const integrations::ProviderEndpoints& endpoints) {
  platform::http_client::ClientOptions options;
  options.connect_timeout = endpoints.connect_timeout;
  return platform::http_client::Client(options);
}

platform::http_client::Response send(const platform::http_client::Client& client,
                                     const integrations::ProviderEndpoints& endpoints,
                                     platform::http_client::Request request) {
  request.body_cap = kAnswerCap;
  return client.send(request, endpoints.call_timeout);
}

json::array scope_words(std::string_view scope) {
  json::array words;
  std::size_t start = 0;
  while (true) {
    auto blank = scope.find(' ', start);
    auto word = scope.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    words.emplace_back(json::string_view(word.data(), word.size()));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return words;
}

std::string success_page(std::string_view display_name) {
  std::string page(kSuccessPage);
  constexpr std::string_view kMark = "{NAME}";
  for (auto at = page.find(kMark); at != std::string::npos; at = page.find(kMark, at + display_name.size()))
    page.replace(at, kMark.size(), display_name);
  return page;
}

std::optional<StoredToken> read_token(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      std::string_view service_name) {
  auto stored = vault::get_credential(pool, user_id, service_name);
  if (!stored) return std::nullopt;
  StoredToken token;
  try {
    token.secret = platform::json::parse_value(stored->secret);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("Invalid stored credential: ") + e.what());
  }
  token.metadata = std::move(stored->metadata);
  return token;
}

std::string valid_token(platform::pg::Pool& pool, const platform::Uuid& user_id, const TokenRules& rules,
                        const std::function<std::string()>& refresh) {
  auto token = read_token(pool, user_id, rules.service_name);
  if (!token) throw AppError::bad_request(std::string(rules.not_connected));
  const json::value* access =
      token->secret.is_object() ? token->secret.as_object().if_contains("access_token") : nullptr;
  if (access == nullptr || !access->is_string()) throw AppError::internal("No access token in credential");
  std::string stored(access->as_string());

  const json::value* expires =
      token->metadata.is_object() ? token->metadata.as_object().if_contains("expires_at") : nullptr;
  if (expires == nullptr || !expires->is_string()) return stored;
  auto at = parse_rfc3339(std::string_view(expires->as_string()));
  if (!at || !(*at < now_utc() + rules.refresh_margin)) return stored;
  try {
    return refresh();
  } catch (const AppError& e) {
    platform::log::warn(rules.log_target, "{}{}, using existing token", rules.refresh_failed, e.display());
  } catch (const std::exception& e) {
    platform::log::warn(rules.log_target, "{}{}, using existing token", rules.refresh_failed, e.what());
  }
  return stored;
}

std::string stored_refresh_token(const StoredToken& token) {
  const json::value* refresh =
      token.secret.is_object() ? token.secret.as_object().if_contains("refresh_token") : nullptr;
  if (refresh == nullptr || !refresh->is_string()) throw AppError::internal("No refresh token stored");
  return std::string(refresh->as_string());
}

json::value refreshed_metadata(const json::value& metadata, const std::string& expires_at) {
  json::value copy = metadata;
  if (copy.is_object()) copy.as_object()["expires_at"] = expires_at;
  return copy;
}

std::string token_secret(std::string_view access_token, const std::optional<std::string>& refresh_token,
                         std::string_view token_type) {
  json::object secret;
  secret["access_token"] = json::string_view(access_token.data(), access_token.size());
  if (refresh_token)
    secret["refresh_token"] = *refresh_token;
  else
    secret["refresh_token"] = nullptr;
  secret["token_type"] = json::string_view(token_type.data(), token_type.size());
  return json::serialize(secret);
}

void store_token(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view service_name,
                 const std::string& secret, json::value metadata) {
  vault::store_credential(pool, user_id, service_name, "oauth2", secret, std::move(metadata));
}

void add_expiry_status(json::object& status, const json::value& metadata) {
  auto expires_at = metadata_text(metadata, "expires_at", "");
  auto at = parse_rfc3339(expires_at);
  status["expires_at"] = expires_at;
  status["is_expired"] = !at || *at < now_utc();
}

std::string metadata_text(const json::value& metadata, std::string_view key, std::string_view fallback) {
  if (metadata.is_object()) {
    const auto* found = metadata.as_object().if_contains(json::string_view(key.data(), key.size()));
    if (found != nullptr && found->is_string()) return std::string(found->as_string());
  }
  return std::string(fallback);
}

AppCredential read_app_credential(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  std::string_view service_name, std::string_view display_name) {
  auto stored = vault::get_credential(pool, user_id, service_name);
  const std::string name(display_name);
  if (!stored)
    throw AppError::bad_request(
        name +
        " app credentials not configured. Please add your Client ID, Client Secret, and "
        "Redirect URI in Settings.");
  json::value parsed;
  try {
    parsed = platform::json::parse_value(stored->secret);
  } catch (const std::exception& e) {
    throw AppError::internal("Invalid " + name + " config credential: " + e.what());
  }
  auto member = [&](const char* key) {
    const json::value* found = parsed.is_object() ? parsed.as_object().if_contains(key) : nullptr;
    if (found == nullptr || !found->is_string())
      throw AppError::internal(std::string(key) + " missing in " + name + " config");
    return std::string(found->as_string());
  };
  AppCredential app;
  app.client_id = member("client_id");
  app.client_secret = member("client_secret");
  app.redirect_uri = member("redirect_uri");
  return app;
}

void save_app_credential(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         std::string_view service_name, const AppCredential& app) {
  if (app.client_id.empty() || app.client_secret.empty() || app.redirect_uri.empty())
    throw AppError::bad_request("client_id, client_secret, and redirect_uri are all required");
  json::object secret;
  secret["client_id"] = app.client_id;
  secret["client_secret"] = app.client_secret;
  secret["redirect_uri"] = app.redirect_uri;
  vault::store_credential(pool, user_id, service_name, "oauth2", json::serialize(secret), std::nullopt);
}

bool has_credential(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view service_name) {
  return vault::get_credential(pool, user_id, service_name).has_value();
}

}  // namespace zarvo_backend::services::oauth_common
