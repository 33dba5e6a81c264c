#pragma once
// Cloud sync, receiving side: the row push, the schema push and the WebSocket that tells
// clients when received changes were applied.

#include <chrono>
#include <optional>
#include <string>

#include "models/sync/sync_notification.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::sync {

// POST /api/sync/push: applies the body's row changes for the caller, then tells the sync
// notification channel how many were applied ({"changes_received", n}, only when n > 0), then
// answers {"results": […]}. The work runs on a task of its own, never in the handler's slot.
platform::http::Response push_changes(const AppState& state, platform::http::Request& request);

// POST /api/sync/push-schema: applies the body's entity type changes for the caller.
platform::http::Response push_schema(const AppState& state, platform::http::Request& request);

// GET /api/sync/ws: relays every sync notification to the client as one JSON text frame.
platform::http::Response sync_websocket(const AppState& state, platform::http::Request& request);

// The session of one sync WebSocket: it subscribes, then sends each notification sent after
// that, logging "[sync-ws] Lagged by n messages" when it fell behind the channel by n.
// Between looks at the channel it waits up to `poll` for a client frame.
void handle_sync_ws(platform::http::WebSocket& ws, const SyncNotificationSender& notifications,
                    std::chrono::milliseconds poll);

// GET /api/sync/check-remote?url=…: whether the installation at `url` answers and how many
// entity types it holds; 400 "url parameter required" without `url`.
platform::http::Response check_remote(const AppState& state, platform::http::Request& request);
// POST /api/sync/initial-push: every type and row of the caller sent to `remote_url`, on a task
// of its own (the answer comes when the last request has finished).
platform::http::Response initial_push(const AppState& state, platform::http::Request& request);
// GET /api/sync/pull?since=…&limit=…: the caller's changes after `since`, one page.
platform::http::Response pull_changes(const AppState& state, platform::http::Request& request);
// GET /api/sync/status: the counts of the sync page and the 20 newest changes.
platform::http::Response get_sync_status(const AppState& state, platform::http::Request& request);
// GET /api/sync/conflicts, POST /api/sync/resolve: the caller's pending conflicts, and one settled.
platform::http::Response list_conflicts(const AppState& state, platform::http::Request& request);
platform::http::Response resolve_conflict(const AppState& state, platform::http::Request& request);
// GET and PATCH /api/sync/config: each connection's sync settings, and the saved ones.
platform::http::Response get_sync_config(const AppState& state, platform::http::Request& request);
platform::http::Response update_sync_config(const AppState& state, platform::http::Request& request);

// The peer secret of the request's connection (the registry's default when it names none); none
// when no secret is set.
std::optional<std::string> connection_secret(const AppState& state, const platform::http::Request& request);
// The receiving routes' check, before the body is looked at: with a secret set for the request's
// connection, a request whose X-Zarvo-Sync-Secret is missing or differs (compared in constant
// time) is refused with AppError unauthorized "invalid sync secret". Without a secret every
// caller passes (the server answers loopback callers only).
void require_peer_secret(const AppState& state, const platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::sync
