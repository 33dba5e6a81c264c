// The sending side of cloud sync and the views over the local history: the remote check, the
// initial push, the pull, the status, the conflicts and the sync settings.
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/sync/outgoing_records.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "routes/handler_support.hpp"
#include "routes/sync/sync.hpp"
#include "services/sync/conflict_service.hpp"
#include "services/sync/outgoing_sync.hpp"
#include "services/sync/sync_config.hpp"
#include "services/sync/sync_views.hpp"

namespace zarvo_backend::routes::sync {

namespace http = platform::http;
namespace service = services::sync_service;
using error::AppError;

namespace {

constexpr std::string_view kOutgoingTarget = "zarvo_backend::routes::sync";
constexpr std::uint32_t kDefaultPullLimit = 100;
constexpr std::uint32_t kMaxPullLimit = 500;

// The text is wrapped in a JSON string because the Timestamp reader of the record layer takes a
// JSON value. An absent `since` and one the reader refuses both come back empty, so pull_changes
// treats a malformed time like a first pull and not as a bad request.
std::optional<platform::Timestamp> cursor_of(const std::optional<std::string>& since) {
  if (!since) return std::nullopt;
  try {
    return platform::json::read<platform::Timestamp>(boost::json::value(boost::json::string(*since)));
  } catch (const std::exception&) {
    return std::nullopt;  // not a time: read from the oldest
  }
}

}  // namespace

// The user is not used further; the call stands first so that whatever it throws ends the request
// before the query is read. The lambda owns its url, secret and timeouts: the captures are filled
// here, while the request is still at hand, and the deferred work must not refer to `state` or
// `request`.
http::Response check_remote(const AppState& state, http::Request& request) {
  auth::from_request_parts(request, state);
  auto params = http::read_query<CheckRemoteParams>(request.query);
  if (!params.url) throw AppError::bad_request("url parameter required");
  // Up to two remote requests: on a thread of their own, not in the handler's slot.
  return http::defer_to(long_work::imports(), http::OnLeave::RunOn,
                        [url = std::move(*params.url), secret = connection_secret(state, request),
                         timeouts = state.sync_remote_timeouts](std::stop_token stop) {
                          return json_ok(service::check_remote(url, secret, timeouts, stop));
                        });
}

// Pool, user and body are all read before the work is deferred, so a request that fails on one of
// them starts no push. The pool handle moves into the lambda and stays there for as long as the
// push may use it; of the caller only the user id goes along.
http::Response initial_push(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto body = json_body<InitialSyncRequest>(request);
  return http::defer_to(long_work::imports(), http::OnLeave::RunOn,
                        [pool = std::move(pool), user_id = caller.user_id, url = std::move(body.remote_url),
                         secret = connection_secret(state, request),
                         timeouts = state.sync_remote_timeouts](std::stop_token stop) {
                          return json_ok(service::initial_push(*pool, user_id, url, secret, timeouts, stop));
                        });
}

http::Response pull_changes(const AppState& state, http::Request& request) {
  // The peer secret is checked before a pool is looked up or a user read, so a request refused
  // here costs no database work.
  require_peer_secret(state, request);
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto params = http::read_query<PullParams>(request.query);
  // A missing limit becomes 100 and a larger one is cut, not refused: 2000 gives 500, while 50
  // stays 50. There is no lower bound here, so 0 reaches the service as 0.
  const std::uint32_t limit = std::min(params.limit.value_or(kDefaultPullLimit), kMaxPullLimit);
  return json_ok(service::pull_changes(*pool, caller.user_id, cursor_of(params.since), limit, params.cursor));
}

// Reads the database of the connection the request selects, as the conflict handlers below do, so
// the same user can get a different status per connection.
http::Response get_sync_status(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(service::sync_status(*pool, caller.user_id));
}

http::Response list_conflicts(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(service::list_conflicts(*pool, caller.user_id));
}

http::Response resolve_conflict(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<ResolveConflictRequest>(request);
  return json_ok(service::resolve_conflict(*pool, caller.user_id, body));
}

// Needs no database pool: the answer is put together from the registered connections and the
// settings kept under the sync home.
http::Response get_sync_config(const AppState& state, http::Request& request) {
  auth::from_request_parts(request, state);
  return json_ok(
      SyncConfigResponse{service::read_sync_config(state.connections->list(), service::sync_home())});
}

http::Response update_sync_config(const AppState& state, http::Request& request) {
  auth::from_request_parts(request, state);
  auto body = json_body<UpdateSyncConfigRequest>(request);
  const auto home = service::sync_home();
  // Must come before the loop below, which moves the strings out of body.connections; saving
  // afterwards would write emptied entries.
  const auto path = service::write_sync_config(body.connections, home);
  platform::log::info(kOutgoingTarget, "Sync config saved to {}", path.string());
  // The settings as saved; of the secret only whether one is set.
  SyncConfigResponse out;
  for (auto& c : body.connections) {
    // Looked up after the save and in the same home, so the flag tells the state the save left
    // behind. It also has to precede the push_back, which moves connection_id away.
    const bool secret_set = service::read_sync_secret(c.connection_id, home).has_value();
    out.connections.push_back({std::move(c.connection_id), std::move(c.connection_name), c.sync_enabled,
                               std::move(c.sync_url), c.sync_interval_secs, secret_set});
  }
  return json_ok(out);
}

}  // namespace zarvo_backend::routes::sync
