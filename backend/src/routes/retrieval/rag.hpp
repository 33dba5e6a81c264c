#pragma once
// The /api/rag routes of search and settings: the semantic search, the raw nearest-neighbour
// lookup and the one-row index (each waits on the embedding server, so their work runs off the
// handler slot and answers later), the embedding and reranker settings, the worker's pause
// switch and the reset of the whole index. Each reads the request's pool, then the caller, then
// its body.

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

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::rag
