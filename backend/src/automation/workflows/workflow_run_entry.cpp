#include "automation/workflows/workflow_run_entry.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/json/object.hpp>

#include "automation/workflows/agent_workflow_run.hpp"
#include "automation/workflows/file_batch_run.hpp"
#include "automation/workflows/tag_triggered_run.hpp"
#include "automation/workflows/template_chain_run.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/path_scope.hpp"
#include "services/processes/process_gate.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace bj = boost::json;
namespace log = platform::log;
namespace wf = models::workflow;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kEntryTarget = "zarvo_backend::services::unified_workflow_run_service";

// Reads a stored concurrency; none when it does not read.
std::optional<wf::ConcurrencyMode> stored_concurrency(const bj::value& value) {
  try {
    return platform::json::read<wf::ConcurrencyMode>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The request's caps under their keys of the workflow's config, when at least one is given and
// the config is an object (an absent config becomes one); any other config stays as it is.
void fold_spend_caps(wf::UnifiedWorkflow& workflow, const wf::RunUnifiedWorkflowRequest& request) {
  if (!request.max_input_tokens && !request.max_total_tokens && !request.max_cost_micro_usd) return;
  bj::value config = workflow.config.value_or(bj::object{});
  if (auto* object = config.if_object()) {
    if (request.max_input_tokens) (*object)["max_input_tokens"] = *request.max_input_tokens;
    if (request.max_total_tokens) (*object)["max_total_tokens"] = *request.max_total_tokens;
    if (request.max_cost_micro_usd) (*object)["max_cost_micro_usd"] = *request.max_cost_micro_usd;
  }
  workflow.config = std::move(config);
}

// The roots of a folder run: the workflow's list when it has one (even empty); else the
// request's folders that exist, as absolute canonical paths.
std::vector<std::string> folder_run_roots(const std::optional<std::vector<std::string>>& workflow_roots,
                                          const std::optional<std::vector<std::string>>& request_roots) {
  if (workflow_roots) return *workflow_roots;
  if (request_roots) return platform::path_scope::usable_roots(*request_roots);
  return {};
}

// The steps of a chain as the run reads them, under the run's workflow.
std::vector<wf::UnifiedWorkflowStep> chain_steps(const Uuid& workflow_id,
                                                 const std::vector<wf::UnifiedWorkflowStepDetail>& steps) {
  std::vector<wf::UnifiedWorkflowStep> out;
  out.reserve(steps.size());
  for (const auto& s : steps) {
    wf::UnifiedWorkflowStep step;
    step.step_id = s.step_id;
    step.workflow_id = workflow_id;
    step.step_order = s.step_order;
    step.step_type = s.step_type;
    step.template_id = s.template_id;
    step.tool_name = s.tool_name;
    step.tool_input = s.tool_input;
    step.content = s.content;
    step.metadata = s.metadata;
    out.push_back(std::move(step));
  }
  return out;
}

// The rows of an agent run: the flat list when it holds any, else every row of the map.
std::vector<Uuid> agent_row_ids(const wf::RunInputSpec& input) {
  if (input.input_row_ids && !input.input_row_ids->empty()) return *input.input_row_ids;
  std::vector<Uuid> ids;
  if (input.input_rows)
    for (const auto& [type_id, rows] : *input.input_rows) ids.insert(ids.end(), rows.begin(), rows.end());
  return ids;
}

}  // namespace

wf::ConcurrencyMode effective_concurrency(platform::pg::Pool& pool, const wf::UnifiedWorkflow& workflow,
                                          const wf::RunUnifiedWorkflowRequest& request) {
  std::optional<wf::ConcurrencyMode> mode = request.concurrency;
  if (!mode && workflow.default_concurrency) mode = stored_concurrency(*workflow.default_concurrency);
  if (!mode) {
    try {
      mode = stored_concurrency(process_gate::get_settings(pool).default_row_concurrency);
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kEntryTarget, "process settings unreadable; default concurrency used",
                {log::display("error", e.what())});
    }
  }
  if (!mode) mode = wf::ConcurrencyMode{wf::ConcurrencyMode::Kind::ParallelBounded, 4};
  if (auto fault = wf::validate(*mode)) throw AppError::bad_request(*fault);
  return *mode;
}

EffectiveRunSettings settle_run_settings(platform::pg::Pool& pool, const Uuid& user_id,
                                         const Uuid& workflow_id,
                                         const wf::RunUnifiedWorkflowRequest& request) {
  auto detail = unified_workflow_service::get_workflow(pool, workflow_id, user_id);
  if (detail.steps.empty()) throw AppError::bad_request("Workflow has no steps");
  EffectiveRunSettings settings;
  settings.workflow = std::move(detail.workflow);
  settings.steps = std::move(detail.steps);
  fold_spend_caps(settings.workflow, request);
  settings.concurrency = effective_concurrency(pool, settings.workflow, request);
  settings.require_approval = request.require_approval.value_or(settings.workflow.require_approval);
  settings.end_of_run_row_updates =
      resolve_end_of_run_row_updates(settings.workflow, request.end_of_run_row_updates);
  return settings;
}

