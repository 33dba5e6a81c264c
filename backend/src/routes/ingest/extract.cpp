/*
 * Turns the extraction endpoints into calls on the run and settings services. Every handler
 * resolves the caller first, then reads the path id or body it needs, and passes the caller's user
 * id on with the call. Handlers that start or repeat a run also build a run context, which carries
 * the pool, gate, provider, model and passage budget; the others need only the pool. Approving or
 * rejecting a whole run is deferred to the bulk-write executor, and the rest is answered within
 * the handler.
 */
#include "routes/ingest/extract.hpp"

#include "app_state.hpp"
#include "long_work.hpp"
#include "routes/handler_support.hpp"
#include "routes/record_routes.hpp"
#include "services/ingest/structured/extraction_run_service.hpp"
#include "services/ingest/structured/extraction_settings_service.hpp"
#include "services/llm/llm_resolution.hpp"

namespace zarvo_backend::routes::extract {

namespace http = platform::http;
namespace runs = services::extraction_run_service;
namespace settings = services::extraction_settings_service;
namespace llm = services::llm_resolution;
using platform::Uuid;

namespace {

// The caller's model, and the passage budget of its context window: about half of it, at some
// four bytes a token.
runs::RunContext run_context(const AppState& state, const Caller& caller) {
  runs::RunContext context;
  context.pool = caller.pool;
  context.gate = state.process_gate;
  context.provider = llm::resolve_user_llm(state.llm_sources(), caller.user);
  context.model = llm::default_model_for_user(*caller.pool, caller.user.user_id);
  // Without a global provider choice there is no model whose window could be looked up, so the
  // budget keeps the default that RunContext gives it.
  if (auto choice = llm::resolve_global_provider_snapshot(*caller.pool, caller.user.user_id)) {
    const auto window = llm::resolve_context_window(*caller.pool, caller.user, choice->cloud_provider,
                                                    choice->model, std::nullopt);
    // A window of 8192 tokens holds about 32768 bytes at four each, and half of that is 16384,
    // which is 8192 * 2. The cast comes before the multiplication, so the product is formed in
    // size_t and not in the window's own type.
    context.passage_budget = static_cast<std::size_t>(window) * 2;
  }
  return context;
}

}  // namespace

http::Response create_run(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto body = json_body<runs::CreateRunRequest>(request);
  // The context is built only after the body has parsed, so a malformed request costs no provider
  // or model lookup.
  return json_ok(runs::create_run(run_context(state, caller), caller.user.user_id, body));
}

http::Response create_run_from_paste(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto body = json_body<runs::CreateRunFromPasteRequest>(request);
  return json_ok(runs::create_run_from_paste(run_context(state, caller), caller.user.user_id, body));
}

http::Response get_run(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(runs::get_run(*caller.pool, caller.user.user_id, id));
}

http::Response approve_all(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  // Up to a run's every approval, each a row write: off the slots, and run on when the client leaves.
  return http::defer_to(long_work::bulk_writes(), http::OnLeave::RunOn,
                        [pool = caller.pool, user_id = caller.user.user_id, id](std::stop_token) {
                          // The closure holds its own copies of the pool handle, user id and run
                          // id, because `caller` ends with the handler. The stop token is left
                          // unnamed since this work is not cut short.
                          return json_ok(runs::approve_all(*pool, user_id, id));
                        });
}

http::Response reject_all(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  // Deferred on the same terms as approve_all, so a closed connection does not break off a
  // rejection partway.
  return http::defer_to(long_work::bulk_writes(), http::OnLeave::RunOn,
                        [pool = caller.pool, user_id = caller.user.user_id, id](std::stop_token) {
                          return json_ok(runs::reject_all(*pool, user_id, id));
                        });
}

http::Response rerun(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto body = json_body<runs::RerunRequest>(request);
  // A fresh context is built for the rerun, so the service is given the caller's provider, model
  // and budget as they stand now, not those of the earlier run.
  return json_ok(runs::rerun(run_context(state, caller), caller.user.user_id, id, body));
}

http::Response type_dependents(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  // This id is a type's and not a run's; it is the route's only capture.
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(runs::type_dependents(*caller.pool, caller.user.user_id, id));
}

http::Response get_settings(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  return json_ok(settings::get_settings(*caller.pool, caller.user.user_id));
}

http::Response update_settings(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto body = json_body<settings::UpdateExtractionSettings>(request);
  return json_ok(settings::update_settings(*caller.pool, caller.user.user_id, body));
}

void register_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/extract/runs", create_run);
  // from_paste and {id} stand at the same place in the path but under different methods, POST and
  // GET, so neither can be taken for the other. Adding a POST on /runs/{id} would end that.
  registry.add("POST", "/api/extract/runs/from_paste", create_run_from_paste);
  registry.add("GET", "/api/extract/runs/{id}", get_run);
  registry.add("POST", "/api/extract/runs/{id}/approve_all", approve_all);
  registry.add("POST", "/api/extract/runs/{id}/reject_all", reject_all);
  registry.add("POST", "/api/extract/runs/{id}/rerun", rerun);
  registry.add("GET", "/api/extract/dependents/by-type/{type_id}", type_dependents);
  registry.add("GET", "/api/settings/extraction", get_settings);
  registry.add("PATCH", "/api/settings/extraction", update_settings);
}

}  // namespace zarvo_backend::routes::extract
