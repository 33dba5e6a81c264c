#pragma once
// /api/notifications: the caller's watch rules (list, create, read, change, delete, test) and the
// recent items of the outbox (services/rows/notification_service.hpp). Each handler reads the
// request's pool, the caller, then the path id, query or body.

#include <boost/describe/class.hpp>
#include <cstdint>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::notifications {

// The query of the history: at most `limit` items (clamped to 1..500 by the service).
struct HistoryQuery {
  std::int64_t limit = 50;
};
BOOST_DESCRIBE_STRUCT(HistoryQuery, (), (limit))
ZARVO_JSON_RECORD(HistoryQuery)

platform::http::Response list_rules(const AppState& state, platform::http::Request& request);
platform::http::Response create_rule(const AppState& state, platform::http::Request& request);
platform::http::Response get_rule(const AppState& state, platform::http::Request& request);
platform::http::Response update_rule(const AppState& state, platform::http::Request& request);
platform::http::Response delete_rule(const AppState& state, platform::http::Request& request);
platform::http::Response test_rule(const AppState& state, platform::http::Request& request);
platform::http::Response list_history(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::notifications
