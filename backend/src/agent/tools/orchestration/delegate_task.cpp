/*
 * Runs a sub-agent inside a tool call and returns the text of its last message to the calling
 * agent. A call is checked, the caller's conversation row is loaded, and a WorkerSpec carries the
 * texts, labels and hooks into run_worker, which settles persona and tools, writes the worker's
 * conversation and process rows, runs the turn and reads the outcome from the returned state. The
 * process rows, the live stream and the table of running turns are shared with the rest of the
 * program, so scope guards undo each change on early exits. Order matters: the conversation row
 * comes first because both the registration and the process row need its id. Failures before the
 * turn travel as WorkerSetupError, which call() turns into tool errors.
 */
#include "agent/tools/orchestration/delegate_task.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>
#include <set>
#include <unordered_set>

#include "abort_handles.hpp"
#include "agent/context/prompt.hpp"
#include "agent/loop/loop_limits.hpp"
#include "agent/loop/workflow_turn.hpp"
#include "agent/streams.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/agent_config/tool_preset_service.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_backend::agent::tools::delegate_task {

namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace persona_service = services::persona_service;
namespace session_store = services::agent_session_service;
using platform::Uuid;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kDelegateTarget = "zarvo_backend::agent::delegate_task";

// The calling model reads this text, so its promises have to stay in step with run_worker: the
// call blocks until the worker ends, and only the final text comes back.
constexpr std::string_view kDelegateDescription =
    "Spawn a sub-agent (a Delegated Task) to complete a focused, scoped task. The worker runs with your "
    "tools "
    "(minus `delegate_task`) and your scope, but with no access to your chat history. It returns one final "
    "answer \u2014 its intermediate work does not enter your context. Use this for deep / wide / token-heavy "
    "sub-investigations whose intermediate work you do not need to see: web research, multi-file searches, "
    "long pre-summaries. You must supply both a precise `task_description` and an `expected_output_shape` so "
    "the worker's answer is usable. The worker runs serially within your slot \u2014 the gate stays yours, "
    "but "
    "your turn pauses until the worker finishes.";

// compute_child_tools drops these names from each worker's tool list, which is what stops workers
// from starting workers. Another tool that starts workers would have to be added here, or a worker
// could nest runs without limit.
bool is_delegation_tool(std::string_view name) {
  return name == "delegate_task" || name == "spawn_subagents";
}

