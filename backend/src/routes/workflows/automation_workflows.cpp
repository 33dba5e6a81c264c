/*
 * Turns HTTP requests on the automation API into service calls, and their results into JSON, an
 * empty 204 or an event stream. Handlers keep no state between requests: those that touch stored
 * data take the request's pool, then the caller, then the path id and body, and pass the caller's
 * id to the service. The run start and the file preview read their input at once and leave the
 * long part to a deferred task that holds its own values. Starting, following and cancelling a run
 * meet in the registries held by AppState, and register_routes ties each handler to its method and
 * path.
 */
#include "routes/workflows/automation_workflows.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "automation/workflows/workflow_run_control_service.hpp"
#include "automation/workflows/workflow_run_entry.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/workflows/workflow.hpp"
#include "models/workflows/workflow_run_views.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"
#include "routes/event_stream.hpp"
#include "routes/handler_support.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_change_journal_service.hpp"
#include "services/workflows/workflow_folder_walk.hpp"
#include "services/workflows/workflow_run_query_service.hpp"

namespace zarvo_backend::routes::automation_workflows {

namespace http = platform::http;
namespace store = services::unified_workflow_service;
namespace journal = services::workflow_change_journal_service;
namespace runs = services::unified_workflow_run_service;
namespace control = services::workflow_run_control_service;
namespace queries = services::workflow_run_query_service;
namespace wf = models::workflow;
using platform::Uuid;

http::Response list_workflows(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  // The list is wrapped in a response record, so the body is a JSON object even when the caller
  // has no workflows.
  return json_ok(wf::UnifiedWorkflowListResponse{store::list_workflows(*pool, caller.user_id)});
}

http::Response create_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto body = json_body<wf::CreateUnifiedWorkflowRequest>(request);
  // The response is built by hand because a creation answers 201; the body is the stored workflow
  // as the service returns it, not an echo of the request.
  return http::Response::json(201,
                              platform::json::to_string(store::create_workflow(*pool, caller.user_id, body)));
}

http::Response get_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  // The store's calls on one workflow take the workflow id before the user id, while the run
  // queries below take the user id first; check the order when copying a call.
  return json_ok(store::get_workflow(*pool, id, caller.user_id));
}

http::Response update_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<wf::UpdateUnifiedWorkflowRequest>(request);
  return json_ok(store::update_workflow(*pool, id, caller.user_id, body));
}

// The answer is built from the id in the path, not from anything the store returns, so a repeated
// delete that the store accepts gives the same body as the first one.
http::Response delete_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  store::delete_workflow(*pool, id, caller.user_id);
  boost::json::object answer;
  answer["archived"] = id.str();
  return http::Response::json(200, boost::json::serialize(answer));
}

// Works in two phases. The caller, path id, body and model provider are resolved here, so an error
// in any of them ends the request before a task exists. The deferred task then starts the run and
// relays its events. It captures the handles, ids, body and keep-alive by value, and neither state
// nor request, because it can outlive this handler's call.
http::Response run_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<wf::RunUnifiedWorkflowRequest>(request);
  runs::WorkflowRunHandles handles;
  handles.pool = pool;
  // The provider is chosen from the caller's own settings and the configured sources before the
  // run is queued, so the task needs no access to the user record.
  handles.provider = services::llm_resolution::resolve_user_llm(state.llm_sources(), caller);
  handles.gate = state.process_gate;
  // The registry is the one subscribe_to_workflow_run attaches to, and the abort handles below are
  // the ones cancel_run uses; a run given other instances could be neither followed nor cancelled
  // through these routes.
  handles.registry = state.workflow_runs;
  handles.abort_handles = state.abort_handles;
  // A run waits for the process gate (and a template chain runs to its end) in a task of its own,
  // never in this handler's slot; the answer, its events or the entry's refusal, follows once the
  // run has started. A client that leaves does not stop the run: a cancel does.
  return http::defer_to(long_work::general(), http::OnLeave::RunOn,
                        [handles = std::move(handles), user_id = caller.user_id, id, body = std::move(body),
                         keep_alive = state.run_start_keep_alive](std::stop_token) {
                          // The run start's keep-alive is an empty comment.
                          return relay_run_events(control::start_workflow_run(handles, user_id, id, body),
                                                  keep_alive, "");
                        });
}

// The table does not depend on the user, so no pool is opened and the caller is discarded; the
// authentication call stays because it is what ties this route to a signed-in user.
http::Response list_known_config_keys(const AppState& state, http::Request& request) {
  (void)auth::from_request_parts(request, state);
  return json_ok(wf::known_config_keys());
}

namespace {

// Files counted by a preview unless its limit asks for more, and files listed at most.
constexpr std::size_t kPreviewCountCap = 500;
// Limits only the file list in the answer, not the count: with a limit of 1000 and 700 matches,
// the answer counts 700 files and lists the first 500.
constexpr std::size_t kPreviewListed = 500;
// A preview looks at no more entries than this, for no longer than this; what it found by then
// answers, counted as capped.
constexpr std::size_t kPreviewEntryBound = 200'000;
// Applies together with the entry bound; a walk that either one ends early is reported through the
// cut_short flag.
constexpr std::chrono::seconds kPreviewTimeBound{10};

}  // namespace

