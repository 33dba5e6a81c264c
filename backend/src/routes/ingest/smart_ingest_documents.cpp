// The document store's routes: the list of lineage rows, one document with its Markdown, a
// user's edit saved over the output, the source file's bytes, the review marks, deletion, the
// locks and re-extraction.

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/http.hpp"
#include "platform/uuid.hpp"
#include "routes/handler_support.hpp"
#include "routes/ingest/smart_ingest.hpp"
#include "services/ingest/documents/smart_ingest_doc_io_service.hpp"
#include "services/ingest/documents/smart_ingest_documents_service.hpp"

namespace zarvo_backend::routes::smart_ingest {

namespace {

namespace http = platform::http;
namespace docs = services::smart_ingest_documents_service;
namespace doc_io = services::smart_ingest_doc_io_service;
using platform::Uuid;

// The order used by the handlers here is pool, then user, then input. An exception at one step
// leaves the handler before the next, so the query is not parsed until the user is known. The
// parsed query is turned into ListFilters first, and the service sees only the filters and the
// user's id.
http::Response list_documents(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto query = http::read_query<docs::ListDocumentsQuery>(request.query);
  return json_ok(docs::list_documents(*pool, user.user_id, docs::ListFilters::from_query(query)));
}

// Unlike its neighbours, this handler builds the 200 answer itself, because the body comes from
// doc_io's own to_json and not from json_ok. A change to the shape of this answer belongs in that
// function.
http::Response get_document(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return http::Response::json(200, doc_io::to_json(doc_io::get_with_content(*pool, user.user_id, id)));
}

// The document is named by the path and the new text by the body. Only body.content is passed on,
// so another field added to the request has no effect until it is handed over here as well. The
// answer is whatever write_content returns.
http::Response update_document_content(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto body = json_body<doc_io::UpdateContentRequest>(request);
  return json_ok(doc_io::write_content(*pool, user.user_id, id, body.content));
}

// The source is opened before a response exists, so an exception from open_source leaves the
// handler with no 200 begun. The content type and the descriptor come from the same result and
// belong together.
http::Response get_document_source(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto source = doc_io::open_source(*pool, user.user_id, id);
  // The server sends the open file in blocks as the socket takes them.
  return http::Response::open_file(200, source.content_type, source.fd);
}

// Shares mark_reviewed with the handler below; the last argument decides the direction, true here
// to set the mark and false there to clear it. A change to the service call therefore touches both
// handlers.
http::Response mark_document_reviewed(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return json_ok(docs::mark_reviewed(*pool, user.user_id, http::read_path<Uuid>(request.captures), true));
}

http::Response mark_document_unreviewed(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return json_ok(docs::mark_reviewed(*pool, user.user_id, http::read_path<Uuid>(request.captures), false));
}

// The service call hands back nothing that is used here, so success is told by the bare 204. A
// failure has to arrive as an exception, since reaching the return counts as deleted.
http::Response delete_document(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  docs::delete_document(*pool, user.user_id, http::read_path<Uuid>(request.captures));
  return http::Response::empty(204);
}

// The lock counterpart of the review marks: set_locked takes true here and false in
// unlock_document, and its result is the answer in both cases.
http::Response lock_document(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return json_ok(docs::set_locked(*pool, user.user_id, http::read_path<Uuid>(request.captures), true));
}

http::Response unlock_document(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return json_ok(docs::set_locked(*pool, user.user_id, http::read_path<Uuid>(request.captures), false));
}

// Takes the ids from the body and not from the path. An empty list or a repeated id is passed on
// as received, so what such a list counts for is settled in set_locked_bulk. The bare count is
// wrapped in BulkCountResponse so that the client gets a JSON object.
http::Response lock_documents_bulk(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<docs::BulkIdsRequest>(request);
  return json_ok(docs::BulkCountResponse{docs::set_locked_bulk(*pool, user.user_id, body.ids, true)});
}

// Differs from lock_documents_bulk only in the final false; both read the same request type and
// answer with the same record.
http::Response unlock_documents_bulk(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<docs::BulkIdsRequest>(request);
  return json_ok(docs::BulkCountResponse{docs::set_locked_bulk(*pool, user.user_id, body.ids, false)});
}

// Works on the ids the client names and passes force_vision along with them, one choice for the
// whole list. The answer is a count, not the documents.
http::Response reextract_documents(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<docs::ReextractManyRequest>(request);
  return json_ok(
      docs::ReextractCountResponse{docs::reextract_many(*pool, user.user_id, body.ids, body.force_vision)});
}

// Takes a scope in place of ids and has no force_vision to pass, so that choice exists only on the
// route with named ids. Both answer with the same count record.
http::Response reextract_all_documents(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<docs::ReextractAllRequest>(request);
  return json_ok(docs::ReextractCountResponse{docs::reextract_all(*pool, user.user_id, body.scope)});
}

}  // namespace

// The bulk paths such as documents/lock have the same shape as documents/{id}, with "lock"
// standing where an id would. They do not compete, because {id} alone is registered for GET and
// DELETE and the bulk paths for POST. Adding a POST on documents/{id} would end that separation.
// The single lock route has one segment more, as in documents/{id}/lock.
void register_document_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/smart-ingest/documents", list_documents);
  registry.add("GET", "/api/smart-ingest/documents/{id}", get_document);
  registry.add("DELETE", "/api/smart-ingest/documents/{id}", delete_document);
  registry.add("PUT", "/api/smart-ingest/documents/{id}/content", update_document_content);
  registry.add("GET", "/api/smart-ingest/documents/{id}/source", get_document_source);
  registry.add("POST", "/api/smart-ingest/documents/{id}/mark-reviewed", mark_document_reviewed);
  registry.add("POST", "/api/smart-ingest/documents/{id}/mark-unreviewed", mark_document_unreviewed);
  registry.add("POST", "/api/smart-ingest/documents/{id}/lock", lock_document);
  registry.add("POST", "/api/smart-ingest/documents/{id}/unlock", unlock_document);
  registry.add("POST", "/api/smart-ingest/documents/lock", lock_documents_bulk);
  registry.add("POST", "/api/smart-ingest/documents/unlock", unlock_documents_bulk);
  registry.add("POST", "/api/smart-ingest/documents/re-extract", reextract_documents);
  registry.add("POST", "/api/smart-ingest/documents/re-extract-all", reextract_all_documents);
}

}  // namespace zarvo_backend::routes::smart_ingest
