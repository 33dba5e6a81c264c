// Fuzz target: what the OAuth integrations read from outside: the token, user-info and submit
// answers of the providers, the Telegram reply, an expiry text from the vault, a Retry-After
// value, and the state a callback brings. Invariants: nothing but the readers' own errors
// escapes, percent-encoding decodes back to its input, an expiry that parses formats again, and
// a state that was never issued is never accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.hpp"
#include "models/integrations/integration_records.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/integrations/oauth_states.hpp"
#include "services/integrations/reddit_service.hpp"
#include "services/integrations/telegram_service.hpp"

namespace records = zarvo_backend::models::integrations;
namespace common = zarvo_backend::services::oauth_common;

namespace {

template <class T>
void read_as(std::string_view text) {
  try {
    platform::json::parse<T>(text);
  } catch (const platform::json::ParseError&) {
  } catch (const platform::json::ReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_as<records::GmailTokenResponse>(text);
  read_as<records::LinkedInTokenResponse>(text);
  read_as<records::RedditTokenResponse>(text);
  read_as<records::GoogleUserInfo>(text);
  read_as<records::LinkedInUserInfo>(text);
  read_as<records::RedditMeInfo>(text);
  try {
    zarvo_backend::services::reddit_service::submit_errors(platform::json::parse_value(text));
  } catch (const platform::json::ParseError&) {
  }
  try {
    zarvo_backend::services::telegram_service::read_reply(200, text);
  } catch (const zarvo_backend::error::AppError&) {
  }

  if (auto at = common::parse_rfc3339(text)) {
    auto again = common::parse_rfc3339(common::format_utc(*at));
    if (!again || *again != *at) std::abort();
  }
  if (platform::http::percent_decode(common::percent_encode(text)) != text) std::abort();
  common::scope_words(text);

  static zarvo_backend::services::oauth_states::OAuthStates states;
  if (states.redeem("gmail", text)) std::abort();
  return 0;
}