// Checks the request and normalizes the extensions in the handler, then walks the folder in a
// deferred task. Nothing is stored and no database is used: the folder, the allowed roots and the
// filters all come from the body.
http::Response preview_files(const AppState& state, http::Request& request) {
  (void)auth::from_request_parts(request, state);
  auto body = json_body<PreviewFilesRequest>(request);
  // Trimming serves only this test, which turns away a path of nothing but whitespace; the walk
  // later gets folder_path as it was sent.
  if (platform::text::trim(body.folder_path).empty())
    throw error::AppError::bad_request("folder_path is required");
  // An empty root list is refused here instead of being passed to the walk, so the walk never has
  // to decide whether no roots means everything or nothing.
  if (body.fs_roots.empty())
    throw error::AppError::bad_request("fs_roots is required (configure your Read Allowlist)");
  // Without a limit the cap is 500. With one it is the limit plus one, but at least 500: a limit
  // of 10 gives max(10, 499) + 1 = 500, and a limit of 1000 gives 1001. The extra one lets a count
  // above the requested limit show in matched_count.
  const std::size_t cap =
      body.limit ? std::max<std::size_t>(*body.limit, kPreviewCountCap - 1) + 1 : kPreviewCountCap;
  std::vector<std::string> extensions;
  for (const auto& e : body.extensions) {
    // Every leading dot is dropped, so "txt", ".txt" and "..TXT" all become "txt". The view points
    // into the body's string and must be copied before the body is moved into the task.
    std::string_view bare = e;
    while (bare.starts_with('.')) bare.remove_prefix(1);
    std::string lower(bare);
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which a plain char can hold for bytes outside ASCII.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    extensions.push_back(std::move(lower));
  }
  // The walk runs on the walks' executor, bounded, and stops when the client leaves.
  return http::defer_to(
      long_work::walks(), http::OnLeave::Stop,
      [body = std::move(body), extensions = std::move(extensions), cap](std::stop_token stop) {
        namespace walk = services::unified_workflow_run_service;
        // The deadline is computed inside the task, so time spent waiting for the executor does
        // not use up the ten seconds. The stop token lets a departed client end the walk before
        // either bound is reached.
        const walk::WalkBounds bounds{stop, kPreviewEntryBound,
                                      std::chrono::steady_clock::now() + kPreviewTimeBound};
        auto [files, cut_short] =
            walk::walk_folder_bounded(body.folder_path, body.recursive, body.include_glob, extensions,
                                      body.fs_roots, body.frontmatter_query, cap, bounds);
        PreviewFilesResult result;
        // The count never exceeds the cap, even if the walk hands back more files than that.
        result.matched_count = std::min(files.size(), cap);
        // Capped means the true number may be higher, either because there were more files than
        // the cap or because the walk ended early. Exactly 500 files with a cap of 500 and a
        // complete walk is not capped.
        result.matched_count_capped = files.size() > cap || cut_short;
        for (std::size_t i = 0; i < files.size() && i < kPreviewListed; ++i)
          result.files.push_back({files[i].file_path, files[i].file_relative_path, files[i].file_name});
        return json_ok(result);
      });
}

// Attaches to a run that is already going; it never starts one. A run absent from the registry
// gives 204, so a client must read a finished run through get_run_detail instead.
http::Response subscribe_to_workflow_run(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto run_id = http::read_path<Uuid>(request.captures);
  // Must come before attach, which is given only the run id and so cannot tell whose run it is;
  // without this check the events would be relayed to a caller who does not own the run.
  journal::check_run_owner(*pool, caller.user_id, run_id);
  auto attached = state.workflow_runs->attach(run_id);
  if (!attached) return http::Response::empty(204);
  return relay_attached_run(std::move(*attached), state.run_stream_keep_alive);
}

http::Response cancel_run(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto run_id = http::read_path<Uuid>(request.captures);
  // Needs both the pool and the abort handles: the handles reach a task running in this process,
  // while the pool gives access to the stored run. The service's result is not reported, so the
  // 204 does not say whether anything was stopped.
  control::cancel_run(*pool, *state.abort_handles, caller.user_id, run_id);
  return http::Response::empty(204);
}

http::Response cancel_workflow_batch(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto batch_id = http::read_path<Uuid>(request.captures);
  control::cancel_workflow_batch(*pool, *state.abort_handles, caller.user_id, batch_id);
  return http::Response::empty(204);
}

http::Response get_workflow_batch(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto batch_id = http::read_path<Uuid>(request.captures);
  return json_ok(runs::get_workflow_batch(*pool, batch_id, caller.user_id));
}

http::Response list_active_runs(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  // The abort handles go in along with the database, so the service can compare stored runs with
  // those this process holds.
  return json_ok(queries::list_active_runs(*pool, *state.abort_handles, caller.user_id));
}

