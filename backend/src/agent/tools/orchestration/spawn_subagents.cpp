/*
 * Turns one tool call into a series of worker runs and folds their outcomes into a single JSON
 * answer. The call checks its context and the whole task array before any worker starts, loads the
 * caller's session, works out the tools the workers inherit and marks the caller's process as
 * delegating. It then hands the tasks in order to run_worker, turns each outcome or exception into
 * one entry and counts the entries by status. A guard object returns the caller's process to
 * running when the call is left, by return or by exception.
 */
#include "agent/tools/orchestration/spawn_subagents.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/orchestration/delegate_task.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_backend::agent::tools::spawn_subagents {

namespace json = boost::json;
namespace worker = delegate_task;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kSpawnTarget = "zarvo_backend::agent::spawn_subagents";

// The cap of 10 is spelled out in this text, while the schema and the check in call use kMaxTasks,
// so a new cap has to be written here too.
constexpr std::string_view kSpawnDescription =
    "Spawn N sub-agents (Delegated Tasks) to complete a batch of same-shape sub-investigations in one tool "
    "call. Each task runs with your tools (minus orchestration tools) and your scope, but with no access to "
    "your chat history or to each other. You get one structured callback once all N have terminated \u2014 "
    "the "
    "workers' intermediate work does not enter your context. \n\nUse this instead of repeating "
    "`delegate_task` "
    "when you already know the N units of work upfront (e.g. \"review each of these 5 tickers the same "
    "way\", "
    "\"summarise news for each of these 3 companies\"). It keeps your context clean: one planning step, one "
    "wake-up, one combined result. \n\nTasks run serially within your gate slot \u2014 your turn pauses "
    "until "
    "every worker finishes. A failing worker does NOT abort the batch; each task entry carries its own "
    "status. "
    "Max 10 tasks per call.";

// Gives each parsing error the same prefix. Being noreturn, it lets the callers go on as if the
// check had passed, without a return after each refusal.
[[noreturn]] void refuse_tasks(const std::string& reason) {
  throw ToolError::invalid_input("invalid 'tasks' array: " + reason);
}

// A text member of the task at `index`: none when absent or null (refused when `required`),
// refused when of another type.
std::optional<std::string> task_text(const json::object& task, std::size_t index, std::string_view key,
                                     bool required) {
  const json::value* v = task.if_contains(key);
  if (!v || v->is_null()) {
    if (required) refuse_tasks(fmt::format("tasks[{}]: missing field `{}`", index, key));
    return std::nullopt;
  }
  // Positions in refusals are zero-based, as in JSON: a number as the label of the second task is
  // reported as tasks[1].label.
  if (!v->is_string()) refuse_tasks(fmt::format("tasks[{}].{}: invalid type, expected a string", index, key));
  return std::string(v->get_string());
}

// Text made only of whitespace counts as blank, since it is trimmed before the test.
bool blank(std::string_view text) {
  return platform::text::trim(text).empty();
}

json::object text_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

}  // namespace

// Checks shape and type only. An empty array gives an empty vector and blank texts pass; call
// refuses both afterwards.
std::vector<TaskInput> parse_tasks(const json::value& tasks) {
  if (!tasks.is_array()) refuse_tasks("invalid type, expected an array of task objects");
  std::vector<TaskInput> out;
  std::size_t index = 0;
  for (const auto& element : tasks.get_array()) {
    if (!element.is_object()) refuse_tasks(fmt::format("tasks[{}]: invalid type, expected an object", index));
    const auto& task = element.get_object();
    TaskInput parsed;
    parsed.label = task_text(task, index, "label", false);
    // The dereference rests on the `required` flag: with it set, task_text throws and never
    // returns an empty optional. Passing false here would make it undefined behaviour for an
    // absent member.
    parsed.task_description = *task_text(task, index, "task_description", true);
    parsed.expected_output_shape = *task_text(task, index, "expected_output_shape", true);
    parsed.success_criteria = task_text(task, index, "success_criteria", false);
    parsed.persona = task_text(task, index, "persona", false);
    out.push_back(std::move(parsed));
    ++index;
  }
  return out;
}

// The default label is one-based although refusals are zero-based: the third task has index 2, is
// shown as "Task 3" and is refused as tasks[2].
std::string task_label(const TaskInput& task, std::size_t index) {
  if (task.label && !blank(*task.label)) return *task.label;
  return fmt::format("Task {}", index + 1);
}

