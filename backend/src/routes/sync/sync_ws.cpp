// The session loop of the sync notification WebSocket (GET /api/sync/ws). What the client
// sends is read and dropped; the WebSocket layer answers its pings and its close.
#include <chrono>

#include "platform/log.hpp"
#include "routes/sync/sync.hpp"

namespace zarvo_backend::routes::sync {

namespace http = platform::http;

namespace {

constexpr std::string_view kSyncWsTarget = "zarvo_backend::routes::sync";

}  // namespace

void handle_sync_ws(http::WebSocket& ws, const SyncNotificationSender& notifications,
                    std::chrono::milliseconds poll) {
  auto receiver = notifications.subscribe();
  platform::log::info(kSyncWsTarget, "[sync-ws] Client connected");
  bool open = true;
  while (open) {
    // Every notification waiting, then one wait for a client frame.
    for (;;) {
      auto next = receiver.try_receive();
      if (next.lagged) {
        platform::log::warn(kSyncWsTarget, "[sync-ws] Lagged by {} messages", next.lagged);
        continue;
      }
      if (next.item) {
        if (!ws.send_text(sync_notification_json(*next.item))) {
          open = false;
          break;
        }
        continue;
      }
      if (next.closed) open = false;
      break;
    }
    if (!open) break;
    http::WebSocket::Message message;
    if (ws.receive_for(poll, message) == http::WebSocket::Wait::Closed) break;
  }
  platform::log::info(kSyncWsTarget, "[sync-ws] Client disconnected");
}

}  // namespace zarvo_backend::routes::sync
