/*
 * Answers the search and settings requests of the retrieval index by handing parsed input to the
 * services and turning their results into JSON or an empty 204. Search work is packed into a
 * closure that owns all it needs and is deferred to the long-work searches, while settings, pause
 * and reset run inside the handler. The search calls pass the caller's user id on, whereas the
 * settings calls take none and so act on one shared configuration. Registration also pulls in the
 * administration routes, so one call covers the whole area.
 */
#include "routes/retrieval/rag.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "long_work.hpp"
#include "models/rag_search.hpp"
#include "routes/handler_support.hpp"
#include "services/retrieval/rag_reranker_settings_service.hpp"
#include "services/retrieval/rag_settings_service.hpp"
#include "services/search/rag_search_service.hpp"

namespace zarvo_backend::routes::rag {

namespace http = platform::http;
namespace search_service = services::rag_search_service;
using namespace models::rag;

// Pool, caller and body are read before the work is deferred, so a bad request is refused without
// starting a search.
http::Response rag_search(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  // Not const, so that the closure below can really move the body instead of copying it.
  auto body = json_body<RagSearchRequest>(request);
  // The embedding server and the reranker may take their full limits: the wait holds no slot.
  return http::defer_to(long_work::searches(), http::OnLeave::Stop,
                        [pool, user_id = caller.user_id, body = std::move(body)](std::stop_token stop) {
                          // Runs after the handler has returned. The closure therefore holds its
                          // own share of the pool, a copy of the user id and the body, and refers
                          // to neither the request nor the state. The stop token lets the search
                          // be asked to end early.
                          return json_ok(search_service::search(*pool, user_id, body, {}, stop));
                        });
}

http::Response debug_search(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto body = json_body<DebugSearchReq>(request);
  return http::defer_to(
      long_work::searches(), http::OnLeave::Stop,
      [pool, user_id = caller.user_id, body = std::move(body)](std::stop_token stop) {
        // The query text and k go to the service as they were parsed; this handler sets no bounds
        // on k.
        return json_ok(search_service::debug_search(*pool, user_id, body.query, body.k, {}, stop));
      });
}

http::Response debug_index_row(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<DebugIndexReq>(request);
  // Only the row id is needed later, so it is copied out and the rest of the body ends with the
  // handler.
  return http::defer_to(long_work::searches(), http::OnLeave::Stop,
                        [pool, user_id = caller.user_id, row_id = body.row_id](std::stop_token stop) {
                          return json_ok(search_service::debug_index_row(*pool, user_id, row_id, {}, stop));
                        });
}

http::Response get_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  // The user is read and dropped, since the settings do not depend on who asks. Without this line
  // a request with no caller would still reach them.
  auth::from_request_parts(request, state);
  return json_ok(services::rag_settings_service::get_settings(*pool));
}

http::Response update_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto body = json_body<UpdateRagEmbeddingSettings>(request);
  // Answers with what the service returns from the update, so the client needs no second read.
  return json_ok(services::rag_settings_service::update_settings(*pool, body));
}

http::Response get_reranker_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  return json_ok(services::rag_reranker_settings_service::get_settings(*pool));
}

http::Response update_reranker_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto body = json_body<UpdateRagRerankerSettings>(request);
  return json_ok(services::rag_reranker_settings_service::update_settings(*pool, body));
}

http::Response pause_worker(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  // Pause and resume write a fixed value instead of toggling, so repeating either request asks for
  // the same state again.
  services::rag_settings_service::set_worker_paused(*pool, true);
  return http::Response::empty(204);
}

http::Response resume_worker(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  services::rag_settings_service::set_worker_paused(*pool, false);
  return http::Response::empty(204);
}

http::Response reset_rag(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  // The reset receives no user id: it is not limited to the caller's own entries. Its result
  // becomes the single value of the response record.
  return json_ok(RagResetResponse{services::rag_settings_service::reset_rag(*pool)});
}

void register_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/rag/search", rag_search);
  registry.add("POST", "/api/rag/debug/search", debug_search);
  registry.add("POST", "/api/rag/debug/index_row", debug_index_row);
  registry.add("GET", "/api/rag/settings", get_settings);
  registry.add("PATCH", "/api/rag/settings", update_settings);
  registry.add("GET", "/api/rag/reranker_settings", get_reranker_settings);
  registry.add("PATCH", "/api/rag/reranker_settings", update_reranker_settings);
  registry.add("POST", "/api/rag/worker/pause", pause_worker);
  registry.add("POST", "/api/rag/worker/resume", resume_worker);
  registry.add("POST", "/api/rag/reset", reset_rag);
  // Adds the health, queue and enrolment routes to the same registry, so they must not be
  // registered separately as well.
  register_admin_routes(registry);
}

}  // namespace zarvo_backend::routes::rag
