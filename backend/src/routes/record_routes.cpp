/*
 * Resolves a request's pool before its user and hands both back by value, the pool as shared
 * ownership.
 */
#include "routes/record_routes.hpp"

#include <utility>

#include "app_state.hpp"

namespace zarvo_backend::routes {

Caller caller_of(const AppState& state, const platform::http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  return {std::move(pool), auth::from_request_parts(request, state)};
}

}  // namespace zarvo_backend::routes
