/*
 * Turns a run-wide setup and the particulars of one input into what an agent turn needs: a stored
 * session, a conversation state, a tool context and loop limits. One scope value, built first,
 * feeds the prompt, the session row, the state and the tool context, so they agree on types and
 * rows. The session row has to be created before the start step, the state and the tool context,
 * since they carry its id. A separate helper picks a short label for a row from its data.
 */
#include "automation/workflows/workflow_run_session.hpp"

#include <boost/json/value.hpp>
#include <exception>

#include "agent/context/prompt.hpp"
#include "agent/loop/workflow_turn.hpp"
#include "agent/tools/files/read_support.hpp"
#include "automation/workflows/agent_workflow_run.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace {

namespace bj = boost::json;
namespace log = platform::log;
namespace pg = platform::pg;
namespace wf = models::workflow;
namespace session_store = agent_session_service;
using error::AppError;

constexpr std::string_view kRunSetupTarget = "zarvo_backend::services::unified_workflow_run_service";

constexpr std::size_t kRowLabelBytes = 60;

}  // namespace

std::string workflow_row_label(const std::optional<bj::value>& row_data, const platform::Uuid& row_id) {
  const std::string fallback = row_id.str().substr(0, 8);
  if (!row_data || !row_data->is_object()) return fallback;
  const auto& data = row_data->get_object();
  for (std::string_view key : {"name", "title", "description"}) {
    const auto* value = data.if_contains(key);
    if (!value) continue;
    const auto* text = value->if_string();
    // A key that is present but not a string ends the search, JSON null included: {"name": 7,
    // "title": "Ada"} yields the id prefix, not "Ada". Only an absent key lets the next one be
    // tried.
    if (!text) return fallback;
    std::string_view label = *text;
    // The limit covers the text without the dots: 60 bytes are returned whole, while 61 bytes are
    // cut to at most 60 and then get "...", so a label can reach 63 bytes.
    if (label.size() <= kRowLabelBytes) return std::string(label);
    return std::string(agent::tools::read_support::utf8_prefix(label, kRowLabelBytes)) + "...";
  }
  return fallback;
}

AgentRunPrep open_run_session(const AgentRunSetup& setup, const std::vector<wf::UnifiedWorkflowStep>& steps,
                              RunSession session) {
  const auto& workflow = setup.workflow;
  pg::Pool& pool = *setup.pool;

  agent::types::AgentContextScope scope;
  scope.input_entity_type_ids = setup.input_entity_type_ids;
  scope.output_entity_type_ids = setup.output_entity_type_ids;
  // A nil id means the session works on no row, so the field keeps its default instead of holding
  // a list with a nil id in it.
  if (!session.input_row_id.is_nil()) scope.input_row_ids = std::vector<platform::Uuid>{session.input_row_id};

  // Every default tool is named in the prompt; the allow-list applies to the turn.
  std::string system_prompt =
      agent::prompt::build_system_prompt(pool, workflow.user_id, scope, agent::prompt::identity_prose(),
                                         agent::prompt::available_tool_names(std::nullopt, false));
  system_prompt += agent::prompt::kSectionSeparator;
  system_prompt += build_workflow_playbook(workflow.name, workflow.description, steps);
  // Nothing is put between the playbook and the addendum here, so the addendum has to bring any
  // line break it needs.
  system_prompt += session.prompt_addendum;

  session_store::NewSession fresh;
  fresh.user_id = workflow.user_id;
  fresh.entry_point = std::move(session.entry_point);
  fresh.entry_point_id = session.entry_point_id;
  fresh.input_entity_type_ids = scope.input_entity_type_ids;
  fresh.output_entity_type_ids = scope.output_entity_type_ids;
  fresh.input_row_ids = scope.input_row_ids;
  fresh.model = setup.model;
  // Copied, not moved, because the same text goes into the conversation state below; the stored
  // prompt and the one the turn uses stay identical.
  fresh.system_prompt = system_prompt;
  fresh.title = std::move(session.title);
  fresh.enabled_tools = workflow.enabled_tools;
  // This write must succeed, unlike the start step after it, because the id goes into the state,
  // the tool context and the returned prep.
  platform::Uuid session_id;
  try {
    session_id = session_store::create_session(pool, fresh).session_id;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  try {
    session_store::record_step(pool, session_id, "workflow_start",
                               {.tool_input = platform::json::write(steps), .content = session.start_text});
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kRunSetupTarget, "workflow start step not stored",
              {log::display("session_id", session_id.str()), log::display("error", e.what())});
  }

  // Read per session, after the session exists: a failure here fails this input and keeps its session.
  agent::loop_limits::LoopConfig limits;
  try {
    // A workflow without a config passes JSON null here. Only database errors are converted; other
    // exceptions leave as they are.
    limits = agent::workflow_turn::workflow_loop_config(pool, workflow.user_id,
                                                        workflow.config.value_or(bj::value()));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  agent::types::ConversationState state(workflow.user_id, system_prompt, scope, setup.model);
  state.session_id = session_id;
  // The workflow's tool list bounds the turn, not only the session row.
  state.enabled_tools = workflow.enabled_tools;

  auto ctx = agent::workflow_turn::workflow_tool_context(setup.pool, workflow.user_id, session_id,
                                                         setup.require_approval, setup.row_write_constraints);
  ctx.scope = scope;
  ctx.llm = setup.provider;
  ctx.abort_handles = setup.abort_handles;
  // The defaults apply only when the workflow's list is absent: a list that is present but empty
  // is used as it stands. Read and write folders are decided separately, so a workflow that names
  // only read folders still gets the session's default write folders.
  ctx.read_roots = workflow.allowed_fs_roots.value_or(std::move(session.default_read_roots));
  ctx.write_roots = workflow.allowed_fs_write_roots.value_or(std::move(session.default_write_roots));

  // Reading `input_row_id` here is fine although `session` has been moved from piece by piece,
  // since those moves took other members.
  return AgentRunPrep{std::move(state), std::move(ctx), std::move(session.user_message),
                      limits,           session_id,     session.input_row_id};
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
