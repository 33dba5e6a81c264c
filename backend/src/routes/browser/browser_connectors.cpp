/*
 * Lets a user keep browser connectors and replay them on demand. Each handler takes the request's
 * pool, then the caller, then the path id or the body where it needs one, and passes the user's id
 * to the service or executor along with the connector's. List, create, read and delete answer
 * straight from the store. Run and preview capture what a replay needs and return a deferred
 * answer, whose task builds the replay's place from the session registry and the outbound
 * allowance.
 */
#include "routes/browser/browser_connectors.hpp"

#include <boost/describe/class.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/browser/browser_connector.hpp"
#include "platform/json_record.hpp"
#include "routes/handler_support.hpp"
#include "services/browser/browser_connector_executor.hpp"
#include "services/browser/browser_connector_service.hpp"
#include "services/browser/browser_session.hpp"

namespace zarvo_backend::routes::browser_connectors {

namespace http = platform::http;
namespace store = services::browser_connector_service;
namespace executor = services::browser_connector_executor;
using error::AppError;
using platform::Uuid;

// The answer of run, an object rather than a bare id, so that the id travels under the name
// run_id.
struct BrowserRunResponse {
  Uuid run_id;
};
// A member added to the struct must be named here as well, since Boost.Describe knows just the
// members listed.
BOOST_DESCRIBE_STRUCT(BrowserRunResponse, (), (run_id))
ZARVO_JSON_RECORD(BrowserRunResponse)
ZARVO_JSON_RECORD_IMPL(BrowserRunResponse)

namespace {

// Returns a shared pointer by value, so a deferred task keeps the registry alive after the handler
// has returned. Both callers use it while building their captures, so a process without a registry
// fails before anything is deferred.
std::shared_ptr<services::browser::BrowserSessionRegistry> sessions_of(const AppState& state) {
  if (!state.browser_sessions) throw AppError::internal("the browser runtime is not available");
  return state.browser_sessions;
}

}  // namespace

http::Response list(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return json_ok(store::list(*pool, user.user_id));
}

http::Response create(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<models::browser_connector::CreateBrowserConnectorRequest>(request);
  return json_created(store::create_with_id(*pool, user.user_id, Uuid::v4(), body));
}

http::Response get(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(store::get(*pool, user.user_id, id));
}

http::Response remove(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  // A count of zero means that nothing was deleted for this user and id, and it becomes a 404
  // instead of an empty success.
  if (store::remove(*pool, user.user_id, id) == 0) throw AppError::not_found("not found");
  return http::Response::empty(204);
}

http::Response run(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  // The task may run after this handler has returned, so it captures copies and a shared pool,
  // never the state or request references.
  return http::defer_to(
      long_work::general(), http::OnLeave::RunOn,
      [pool, sessions = sessions_of(state), allow = state.outbound_allow, user = user.user_id,
       id](std::stop_token stop) {
        const executor::ReplayPlace place{*sessions, allow};
        return json_ok(BrowserRunResponse{executor::run_connector(*pool, user, id, place, stop)});
      });
}

http::Response preview(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return http::defer_to(long_work::general(), http::OnLeave::RunOn,
                        [pool, sessions = sessions_of(state), allow = state.outbound_allow,
                         user = user.user_id, id](std::stop_token stop) {
                          const executor::ReplayPlace place{*sessions, allow};
                          auto result = executor::preview(*pool, user, id, place, stop);
                          // The result holds either a failure text or a preview. The text becomes
                          // a 400, and past this check the std::get below cannot miss.
                          if (auto* text = std::get_if<std::string>(&result))
                            throw AppError::bad_request(std::move(*text));
                          return json_ok(std::get<executor::BrowserPreview>(result));
                        });
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/browser-connectors", list);
  registry.add("POST", "/api/browser-connectors", create);
  registry.add("GET", "/api/browser-connectors/{id}", get);
  registry.add("DELETE", "/api/browser-connectors/{id}", remove);
  registry.add("POST", "/api/browser-connectors/{id}/run", run);
  registry.add("POST", "/api/browser-connectors/{id}/preview", preview);
}

}  // namespace zarvo_backend::routes::browser_connectors
