/*
 * Receives row and schema changes pushed by another installation and opens the WebSocket that
 * reports them. A push passes the peer secret check, then the pool, the caller and the body are
 * read, and the changes are applied in a task that goes on if the client leaves. The two sides
 * meet in state.sync_tx: push_changes sends to it, and each WebSocket session is given it to
 * listen on.
 */
#include "routes/sync/sync.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/sync/sync_records.hpp"
#include "platform/crypto.hpp"
#include "routes/handler_support.hpp"
#include "services/sync/schema_push.hpp"
#include "services/sync/sync_config.hpp"
#include "services/sync/sync_service.hpp"

namespace zarvo_backend::routes::sync {

namespace http = platform::http;
namespace service = services::sync_service;

namespace {

// Every conflict this receiver stores is filed under the default connection, whoever sent it.
constexpr std::string_view kConnection = "default";

}  // namespace

std::optional<std::string> connection_secret(const AppState& state, const http::Request& request) {
  // The pointer is null when no connection was resolved for the request; the registry's default id
  // is used then.
  const auto* resolved = request.extension<connection_registry::ResolvedConnection>();
  const std::string& id = resolved ? resolved->connection_id : state.connections->default_id();
  return service::read_sync_secret(id, service::sync_home());
}

void require_peer_secret(const AppState& state, const http::Request& request) {
  const auto secret = connection_secret(state, request);
  if (!secret) return;
  const auto given = request.header("x-zarvo-sync-secret");
  // The missing header is tested first, since the comparison needs a value to read.
  if (!given || !platform::crypto::equal_constant_time(*given, *secret))
    throw error::AppError::unauthorized("invalid sync secret");
}

http::Response push_changes(const AppState& state, http::Request& request) {
  // Placed before the pool and the caller are looked up, so a wrong secret is what gets reported
  // even if those steps would fail too.
  require_peer_secret(state, request);
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto body = json_body<service::SyncPushRequest>(request);
  // The changes are applied whether or not the client waits for the answer.
  return http::defer_to(long_work::imports(), http::OnLeave::RunOn,
                        [pool = std::move(pool), user_id = caller.user_id, body = std::move(body),
                         notifications = state.sync_tx](std::stop_token) mutable {
                          // The lambda is mutable because captured values are const otherwise, and
                          // body and notifications are used here as the task's own changeable
                          // copies.
                          auto response = service::push_changes(*pool, kConnection, body.changes, user_id);
                          std::uint64_t synced = 0;
                          // Counts only results whose status is "synced". Of three results with
                          // two synced, one notification carries 2, while the client still gets
                          // all three results.
                          for (const auto& result : response.results)
                            if (result.status == "synced") ++synced;
                          // Sent before the answer is written; nobody listening is no failure.
                          if (synced > 0) notifications.send(SyncNotification{"changes_received", synced});
                          return json_ok(response);
                        });
}

// Follows the same steps as push_changes, but sends nothing to the notification channel.
http::Response push_schema(const AppState& state, http::Request& request) {
  require_peer_secret(state, request);
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto body = json_body<SchemaPushRequest>(request);
  return http::defer_to(
      long_work::imports(), http::OnLeave::RunOn,
      [pool = std::move(pool), user_id = caller.user_id, body = std::move(body)](std::stop_token) {
        return json_ok(service::push_schema(*pool, user_id, body.changes));
      });
}

http::Response sync_websocket(const AppState& state, http::Request& request) {
  // Called for its check alone: a request that fails it throws here, before the connection is
  // turned into a WebSocket.
  auth::from_request_parts(request, state);
  // The session gets its own copies of the sender and the poll interval, so it does not depend on
  // the state reference passed to this handler.
  return http::Response::websocket([notifications = state.sync_tx, poll = state.sync_ws_poll](
                                       http::WebSocket& ws) { handle_sync_ws(ws, notifications, poll); });
}

void register_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/sync/push", push_changes);
  registry.add("POST", "/api/sync/push-schema", push_schema);
  registry.add("GET", "/api/sync/ws", sync_websocket);
  registry.add("GET", "/api/sync/check-remote", check_remote);
  registry.add("POST", "/api/sync/initial-push", initial_push);
  registry.add("GET", "/api/sync/pull", pull_changes);
  registry.add("GET", "/api/sync/status", get_sync_status);
  registry.add("GET", "/api/sync/conflicts", list_conflicts);
  registry.add("POST", "/api/sync/resolve", resolve_conflict);
  registry.add("GET", "/api/sync/config", get_sync_config);
  registry.add("PATCH", "/api/sync/config", update_sync_config);
}

}  // namespace zarvo_backend::routes::sync
