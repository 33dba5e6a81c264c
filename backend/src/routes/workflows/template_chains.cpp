/*
 * Answers HTTP requests about a user's workflows by translating them into calls on the workflow
 * service. A handler takes the database pool, resolves the authenticated user, reads the path id
 * and JSON body where the route has them, and passes the user's id along with the call, making no
 * ownership check of its own. Listing, reading and editing answer directly, while a run is
 * deferred to a separate task that relays the collected events. The registration at the end ties
 * the handlers to their methods and paths.
 */
#include "routes/workflows/template_chains.hpp"

#include <chrono>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "automation/workflows/workflow_run_service.hpp"
#include "connection_registry.hpp"
#include "long_work.hpp"
#include "models/workflows/orchestration_runs.hpp"
#include "routes/event_stream.hpp"
#include "routes/handler_support.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/workflows/workflow_service.hpp"

namespace zarvo_backend::routes::orchestration {

namespace http = platform::http;
namespace chain_ops = services::workflow_service;
namespace m = models::orchestration;

namespace {

// A run stream that stays silent this long writes a keep-alive comment.
constexpr std::chrono::seconds kChainKeepAlive{15};

}  // namespace

http::Response list_workflows(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return json_ok(chain_ops::list_workflows(*pool, user.user_id));
}

http::Response create_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<m::CreateWorkflowRequest>(request);
  // The response is built by hand here because a creation answers 201, and the `json_ok` used by
  // the neighbouring handlers is given no status.
  return http::Response::json(
      201, platform::json::to_string(chain_ops::create_workflow(*pool, user.user_id, body)));
}

http::Response get_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  // Takes the `{id}` segment of the registered path as a UUID, so this handler has to stay
  // registered under a pattern with that capture.
  const auto id = http::read_path<platform::Uuid>(request.captures);
  return json_ok(chain_ops::get_workflow(*pool, id, user.user_id));
}

http::Response update_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  const auto body = json_body<m::UpdateWorkflowRequest>(request);
  return json_ok(chain_ops::update_workflow(*pool, id, user.user_id, body));
}

http::Response delete_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  // Nothing is read back from this call: only an exception from it keeps the 204 below from being
  // sent.
  chain_ops::delete_workflow(*pool, id, user.user_id);
  return http::Response::empty(204);
}

http::Response run_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  const auto body = json_body<m::RunWorkflowRequest>(request);
  // Resolved while `state` and `request` are still at hand. The task below receives the provider,
  // pool, ids and body by value, because it can run after this handler has returned and its
  // references are gone.
  auto provider = services::llm_resolution::resolve_user_llm(state.llm_sources(), user);
  // The chain's model calls run in a task of its own, never in this handler's slot; its events
  // (or its error) answer once it has ended.
  return http::defer_to(long_work::models(), http::OnLeave::RunOn,
                        [pool = std::move(pool), provider = std::move(provider), user_id = user.user_id, id,
                         body](std::stop_token) {
                          // The run is an argument of the relay, so it finishes before relaying
                          // starts. The stop token stays unnamed: nothing in this task reacts to a
                          // stop request.
                          return relay_run_events(
                              services::workflow_run_service::run_workflow(pool, provider, user_id, id, body),
                              kChainKeepAlive);
                        });
}

void register_template_chain_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/workflows", list_workflows);
  registry.add("POST", "/api/orchestration/workflows", create_workflow);
  // The same path carries GET, PATCH and DELETE, told apart by method; `{id}` is the capture that
  // the handlers read.
  registry.add("GET", "/api/orchestration/workflows/{id}", get_workflow);
  registry.add("PATCH", "/api/orchestration/workflows/{id}", update_workflow);
  registry.add("DELETE", "/api/orchestration/workflows/{id}", delete_workflow);
  registry.add("POST", "/api/orchestration/workflows/{id}/run", run_workflow);
}

}  // namespace zarvo_backend::routes::orchestration