// A member that is a string, trimmed; none when absent, of another type or blank.
std::optional<std::string> trimmed_member(const json::object& args, std::string_view key) {
  // A member of the wrong type counts as absent, so {"persona": 5} inherits the caller's persona
  // instead of being refused.
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = platform::text::trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A required string member, trimmed; the Part's two refusals otherwise.
std::string required_member(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  // A wrong type is reported as missing and a blank string as empty: 7 gives "missing
  // 'task_description'", while "   " gives "'task_description' must not be empty".
  if (!v || !v->is_string()) throw ToolError::invalid_input(fmt::format("missing '{}'", key));
  std::string_view t = platform::text::trim(std::string_view(v->get_string()));
  if (t.empty()) throw ToolError::invalid_input(fmt::format("'{}' must not be empty", key));
  return std::string(t);
}

// Token totals are unsigned but are handed on as signed 32-bit values. Capping first keeps a large
// total from turning negative: 3,000,000,000 becomes 2,147,483,647.
std::int32_t clamp_tokens(std::uint32_t n) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// Finishes a worker whose run did not reach its own end: the row 'failed' with its stop time
// and the live stream removed, so no worker is left 'running' and no stream is left behind.
class UnfinishedWorker {
 public:
  // The pool is held by reference, so it must outlive this guard.
  UnfinishedWorker(pg::Pool& pool, Uuid process_id) : pool_(pool), process_id_(process_id) {}
  UnfinishedWorker(const UnfinishedWorker&) = delete;
  UnfinishedWorker& operator=(const UnfinishedWorker&) = delete;
  // Runs during stack unwinding too, where an escaping exception would end the program; a database
  // error is therefore logged and the stream is still removed afterwards.
  ~UnfinishedWorker() {
    if (finished_) return;
    try {
      // The status condition leaves a row alone that was already closed elsewhere, so its outcome
      // and stop time are not overwritten.
      pool_.exec(
          "UPDATE processes SET status = 'failed', stopped_at = now() WHERE process_id = $1 "
          "AND status NOT IN ('done', 'failed')",
          {pg::uuid(process_id_)});
    } catch (const std::exception& e) {
      log::warn(kDelegateTarget, "worker process {} not marked failed: {}", process_id_.str(), e.what());
    }
    remove_stream();
  }
  // Called as soon as the stream has started, so that a throw from any later step still takes it
  // out of the registry.
  void track_stream(std::shared_ptr<streams::ConversationStreamRegistry> registry, Uuid session_id,
                    std::shared_ptr<streams::ConversationStream> stream) {
    registry_ = std::move(registry);
    session_id_ = session_id;
    stream_ = std::move(stream);
  }
  // May be called more than once: the stream pointer is cleared after the first removal, so the
  // destructor's call does nothing once the normal wind-up has run.
  void remove_stream() {
    if (registry_ && stream_) registry_->finish(session_id_, stream_);
    stream_.reset();
  }
  // To be called only after the row's final status has been written; from then on the destructor
  // leaves both row and stream alone.
  void finish() { finished_ = true; }

 private:
  pg::Pool& pool_;
  Uuid process_id_;
  std::shared_ptr<streams::ConversationStreamRegistry> registry_;
  Uuid session_id_;
  std::shared_ptr<streams::ConversationStream> stream_;
  bool finished_ = false;
};

// A worker's stop source, following the caller's stop token and registered under the worker's
// conversation id among the running turns for as long as the worker runs.
class RegisteredWorker {
 public:
  RegisteredWorker(const tool::ToolContext& ctx, const Uuid& worker_session)
      : handles_(ctx.abort_handles),
        id_(worker_session),
        follow_(ctx.stop, [this] { source_.request_stop(); }) {
    // A turn that a message started on the new conversation before this line keeps it.
    if (handles_) taken_ = !handles_->try_insert(id_, source_);
  }
  RegisteredWorker(const RegisteredWorker&) = delete;
  RegisteredWorker& operator=(const RegisteredWorker&) = delete;
  // Removes the entry only if this object put it there. When the conversation was already taken,
  // the entry belongs to the other turn and must stay, or that turn could no longer be stopped
  // through it.
  ~RegisteredWorker() {
    if (handles_ && !taken_) handles_->remove_if_same(id_, source_);
  }
  std::stop_token token() const { return source_.get_token(); }
  // True when another turn holds the worker's conversation.
  bool taken() const { return taken_; }

 private:
  // Must be declared before follow_. If the caller's token is already stopped, the callback runs
  // inside follow_'s constructor and needs a finished source_.
  std::stop_source source_;
  std::shared_ptr<AbortHandles> handles_;
  Uuid id_;
  bool taken_ = false;
  // Declared last and so destroyed first: the destructor of a stop_callback waits for a callback
  // running on another thread, so source_ is still alive whenever the callback uses it.
  std::stop_callback<std::function<void()>> follow_;
};

// Restores the parent's row to 'running' once, on whatever path the call leaves.
class DelegatingParent {
 public:
  explicit DelegatingParent(pg::Pool& pool) : pool_(pool) {}
  DelegatingParent(const DelegatingParent&) = delete;
  DelegatingParent& operator=(const DelegatingParent&) = delete;
  ~DelegatingParent() { restore(); }
  // Without a running row for the parent, process_id_ stays empty and both the marking and the
  // later restore do nothing.
  void mark(const Uuid& parent_session_id) {
    process_id_ = find_parent_running_process(pool_, parent_session_id);
    mark_parent_delegating(pool_, process_id_);
    marked_ = true;
  }
  void restore() {
    if (!marked_) return;
    // Cleared before the update, so an explicit restore() followed by the destructor writes the
    // row once.
    marked_ = false;
    restore_parent_running(pool_, process_id_);
  }

 private:
  pg::Pool& pool_;
  std::optional<Uuid> process_id_;
  bool marked_ = false;
};

}  // namespace

std::vector<std::string> compute_child_tools(const std::optional<std::vector<std::string>>& source,
                                             bool is_local) {
  std::vector<std::string> names =
      source ? *source : registry::build_filtered_registry(std::nullopt, is_local).tool_names();
  std::erase_if(names, [](const std::string& n) { return is_delegation_tool(n); });
  return names;
}

