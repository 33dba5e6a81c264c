#pragma once
// /api/extract and /api/settings/extraction: extraction runs started from a converted document or
// pasted text, read back, approved or rejected whole and rerun; what of the extraction side
// depends on a type; and the caller's extraction settings
// (services/ingest/structured/extraction_run_service.hpp).

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::extract {

platform::http::Response create_run(const AppState& state, platform::http::Request& request);
platform::http::Response create_run_from_paste(const AppState& state, platform::http::Request& request);
platform::http::Response get_run(const AppState& state, platform::http::Request& request);
platform::http::Response approve_all(const AppState& state, platform::http::Request& request);
platform::http::Response reject_all(const AppState& state, platform::http::Request& request);
platform::http::Response rerun(const AppState& state, platform::http::Request& request);
platform::http::Response type_dependents(const AppState& state, platform::http::Request& request);
platform::http::Response get_settings(const AppState& state, platform::http::Request& request);
platform::http::Response update_settings(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::extract
