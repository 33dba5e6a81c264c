/*
 * Handles the review of file changes that wait for a decision. Handlers work in the same order:
 * find the caller, parse the path, query or body, refuse if a gateway is configured, then call the
 * service on the state's pool. Approve and retry share one helper and differ in the service
 * function they pass to it. All the work is done within the handler; nothing is deferred.
 */
#include "routes/review/filesystem_pending.hpp"

#include <filesystem>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "models/filesystem.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/review/pending_filesystem_change_service.hpp"

namespace zarvo_backend::routes::filesystem_pending {

// Both filters may be absent from the query; the service then gets empty optionals for them.
ZARVO_JSON_RECORD_IMPL(PendingFilesystemChangesQuery, .all_default = true)

namespace http = platform::http;
namespace service = services::pending_filesystem_change_service;
namespace model = models::filesystem;
using error::AppError;
using platform::Uuid;

namespace {

// Keeps just the user id, which is all that the service calls here need to know of the caller.
Uuid caller(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

Uuid path_id(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

// A configured gateway is what counts as cloud mode. It throws, so a handler has to call it before
// its service call; placed after, the change would already be made when the error went out.
void refuse_in_cloud_mode(const AppState& state) {
  if (state.gateway) throw AppError::bad_request("Filesystem approval queue is disabled in cloud mode.");
}

// The folders the caller allows writing into now. Only absolute entries count (a relative one
// would be taken against the server's working folder), each canonicalised where it exists.
std::vector<std::string> write_roots(const std::vector<std::string>& sent) {
  std::vector<std::string> roots;
  for (const auto& entry : sent) {
    // Such entries are skipped without an error. From "docs", "" and "/srv/docs" only the last one
    // is kept.
    if (entry.empty() || entry.front() != '/') continue;
    // With an error code the call reports a failure instead of throwing, and the entry is then
    // kept as it was sent. Parts that do not exist yet are allowed: if /data and /srv are plain
    // folders and /srv/new is missing, "/data/../srv/new" becomes "/srv/new".
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(entry, ec);
    roots.push_back(ec ? entry : canonical.string());
  }
  // Tested after the loop, so it counts the entries that were kept: a list of "docs" and "" is
  // refused just like an empty one.
  if (roots.empty()) throw AppError::bad_request("fs_write_roots must contain at least one directory.");
  return roots;
}

// Approve and retry: the same body, the write roots checked before the change is looked at.
http::Response apply_with_body(
    const AppState& state, http::Request& request,
    model::PendingFilesystemChange (*apply)(platform::pg::Pool&, const Uuid&, const Uuid&,
                                            const std::vector<std::string>&,
                                            services::verification_service::VerificationAction)) {
  auto user = caller(state, request);
  auto id = path_id(request);
  auto body = json_body<model::ApplyFilesystemChangeRequest>(request);
  // Comes after the parsing, so a malformed id or body is reported as such even in cloud mode, and
  // before the write roots are resolved on disk.
  refuse_in_cloud_mode(state);
  auto roots = write_roots(body.fs_write_roots);
  // The service gets the resolved roots, not the list as sent. User and id are both Uuids, so
  // their order matters and the compiler will not catch a swap.
  return json_ok(apply(*state.pool, user, id, roots, body.verification_action));
}

}  // namespace

http::Response list_pending(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto query = http::read_query<PendingFilesystemChangesQuery>(request.query);
  refuse_in_cloud_mode(state);
  return json_ok(model::PendingFilesystemChangeListResponse{
      service::list(*state.pool, user, query.status, query.session_id)});
}

http::Response list_sessions(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  refuse_in_cloud_mode(state);
  return json_ok(
      model::SessionChangeSummaryListResponse{service::list_sessions_with_changes(*state.pool, user)});
}

http::Response get_pending(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  refuse_in_cloud_mode(state);
  return json_ok(service::get(*state.pool, user, id));
}

http::Response approve_pending(const AppState& state, http::Request& request) {
  // The service function is passed as a pointer. Its signature must match the helper's parameter
  // exactly, so a change to approve_and_apply also has to be made in retry and in that parameter.
  return apply_with_body(state, request, service::approve_and_apply);
}

http::Response reject_pending(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  auto body = json_body<model::RejectFilesystemChangeRequest>(request);
  refuse_in_cloud_mode(state);
  // The id comes before the user here, the reverse of get, revert and the two apply functions.
  return json_ok(service::reject(*state.pool, id, user, body.reason, body.restore_content));
}

http::Response retry_pending(const AppState& state, http::Request& request) {
  return apply_with_body(state, request, service::retry);
}

// Reads no body: the caller and the id from the path are all that the service receives.
http::Response revert_pending(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  refuse_in_cloud_mode(state);
  return json_ok(service::revert(*state.pool, user, id));
}

// GET on `sessions` also fits the `{id}` pattern but is no Uuid, so the fixed path stands first.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/filesystem/pending-changes", list_pending);
  registry.add("GET", "/api/filesystem/pending-changes/sessions", list_sessions);
  registry.add("GET", "/api/filesystem/pending-changes/{id}", get_pending);
  registry.add("POST", "/api/filesystem/pending-changes/{id}/approve", approve_pending);
  registry.add("POST", "/api/filesystem/pending-changes/{id}/reject", reject_pending);
  registry.add("POST", "/api/filesystem/pending-changes/{id}/retry", retry_pending);
  registry.add("POST", "/api/filesystem/pending-changes/{id}/revert", revert_pending);
}

}  // namespace zarvo_backend::routes::filesystem_pending
