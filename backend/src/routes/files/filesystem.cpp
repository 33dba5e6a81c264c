/*
 * Serves the file browser, symbol, UID and file-watching routes by checking each request and
 * passing the work to a service. The handlers that take a body identify the caller, parse the body
 * and refuse when a gateway is configured, in that order, before a service runs. Operations that
 * need only the body share one template; those that also need the pool, the user or a prepared
 * argument spell the steps out. The index rebuild and the WebSocket do their work in a callback
 * after the handler has returned.
 */
#include "routes/files/filesystem.hpp"

#include "agent/code/code_outline.hpp"
#include "agent/code/project_map.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/filesystem.hpp"
#include "routes/handler_support.hpp"
#include "services/files/fs_browser_service.hpp"
#include "services/files/referencing_rows_service.hpp"
#include "services/files/symbol_catalog_service.hpp"
#include "services/files/uid_index_service.hpp"

namespace zarvo_backend::routes::filesystem {

namespace http = platform::http;
namespace service = services::fs_browser_service;
namespace m = models::filesystem;
using error::AppError;

namespace {

// The caller, for authentication (and the ripple clean-up of move and delete).
platform::Uuid browser_caller(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

// A configured gateway is what marks cloud mode here. The refusal is an exception, so a caller has
// to place this before its service call, or the file operation would already have happened.
void refuse_browsing_in_cloud_mode(const AppState& state) {
  if (state.gateway) throw AppError::bad_request("Filesystem browsing is disabled in cloud mode.");
}

// The body routes alike: the caller, the body, the cloud refusal, then the service.
template <class Body, class Answer>
http::Response browse(const AppState& state, http::Request& request, Answer (*run)(const Body&)) {
  // The id is dropped, but the call must stay: it is the authentication of every route that goes
  // through this template.
  browser_caller(state, request);
  auto body = json_body<Body>(request);
  refuse_browsing_in_cloud_mode(state);
  return json_ok(run(body));
}

}  // namespace

http::Response list_directory(const AppState& state, http::Request& request) {
  // Body and Answer are deduced from the service function's signature, so changing its parameter
  // type also changes what is parsed from the request.
  return browse(state, request, service::list_directory);
}

http::Response read_file(const AppState& state, http::Request& request) {
  return browse(state, request, service::read_file);
}

http::Response write_file(const AppState& state, http::Request& request) {
  return browse(state, request, service::write_file);
}

http::Response create_file(const AppState& state, http::Request& request) {
  return browse(state, request, service::create_file);
}

http::Response create_folder(const AppState& state, http::Request& request) {
  return browse(state, request, service::create_folder);
}

// Cannot go through browse, whose function pointer takes the body alone: a move also needs the
// pool and the user.
http::Response move_path(const AppState& state, http::Request& request) {
  auto user = browser_caller(state, request);
  auto body = json_body<m::MoveRequest>(request);
  refuse_browsing_in_cloud_mode(state);
  return json_ok(service::move_path(*state.pool, user, body));
}

http::Response delete_path(const AppState& state, http::Request& request) {
  auto user = browser_caller(state, request);
  auto body = json_body<m::DeleteRequest>(request);
  refuse_browsing_in_cloud_mode(state);
  return json_ok(service::delete_path(*state.pool, user, body));
}

http::Response symbol_catalog(const AppState& state, http::Request& request) {
  browser_caller(state, request);
  auto body = json_body<m::SymbolCatalogRequest>(request);
  refuse_browsing_in_cloud_mode(state);
  const auto roots = service::required_roots(body.roots);
  namespace catalog = services::symbol_catalog_service;
  // The catalog reaches the outline and project-map code through the three members set here: which
  // files have symbols, how to extract them, and which folders to skip.
  catalog::SymbolSource source;
  source.supports = agent::code_outline::supports_symbols;
  // Converts each span to the catalog's own symbol type. Name and kind are moved rather than
  // copied, and the line range is carried over unchanged.
  source.symbols = [](std::string_view text, std::string_view extension, std::string_view stem) {
    std::vector<catalog::CatalogSymbol> out;
    for (auto& s : agent::code_outline::symbol_spans_with_name(text, extension, stem))
      out.push_back({std::move(s.name), std::move(s.kind), s.start_line, s.end_line});
    return out;
  };
  source.skipped_folder = agent::project_map::is_skipped_folder;
  return json_ok(catalog::SymbolCatalogResponse{catalog::build_catalog(roots, body.folders, source)});
}

http::Response find_by_uid(const AppState& state, http::Request& request) {
  auto user = browser_caller(state, request);
  auto uid = request.query_value("uid");
  // A missing parameter is a bad request while a UID without a known path is a not found, so a
  // client can tell a malformed call from an unknown UID.
  if (!uid) throw AppError::bad_request("Missing 'uid' query parameter");
  auto path = services::uid_index_service::find_path_by_uid(*state.pool, user, *uid);
  if (!path) throw AppError::not_found("not found");
  return json_ok(m::FindByUidResponse{std::move(*path)});
}

http::Response rebuild_uid_index(const AppState& state, http::Request& request) {
  auto user = browser_caller(state, request);
  auto body = json_body<m::RebuildIndexRequest>(request);
  // Refused before anything is deferred, so in cloud mode no walk is started and the client gets
  // the error from the handler itself.
  refuse_browsing_in_cloud_mode(state);
  // A walk of every root with a statement per file: off the slots, dropped when the client leaves.
  return http::defer_to(long_work::walks(), http::OnLeave::Stop,
                        [pool = state.pool, user, body = std::move(body)](std::stop_token stop) {
                          // The job works on its own pool handle, user id and body, as the request
                          // may be gone by now. The stop token is handed on so that the walk can
                          // end early.
                          auto counts = services::uid_index_service::rebuild_index(
                              *pool, user, body.roots, body.force, std::move(stop));
                          return json_ok(m::RebuildIndexResponse{counts.indexed, counts.skipped});
                        });
}

http::Response referencing_rows(const AppState& state, http::Request& request) {
  auto user = browser_caller(state, request);
  auto body = json_body<m::ReferencingRowsRequest>(request);
  refuse_browsing_in_cloud_mode(state);
  // Passes the body's roots through the same function as the symbol route, so both treat them by
  // one rule.
  const auto roots = service::required_roots(body.roots);
  return json_ok(
      services::referencing_rows_service::referencing_rows_of_file(*state.pool, user, roots, body.path));
}

// The checks run before the WebSocket answer is built, so a refusal reaches the client as an HTTP
// error and not as a connection that opens and closes.
http::Response filesystem_websocket(const AppState& state, http::Request& request) {
  browser_caller(state, request);
  if (state.gateway) throw AppError::bad_request("File watching is disabled in cloud mode.");
  // The callback below dereferences the watcher without a test of its own, so an unset one has to
  // be stopped here.
  if (!state.file_watcher) throw AppError::internal("File watcher not initialised on this server.");
  // The watcher handle and the change sender are captured by value, so the connection loop does
  // not depend on the reference to the state.
  return http::Response::websocket([watcher = state.file_watcher, changes = state.file_change_tx](
                                       http::WebSocket& ws) { handle_fs_ws(ws, *watcher, changes); });
}

// Reads such as list and read are POST as well, because their arguments come in a JSON body. GET
// is left to the WebSocket and to the UID lookup, which takes a query parameter.
void register_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/filesystem/list", list_directory);
  registry.add("POST", "/api/filesystem/read", read_file);
  registry.add("POST", "/api/filesystem/write", write_file);
  registry.add("POST", "/api/filesystem/symbols", symbol_catalog);
  registry.add("POST", "/api/filesystem/create_file", create_file);
  registry.add("POST", "/api/filesystem/create_folder", create_folder);
  registry.add("POST", "/api/filesystem/move", move_path);
  registry.add("POST", "/api/filesystem/delete", delete_path);
  registry.add("GET", "/api/filesystem/ws", filesystem_websocket);
  registry.add("GET", "/api/filesystem/uid/find-by-uid", find_by_uid);
  registry.add("POST", "/api/filesystem/uid/rebuild-index", rebuild_uid_index);
  registry.add("POST", "/api/filesystem/uid/referencing-rows", referencing_rows);
}

}  // namespace zarvo_backend::routes::filesystem