// Describes one task as a WorkerSpec, waits for its worker and reports what came of it. Success
// and failure alike end in an entry with index, label, status and summary, which is what lets the
// loop in call go on after a failed task.
json::object run_one_subagent(const tool::ToolContext& ctx, const models::agent::AgentSession& parent,
                              const TaskInput& task, const std::string& label, std::size_t index,
                              const std::vector<std::string>& base_tools) {
  using Stage = worker::WorkerSetupError::Stage;
  // Set before the worker runs, so entries of failed tasks carry them as well.
  json::object entry{{"index", index}, {"label", label}};
  worker::WorkerSpec spec;
  spec.task_description = task.task_description;
  if (task.persona) {
    // A persona of only whitespace is treated as not given and leaves spec.persona unset. The view
    // points into the task's own text, so the name is copied into the spec.
    std::string_view name = platform::text::trim(*task.persona);
    if (!name.empty()) spec.persona = std::string(name);
  }
  // The spec keeps a pointer, not a copy: the vector belongs to call and has to outlive this run.
  spec.inherited_tools = &base_tools;
  spec.first_message = worker::build_first_user_message(task.task_description, task.expected_output_shape,
                                                        task.success_criteria);
  // Only the start of the description, up to 40 code points, goes into the process label, so a
  // long task does not swamp it.
  spec.process_label = fmt::format("Subagent \u00b7 {} \u00b7 {}", label,
                                   worker::first_code_points(task.task_description, 40));
  spec.job_kind = "subagent_iteration";
  spec.target_kind = "subagent";
  spec.progress_label = label;
  spec.default_limits_on_failure = true;
  spec.start_event_after_setup = false;
  spec.log_target = kSpawnTarget;
  spec.fallback_identity_log =
      "persona resolution failed for subagent \u2014 falling back to WORKER_FALLBACK_IDENTITY";
  spec.default_skills_log = "failed to inject subagent Persona default Skills";
  try {
    // A normal return does not mean success. The worker's own status, such as "exhausted", is
    // copied as it is and sorted into the counts by call.
    auto run = worker::run_worker(ctx, parent, spec);
    entry["child_session_id"] = run.worker_session_id.str();
    entry["status"] = run.outcome.status;
    entry["summary"] = run.outcome.text;
  } catch (const worker::WorkerSetupError& e) {
    std::string summary;
    // There is no default branch, so compilers that warn about unhandled enumerators will point
    // here when a Stage is added. Without its own case, a new stage would give an entry with an
    // empty summary.
    switch (e.stage) {
      case Stage::PersonaLookup:
        summary = "persona lookup failed: " + e.detail;
        break;
      case Stage::UnknownPersona:
        // For this stage the detail is the persona name that was not found, and the text tells the
        // calling agent where to look up the right ones.
        summary = fmt::format(
            "unknown persona: '{}' \u2014 see the 'Available Personas' section of your system prompt for "
            "valid "
            "names",
            e.detail);
        break;
      case Stage::PresetResolve:
        summary = "failed to resolve persona's tool preset: " + e.detail;
        break;
      case Stage::SessionInsert:
        summary = "failed to create worker session: " + e.detail;
        break;
      case Stage::ProcessInsert:
      case Stage::LoopLimits:
        summary = "failed to register worker process: " + e.detail;
        break;
    }
    // A task that ended before its session was written names none; one that ended at its
    // process row leaves the member out.
    if (e.stage != Stage::ProcessInsert && e.stage != Stage::LoopLimits) entry["child_session_id"] = nullptr;
    entry["status"] = "error";
    entry["summary"] = std::move(summary);
  } catch (...) {
    // Anything other than a setup error ends here, so no exception reaches the loop.
    // current_exception must be read inside the handler, where it still refers to the one being
    // handled.
    entry["child_session_id"] = nullptr;
    entry["status"] = "error";
    entry["summary"] = worker::failure_text(std::current_exception());
  }
  return entry;
}

tool::ToolDefinition SpawnSubagentsTool::definition() const {
  json::object item_properties;
  item_properties["label"] = text_property(
      "Optional short label (e.g. 'AAPL review') used to identify this task's result in the "
      "callback. Defaults to 'Task N'.");
  item_properties["task_description"] =
      text_property("The task to delegate. Self-contained: the worker has no chat history. Be specific.");
  item_properties["expected_output_shape"] = text_property(
      "What the worker should produce as its final answer. Example: 'a 3-bullet summary', 'a JSON "
      "object with fields a/b/c'.");
  item_properties["success_criteria"] =
      text_property("Optional. When the worker should consider itself done.");
  item_properties["persona"] = text_property(
      "Optional. The exact name of a Persona to use for THIS task's worker (must match an entry in the "
      "'Available Personas' section of your system prompt). Each task is resolved independently \u2014 "
      "omitting "
      "it inherits your own Persona for that task only.");
  // The required list mirrors the two members that parse_tasks refuses to miss; the other three
  // stay optional in both places.
  json::object items{{"type", "object"},
                     {"properties", std::move(item_properties)},
                     {"required", json::array{"task_description", "expected_output_shape"}}};
  json::object tasks{
      {"type", "array"},
      {"description",
       "Ordered list of self-contained tasks. Each task is run as its own sub-agent; they do NOT "
       "share state."},
      {"minItems", 1},
      {"maxItems", kMaxTasks},
      {"items", std::move(items)}};
  json::object schema{{"type", "object"},
                      {"properties", json::object{{"tasks", std::move(tasks)}}},
                      {"required", json::array{"tasks"}}};
  return {std::string(name()), std::string(kSpawnDescription), sorted_schema(std::move(schema))};
}

