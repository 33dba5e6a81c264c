/*
 * Gathers what a workflow run needs before its session opens, from the stored workflow and the
 * caller's overrides, and writes the run's row. Settings kept in the workflow's config are looked
 * up through one helper, and a setting of the wrong shape falls through to the next source.
 * Row-write constraints are the exception: text that does not read becomes an error, so it cannot
 * pass for an empty list. The playbook is built by appending to one string, from shared pieces
 * that each end their own paragraph. No state is kept between calls.
 */
#include "services/workflows/workflow_run_setup.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <exception>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/schedules/schedule_stamp.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace wf = models::workflow;
using error::AppError;

// The text trimmed, none when nothing is left.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  // Whitespace alone counts as not given, so a caller can chain its sources with plain ifs and
  // need not tell an absent text from a blank one.
  if (!text) return std::nullopt;
  std::string_view trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The pointer leads into the workflow's own config, so it is good only while that workflow lives
// unchanged. It is null without a config, for a config that is not an object and for a missing
// key. A key stored as JSON null still gives a pointer, which is why callers check the kind or
// read the value under a catch.
const bj::value* config_member(const wf::UnifiedWorkflow& workflow, std::string_view key) {
  if (!workflow.config) return nullptr;
  const auto* object = workflow.config->if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The input of a tool-call step as indented JSON; empty without one or when it cannot be written.
std::string step_input_text(const std::optional<bj::value>& input) {
  if (!input) return {};
  // A failure to write the input costs only this text: the step keeps its paragraph with an empty
  // fence, and the rest of the playbook is still built.
  try {
    return platform::json::to_string_pretty(*input);
  } catch (const std::exception&) {
    return {};
  }
}

// Appended as it stands and not used as a format string, since fmt would take the braces in
// `${input_row.from_context}` for a replacement field. The words "Focused Data above" hold only if
// the prompt places that section before the playbook.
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

// Without a description the name line is followed directly by the blank line before the
// introduction. The name and description go in unescaped, so markdown in them takes effect. The
// text ends in a blank line, ready for the first step.
std::string opening(std::string_view name, const std::optional<std::string>& description) {
  std::string text = fmt::format("## Workflow Playbook\n\nFollow this workflow: **{}**\n", name);
  if (description) text += *description + "\n";
  text += "\nExecute these steps in order, adapting the specific inputs based on the data context:\n\n";
  return text;
}

// The input goes between the fences unchanged, and an empty one leaves an empty line there. The
// closing blank line keeps the next step a paragraph of its own.
std::string tool_call_step(std::int64_t number, std::string_view tool_name, std::string_view phrase,
                           std::string_view input_json) {
  return fmt::format("**Step {}.** Call `{}` with {}:\n```json\n{}\n```\n\n", number, tool_name, phrase,
                     input_json);
}

std::string user_prompt_step(std::int64_t number, std::string_view content) {
  return fmt::format("**Step {}.** (Context) The user asked: \"{}\"\n\n", number, content);
}

}  // namespace playbook

// Each source is tried only when the ones before it gave nothing. With an override of "  ", a
// config model_id of 5 and a fallback of " m ", the override is blank, the number is no string,
// and the result is "m".
std::string resolve_agent_model(const wf::UnifiedWorkflow& workflow,
                                const std::optional<std::string>& model_override,
                                const std::optional<std::string>& fallback_model) {
  if (auto chosen = non_blank(model_override)) return *chosen;
  // Unlike the other two sources this one is not trimmed or tested for blankness: a stored "" ends
  // the search and is returned.
  if (const auto* model = config_member(workflow, "model_id"); model && model->is_string())
    return std::string(model->get_string());
  if (auto active = non_blank(fallback_model)) return *active;
  return std::string(kDefaultRunModel);
}

// Steps are written in the order of the vector, which is not sorted here, and numbered by
// step_order, so orders 10 and 20 read "Step 10" and "Step 20". A step of another type, or a user
// prompt without content, adds nothing and leaves a gap in the numbers.
std::string build_workflow_playbook(std::string_view name, const std::optional<std::string>& description,
                                    const std::vector<wf::UnifiedWorkflowStep>& steps) {
  std::string text = playbook::opening(name, description);
  for (const auto& step : steps) {
    if (step.step_type == "template") {
      // Stays the literal word "template" when the metadata is not an object or holds no string
      // under template_name. The view otherwise points into the step, which outlives the
      // formatting below.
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

std::string format_timestamp_iso8601(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Floor, not a cast toward zero, keeps the fraction between 0 and 999999999 for times before
  // 1970 too: half a second before the epoch becomes second -1 with fraction 500000000, written
  // 1969-12-31T23:59:59.500Z.
  const auto seconds_part = floor<seconds>(t);
  const auto fraction = (t - seconds_part).count();
  const auto day = floor<days>(seconds_part);
  const year_month_day date{day};
  const hh_mm_ss time{seconds_part - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  // Tests the coarsest unit first to find the shortest exact form: 120000000 ns gives ".120",
  // 120500000 gives ".120500" and 1 gives ".000000001". Zero padding matters, as 5 ms must read
  // ".005" and not ".5".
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

// The result holds either the constraints or an error, and with an error the list is empty.
// Callers must look at the error first, or a broken value would pass for a workflow without
// guardrails.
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
  // The explicit move is needed because a member of a local is not moved on return by itself;
  // without it the list would be copied.
  return std::move(read.constraints);
}

std::optional<std::vector<wf::EndOfRunRowUpdate>> resolve_end_of_run_row_updates(
    const wf::UnifiedWorkflow& workflow,
    const std::optional<std::vector<wf::EndOfRunRowUpdate>>& override_updates) {
  // Tests presence, not content: an empty override is returned as a present, empty list and keeps
  // the configured updates from applying.
  if (override_updates) return *override_updates;
  const auto* configured = config_member(workflow, "end_of_run_row_updates");
  if (!configured) return std::nullopt;
  try {
    auto updates = platform::json::read<std::vector<wf::EndOfRunRowUpdate>>(*configured);
    // A stored empty list means the same as no setting, so callers get none and not an empty list.
    if (updates.empty()) return std::nullopt;
    return updates;
  } catch (const platform::json::ReadError&) {
    // A value that does not read is dropped without an error, unlike the row-write constraints,
    // which stop the run.
    return std::nullopt;
  }
}

platform::Uuid insert_running_run(pg::Pool& pool, const platform::Uuid& workflow_id,
                                  const platform::Uuid& user_id, std::string_view execution_mode,
                                  const platform::Uuid& process_id,
                                  const std::optional<wf::ScheduleStamp>& stamp) {
  auto stamped = schedule_stamp::stamp_params(stamp);
  try {
    // Status and start time are literals in the statement, so the placeholders skip them: $3 is
    // the execution mode, $4 the process and $5 to $7 the three parts of the stamp. A column added
    // in between shifts the numbers and must shift the parameter list too. A nil process id is
    // stored as NULL.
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

}  // namespace zarvo_backend::services::unified_workflow_run_service
