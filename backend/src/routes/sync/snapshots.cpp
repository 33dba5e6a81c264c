/*
 * Serves snapshot settings, snapshot archives and seeds for the calling user. Short calls run
 * inside the handler, while archive and seed work goes through defer_to on the shared imports
 * queue with OnLeave::RunOn, so it goes on when the client disconnects. Whatever can be checked
 * early, such as the caller, the id, the role or a JSON body, is settled before the task is made.
 * A task owns all it needs through its captures, because the request, and the file its body was
 * streamed to, do not outlast the handler.
 */
#include "routes/sync/snapshots.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/sync/seed_records.hpp"
#include "models/sync/snapshot_records.hpp"
#include "routes/handler_support.hpp"
#include "services/processes/process_gate.hpp"
#include "services/sync/seed_service.hpp"
#include "services/sync/snapshot_service.hpp"

namespace zarvo_backend::routes::snapshots {

namespace http = platform::http;
namespace service = services::snapshot_service;
using error::AppError;
using platform::Uuid;

namespace {

// Sent to the client as the text of the forbidden error.
constexpr std::string_view kRestoreNeedsAdmin =
    "Restoring or uploading a snapshot requires organization admin role";

// Gathers the database address and the two folders that archive work needs. It is called while the
// handler still runs, so that a task captures this value and not the AppState reference.
service::Archives archives_of(const AppState& state) {
  return {state.database_url, state.snapshots_dir, state.pg_bin_dir};
}

// A restore or an upload replaces, or may replace, every user's data: with tokens in use,
// only an organisation admin may.
void require_admin_in_token_mode(const AppState& state, const auth::AuthUser& caller) {
  // One of the two keys being set is enough for token mode. With only jwt_key set, a caller whose
  // org_role is not Admin gets the forbidden error; with neither key set, the role is not looked
  // at.
  if ((state.oidc_key || state.jwt_key) && caller.org_role != auth::OrgRole::Admin)
    throw AppError::forbidden(std::string(kRestoreNeedsAdmin));
}

// The streamed body, linked under a name of the task's own: the server removes its file once
// the handler returns.
struct HeldBody {
  // Stays empty until the link exists, so destroying a HeldBody whose link failed removes nothing.
  std::filesystem::path path;
  // Runs when the last shared_ptr to it goes, whether the task returned or threw. Keep the object
  // behind a shared_ptr: a plain copy would carry the same path, and the first copy destroyed
  // would remove the file under the other.
  ~HeldBody() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Gives the streamed body a second hard link, which costs no copying: the data stays on disk until
// both names are gone. It must be called before the handler returns, while the first name still
// exists. A request without a streamed body is answered as one lacking its file field.
std::shared_ptr<HeldBody> hold_body(const http::Request& request) {
  if (!request.body_file) throw AppError::bad_request("Missing 'file' field in upload");
  auto held = std::make_shared<HeldBody>();
  // The new name sits beside the old one because a hard link cannot cross file systems. Eight
  // characters of a fresh UUID tell the names apart: /tmp/body becomes, say,
  // /tmp/body.snapshot-3f2a9c01.
  const std::filesystem::path target =
      request.body_file->string() + ".snapshot-" + Uuid::v4().str().substr(0, 8);
  // link does not overwrite: if the target name is already taken it fails, and errno gives the
  // reason in the message.
  if (::link(request.body_file->c_str(), target.c_str()) != 0)
    throw AppError::internal("Failed to write imported snapshot: " + std::string(std::strerror(errno)));
  // Set only after the link succeeded; from here on the destructor is responsible for removing the
  // name.
  held->path = target;
  return held;
}

}  // namespace

http::Response get_snapshot_config(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(service::get_config(*pool, caller.user_id));
}

http::Response update_snapshot_config(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<service::UpdateSnapshotConfigRequest>(request);
  return json_ok(service::update_config(*pool, caller.user_id, body));
}

http::Response list_snapshots(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(service::SnapshotListResponse{service::list_snapshots(*pool, caller.user_id)});
}

http::Response create_snapshot(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  // The archive is taken to its end even when the client leaves: its row says how it went.
  return http::defer_to(
      long_work::imports(), http::OnLeave::RunOn,
      [pool = std::move(pool), user_id = caller.user_id, archives = archives_of(state)](std::stop_token) {
        // The stop token has no name because the task never looks at it.
        return json_created(service::create_snapshot(*pool, user_id, archives));
      });
}

http::Response import_snapshot(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  // Comes before the body is linked, so a refused caller leaves no second file name behind and
  // starts no task.
  require_admin_in_token_mode(state, caller);
  // Copied into a string of its own for the task to keep. A missing header becomes an empty
  // string, which is left to the form parser to judge.
  const std::string content_type(request.header("content-type").value_or(""));
  auto body = hold_body(request);
  return http::defer_to(long_work::imports(), http::OnLeave::RunOn,
                        [pool = std::move(pool), user_id = caller.user_id, archives = archives_of(state),
                         content_type, body](std::stop_token) {
                          // The form is parsed inside the task, so reading a large upload does not
                          // hold up the handler. The captured body keeps the file in place until
                          // the task is destroyed.
                          const auto parts = http::parse_multipart_file(content_type, body->path);
                          // The first part named "file" is used; further parts of that name and
                          // other fields are ignored.
                          const auto file = std::find_if(parts.begin(), parts.end(),
                                                         [](const auto& p) { return p.name == "file"; });
                          if (file == parts.end())
                            throw AppError::bad_request("Missing 'file' field in upload");
                          // The default stands in only when the part has no filename at all.
                          const std::string name = file->filename.value_or("upload.dump");
                          // The service chooses the target and calls back to have the upload
                          // copied there. The callback refers to the local parts, so it may be
                          // used only until import_snapshot returns.
                          return json_created(service::import_snapshot(
                              *pool, user_id, archives, name, file->size,
                              [&](const std::filesystem::path& target) { file->copy_to(target); }));
                        });
}

http::Response delete_snapshot(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  // Runs within the handler, not as a task, so the 204 is sent only after the service call has
  // returned.
  service::delete_snapshot(*pool, caller.user_id, id, state.snapshots_dir);
  return http::Response::empty(204);
}

// Two pools take part: the request's own goes into the task as rows, and state.pool as live. The
// id is read before the role is checked, so a malformed id is reported first.
http::Response restore_snapshot(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  require_admin_in_token_mode(state, caller);
  // Once started, a restore ends in the snapshot's content or the content before it, whether
  // or not the client still waits.
  return http::defer_to(
      long_work::imports(), http::OnLeave::RunOn,
      [rows = std::move(pool), live = state.pool, user_id = caller.user_id, id, archives = archives_of(state),
       gate = state.process_gate](std::stop_token) {
        // The process gate keeps its permit count from the settings row: the restored one's holds.
        service::restore_snapshot(*rows, user_id, id, archives, *live, [&] {
          // The gate is optional, and its limit is read through live. Anything below 1 is raised
          // to 1, so the gate never gets a limit of nothing: a stored 0 gives 1, a stored 4 stays
          // 4.
          if (gate)
            gate->set_limit(std::max(1, services::process_gate::get_settings(*live).concurrency_limit));
        });
        return http::Response::empty(204);
      });
}

http::Response export_seed(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return http::defer_to(
      long_work::imports(), http::OnLeave::RunOn,
      [pool = std::move(pool), user_id = caller.user_id](std::stop_token) {
        // Passing nullopt as the selection asks for the whole workspace; export_selective_seed
        // calls the same function with a real one.
        return json_ok(services::seed_service::export_seed_with_selection(*pool, user_id, std::nullopt));
      });
}

http::Response export_selective_seed(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  // Parsed in the handler, so a malformed selection is refused before any task starts.
  auto selection = json_body<services::seed_service::SeedSelection>(request);
  return http::defer_to(long_work::imports(), http::OnLeave::RunOn,
                        [pool = std::move(pool), user_id = caller.user_id, selection = std::move(selection),
                         snapshots_dir = state.snapshots_dir](std::stop_token) {
                          namespace seeds = services::seed_service;
                          const auto seed = seeds::export_seed_with_selection(*pool, user_id, selection);
                          // Read when the task runs, not when the request arrived. The folder from
                          // these settings and snapshots_dir both go to seed_export_folder, which
                          // settles where the file is written.
                          const auto config = service::get_config(*pool, user_id);
                          return json_ok(seeds::write_seed_file(
                              seed, seeds::seed_export_folder(config.seed_export_dir, snapshots_dir)));
                        });
}

http::Response import_seed(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto seed = json_body<services::seed_service::SeedExport>(request);
  return http::defer_to(
      long_work::imports(), http::OnLeave::RunOn,
      [pool = std::move(pool), user_id = caller.user_id, seed = std::move(seed)](std::stop_token) {
        // The mode is fixed to Merge here; import_seed_file takes it from the query instead.
        return json_created(services::seed_service::import_seed(
            *pool, user_id, seed, services::seed_service::SeedImportMode::Merge));
      });
}

http::Response import_seed_file(const AppState& state, http::Request& request) {
  namespace seeds = services::seed_service;
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto query = http::read_query<seeds::SeedImportQuery>(request.query);
  const std::string content_type(request.header("content-type").value_or(""));
  // hold_body makes the same check, but only further down. Testing here means a request with
  // neither a body nor a boundary hears about the missing file first.
  if (!request.body_file) throw AppError::bad_request("Missing 'file' field in upload");
  // The form's reader refuses a content type without a boundary with its own answer.
  if (content_type.find("boundary=") == std::string::npos) (void)http::parse_multipart(content_type, "");
  // hold_body is called in the capture list, which is evaluated while the handler still runs, so
  // the link exists before the server removes the streamed file.
  return http::defer_to(long_work::imports(), http::OnLeave::RunOn,
                        [pool = std::move(pool), user_id = caller.user_id, mode = query.mode, content_type,
                         held = hold_body(request)](std::stop_token) {
                          std::vector<http::MultipartFilePart> parts;
                          try {
                            // Any standard exception from the parser becomes a bad request
                            // carrying its text, whereas import_snapshot lets it through
                            // unchanged. The vector is declared outside the try block because the
                            // search below needs it.
                            parts = http::parse_multipart_file(content_type, held->path);
                          } catch (const std::exception& e) {
                            throw AppError::bad_request(std::string("Multipart error: ") + e.what());
                          }
                          const auto file = std::find_if(parts.begin(), parts.end(),
                                                         [](const auto& p) { return p.name == "file"; });
                          if (file == parts.end())
                            throw AppError::bad_request("Missing 'file' field in upload");
                          // An empty filename counts as none here, so both cases become
                          // upload.json.
                          const std::string name =
                              file->filename && !file->filename->empty() ? *file->filename : "upload.json";
                          std::string content;
                          try {
                            // Loads the whole part into memory, because read_seed_file takes the
                            // content as one string. A read failure is also answered as a bad
                            // request.
                            content = file->read();
                          } catch (const std::exception& e) {
                            throw AppError::bad_request(std::string("Failed to read file: ") + e.what());
                          }
                          auto seed = seeds::read_seed_file(content, name);
                          content = {};
                          return json_created(seeds::import_seed(*pool, user_id, seed, mode));
                        });
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/settings/snapshots", get_snapshot_config);
  // PATCH and PUT share one handler, so a PUT body is read and applied exactly like a PATCH body.
  registry.add("PATCH", "/api/settings/snapshots", update_snapshot_config);
  registry.add("PUT", "/api/settings/snapshots", update_snapshot_config);
  registry.add("GET", "/api/snapshots", list_snapshots);
  registry.add("POST", "/api/snapshots", create_snapshot);
  // Only DELETE uses {id} at this depth; the fixed names seed and import are served by GET and
  // POST, so they cannot be mistaken for an id.
  registry.add("DELETE", "/api/snapshots/{id}", delete_snapshot);
  registry.add("POST", "/api/snapshots/{id}/restore", restore_snapshot);
  registry.add("POST", "/api/snapshots/import", import_snapshot);
  registry.add("GET", "/api/snapshots/seed", export_seed);
  registry.add("POST", "/api/snapshots/seed", import_seed);
  registry.add("POST", "/api/snapshots/seed/export", export_selective_seed);
  registry.add("POST", "/api/snapshots/seed/import", import_seed_file);
}

}  // namespace zarvo_backend::routes::snapshots