// Works in a fixed order: refuse what can be refused, look up the parent, mark it as delegating,
// then run the workers. Because validation comes first, one bad task among ten stops the call
// before any worker or status change.
ToolResult SpawnSubagentsTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Both are dereferenced without further checks below, so this test has to stay ahead of them.
  if (!ctx.session_id || !ctx.db)
    throw ToolError::internal(
        "spawn_subagents called outside an agent session \u2014 no session_id on context");
  static const json::object kNoInput;
  const json::object& input = args.is_object() ? args.get_object() : kNoInput;
  const json::value* tasks_value = input.if_contains("tasks");
  if (!tasks_value) throw ToolError::invalid_input("missing 'tasks' array");
  auto tasks = parse_tasks(*tasks_value);
  if (tasks.empty()) throw ToolError::invalid_input("'tasks' must contain at least one entry");
  // The schema states the same bounds, but arguments written by a model need not follow it, so the
  // count is checked again here.
  if (tasks.size() > kMaxTasks)
    throw ToolError::invalid_input(
        fmt::format("too many tasks ({}); the per-call cap is {}", tasks.size(), kMaxTasks));
  // Parsing accepted any string, so a description of "  " gets this far and is refused now, before
  // an earlier task could have started a worker.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (blank(tasks[i].task_description))
      throw ToolError::invalid_input(fmt::format("tasks[{}].task_description must not be empty", i));
    if (blank(tasks[i].expected_output_shape))
      throw ToolError::invalid_input(fmt::format("tasks[{}].expected_output_shape must not be empty", i));
  }

  models::agent::AgentSession parent;
  try {
    // The user id goes into the lookup together with the session id. Whatever is thrown becomes an
    // internal tool error carrying the text of the cause.
    parent = services::agent_session_service::get_session(*ctx.db, *ctx.session_id, ctx.user_id);
  } catch (...) {
    throw ToolError::internal("parent session lookup failed: " +
                              worker::failure_text(std::current_exception()));
  }
  if (!ctx.llm) throw ToolError::internal("spawn_subagents called without an LLM provider on context");

  // Computed once from the parent's enabled tools and shared by the whole batch, so each worker
  // starts from the same list.
  const auto base_tools = worker::compute_child_tools(parent.enabled_tools, ctx.is_local);
  const auto parent_process = worker::find_parent_running_process(*ctx.db, parent.session_id);
  worker::mark_parent_delegating(*ctx.db, parent_process);
  // The parent goes back to 'running' after the whole batch, however the batch ends.
  struct RestoreParent {
    // The guard holds references, so what they refer to must outlive it. parent_process is
    // declared earlier in call and is therefore destroyed after the guard.
    const tool::ToolContext& ctx;
    const std::optional<platform::Uuid>& process;
    // Runs on normal return and while an exception unwinds. Destructors are noexcept by default,
    // so an exception leaving this call would terminate the program.
    ~RestoreParent() { worker::restore_parent_running(*ctx.db, process); }
  } restore{ctx, parent_process};

  json::array entries;
  std::size_t successes = 0, exhausted = 0, errors = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // A stopped turn starts no further worker.
    if (ctx.stop.stop_requested()) break;
    auto entry = run_one_subagent(ctx, parent, tasks[i], task_label(tasks[i], i), i, base_tools);
    // A reference into the entry, so the counting has to be finished before the entry is moved
    // into the array. Each path of run_one_subagent sets a string status, which as_string needs. A
    // status other than "success" or "exhausted" is counted as an error.
    const auto& status = entry.at("status").as_string();
    if (status == "success")
      ++successes;
    else if (status == "exhausted")
      ++exhausted;
    else
      ++errors;
    entries.push_back(std::move(entry));
  }
  // Counts the tasks that ran, not those that were asked for: a stop after two of five gives a
  // total of 2 and a summary such as "2/2 succeeded, 0 exhausted, 0 errored". Taken here because
  // the array is moved into the result below.
  const std::size_t total = entries.size();
  json::object result{{"error_count", errors},
                      {"exhausted_count", exhausted},
                      {"success_count", successes},
                      {"summary", fmt::format("{}/{} succeeded, {} exhausted, {} errored", successes, total,
                                              exhausted, errors)},
                      {"tasks", std::move(entries)},
                      {"total", total}};
  return ToolResult::success(compact_sorted(std::move(result)));
}

}  // namespace zarvo_backend::agent::tools::spawn_subagents