platform::Receiver<models::orchestration::SseFrame> run_workflow(
    const WorkflowRunHandles& handles, const Uuid& user_id, const Uuid& workflow_id, const Uuid& process_id,
    const wf::RunUnifiedWorkflowRequest& request) {
  auto settings = settle_run_settings(*handles.pool, user_id, workflow_id, request);
  const std::string mode = settings.workflow.execution_mode;
  log::emit(log::Level::Info, kEntryTarget, "running workflow",
            {log::display("workflow_id", workflow_id.str()), log::display("execution_mode", mode),
             log::display("concurrency", wf::debug_text(settings.concurrency))});

  std::optional<wf::RunInputSpec> input;
  if (request.input)
    input = run_input_resolver::resolve(*request.input, *handles.pool, settings.workflow, user_id,
                                        handles.query_time_limit)
                .input;

  if (input && input->kind == wf::RunInputSpec::Kind::Folder) {
    const auto& scope = input->scope;
    if (!scope.folder_path)
      throw AppError::bad_request(
          "folder_path is required for folder-scoped runs (set it on the request or on the workflow's "
          "default_file_scope)");
    const auto& kinds = settings.workflow.accepted_input_kinds;
    if (std::find(kinds.begin(), kinds.end(), "files") == kinds.end())
      throw AppError::bad_request("Workflow does not declare 'files' in accepted_input_kinds");
    if (mode != "agent") throw AppError::bad_request("Folder-scoped runs require execution_mode = 'agent'");
    auto read_roots = folder_run_roots(settings.workflow.allowed_fs_roots, request.fs_roots);
    if (read_roots.empty())
      throw AppError::bad_request(
          "fs_roots is required for folder-scoped runs (set them on the desktop or as a per-workflow "
          "override)");
    auto write_roots = folder_run_roots(settings.workflow.allowed_fs_write_roots, request.fs_write_roots);
    FileBatchRun batch;
    batch.pool = handles.pool;
    batch.provider = handles.provider;
    batch.abort_handles = handles.abort_handles;
    batch.gate = handles.gate;
    batch.workflow = std::move(settings.workflow);
    batch.folder_path = *scope.folder_path;
    batch.recursive = scope.recursive.value_or(true);
    batch.include_glob = scope.include_glob;
    batch.extensions = scope.extensions.value_or(std::vector<std::string>{});
    batch.frontmatter_query = scope.frontmatter_query;
    // The scope's cap on files holds for the run as it does for a preview.
    batch.limit = scope.limit;
    batch.selected_files = input->selected_files;
    batch.fs_roots = std::move(read_roots);
    batch.fs_write_roots = std::move(write_roots);
    batch.user_id = user_id;
    batch.process_id = process_id;
    batch.model_override = request.model_id;
    batch.require_approval = settings.require_approval;
    batch.concurrency = settings.concurrency;
    batch.schedule_stamp = request.schedule_stamp;
    return run_file_batch(std::move(batch));
  }

  if (mode == "agent") {
    AgentWorkflowRun run;
    run.pool = handles.pool;
    run.provider = handles.provider;
    run.abort_handles = handles.abort_handles;
    run.registry = handles.registry;
    run.gate = handles.gate;
    run.workflow = std::move(settings.workflow);
    if (input) run.row_ids = agent_row_ids(*input);
    run.user_id = user_id;
    run.model_override = request.model_id;
    run.process_id = process_id;
    run.require_approval = settings.require_approval;
    run.concurrency = settings.concurrency;
    run.end_of_run_row_updates = std::move(settings.end_of_run_row_updates);
    run.schedule_stamp = request.schedule_stamp;
    return run_agent_workflow(std::move(run));
  }
  if (mode == "tag_triggered") {
    if (!request.tag_input) throw AppError::bad_request("tag_triggered workflow run requires `tag_input`");
    TagTriggeredRun run;
    run.pool = handles.pool;
    run.provider = handles.provider;
    run.abort_handles = handles.abort_handles;
    run.registry = handles.registry;
    run.gate = handles.gate;
    run.workflow = std::move(settings.workflow);
    run.tag_input = *request.tag_input;
    run.user_id = user_id;
    run.process_id = process_id;
    run.model_override = request.model_id;
    run.is_dry_run = request.is_dry_run.value_or(false);
    run.require_approval = settings.require_approval;
    run.schedule_stamp = request.schedule_stamp;
    return run_tag_triggered_workflow(std::move(run));
  }
  if (mode == "template_chain") {
    const auto steps = chain_steps(workflow_id, settings.steps);
    std::map<Uuid, std::vector<Uuid>> input_rows;
    if (input && input->input_rows) input_rows = *input->input_rows;
    return run_template_chain(handles.pool, handles.provider, user_id, settings.workflow, steps, input_rows,
                              settings.concurrency, handles.gate, process_id, request.schedule_stamp,
                              handles.abort_handles);
  }
  throw AppError::bad_request("Unknown execution_mode: " + mode);
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
