#pragma once
// The review routes of pending file changes under /api/filesystem/pending-changes: list,
// the per-conversation summary, read one, approve, reject, retry and revert. Every statement
// is scoped by the caller and runs on the default pool; with a cloud gateway configured the
// queue is off and every route answers 400.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::filesystem_pending {

// Query of the list: only this status, only changes of this conversation (or workflow run).
struct PendingFilesystemChangesQuery {
  std::optional<std::string> status;
  std::optional<platform::Uuid> session_id;
};
BOOST_DESCRIBE_STRUCT(PendingFilesystemChangesQuery, (), (status, session_id))
ZARVO_JSON_RECORD(PendingFilesystemChangesQuery)

platform::http::Response list_pending(const AppState& state, platform::http::Request& request);
platform::http::Response list_sessions(const AppState& state, platform::http::Request& request);
platform::http::Response get_pending(const AppState& state, platform::http::Request& request);
platform::http::Response approve_pending(const AppState& state, platform::http::Request& request);
platform::http::Response reject_pending(const AppState& state, platform::http::Request& request);
platform::http::Response retry_pending(const AppState& state, platform::http::Request& request);
platform::http::Response revert_pending(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::filesystem_pending
