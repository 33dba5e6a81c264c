#pragma once
// The /api/rag routes of search and settings: the semantic search, the raw nearest-neighbour
// lookup and the one-row index (each waits on the embedding server, so their work runs off the
// handler slot and answers later), the embedding and reranker settings, the worker's pause
// switch and the reset of the whole index. Each reads the request's pool, then the caller, then
// its body.

#include <chrono>

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::rag {

platform::http::Response rag_search(const AppState& state, platform::http::Request& request);
platform::http::Response debug_search(const AppState& state, platform::http::Request& request);
platform::http::Response debug_index_row(const AppState& state, platform::http::Request& request);

platform::http::Response get_settings(const AppState& state, platform::http::Request& request);
platform::http::Response update_settings(const AppState& state, platform::http::Request& request);
platform::http::Response get_reranker_settings(const AppState& state, platform::http::Request& request);
platform::http::Response update_reranker_settings(const AppState& state, platform::http::Request& request);
platform::http::Response pause_worker(const AppState& state, platform::http::Request& request);
platform::http::Response resume_worker(const AppState& state, platform::http::Request& request);
platform::http::Response reset_rag(const AppState& state, platform::http::Request& request);

// Administration (rag_admin.cpp).
platform::http::Response get_rag_health(const AppState& state, platform::http::Request& request);
platform::http::Response get_rag_metrics(const AppState& state, platform::http::Request& request);
platform::http::Response retry_failed(const AppState& state, platform::http::Request& request);
platform::http::Response clear_queue(const AppState& state, platform::http::Request& request);
platform::http::Response get_indexed_targets(const AppState& state, platform::http::Request& request);
platform::http::Response enroll_entity_type(const AppState& state, platform::http::Request& request);
platform::http::Response unenroll_entity_type(const AppState& state, platform::http::Request& request);
platform::http::Response reindex_row(const AppState& state, platform::http::Request& request);
platform::http::Response get_row_status(const AppState& state, platform::http::Request& request);
platform::http::Response enroll_folder(const AppState& state, platform::http::Request& request);
platform::http::Response unenroll_folder(const AppState& state, platform::http::Request& request);
platform::http::Response prioritise_target(const AppState& state, platform::http::Request& request);
platform::http::Response get_folder_files(const AppState& state, platform::http::Request& request);
platform::http::Response get_file_statuses(const AppState& state, platform::http::Request& request);
platform::http::Response exclude_file(const AppState& state, platform::http::Request& request);
platform::http::Response reindex_file(const AppState& state, platform::http::Request& request);
platform::http::Response retry_skipped_file(const AppState& state, platform::http::Request& request);

// How long the health route waits for the embedding server: 2 s, or the milliseconds of
// ZARVO_RAG_PROBE_TIMEOUT_MS when set.
std::chrono::milliseconds probe_limit();

void register_admin_routes(RouteRegistry& registry);
void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::rag
