#pragma once
// The message of the sync notification channel: the row push sends {"changes_received", n}
// after applying n changes, and every sync WebSocket session relays it to its client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/broadcast.hpp"

namespace zarvo_backend {

struct SyncNotification {
  std::string event;
  std::uint64_t count = 0;
};

using SyncNotificationSender = platform::BroadcastSender<SyncNotification>;
using SyncNotificationReceiver = platform::BroadcastReceiver<SyncNotification>;

// Capacity of the sync notification channel: a session further behind loses the oldest.
inline constexpr std::size_t kSyncNotificationCapacity = 100;

// The time-outs of the requests the sending side makes to a remote installation.
struct SyncRemoteTimeouts {
  std::chrono::milliseconds health{std::chrono::seconds(5)};
  std::chrono::milliseconds entity_types{std::chrono::seconds(5)};
  std::chrono::milliseconds schema_push{std::chrono::seconds(30)};
  std::chrono::milliseconds row_push{std::chrono::seconds(60)};
};

// The compact JSON text, exactly the keys "event" and "count" in that order.
std::string sync_notification_json(const SyncNotification& notification);

}  // namespace zarvo_backend