std::vector<std::string> bounded_child_tools(const std::optional<std::vector<std::string>>& persona_tools,
                                             const std::optional<std::vector<std::string>>& parent_tools,
                                             bool is_local) {
  // A missing list means "no limit from this side", so the other list alone decides; with both
  // missing the default tool set applies. An empty list is different: it is a real limit and
  // leaves the worker without tools.
  if (!persona_tools || !parent_tools)
    return compute_child_tools(persona_tools ? persona_tools : parent_tools, is_local);
  std::unordered_set<std::string> allowed(parent_tools->begin(), parent_tools->end());
  std::vector<std::string> kept;
  // Walks the persona's list so that its order is kept. With persona tools {a, b, delegate_task}
  // and caller tools {b, c, delegate_task}, kept is {b, delegate_task} and the worker ends up with
  // {b}.
  for (const auto& name : *persona_tools)
    if (allowed.contains(name)) kept.push_back(name);
  return compute_child_tools(kept, is_local);
}

std::string assemble_worker_prompt(std::string_view identity_body,
                                   const std::vector<std::string>& tool_names) {
  // The pointer arithmetic below needs trim to return a view into the same buffer. Only the tail
  // is cut and leading white space stays: for "  Hi \n" the trimmed view starts at offset 2 with
  // length 2, so the head is the first 4 bytes, "  Hi".
  std::string_view trimmed = platform::text::trim(identity_body);
  std::string_view head =
      trimmed.empty() ? std::string_view()
                      : identity_body.substr(0, trimmed.data() + trimmed.size() - identity_body.data());
  prompt::ToolNames names(tool_names.begin(), tool_names.end());
  return fmt::format("{}\n\n{}\n\n{}", head, prompt::platform_tool_hints(names), kFinalMessageInstruction);
}

std::string build_first_user_message(std::string_view task_description,
                                     std::string_view expected_output_shape,
                                     const std::optional<std::string>& success_criteria) {
  std::string out = fmt::format("--- Task ---\n{}\n\n--- Expected output shape ---\n{}", task_description,
                                expected_output_shape);
  if (success_criteria) out += fmt::format("\n\n--- Success criteria ---\n{}", *success_criteria);
  return out;
}

// Cuts between characters, so a title or label never ends in half a UTF-8 sequence. A text shorter
// than n comes back whole, and an empty one stays empty.
std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    // Steps over the lead byte, then over its continuation bytes, which have the bit form
    // 10xxxxxx. For "aéb" with n = 2, i goes to 1 and then to 3, giving the three bytes of "aé".
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string worker_title(std::string_view task_description) {
  return "Worker: " + first_code_points(task_description, 50);
}

// Three columns take literals instead of parameters, so the parameter numbers fall behind the
// column positions: model is the eighth column but $5. A new column needs both lists and the value
// list changed together. An absent input_row_ids is written as a typed NULL, which stays distinct
// from an empty array.
Uuid insert_worker_session(pg::Pool& pool, const Uuid& user_id, const models::agent::AgentSession& parent,
                           std::string_view worker_prompt, std::string_view task_description,
                           const std::vector<std::string>& tools, const std::optional<Uuid>& persona_id) {
  return pool
      .exec(
          "INSERT INTO agent_sessions (user_id, entry_point, entry_point_id, input_entity_type_ids, "
          "output_entity_type_ids, input_row_ids, path_id, model, system_prompt, title, enabled_tools, "
          "input_files, input_folders, scope_to_paths, parent_session_id, persona_id, write_files, "
          "write_folders) VALUES ($1, 'delegated_task', NULL, $2, $3, $4, NULL, $5, $6, $7, $8, $9, $10, "
          "$11, "
          "$12, $13, $14, $15) RETURNING session_id",
          {pg::uuid(user_id), pg::uuid_array(parent.input_entity_type_ids),
           pg::uuid_array(parent.output_entity_type_ids),
           parent.input_row_ids ? pg::uuid_array(*parent.input_row_ids) : pg::null(pg::oid::kUuidArray),
           pg::text(parent.model), pg::text(worker_prompt), pg::text(worker_title(task_description)),
           pg::text_array(tools), pg::text_array(parent.input_files), pg::text_array(parent.input_folders),
           pg::boolean(parent.scope_to_paths), pg::uuid(parent.session_id), pg::uuid(persona_id),
           pg::text_array(parent.write_files), pg::text_array(parent.write_folders)})
      .one()
      .get<Uuid>(0);
}

