#pragma once
// The current-user endpoints: who is signed in, and their month's use of the cloud LLM
// gateway.

#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::user {

struct UserInfoResponse {
  platform::Uuid user_id;
  std::optional<std::string> display_name;
};
BOOST_DESCRIBE_STRUCT(UserInfoResponse, (), (user_id, display_name))
ZARVO_JSON_RECORD(UserInfoResponse)

// One user's use of the gateway in one month; also the gateway's own answer, which is
// passed on unchanged (the token counts default to 0 when the gateway leaves them out).
struct LlmUsageResponse {
  bool has_own_key = false;
  std::string year_month;
  std::int32_t requests_used = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(LlmUsageResponse, (),
                      (has_own_key, year_month, requests_used, input_tokens, output_tokens))
ZARVO_JSON_RECORD(LlmUsageResponse)

// "%Y-%m" of the UTC calendar at `now`.
std::string utc_year_month(std::chrono::system_clock::time_point now);

// GET /api/me
platform::http::Response get_me(const AppState& state, platform::http::Request& request);
// GET /api/me/llm-usage
platform::http::Response get_llm_usage(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::user
