#include "services/workflows/workflow_run_setup.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <exception>

#include "agent/context/prompt.hpp"
#include "agent/loop/workflow_turn.hpp"
#include "agent/tools/files/read_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/workflows/agent_workflow_run.hpp"
#include "services/workflows/schedule_stamp.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace {

namespace bj = boost::json;
namespace log = platform::log;
namespace pg = platform::pg;
namespace wf = models::workflow;
namespace session_store = agent_session_service;
using error::AppError;

constexpr std::string_view kRunSetupTarget = "zarvo_backend::services::unified_workflow_run_service";

// The text trimmed, none when nothing is left.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

constexpr std::size_t kRowLabelBytes = 60;

const bj::value* config_member(const wf::UnifiedWorkflow& workflow, std::string_view key) {
  if (!workflow.config) return nullptr;
  const auto* object = workflow.config->if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The input of a tool-call step as indented JSON; empty without one or when it cannot be written.
std::string step_input_text(const std::optional<bj::value>& input) {
  if (!input) return {};
  try {
    return platform::json::to_string_pretty(*input);
  } catch (const std::exception&) {
    return {};
  }
}

constexpr std::string_view kUnattendedRun =
    "**Autonomous run \u2014 no user is available.** You are executing this workflow unattended; there is no "
    "human to answer clarifying questions. Do not ask the user anything. Make the most reasonable choice "
    "from "
    "the data you already have and proceed. If an input is missing, infer it from the Focused Data above; if "
    "a "
    "tool argument shows `${input_row.from_context}` it was deliberately blanked at extraction time and you "
    "should fill it from the input row's context.\n";

}  // namespace

namespace playbook {

std::string opening(std::string_view name, const std::optional<std::string>& description) {
  std::string text = fmt::format("## Workflow Playbook\n\nFollow this workflow: **{}**\n", name);
  if (description) text += *description + "\n";
  text += "\nExecute these steps in order, adapting the specific inputs based on the data context:\n\n";
  return text;
}

std::string tool_call_step(std::int64_t number, std::string_view tool_name, std::string_view phrase,
                           std::string_view input_json) {
  return fmt::format("**Step {}.** Call `{}` with {}:\n```json\n{}\n```\n\n", number, tool_name, phrase,
                     input_json);
}

std::string user_prompt_step(std::int64_t number, std::string_view content) {
  return fmt::format("**Step {}.** (Context) The user asked: \"{}\"\n\n", number, content);
}

}  // namespace playbook

std::string resolve_agent_model(const wf::UnifiedWorkflow& workflow,
                                const std::optional<std::string>& model_override,
                                const std::optional<std::string>& fallback_model) {
  if (auto chosen = non_blank(model_override)) return *chosen;
  if (const auto* model = config_member(workflow, "model_id"); model && model->is_string())
    return std::string(model->get_string());
  if (auto active = non_blank(fallback_model)) return *active;
  return std::string(kDefaultRunModel);
}

std::string build_workflow_playbook(std::string_view name, const std::optional<std::string>& description,
                                    const std::vector<wf::UnifiedWorkflowStep>& steps) {
  std::string text = playbook::opening(name, description);
  for (const auto& step : steps) {
    if (step.step_type == "template") {
      std::string_view template_name = "template";
      if (const auto* metadata = step.metadata.if_object())
        if (const auto* named = metadata->if_contains("template_name"); named && named->is_string())
          template_name = named->get_string();
      text += fmt::format("**Step {}.** Apply template \"{}\" to generate structured output.\n\n",
                          step.step_order, template_name);
    } else if (step.step_type == "tool_call") {
      text +=
          playbook::tool_call_step(step.step_order, step.tool_name ? std::string_view(*step.tool_name) : "?",
                                   "these inputs", step_input_text(step.tool_input));
    } else if (step.step_type == "user_prompt" && step.content && !step.content->empty()) {
      text += playbook::user_prompt_step(step.step_order, *step.content);
    }
  }
  text += playbook::kAdaptLine;
  text += "\n";
  text += kUnattendedRun;
  return text;
}

std::string workflow_row_label(const std::optional<bj::value>& row_data, const platform::Uuid& row_id) {
  const std::string fallback = row_id.str().substr(0, 8);
  if (!row_data || !row_data->is_object()) return fallback;
  const auto& data = row_data->get_object();
  for (std::string_view key : {"name", "title", "description"}) {
    const auto* value = data.if_contains(key);
    if (!value) continue;
    const auto* text = value->if_string();
    if (!text) return fallback;
    std::string_view label = *text;
    if (label.size() <= kRowLabelBytes) return std::string(label);
    return std::string(agent::tools::read_support::utf8_prefix(label, kRowLabelBytes)) + "...";
  }
  return fallback;
}