// object_id holds the worker's conversation id. That is the same key by which
// find_parent_running_process finds a conversation's row.
Uuid insert_child_process(pg::Pool& pool, const Uuid& user_id, const Uuid& worker_session_id,
                          std::string_view label, std::string_view model_name) {
  return pool
      .exec(
          "INSERT INTO processes (user_id, kind, status, object_id, label, priority, model_type, model_name, "
          "started_at) VALUES ($1, 'conversation', 'running', $2, $3, 1, 'llm', $4, now()) RETURNING "
          "process_id",
          {pg::uuid(user_id), pg::uuid(worker_session_id), pg::text(label), pg::text(model_name)})
      .one()
      .get<Uuid>(0);
}

std::optional<Uuid> find_parent_running_process(pg::Pool& pool, const Uuid& parent_session_id) {
  try {
    // PostgreSQL puts NULLs first in a descending sort, so NULLS LAST keeps a row without a start
    // time from being picked ahead of the newest dated one.
    auto row = pool.exec(
                       "SELECT process_id FROM processes WHERE object_id = $1 AND kind = 'conversation' AND "
                       "status = 'running' ORDER BY started_at DESC NULLS LAST LIMIT 1",
                       {pg::uuid(parent_session_id)})
                   .maybe_one();
    if (row) return row->get<Uuid>(0);
  } catch (const std::exception& e) {
    // The parent's status is only a display of progress, so a failed read is logged and the
    // delegation goes on without it.
    log::warn(kDelegateTarget, "parent process of {} not read: {}", parent_session_id.str(), e.what());
  }
  return std::nullopt;
}

void mark_parent_delegating(pg::Pool& pool, const std::optional<Uuid>& process_id) {
  if (!process_id) return;
  try {
    // The row was looked up in an earlier statement. Checking the status again inside the update
    // keeps a parent that ended in between from being reopened as 'delegating'.
    pool.exec("UPDATE processes SET status = 'delegating' WHERE process_id = $1 AND status = 'running'",
              {pg::uuid(*process_id)});
  } catch (const std::exception& e) {
    log::warn(kDelegateTarget, "parent process {} not marked delegating: {}", process_id->str(), e.what());
  }
}

void restore_parent_running(pg::Pool& pool, const std::optional<Uuid>& process_id) {
  if (!process_id) return;
  try {
    // Only from 'delegating': a parent whose own turn already ended keeps its outcome.
    pool.exec("UPDATE processes SET status = 'running' WHERE process_id = $1 AND status = 'delegating'",
              {pg::uuid(*process_id)});
  } catch (const std::exception& e) {
    log::warn(kDelegateTarget, "parent process {} not restored to running: {}", process_id->str(), e.what());
  }
}

// Only the last assistant message counts; earlier ones are intermediate work the caller is not
// shown. Text blocks "A" and "B" in it give "success" with "A\nB". If the same message also asks
// for a tool, the status is "exhausted" and the text is passed on as partial output.
WorkerOutcome extract_worker_outcome(const types::ConversationState& state) {
  using zarvo_llm_core::types::ContentBlock;
  auto last = std::find_if(state.messages.rbegin(), state.messages.rend(),
                           [](const auto& m) { return m.role == zarvo_llm_core::types::Role::Assistant; });
  if (last == state.messages.rend()) return {"error", "Worker produced no assistant message."};
  std::string joined;
  bool first = true, calls_tools = false;
  for (const auto& block : last->content) {
    if (const auto* text = block.get_if<ContentBlock::Text>()) {
      // A flag is used instead of testing joined for emptiness, so an empty first block still
      // counts as a block and gets its separator.
      if (!first) joined += '\n';
      joined += text->text;
      first = false;
    } else if (block.get_if<ContentBlock::ToolUse>()) {
      calls_tools = true;
    }
  }
  std::string text(platform::text::trim(joined));
  // A turn that ended by itself closes with a message that calls no tool. A tool call in the last
  // one means the loop stopped while the worker still wanted to go on, so its text can't be taken
  // as the finished answer.
  if (calls_tools) {
    if (text.empty()) return {"exhausted", "Worker hit max_iterations without producing a final answer."};
    return {"exhausted", "Worker hit max_iterations. Partial output:\n\n" + text};
  }
  if (text.empty()) return {"error", "Worker terminated with an empty final message."};
  return {"success", std::move(text)};
}

