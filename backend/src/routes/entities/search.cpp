/*
 * Runs one search per request by reading the pool, the caller and the body up front and handing
 * them to a deferred job that makes the JSON answer.
 */
#include "routes/entities/search.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "long_work.hpp"
#include "models/entities/search.hpp"
#include "routes/handler_support.hpp"
#include "services/search/search_service.hpp"

namespace zarvo_backend::routes::search {

platform::http::Response global_search(const AppState& state, platform::http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  // Moved into the job together with the pool handle and the user id, so the job does not refer to
  // the request or the state once this handler has returned.
  auto body = json_body<models::search::SearchRequest>(request);
  // A search over a large folder takes its time: off the slots, dropped when the client leaves.
  return platform::http::defer_to(
      long_work::searches(), platform::http::OnLeave::Stop,
      [pool, user_id = user.user_id, body = std::move(body)](std::stop_token stop) {
        return json_ok(services::search_service::execute_search(*pool, user_id, body, std::move(stop)));
      });
}

void register_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/search", global_search);
}

}  // namespace zarvo_backend::routes::search