http::Response list_workflow_runs(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto workflow_id = http::read_path<Uuid>(request.captures);
  return json_ok(queries::list_workflow_runs(*pool, caller.user_id, workflow_id));
}

http::Response get_run_detail(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto run_id = http::read_path<Uuid>(request.captures);
  return json_ok(queries::get_run_detail(*pool, caller.user_id, run_id));
}

http::Response list_run_validators(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto run_id = http::read_path<Uuid>(request.captures);
  return json_ok(queries::list_run_validators(*pool, caller.user_id, run_id));
}

http::Response set_run_outcome(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto run_id = http::read_path<Uuid>(request.captures);
  auto body = json_body<SetRunOutcomeRequest>(request);
  return json_ok(control::set_run_outcome(*pool, caller.user_id, run_id, body.outcome_failed));
}

http::Response list_run_journal(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto run_id = http::read_path<Uuid>(request.captures);
  // The ownership check runs first, so someone else's run is treated as an access question and not
  // answered as a run with an empty journal.
  journal::check_run_owner(*pool, caller.user_id, run_id);
  return json_ok(models::workflow_change_journal::RunJournalResponse{
      run_id, journal::list_for_run(*pool, caller.user_id, run_id)});
}

// Answers 200 with a summary when the revert went through, or 409 with the records in the way. The
// outcome is a variant with three alternatives, tested in turn: a summary, rows changed since the
// run, and entries of a later run. Ownership is checked before anything is undone.
http::Response revert_run(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto run_id = http::read_path<Uuid>(request.captures);
  auto body = json_body<RevertRunRequest>(request);
  journal::check_run_owner(*pool, caller.user_id, run_id);
  // The write roots come from this request's body, not from the run, so a revert works with the
  // folders the client allows now.
  auto outcome = journal::revert_workflow_run(*pool, caller.user_id, run_id, body.allowed_fs_write_roots);
  if (auto* summary = std::get_if<journal::RevertSummary>(&outcome)) {
    if (summary->message) return json_ok(*summary);
    // Without a message the summary is its four members, in their order.
    auto answer = boost::json::parse(platform::json::to_string(*summary));
    // Boost.JSON's erase can move the last member into the gap, so the order of the others holds
    // as long as message is the last one serialized.
    answer.as_object().erase("message");
    return http::Response::json(200, boost::json::serialize(answer));
  }
  if (auto* changed = std::get_if<journal::ChangedSinceRun>(&outcome))
    return http::Response::json(
        409, platform::json::to_string(models::workflow_change_journal::RevertConflictResponse{
                 "Cannot revert — these rows were changed after this run wrote them. Undo those changes "
                 "first, then retry.",
                 std::move(changed->records)}));
  // Reached only when neither test above matched, so the variant must hold the journal entries. A
  // fourth alternative would make std::get throw std::bad_variant_access here; give it a branch of
  // its own first.
  return http::Response::json(
      409, platform::json::to_string(models::workflow_change_journal::RevertConflictResponse{
               "Cannot revert — these targets were modified by a later workflow run. Revert that run first, "
               "then retry.",
               std::get<std::vector<journal::JournalEntry>>(std::move(outcome))}));
}

// A pattern has at most one placeholder, and handlers read the capture without naming it, so {id},
// {run_id} and {workflow_id} differ only for the reader. A second placeholder in a path would need
// a change in its handler too.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/automation/workflows", list_workflows);
  registry.add("POST", "/api/automation/workflows", create_workflow);
  registry.add("GET", "/api/automation/workflows/{id}", get_workflow);
  registry.add("PATCH", "/api/automation/workflows/{id}", update_workflow);
  registry.add("DELETE", "/api/automation/workflows/{id}", delete_workflow);
  registry.add("POST", "/api/automation/workflows/{id}/run", run_workflow);
  registry.add("GET", "/api/automation/workflows/_meta/config-keys", list_known_config_keys);
  registry.add("POST", "/api/automation/workflows/preview-files", preview_files);
  registry.add("GET", "/api/automation/active-runs", list_active_runs);
  registry.add("GET", "/api/automation/runs/{run_id}", get_run_detail);
  registry.add("POST", "/api/automation/runs/{run_id}/cancel", cancel_run);
  registry.add("POST", "/api/automation/runs/{run_id}/revert", revert_run);
  registry.add("GET", "/api/automation/runs/{run_id}/journal", list_run_journal);
  registry.add("GET", "/api/automation/runs/{run_id}/validators", list_run_validators);
  registry.add("POST", "/api/automation/runs/{run_id}/outcome", set_run_outcome);
  registry.add("GET", "/api/automation/runs/{run_id}/stream", subscribe_to_workflow_run);
  registry.add("GET", "/api/automation/workflows/{workflow_id}/runs", list_workflow_runs);
  registry.add("GET", "/api/automation/workflow-batches/{batch_id}", get_workflow_batch);
  registry.add("POST", "/api/automation/workflow-batches/{batch_id}/cancel", cancel_workflow_batch);
}

}  // namespace zarvo_backend::routes::automation_workflows
