#pragma once
// The sending side of cloud sync: the check of a remote installation and the first push of every
// entity type and every row of the caller to it. The remote is named by its base address alone;
// each route is appended to it as it is.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "models/sync/outgoing_records.hpp"
#include "models/sync/sync_notification.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::sync_service {

// A remote installation as the sender reaches it: the base address, the address every request
// goes to (resolved once and screened), and the peer secret each request carries in
// X-Zarvo-Sync-Secret.
struct SyncRemote {
  std::string base_url;
  std::string address;
  std::optional<std::string> secret;
};

// Screens the base address: http or https with a host whose addresses are all public, private or
// loopback ("localhost" is loopback; link-local, such as 169.254.169.254, and the other special
// classes are refused), and a remote that is not loopback only with a secret. Redirects are never
// followed. Throws AppError bad request "Remote refused: …" (or "… needs a sync secret").
SyncRemote screen_remote(const std::string& base_url, const std::optional<std::string>& secret,
                         std::stop_token stop = {});

// GET base/api/health, then base/api/orchestration/entity-types (its list bare or as the member
// "data" of an object). A remote that the screen refuses, that cannot be reached or whose health
// answer is not 2xx is reported inside the answer, never thrown.
routes::sync::RemoteCheckResponse check_remote(const std::string& base_url,
                                               const std::optional<std::string>& secret,
                                               const SyncRemoteTimeouts& timeouts, std::stop_token stop = {});

// For each of the caller's types (by name): its schema push (a create; an update when the remote
// answers that it has the type), then its rows (either storage), newest first, in row pushes of at
// most 50. The counters count what was sent; `errors` holds one text per request that failed,
// answered an error status or refused changes in its results. Throws AppError when the remote is
// refused (screen_remote) or the types cannot be listed (nothing sent then). A fired `stop` ends the
// push before its next request.
routes::sync::InitialSyncResponse initial_push(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                               const std::string& base_url,
                                               const std::optional<std::string>& secret,
                                               const SyncRemoteTimeouts& timeouts, std::stop_token stop = {});

// The JSON text of one row as a pushed change (a create unless told): keys in byte order, times
// RFC 3339 with "+00:00".
std::string row_change_json(const platform::Uuid& entity_type_id, const platform::Uuid& row_id,
                            const boost::json::value& data, const boost::json::value& field_metadata,
                            const std::optional<std::string>& document, const std::string& created_at,
                            const std::string& updated_at, std::string_view change_type = "create");

}  // namespace zarvo_backend::services::sync_service
