/*
 * Reads, sets and clears the caller's verified mark on two kinds of things: rows, named by a Uuid
 * in the path, and files, named by a path string. Handlers for a single mark answer with the same
 * status type, so a client can treat reading, marking and clearing alike. One more route lists the
 * verified files under a folder. All calls run in the handler on the state's pool.
 */
#include "routes/review/verifications.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/review/verification_service.hpp"

namespace zarvo_backend::routes::verifications {

ZARVO_JSON_RECORD_IMPL(FilePathBody)
ZARVO_JSON_RECORD_IMPL(FilePathQuery)
ZARVO_JSON_RECORD_IMPL(FilesUnderQuery)
ZARVO_JSON_RECORD_IMPL(VerificationStatus)
ZARVO_JSON_RECORD_IMPL(FilesUnderResponse)

namespace http = platform::http;
namespace service = services::verification_service;
using platform::Uuid;

namespace {

Uuid caller_of(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

// Called inside the argument list of the row services, after caller_of has finished as a statement
// of its own. The caller is thus settled before the id is parsed.
Uuid row_id_of(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

}  // namespace

http::Response get_row_verification(const AppState& state, http::Request& request) {
  const auto user = caller_of(state, request);
  // Row services take the row id first and the user second, both Uuids, so a swap would compile.
  // The file services take the user first.
  return json_ok(VerificationStatus{service::get_row_verified_at(*state.pool, row_id_of(request), user)});
}

http::Response mark_row_verification(const AppState& state, http::Request& request) {
  const auto user = caller_of(state, request);
  // The status is built from what the marking call returns, so no second read is needed to answer.
  return json_ok(VerificationStatus{service::mark_row_verified(*state.pool, row_id_of(request), user)});
}

http::Response clear_row_verification(const AppState& state, http::Request& request) {
  const auto user = caller_of(state, request);
  // Runs before the answer is built; if it throws, the empty status below is not sent.
  service::clear_row_verification(*state.pool, row_id_of(request), user);
  return json_ok(VerificationStatus{});
}

http::Response get_file_verification(const AppState& state, http::Request& request) {
  const auto user = caller_of(state, request);
  // Reading takes the file's path from the query string, while marking and clearing take it from a
  // JSON body.
  auto query = http::read_query<FilePathQuery>(request.query);
  return json_ok(VerificationStatus{service::get_file_verified_at(*state.pool, user, query.path)});
}

http::Response mark_file_verification(const AppState& state, http::Request& request) {
  const auto user = caller_of(state, request);
  auto body = json_body<FilePathBody>(request);
  return json_ok(VerificationStatus{service::mark_file_verified(*state.pool, user, body.path)});
}

http::Response clear_file_verification(const AppState& state, http::Request& request) {
  const auto user = caller_of(state, request);
  auto body = json_body<FilePathBody>(request);
  // The DELETE must carry a JSON body with the path, as nothing in the URL names the file.
  service::clear_file_verification(*state.pool, user, body.path);
  return json_ok(VerificationStatus{});
}

http::Response list_files_under_dir(const AppState& state, http::Request& request) {
  const auto user = caller_of(state, request);
  auto query = http::read_query<FilesUnderQuery>(request.query);
  // The folder is passed on as the client sent it; no normalising happens here.
  return json_ok(FilesUnderResponse{service::list_verified_under(*state.pool, user, query.dir)});
}

// Rows and files each put three methods on one path, so the method alone selects between reading,
// marking and clearing.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/verifications/rows/{row_id}", get_row_verification);
  registry.add("POST", "/api/verifications/rows/{row_id}", mark_row_verification);
  registry.add("DELETE", "/api/verifications/rows/{row_id}", clear_row_verification);
  registry.add("GET", "/api/verifications/files", get_file_verification);
  registry.add("POST", "/api/verifications/files", mark_file_verification);
  registry.add("DELETE", "/api/verifications/files", clear_file_verification);
  registry.add("GET", "/api/verifications/files/under", list_files_under_dir);
}

}  // namespace zarvo_backend::routes::verifications
