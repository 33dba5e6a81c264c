/*
 * Tells the signed-in user who they are and how much of the cloud gateway they have used this
 * month. Both handlers identify the caller first; get_me then reads the state's own database pool,
 * while get_llm_usage asks the gateway, or answers with zeros when none is configured. Failures of
 * either source are rethrown as internal errors with a prefix naming the step.
 */
#include "routes/account/user.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "llm/remote.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::routes::user {

ZARVO_JSON_RECORD_IMPL(UserInfoResponse)
ZARVO_JSON_RECORD_IMPL(LlmUsageResponse, .defaults = {"input_tokens", "output_tokens"})

namespace http = platform::http;
namespace pg = platform::pg;

// Flooring to whole days gives the UTC date, and the padding keeps the text sortable: 2024-03-05
// 23:30 UTC becomes "2024-03".
std::string utc_year_month(std::chrono::system_clock::time_point now) {
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("{:04}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()));
}

http::Response get_me(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  UserInfoResponse answer{caller.authenticated_user_id, std::nullopt};
  try {
    auto row = state.pool
                   ->exec("SELECT display_name FROM users WHERE user_id = $1 LIMIT 1",
                          {pg::uuid(caller.authenticated_user_id)})
                   .maybe_one();
    // The name stays empty both when the user has no row and when the column is null; neither is
    // an error.
    if (row) answer.display_name = row->get<std::optional<std::string>>("display_name");
  } catch (const pg::Error& e) {
    throw error::AppError::internal(std::string("Failed to load user row: ") + e.what());
  }
  return http::Response::json(200, platform::json::to_string(answer));
}

http::Response get_llm_usage(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  LlmUsageResponse answer;
  if (!state.gateway) {
    // Without a cloud gateway the month's counts are all zero.
    answer.year_month = utc_year_month(std::chrono::system_clock::now());
    return http::Response::json(200, platform::json::to_string(answer));
  }
  std::string text;
  try {
    // The id is a UUID's text, hex digits and hyphens, so it needs no escaping in the query
    // string.
    text = state.gateway->call("GET", "/v1/usage/me?user_id=" + caller.authenticated_user_id.str());
    // Reading the text into the record before answering means a malformed gateway answer becomes
    // an error here instead of reaching the client.
    answer = platform::json::parse<LlmUsageResponse>(text);
  } catch (const llm::remote::GatewayError& e) {
    throw error::AppError::internal(std::string("Gateway usage fetch failed: ") + e.what());
  } catch (const platform::json::ParseError& e) {
    throw error::AppError::internal(
        std::string("Gateway usage fetch failed: error decoding response body: ") + e.what());
  } catch (const platform::json::ReadError& e) {
    throw error::AppError::internal(std::string("Gateway response parse failed: ") + e.what());
  }
  return http::Response::json(200, platform::json::to_string(answer));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/me", get_me);
  registry.add("GET", "/api/me/llm-usage", get_llm_usage);
}

}  // namespace zarvo_backend::routes::user
