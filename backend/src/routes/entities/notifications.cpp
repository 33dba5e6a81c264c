/*
 * Answers the notification routes by handing the caller's pool, user id and parsed input to the
 * notification service, which does the work on rules and history. Handlers keep no state between
 * requests, so what one leaves for the next lies behind the pool. Most results go out through
 * json_ok, while delete and test build a small JSON object of their own with json_value.
 * register_routes binds the handlers to their methods and paths.
 */
#include "routes/entities/notifications.hpp"

#include <boost/json/object.hpp>

#include "platform/json_record.hpp"
#include "routes/handler_support.hpp"
#include "routes/record_routes.hpp"
#include "services/rows/notification_service.hpp"

namespace zarvo_backend::routes::notifications {

// Names limit as the field with a default, the 50 set in the struct, so a request for the history
// may leave it out.
ZARVO_JSON_RECORD_IMPL(HistoryQuery, .defaults = {"limit"})

namespace http = platform::http;
namespace service = services::notification_service;
using platform::Uuid;

namespace {

// Serves the routes whose path has {id} as its single capture.
Uuid rule_id_of(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

// For answers with no record type of their own: the object is written out directly with status
// 200.
http::Response json_value(const boost::json::object& value) {
  return http::Response::json(200, platform::json::to_string(boost::json::value(value)));
}

}  // namespace

http::Response list_rules(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  return json_ok(service::list_rules(*caller.pool, caller.user.user_id));
}

http::Response create_rule(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto body = json_body<service::CreateWatchRuleReq>(request);
  // Answers through json_ok rather than json_created, so clients see a new rule reported in the
  // same way as a read one.
  return json_ok(service::create_rule(*caller.pool, caller.user.user_id, body));
}

http::Response get_rule(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  return json_ok(service::get_rule(*caller.pool, caller.user.user_id, rule_id_of(request)));
}

http::Response update_rule(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = rule_id_of(request);
  const auto body = json_body<service::UpdateWatchRuleReq>(request);
  return json_ok(service::update_rule(*caller.pool, caller.user.user_id, id, body));
}

http::Response delete_rule(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  // Kept in a local because it is needed twice: for the delete, and for the answer that names the
  // deleted rule.
  const auto id = rule_id_of(request);
  service::delete_rule(*caller.pool, caller.user.user_id, id);
  // Reached only when delete_rule returns normally; the client gets a body with the id, not an
  // empty 204.
  return json_value({{"deleted", id.str()}});
}

http::Response test_rule(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = rule_id_of(request);
  // The service's return value goes out unchanged under "enqueued".
  return json_value({{"enqueued", service::enqueue_test(*caller.pool, caller.user.user_id, id)}});
}

http::Response list_history(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto query = http::read_query<HistoryQuery>(request.query);
  return json_ok(service::list_history(*caller.pool, caller.user.user_id, query.limit));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/notifications/rules", list_rules);
  registry.add("POST", "/api/notifications/rules", create_rule);
  registry.add("GET", "/api/notifications/rules/{id}", get_rule);
  registry.add("PATCH", "/api/notifications/rules/{id}", update_rule);
  registry.add("DELETE", "/api/notifications/rules/{id}", delete_rule);
  registry.add("POST", "/api/notifications/rules/{id}/test", test_rule);
  registry.add("GET", "/api/notifications/history", list_history);
}

}  // namespace zarvo_backend::routes::notifications
