#pragma once
// Snapshot settings and archives: take, upload, list, delete and restore. Taking, uploading
// and restoring run in a task of their own; the handler's slot is free meanwhile.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::snapshots {

// GET /api/settings/snapshots and PATCH or PUT /api/settings/snapshots.
platform::http::Response get_snapshot_config(const AppState& state, platform::http::Request& request);
platform::http::Response update_snapshot_config(const AppState& state, platform::http::Request& request);

// GET, POST /api/snapshots; DELETE /api/snapshots/{id}; POST /api/snapshots/import (the body
// streamed to a file); POST /api/snapshots/{id}/restore. With a token mode on, upload and
// restore, which replace every user's data, need the organisation admin role.
platform::http::Response list_snapshots(const AppState& state, platform::http::Request& request);
platform::http::Response create_snapshot(const AppState& state, platform::http::Request& request);
platform::http::Response import_snapshot(const AppState& state, platform::http::Request& request);
platform::http::Response delete_snapshot(const AppState& state, platform::http::Request& request);
platform::http::Response restore_snapshot(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::snapshots