// Needs a non-null pointer, since rethrowing a null one is undefined; the callers here pass
// std::current_exception() from inside a catch block. Handlers are tried from top to bottom, so
// the specific types have to stand above std::exception to keep their own display text.
std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const error::AppError& e) {
    return e.display();
  } catch (const pg::Error& e) {
    return error::AppError::database(e).display();
  } catch (const ToolError& e) {
    return e.display();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Steps the worker can't do without throw WorkerSetupError, which carries the conversation id once
// that row exists. Steps it can do without, such as an inherited persona's body, default skills or
// token totals, are logged or skipped and the run goes on.
WorkerRun run_worker(const tool::ToolContext& ctx, const models::agent::AgentSession& parent,
                     const WorkerSpec& spec) {
  using Stage = WorkerSetupError::Stage;
  // Dereferenced without a test, so the caller must make sure that ctx.db is set, as
  // DelegateTaskTool::call does.
  pg::Pool& pool = *ctx.db;

  // Persona, identity body and tools.
  std::string identity;
  std::optional<Uuid> persona_id;
  std::vector<std::string> tools;
  // A persona asked for by name has to be found, because another identity would not do the job
  // requested. An inherited one is replaced by the fallback identity when its body can't be
  // resolved.
  if (spec.persona) {
    std::optional<models::persona::Persona> found;
    try {
      found = persona_service::get_persona_by_name(pool, ctx.user_id, *spec.persona);
    } catch (...) {
      throw WorkerSetupError{Stage::PersonaLookup, failure_text(std::current_exception()), std::nullopt};
    }
    if (!found) throw WorkerSetupError{Stage::UnknownPersona, *spec.persona, std::nullopt};
    identity = found->system_prompt;
    persona_id = found->persona_id;
    // Stays empty when the persona has no tool preset; bounded_child_tools then takes the caller's
    // list as the only limit.
    std::optional<std::vector<std::string>> persona_tools;
    if (found->tool_preset_id) {
      try {
        persona_tools = services::tool_preset_service::resolve_preset_to_tool_names(
            pool, ctx.user_id, *found->tool_preset_id,
            registry::catalog_pairs(registry::tool_catalog(ctx.is_local)));
      } catch (...) {
        throw WorkerSetupError{Stage::PresetResolve, failure_text(std::current_exception()), std::nullopt};
      }
    }
    tools = bounded_child_tools(persona_tools, parent.enabled_tools, ctx.is_local);
  } else {
    try {
      identity = persona_service::resolve_persona_body(pool, ctx.user_id, parent.persona_id);
    } catch (...) {
      log::emit(log::Level::Error, spec.log_target, spec.fallback_identity_log,
                {log::display("parent_session_id", parent.session_id.str()),
                 log::display("parent_persona_id", parent.persona_id ? parent.persona_id->str() : "None"),
                 log::display("error", failure_text(std::current_exception()))});
      identity = std::string(WORKER_FALLBACK_IDENTITY);
    }
    persona_id = parent.persona_id;
    // The precomputed list is copied, so the pointer in the spec has to stay valid only until this
    // line has run.
    tools = spec.inherited_tools ? *spec.inherited_tools
                                 : compute_child_tools(parent.enabled_tools, ctx.is_local);
  }
  // Built before the insert because the same text is stored on the conversation row and later
  // given to the worker's state.
  const std::string worker_prompt = assemble_worker_prompt(identity, tools);

  Uuid worker_session;
  try {
    worker_session = insert_worker_session(pool, ctx.user_id, parent, worker_prompt, spec.task_description,
                                           tools, persona_id);
  } catch (...) {
    throw WorkerSetupError{Stage::SessionInsert, failure_text(std::current_exception()), std::nullopt};
  }
  // The worker's own stop source: the caller's stop reaches it, and so, while it runs, do the
  // stop routes of its conversation and of its process row; a message sent to its
  // conversation meanwhile finds the turn guard taken.
  RegisteredWorker registered(ctx, worker_session);
  // The conversation row is already written at this point, so its id goes along with the error
  // although the stage is SessionInsert.
  if (registered.taken())
    throw WorkerSetupError{Stage::SessionInsert, "another turn runs on the worker's conversation",
                           worker_session};

  // The persona's default skills go into the worker's stored history only.
  if (persona_id) {
    // Read again by id because the inherited branch only resolved the body text and not the whole
    // persona. If the read fails, the worker runs without the default skills.
    std::optional<models::persona::Persona> persona;
    try {
      persona = persona_service::get_persona(pool, ctx.user_id, *persona_id);
    } catch (const std::exception&) {
    }
    if (persona && !persona->default_skills.empty()) {
      try {
        persona_service::persist_default_skills_attach_context(pool, ctx.user_id, worker_session,
                                                               persona->default_skills);
      } catch (...) {
        log::emit(log::Level::Error, spec.log_target, spec.default_skills_log,
                  {log::display("child_session_id", worker_session.str()),
                   log::display("persona_id", persona_id->str()),
                   log::display("error", failure_text(std::current_exception()))});
      }
    }
  }

  // delegate_task marks the caller's row 'delegating' here. Any earlier failure therefore leaves
  // that row untouched, and a failure from here on is undone by the DelegatingParent in call().
  if (spec.before_process_insert) spec.before_process_insert();
  Uuid worker_process;
  try {
    worker_process =
        insert_child_process(pool, ctx.user_id, worker_session, spec.process_label, parent.model);
  } catch (...) {
    throw WorkerSetupError{Stage::ProcessInsert, failure_text(std::current_exception()), worker_session};
  }
  // Created directly after the insert, so no later throw can leave the row 'running'. Being
  // declared after `registered`, it is destroyed first: row and stream are settled before the
  // conversation id is released to other turns.
  UnfinishedWorker guard(pool, worker_process);

  auto send_started = [&] {
    ctx.send_event(types::AgentEvent::DelegationStarted{ctx.tool_use_id.value_or(""), worker_session,
                                                        worker_process, spec.task_description});
  };
  if (!spec.start_event_after_setup) send_started();

  // The run's set-up.
  auto worker_registry = registry::build_filtered_registry(tools, ctx.is_local);
  types::ConversationState state(ctx.user_id, worker_prompt, ctx.scope, parent.model);
  state.session_id = worker_session;
  state.enabled_tools = tools;
  std::shared_ptr<streams::ConversationStream> stream;
  if (ctx.streams) {
    stream = ctx.streams->start(worker_session);
    guard.track_stream(ctx.streams, worker_session, stream);
  }
  // Starts as a copy, so whatever is not replaced below stays the caller's, such as the database
  // pool and the user. The fields tied to the caller's own tool call are cleared, so the worker's
  // tools don't act under that call's id or write to its events.
  tool::ToolContext worker_ctx = ctx;
  worker_ctx.session_id = worker_session;
  worker_ctx.stop = registered.token();
  worker_ctx.tool_use_id.reset();
  worker_ctx.events.reset();
  worker_ctx.background_processes.reset();
  worker_ctx.error_log.reset();
  loop_limits::LoopConfig config;
  try {
    config = workflow_turn::subagent_loop_config(pool, ctx.user_id, ctx.is_local);
  } catch (...) {
    const std::string text = failure_text(std::current_exception());
    // Thrown before the start event when start_event_after_setup is set, so a listener sees no
    // delegation that never ran.
    if (!spec.default_limits_on_failure) throw WorkerSetupError{Stage::LoopLimits, text, worker_session};
    log::emit(log::Level::Warn, "zarvo_backend::agent::tools::spawn_subagents",
              "loop limit resolution failed for subagent \u2014 using workflow code defaults",
              {log::display("error", text)});
    // Only these four limits are replaced; any other field of config keeps its default value.
    auto limits = loop_limits::builtin_limits(!ctx.is_local, /*is_workflow=*/true);
    config.max_iterations = limits.max_iterations;
    config.max_same_tool_same_input = limits.max_same_tool_same_input;
    config.stuck_cap = limits.stuck_cap;
    config.max_consecutive_tool_errors = limits.max_consecutive_tool_errors;
  }
  if (spec.start_event_after_setup) send_started();

  // The worker's events: the progress of each tool call on its row, then its live stream.
  std::shared_ptr<pg::Pool> db = ctx.db;
  // Holds the pool and the stream by shared pointer but spec by reference, so it must not be
  // called once the caller's spec is gone. Events go to the worker's own stream and not to the
  // caller's, which hears only of the start and the end.
  auto on_event = [db, worker_process, stream, &spec](const types::AgentEvent& event) {
    if (const auto* call = event.get_if<types::AgentEvent::ToolCall>()) {
      // The iteration is stored twice, as a number and as text: in iteration 3 the row gets
      // "iteration" 3 and "target_id" "3".
      json::object detail{{"current_tool", call->name},      {"iteration", call->iteration},
                          {"job_kind", spec.job_kind},       {"target_id", std::to_string(call->iteration)},
                          {"target_kind", spec.target_kind}, {"target_label", spec.progress_label}};
      // Progress is a convenience, so a failed write must not break off the worker's turn.
      try {
        db->exec("UPDATE processes SET detail = $1 WHERE process_id = $2",
                 {pg::jsonb(compact_sorted(std::move(detail))), pg::uuid(worker_process)});
      } catch (const std::exception& e) {
        log::debug(kDelegateTarget, "worker progress not stored: {}", e.what());
      }
    }
    if (stream) stream->push(event);
  };
  // Blocks until the worker's turn is over. The state is moved in and replaced by the returned
  // one, which holds the messages and token totals read below; worker_ctx must not be used after
  // this call.
  state = workflow_turn::run_subagent_turn(std::move(state), std::move(worker_ctx), worker_session,
                                           spec.first_message, worker_registry, config, ctx.llm, on_event,
                                           registered.token());
  // Read once and kept, so that the token update, the outcome and the returned flag agree even if
  // a stop arrives during the wind-up.
  const bool stopped = registered.token().stop_requested();

  // Wind-up: tokens, stream, outcome, the worker's row.
  if (!stopped) {
    try {
      session_store::update_session_tokens(pool, worker_session, clamp_tokens(state.total_input_tokens),
                                           clamp_tokens(state.total_output_tokens));
    } catch (const std::exception& e) {
      log::warn(kDelegateTarget, "worker tokens not added: {}", e.what());
    }
  }
  guard.remove_stream();
  // A stopped worker's last words are no answer.
  WorkerOutcome outcome =
      stopped ? WorkerOutcome{"stopped", std::string(kWorkerStoppedText)} : extract_worker_outcome(state);
  // Only "success" becomes 'done'; "exhausted", "error" and "stopped" are all stored as 'failed'.
  // A row already closed by someone else keeps its status.
  try {
    pool.exec(
        "UPDATE processes SET status = $1, stopped_at = now() WHERE process_id = $2 "
        "AND status NOT IN ('done', 'failed')",
        {pg::text(outcome.status == "success" ? "done" : "failed"), pg::uuid(worker_process)});
    // Reached only when the update went through. After a database error the guard stays armed and
    // tries once more to close the row when this function returns.
    guard.finish();
  } catch (const std::exception& e) {
    log::warn(kDelegateTarget, "worker process {} not finished: {}", worker_process.str(), e.what());
  }
  // delegate_task puts the caller's row back to 'running' here, ahead of the event, so that a
  // listener reading the row on that event doesn't still find it 'delegating'.
  if (spec.before_end_event) spec.before_end_event();
  ctx.send_event(
      types::AgentEvent::DelegationEnded{ctx.tool_use_id.value_or(""), worker_session, outcome.status});
  return {worker_session, std::move(outcome), stopped};
}

// The required names have to match the required_member calls in call(), and the optional ones its
// trimmed_member calls; otherwise the model would be told a different contract from the one
// enforced.
tool::ToolDefinition DelegateTaskTool::definition() const {
  json::object properties;
  properties["task_description"] = {
      {"type", "string"},
      {"description",
       "The task to delegate. Self-contained: the worker has no chat history. Be specific about what to "
       "investigate or produce."}};
  properties["expected_output_shape"] = {
      {"type", "string"},
      {"description",
       "What the worker should produce as its final answer. Examples: 'a 3-bullet summary', 'a list of file "
       "paths', 'a JSON object with fields a/b/c'. The worker's final message must conform."}};
  properties["success_criteria"] = {
      {"type", "string"}, {"description", "Optional. When the worker should consider itself done."}};
  properties["persona"] = {
      {"type", "string"},
      {"description",
       "Optional. The exact name of a Persona to use for this worker (must match an entry in the 'Available "
       "Personas' section of your system prompt). When omitted, the worker inherits your own Persona. Use "
       "this "
       "to spawn a worker with a different expertise lens \u2014 e.g. a Lawyer director delegating a "
       "'plain-language summary' to a Plain-Speech Summariser worker."}};
  json::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", json::array{"task_description", "expected_output_shape"}}};
  return {std::string(name()), std::string(kDelegateDescription), sorted_schema(std::move(schema))};
}

// Arguments are checked before the first query, so a malformed call costs no database work and
// leaves no rows behind.
ToolResult DelegateTaskTool::call(json::value args, const tool::ToolContext& ctx) const {
  using Stage = WorkerSetupError::Stage;
  if (!ctx.session_id || !ctx.db)
    throw ToolError::internal(
        "delegate_task called outside an agent session \u2014 no session_id on context");
  static const json::object kNoMembers;
  // Arguments that are not an object are read as an empty one, so the model gets the ordinary
  // "missing 'task_description'" refusal. The empty object is static because the reference has to
  // outlive this statement.
  const json::object& input = args.is_object() ? args.get_object() : kNoMembers;
  WorkerSpec spec;
  spec.task_description = required_member(input, "task_description");
  const std::string shape = required_member(input, "expected_output_shape");
  const auto criteria = trimmed_member(input, "success_criteria");
  spec.persona = trimmed_member(input, "persona");

  models::agent::AgentSession parent;
  try {
    // The user id goes into the lookup along with the conversation id. The row it returns supplies
    // the model, scope, files and tool limit that the worker inherits.
    parent = session_store::get_session(*ctx.db, *ctx.session_id, ctx.user_id);
  } catch (...) {
    throw ToolError::internal("parent session lookup failed: " + failure_text(std::current_exception()));
  }
  if (!ctx.llm) throw ToolError::internal("delegate_task called without an LLM provider on context");

  spec.first_message = build_first_user_message(spec.task_description, shape, criteria);
  spec.process_label = "Delegated Task \u00b7 " + first_code_points(spec.task_description, 60);
  spec.job_kind = "delegated_task_iteration";
  spec.target_kind = "delegated_task";
  spec.progress_label = spec.task_description;
  spec.start_event_after_setup = true;
  spec.log_target = kDelegateTarget;
  spec.fallback_identity_log =
      "persona resolution failed for worker \u2014 falling back to WORKER_FALLBACK_IDENTITY";
  spec.default_skills_log = "failed to inject worker Persona default Skills";
  // Declared outside the try block and before run_worker is called, because the hooks below
  // capture it by reference. If the run throws before before_end_event, its destructor restores
  // the caller's row.
  DelegatingParent parent_row(*ctx.db);
  spec.before_process_insert = [&] { parent_row.mark(parent.session_id); };
  spec.before_end_event = [&] { parent_row.restore(); };

  try {
    auto run = run_worker(ctx, parent, spec);
    // A stop comes back as an error result and not as an exception. Outcomes "exhausted" and
    // "error" take the next line: they are successful tool results whose text tells the model what
    // went wrong.
    if (run.stopped) return ToolResult::error(std::move(run.outcome.text));
    return ToolResult::success(std::move(run.outcome.text));
  } catch (const WorkerSetupError& e) {
    // Only UnknownPersona is reported as invalid input, since the model can correct the name and
    // call again; the other stages are internal failures. Each stage throws, so the line after the
    // switch is reached only by a value outside the enum.
    switch (e.stage) {
      case Stage::PersonaLookup:
        throw ToolError::internal("persona lookup failed: " + e.detail);
      case Stage::UnknownPersona:
        throw ToolError::invalid_input(
            fmt::format("unknown persona: '{}' \u2014 see the 'Available Personas' section of your system "
                        "prompt for valid "
                        "names",
                        e.detail));
      case Stage::PresetResolve:
        throw ToolError::internal("tool preset resolve failed: " + e.detail);
      case Stage::SessionInsert:
        throw ToolError::internal("worker session insert failed: " + e.detail);
      case Stage::ProcessInsert:
        throw ToolError::internal("worker process insert failed: " + e.detail);
      case Stage::LoopLimits:
        throw ToolError::internal("loop limit resolution failed: " + e.detail);
    }
    throw ToolError::internal(e.detail);
  }
}

}  // namespace zarvo_backend::agent::tools::delegate_task
