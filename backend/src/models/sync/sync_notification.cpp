/*
 * Builds the notification's JSON text by hand, which fixes the key order.
 */
#include "models/sync/sync_notification.hpp"

#include <boost/json.hpp>

namespace zarvo_backend {

std::string sync_notification_json(const SyncNotification& notification) {
  std::string out = R"({"event":)";
  // The serializer adds the quotes and escapes the text, so any event name stays valid JSON.
  out += boost::json::serialize(boost::json::value(notification.event));
  out += R"(,"count":)";
  out += std::to_string(notification.count);
  out += '}';
  return out;
}

}  // namespace zarvo_backend
