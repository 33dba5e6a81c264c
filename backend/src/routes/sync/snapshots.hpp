#pragma once
// Snapshot settings and archives: take, upload, list, delete and restore; and seeds. Taking,
// uploading and restoring run in a task of their own; the handler's slot is free meanwhile.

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

// Seeds: GET /api/snapshots/seed (the whole workspace as JSON), POST /api/snapshots/seed/export
// (a selection written as a gzip file), POST /api/snapshots/seed (a JSON body imported in merge
// mode, 201) and POST /api/snapshots/seed/import?mode= (an uploaded seed file, gzip or plain, 201).
// Exports and imports run in a task of their own.
platform::http::Response export_seed(const AppState& state, platform::http::Request& request);
platform::http::Response export_selective_seed(const AppState& state, platform::http::Request& request);
platform::http::Response import_seed(const AppState& state, platform::http::Request& request);
platform::http::Response import_seed_file(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::snapshots
