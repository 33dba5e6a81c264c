/*
 * Handles the protocol library of a user: list, create, read, update, delete, usage count and
 * duplicate. Each handler takes the pool and user from protocol_caller, reads its inputs and
 * leaves the work to the protocol service, always passing the user id along. Answers that carry a
 * full protocol go through detail_answer, which lets the handler pick the status. Only the update
 * has a second regular outcome, a conflict answered with the usage that caused it.
 */
#include "routes/protocols/protocols.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/protocols/protocol_service.hpp"

namespace zarvo_backend::routes::protocols {

ZARVO_JSON_RECORD_IMPL(UpdateProtocolQuery, .defaults = {"force"})

namespace http = platform::http;
namespace mp = models::protocol;
namespace store = services::protocol_service;
using platform::Uuid;

namespace {

// The request's pool and its caller, read in that order.
struct ProtocolCaller {
  std::shared_ptr<platform::pg::Pool> pool;
  Uuid user_id;
};

// Every handler calls this first, so path, query and body errors appear only once the pool and the
// caller have been settled.
ProtocolCaller protocol_caller(const AppState& state, const http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  return {std::move(pool), auth::from_request_parts(request, state).user_id};
}

// Writes the same detail record for reads and updates with 200 and for newly made protocols with
// 201, which json_ok has no parameter for.
http::Response detail_answer(int status, const mp::ProtocolDetailResponse& detail) {
  return http::Response::json(status, platform::json::to_string(detail));
}

}  // namespace

http::Response list_protocols(const AppState& state, http::Request& request) {
  auto caller = protocol_caller(state, request);
  return json_ok(store::list_protocols(*caller.pool, caller.user_id));
}

http::Response create_protocol(const AppState& state, http::Request& request) {
  auto caller = protocol_caller(state, request);
  auto body = json_body<mp::CreateProtocolRequest>(request);
  return detail_answer(201, store::create_protocol(*caller.pool, caller.user_id, body));
}

http::Response get_protocol(const AppState& state, http::Request& request) {
  auto caller = protocol_caller(state, request);
  auto id = http::read_path<Uuid>(request.captures);
  return detail_answer(200, store::get_protocol(*caller.pool, caller.user_id, id));
}

// Replaces a protocol from the same request type that creates one. The force flag is only passed
// on; whether the protocol may be changed is decided by the service, which returns either Updated
// or InUse. InUse becomes a 409 shaped as {"error": {"code", "message"}, "usage": …}, so a client
// can show the usage and send the request again with force set.
http::Response update_protocol(const AppState& state, http::Request& request) {
  auto caller = protocol_caller(state, request);
  auto id = http::read_path<Uuid>(request.captures);
  auto query = http::read_query<UpdateProtocolQuery>(request.query);
  auto body = json_body<mp::CreateProtocolRequest>(request);
  auto outcome = store::update_protocol(*caller.pool, caller.user_id, id, body, query.force);
  // get_if gives null when the outcome holds another alternative. Everything below assumes that it
  // is InUse; with a further alternative in the variant, std::get would throw
  // std::bad_variant_access.
  if (auto* updated = std::get_if<store::Updated>(&outcome)) return detail_answer(200, updated->detail);
  boost::json::object error;
  error["code"] = kInUseCode;
  error["message"] = kInUseText;
  boost::json::object answer;
  // Moved, not copied, so both fields have to be set before this line.
  answer["error"] = std::move(error);
  answer["usage"] = platform::json::write_ordered(std::get<store::InUse>(outcome).usage);
  return http::Response::json(409, boost::json::serialize(answer));
}

http::Response delete_protocol(const AppState& state, http::Request& request) {
  auto caller = protocol_caller(state, request);
  auto id = http::read_path<Uuid>(request.captures);
  // Nothing is returned to inspect, so a delete that cannot be done has to throw; reaching the
  // next line means 204.
  store::delete_protocol(*caller.pool, caller.user_id, id);
  return http::Response::empty(204);
}

http::Response get_protocol_usage(const AppState& state, http::Request& request) {
  auto caller = protocol_caller(state, request);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(store::count_usage(*caller.pool, caller.user_id, id));
}

// The path names the protocol to copy and the body supplies the new name. The answer is the detail
// of the copy, with 201 as for a create, so the client learns of the new protocol without a second
// request.
http::Response duplicate_protocol(const AppState& state, http::Request& request) {
  auto caller = protocol_caller(state, request);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<mp::DuplicateProtocolRequest>(request);
  return detail_answer(201, store::duplicate_protocol(*caller.pool, caller.user_id, id, body.new_name));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/protocols", list_protocols);
  registry.add("POST", "/api/orchestration/protocols", create_protocol);
  registry.add("GET", "/api/orchestration/protocols/{id}", get_protocol);
  registry.add("PUT", "/api/orchestration/protocols/{id}", update_protocol);
  registry.add("DELETE", "/api/orchestration/protocols/{id}", delete_protocol);
  // Gives the usage count by itself, so a client can ask for it before trying an update.
  registry.add("GET", "/api/orchestration/protocols/{id}/usage", get_protocol_usage);
  registry.add("POST", "/api/orchestration/protocols/{id}/duplicate", duplicate_protocol);
}

}  // namespace zarvo_backend::routes::protocols
