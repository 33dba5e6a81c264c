#pragma once
// The file browser under /api/filesystem: list, read, write, create_file, create_folder,
// move and delete (services/files/fs_browser_service.hpp), and the WebSocket of live file
// changes. In cloud mode (a gateway configured) every one of them refuses.

#include "routes/registry.hpp"
#include "services/files/file_watcher.hpp"

namespace zarvo_backend::routes::filesystem {

platform::http::Response list_directory(const AppState& state, platform::http::Request& request);
platform::http::Response read_file(const AppState& state, platform::http::Request& request);
platform::http::Response write_file(const AppState& state, platform::http::Request& request);
// The code symbols of source files below `folders` (services/files/symbol_catalog_service.hpp).
platform::http::Response symbol_catalog(const AppState& state, platform::http::Request& request);
platform::http::Response create_file(const AppState& state, platform::http::Request& request);
platform::http::Response create_folder(const AppState& state, platform::http::Request& request);
platform::http::Response move_path(const AppState& state, platform::http::Request& request);
platform::http::Response delete_path(const AppState& state, platform::http::Request& request);

// The UID routes (services/files/uid_index_service.hpp, referencing_rows_service.hpp).
platform::http::Response find_by_uid(const AppState& state, platform::http::Request& request);
platform::http::Response rebuild_uid_index(const AppState& state, platform::http::Request& request);
platform::http::Response referencing_rows(const AppState& state, platform::http::Request& request);

// GET /api/filesystem/ws. Client frames (JSON text, tagged by "type"):
//   {"type":"subscribe","path":…,"roots":[…]}  watch a file or folder inside the roots
//   {"type":"unsubscribe","path":…}            as first sent or canonical; no reply
// Server frames: {"type":"subscribed","path":canonical}, {"type":"change","path","kind"}
// for a change of exactly a subscribed location, {"type":"error","message"}. Every
// subscription is released when the connection ends, however it ends.
platform::http::Response filesystem_websocket(const AppState& state, platform::http::Request& request);

// The connection loop of one file-change WebSocket.
void handle_fs_ws(platform::http::WebSocket& ws, services::file_watcher::FileWatcher& watcher,
                  const FileChangeSender& changes);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::filesystem