std::string format_timestamp_iso8601(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  const auto seconds_part = floor<seconds>(t);
  const auto fraction = (t - seconds_part).count();
  const auto day = floor<days>(seconds_part);
  const year_month_day date{day};
  const hh_mm_ss time{seconds_part - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (fraction % 1000000 == 0) {
    if (fraction != 0) text += fmt::format(".{:03}", fraction / 1000000);
  } else if (fraction % 1000 == 0) {
    text += fmt::format(".{:06}", fraction / 1000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  text += "Z";
  return text;
}

wf::ConstraintsCheck parse_workflow_constraints(const wf::UnifiedWorkflow& workflow) {
  try {
    return {platform::json::read<std::vector<wf::RowWriteConstraint>>(workflow.row_write_constraints),
            std::nullopt};
  } catch (const platform::json::ReadError& e) {
    return {{}, std::string("row_write_constraints: ") + e.what()};
  }
}

std::vector<wf::RowWriteConstraint> require_workflow_constraints(const wf::UnifiedWorkflow& workflow) {
  auto read = parse_workflow_constraints(workflow);
  if (read.error) throw error::AppError::bad_request(std::move(*read.error));
  return std::move(read.constraints);
}

std::optional<std::vector<wf::EndOfRunRowUpdate>> resolve_end_of_run_row_updates(
    const wf::UnifiedWorkflow& workflow,
    const std::optional<std::vector<wf::EndOfRunRowUpdate>>& override_updates) {
  if (override_updates) return *override_updates;
  const auto* configured = config_member(workflow, "end_of_run_row_updates");
  if (!configured) return std::nullopt;
  try {
    auto updates = platform::json::read<std::vector<wf::EndOfRunRowUpdate>>(*configured);
    if (updates.empty()) return std::nullopt;
    return updates;
  } catch (const platform::json::ReadError&) {
    return std::nullopt;
  }
}

platform::Uuid insert_running_run(pg::Pool& pool, const platform::Uuid& workflow_id,
                                  const platform::Uuid& user_id, std::string_view execution_mode,
                                  const platform::Uuid& process_id,
                                  const std::optional<wf::ScheduleStamp>& stamp) {
  auto stamped = schedule_stamp::stamp_params(stamp);
  try {
    return pool
        .exec(
            "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, execution_mode, started_at, "
            "process_id, schedule_id, scheduled_query_spec, scheduled_resolved_row_ids) "
            "VALUES ($1, $2, 'running', $3, now(), $4, $5, $6, $7) RETURNING run_id",
            {pg::uuid(workflow_id), pg::uuid(user_id), pg::text(std::string(execution_mode)),
             pg::uuid(process_id.is_nil() ? std::nullopt : std::optional(process_id)),
             std::move(stamped.schedule_id), std::move(stamped.query_spec),
             std::move(stamped.resolved_row_ids)})
        .one()
        .get<platform::Uuid>(0);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

AgentRunPrep open_run_session(const AgentRunSetup& setup, const std::vector<wf::UnifiedWorkflowStep>& steps,
                              RunSession session) {
  const auto& workflow = setup.workflow;
  pg::Pool& pool = *setup.pool;

  agent::types::AgentContextScope scope;
  scope.input_entity_type_ids = setup.input_entity_type_ids;
  scope.output_entity_type_ids = setup.output_entity_type_ids;
  if (!session.input_row_id.is_nil()) scope.input_row_ids = std::vector<platform::Uuid>{session.input_row_id};

  // Every default tool is named in the prompt; the allow-list applies to the turn.
  std::string system_prompt =
      agent::prompt::build_system_prompt(pool, workflow.user_id, scope, agent::prompt::identity_prose(),
                                         agent::prompt::available_tool_names(std::nullopt, false));
  system_prompt += agent::prompt::kSectionSeparator;
  system_prompt += build_workflow_playbook(workflow.name, workflow.description, steps);
  system_prompt += session.prompt_addendum;

  session_store::NewSession fresh;
  fresh.user_id = workflow.user_id;
  fresh.entry_point = std::move(session.entry_point);
  fresh.entry_point_id = session.entry_point_id;
  fresh.input_entity_type_ids = scope.input_entity_type_ids;
  fresh.output_entity_type_ids = scope.output_entity_type_ids;
  fresh.input_row_ids = scope.input_row_ids;
  fresh.model = setup.model;
  fresh.system_prompt = system_prompt;
  fresh.title = std::move(session.title);
  fresh.enabled_tools = workflow.enabled_tools;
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
  ctx.read_roots = workflow.allowed_fs_roots.value_or(std::move(session.default_read_roots));
  ctx.write_roots = workflow.allowed_fs_write_roots.value_or(std::move(session.default_write_roots));

  return AgentRunPrep{std::move(state), std::move(ctx), std::move(session.user_message),
                      limits,           session_id,     session.input_row_id};
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
