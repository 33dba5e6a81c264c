/*
 * Serves a conversation's life over HTTP: sending a message, watching its events, interjecting,
 * stopping, editing and archiving. At the core, start_turn claims the conversation's abort handle,
 * takes the working state out of the shared conversation store, builds the tool context and loop
 * settings, opens an event stream, queues a process and hands it all to start_chat_turn. Watching,
 * interjecting and stopping reach that running turn through registries in AppState keyed by
 * conversation id: streams, interjection channels and abort handles. The claim has to come first,
 * since it keeps a second message from starting a turn beside the first.
 */
#include "routes/chat/agent_chat.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <stop_token>

#include "agent/background_process.hpp"
#include "agent/loop/error_log.hpp"
#include "agent/loop/loop_limits.hpp"
#include "agent/streams.hpp"
#include "agent/tool.hpp"
#include "agent/tools/protocols/protocol_cursor.hpp"
#include "agent/tools/protocols/protocol_starter.hpp"
#include "agent/turns/chat_turn.hpp"
#include "agent/turns/conversation_refresh.hpp"
#include "agent/turns/conversation_store.hpp"
#include "agent/turns/message_context.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/agent.hpp"
#include "platform/http_rejection.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "platform/text.hpp"
#include "routes/chat/agent_next_turn.hpp"
#include "routes/chat/agent_tool_calls.hpp"
#include "routes/conversations/agent_scope.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/browser/browser_session.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"

namespace zarvo_backend::routes::agent {

namespace http = platform::http;
namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace store = services::agent_session_service;
namespace res = services::llm_resolution;
namespace gate = services::process_gate;
namespace types = zarvo_backend::agent::types;
namespace streams = zarvo_backend::agent::streams;
namespace turns = zarvo_backend::agent::turns;
using error::AppError;
using platform::Uuid;
using turns::SendMessageRequest;
using types::AgentEvent;

namespace {

constexpr std::string_view kChatTarget = "zarvo_backend::routes::agent";
constexpr const char* kTurnRunning = "a turn is already running \u2014 use POST /interject";
constexpr const char* kNoRunningTurn = "no running turn \u2014 use POST /message";
// How long a new message waits for a stopped turn of its conversation to end.
constexpr std::chrono::milliseconds kStoppingTurnWait{10000};

}  // namespace

types::NextTurnSettings session_to_next_turn_settings(const models::agent::AgentSession& s) {
  types::NextTurnSettings out;
  out.pre_summary = s.pre_summary_text;
  out.user_summary = s.user_summary_text;
  out.final_summary_manual = s.final_summary_manual_text;
  out.pre_summary_anchor_message_id = s.pre_summary_anchor_message_id;
  out.final_summary_mode = types::final_summary_mode_from_text(s.final_summary_mode);
  // A negative count would wrap to a huge value when cast to size_t, so it becomes 0: -1 gives 0,
  // 5 stays 5.
  out.default_n = s.next_turn_default_n < 0 ? 0 : static_cast<std::size_t>(s.next_turn_default_n);
  out.include_summary = s.next_turn_include_summary;
  out.include_pre_cut = s.next_turn_include_pre_cut_messages;
  return out;
}

namespace {

// Decides whether the cached prompt has to be rebuilt. A scope field that is not compared here can
// change in the row without take_state noticing, so a new field belongs in this list too.
bool same_scope(const types::AgentContextScope& a, const types::AgentContextScope& b) {
  return a.input_entity_type_ids == b.input_entity_type_ids &&
         a.output_entity_type_ids == b.output_entity_type_ids && a.input_row_ids == b.input_row_ids &&
         a.path_id == b.path_id && a.input_files == b.input_files && a.input_folders == b.input_folders &&
         a.write_files == b.write_files && a.write_folders == b.write_folders &&
         a.scope_to_paths == b.scope_to_paths && a.primary_folder == b.primary_folder;
}

// The conversation's working state for a new turn: the cached one, refreshed from its row,
// or one rebuilt from the stored conversation. Runs under the store's lock.
types::ConversationState take_state(const AppState& app, pg::Pool& pool, const Uuid& id,
                                    const Uuid& user_id) {
  return turns::get_conversation_store()->with_lock([&](turns::ConversationStore::Map& map) {
    auto it = map.find(id);
    if (it != map.end()) {
      // Checked before the entry is moved out, so a request by another user leaves the owner's
      // cached state where it is.
      if (it->second.user_id != user_id) throw AppError::unauthorized("unauthorized");
      // From here the map no longer holds the state. Should a query below throw, the cached copy
      // is gone and the next call takes the rebuild path from the stored rows.
      auto state = std::move(it->second);
      map.erase(it);
      // The query needs no user filter, as the owner was compared above. For the settings, tools
      // and servers copied below, the row wins over the cached values.
      auto session = models::agent::AgentSession::from_row(
          pool.exec("SELECT * FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)}).one());
      state.next_turn = session_to_next_turn_settings(session);
      state.enabled_tools = session.enabled_tools;
      state.active_mcp_servers = session.active_mcp_servers;
      // A scope edit made while the previous turn ran found no cached state to refresh, and
      // that turn put back the scope it started with: the row holds the scope in force.
      auto scope = scope_of_session(session);
      if (!same_scope(state.scope, scope)) {
        state.scope = std::move(scope);
        turns::rebuild_live_prompt(pool, user_id, state, !app.gateway);
      }
      auto overrides = store::load_message_overrides(pool, id);
      state.message_overrides = {overrides.begin(), overrides.end()};
      return state;
    }
    // Passing the user id makes this the ownership check of the rebuild path: it comes before the
    // messages are loaded.
    auto session = store::get_session(pool, id, user_id);
    auto messages = store::load_messages(pool, id);
    types::ConversationState state(user_id, session.system_prompt, scope_of_session(session), session.model);
    state.session_id = id;
    state.created_at = session.created_at;
    // Clamped before the cast to unsigned: a stored -1 would otherwise become 4294967295 tokens.
    state.total_input_tokens = static_cast<std::uint32_t>(std::max(session.total_input_tokens, 0));
    state.total_output_tokens = static_cast<std::uint32_t>(std::max(session.total_output_tokens, 0));
    state.enabled_tools = session.enabled_tools;
    state.active_mcp_servers = session.active_mcp_servers;
    state.next_turn = session_to_next_turn_settings(session);
    // Messages go in under their stored ids, so ids kept elsewhere, such as the pre-summary
    // anchor, still match them after a rebuild.
    for (const auto& m : messages) state.push_message_with_id(llm_message_of(m), std::nullopt, m.message_id);
    auto overrides = store::load_message_overrides(pool, id);
    state.message_overrides = {overrides.begin(), overrides.end()};
    return state;
  });
}

http::Response sse_of(streams::Subscription subscription) {
  return http::Response::sse([sub = std::move(subscription)](http::SseStream& sse) mutable {
    streams::serve_sse(sse, std::move(sub));
  });
}

// The turn of a sent message; a stopped turn still storing what it finished is waited for up to
// `stopping_wait`.
http::Response start_turn(const AppState& state, http::Request& request,
                          std::chrono::milliseconds stopping_wait) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<SendMessageRequest>(request);

  // One turn per conversation: the running one keeps its stream and its stop handle. A turn
  // that was stopped is still storing what it finished; the new one starts after it, from
  // the stored conversation, and waits for it off the handler slot.
  std::stop_source abort;
  // Claims the conversation before any state is read. Taking the state first would let two
  // simultaneous messages race for the cached entry.
  if (!state.abort_handles->try_insert(id, abort, stopping_wait)) {
    store::get_session(*pool, id, caller.user_id);  // another user's conversation is not found
    // Reached when another turn holds the handle. If that turn is still running, the answer is 409
    // at once. If it was stopped, the first call, with a wait of zero, defers itself; the deferred
    // call waits up to 10 seconds and, having a nonzero wait, cannot defer again but ends in 409.
    if (stopping_wait == std::chrono::milliseconds(0) && !state.abort_handles->running(id))
      return http::defer_to(long_work::general(), http::OnLeave::Stop,
                            [&state, copy = std::make_shared<http::Request>(request)](std::stop_token) {
                              // Runs start_turn from the top on a copy of the request, which the
                              // shared pointer keeps alive, so caller and body are read again. The
                              // state is held by reference and has to outlive the deferred work.
                              return start_turn(state, *copy, kStoppingTurnWait);
                            });
    return http::Response::text(409, kTurnRunning);
  }
  bool spawned = false;
  // Gives the claim back on every early exit, be it a throw or a return, until spawned is set.
  // Without it a failed start would leave the conversation answering 409 from then on. The members
  // are references, so the guard must be declared after what they refer to.
  struct Release {
    const AppState& state;
    const Uuid& id;
    const std::stop_source& abort;
    const bool& spawned;
    ~Release() {
      if (!spawned) state.abort_handles->remove_if_same(id, abort);
    }
  } release{state, id, abort, spawned};

  auto conversation = take_state(state, *pool, id, caller.user_id);

  auto snapshot = res::load_conv_provider_snapshot(*pool, id, caller.user_id);
  auto provider = res::resolve_user_llm_with_snapshot(state.llm_sources(), caller, snapshot);
  std::vector<std::string> read_roots, write_roots;
  // With a gateway configured both lists stay empty, whatever folders the message names.
  if (!state.gateway) {
    read_roots = platform::path_scope::usable_roots(body.fs_roots);
    write_roots = platform::path_scope::usable_roots(body.fs_write_roots);
  }
  // The prompt the user saw while writing, read before an invoked protocol can start a walk.
  auto protocols = std::make_shared<zarvo_backend::agent::tools::protocols::SessionProtocolCursor>(pool);
  const auto prompt_on_show = protocols->current_prompt(caller.user_id, id);
  // The message's context (pinned files and folders, invocations, chunks, resolved changes)
  // joins the state here as synthetic tool calls.
  turns::inject_message_context(conversation, *pool, caller.user_id, body, read_roots,
                                zarvo_backend::agent::tools::protocols::SessionProtocolStarter());

  std::optional<std::string> shell;
  try {
    shell = services::user_agent_defaults_service::get_agent_shell(*pool, caller.user_id);
    // A blank setting counts as unset, and a failed look-up is treated the same way, so the turn
    // goes on without a chosen shell rather than being refused.
    if (shell && platform::text::trim(*shell).empty()) shell.reset();
  } catch (const std::exception&) {
    shell.reset();
  }
  zarvo_backend::agent::tool::ToolContext ctx;
  ctx.db = pool;
  ctx.user_id = caller.user_id;
  ctx.auto_approve = body.auto_approve;
  ctx.llm = provider;
  ctx.scope = conversation.scope;
  ctx.session_id = id;
  ctx.read_roots = read_roots;
  ctx.write_roots = write_roots;
  ctx.agent_shell = shell;
  ctx.error_log = zarvo_backend::agent::error_log::new_error_log();
  ctx.streams = state.streams;
  ctx.background_processes = state.background_processes;
  ctx.browser_sessions = state.browser_sessions;
  ctx.abort_handles = state.abort_handles;
  ctx.require_approval = true;
  ctx.protocols = std::move(protocols);
  ctx.protocol_prompt_on_show = prompt_on_show;

  bool local = false;
  // The provider kind stored in the conversation's snapshot decides; the user's current selection
  // counts only when the snapshot has none. A snapshot of another kind therefore gives false even
  // if the user's selection is local.
  if (snapshot.provider_kind) {
    local = *snapshot.provider_kind == "local";
  } else {
    local = services::local_provider_service::get_selection(*pool, caller.authenticated_user_id).use_local;
  }
  ctx.is_local = !state.gateway;  // the desktop: local-only tools are offered
  const auto& entry = snapshot.entry_point;
  const bool workflow =
      entry && (*entry == "delegated_task" || *entry == "file_batch_run" || *entry == "workflow_run");
  auto config =
      zarvo_backend::agent::loop_limits::resolve_loop_config(*pool, caller.user_id, {}, !local, workflow);
  config.context_window =
      res::resolve_context_window(*pool, caller, snapshot.cloud_provider, conversation.model,
                                  local ? std::optional<std::uint32_t>(config.context_window) : std::nullopt);

  // Started after the look-ups whose exceptions refuse the message, so those leave no stream
  // without a turn.
  auto stream = state.streams->start(id);
  std::optional<std::string> model_name;
  if (!conversation.model.empty()) {
    model_name = conversation.model;
  } else {
    try {
      model_name = res::default_model_for_user(*pool, caller.authenticated_user_id);
      if (model_name && model_name->empty()) model_name.reset();
    } catch (const std::exception&) {
    }
  }
  // Keeps its default value when there is no process gate or queueing fails; the turn is started
  // either way and receives it as it is.
  Uuid process_id;
  if (state.process_gate) {
    try {
      process_id = state.process_gate->enqueue(*pool, caller.user_id, gate::ProcessKind::Conversation, id,
                                               "Conversation \u00b7 " + id.str().substr(0, 8), model_name,
                                               std::nullopt);
    } catch (const std::exception& e) {
      log::warn(kChatTarget, "could not queue the turn of conversation {}: {}", id.str(), e.what());
    }
  }

  // Filled by position, so the order must follow the members of ChatTurn. conversation and ctx are
  // moved from and must not be read below, which is why the scope and the model name were taken
  // earlier.
  turns::ChatTurn turn{body.message,
                       turns::references_of(body),
                       std::move(conversation),
                       std::move(ctx),
                       config,
                       state.process_gate,
                       process_id,
                       pool,
                       state.interjection_channels,
                       provider,
                       id,
                       caller.user_id,
                       body.auto_continue};
  turns::start_chat_turn(std::move(turn), {stream, state.streams, state.abort_handles, abort});
  // Set only once start_chat_turn has returned: if it throws, the guard still frees the claim.
  // From here on the entry is left to the turn.
  spawned = true;
  // Begins at position 0, so events pushed between the start of the turn and this subscription are
  // included.
  return sse_of(streams::Subscription(stream, 0));
}

}  // namespace

http::Response send_message(const AppState& state, http::Request& request) {
  return start_turn(state, request, std::chrono::milliseconds(0));
}

http::Response subscribe_to_conversation(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  store::get_session(*state.pool, id, caller.user_id);
  // The Last-Event-ID header lets a reconnecting client name the last event it got. With nothing
  // to attach to, the answer is 204, which tells a browser's EventSource to stop reconnecting.
  auto subscription = state.streams->attach(id, request.header("last-event-id"));
  if (!subscription) return http::Response::empty(204);
  return sse_of(std::move(*subscription));
}

http::Response interject(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = http::read_json_body<json::value>(request.header("content-type"), request.body);
  const json::value* text_value = body.is_object() ? body.get_object().if_contains("text") : nullptr;
  if (!text_value)
    throw http::Rejection(422,
                          "Failed to deserialize the JSON body into the target type: missing field `text`");
  if (!text_value->is_string())
    throw http::Rejection(
        422,
        "Failed to deserialize the JSON body into the target type: text: invalid type, expected a string");
  store::get_session(*state.pool, id, caller.user_id);
  std::string text(platform::text::trim(std::string_view(text_value->get_string())));
  if (text.empty()) return http::Response::text(400, "text is empty");
  // Looked up before the insert, so that without a running turn no row is stored.
  auto sender = state.interjection_channels->get(id);
  if (!sender) return http::Response::text(409, kNoRunningTurn);
  json::array content{json::object{{"type", "text"}, {"text", text}}};
  // The row is stored first, because the turn is sent only its message_id. A NULL
  // delivered_iteration marks it as not yet taken in.
  auto row =
      state.pool
          ->exec(
              "INSERT INTO agent_messages (session_id, role, content, is_interjection, delivered_iteration) "
              "VALUES ($1, 'user', $2, TRUE, NULL) RETURNING *",
              {pg::uuid(id), pg::jsonb(json::serialize(content))})
          .maybe_one();
  // The table drops a copy of a user message of the last five seconds.
  if (!row) return http::Response::text(409, "duplicate of a message sent in the last 5 seconds");
  auto message_id = row->get<Uuid>("message_id");
  if (!sender->send(message_id)) {
    // The turn ended between the look-up and the send: nothing will take the message in.
    log::emit(log::Level::Warn, kChatTarget, "interjection refused: the turn's queue is closed",
              {log::str("message_id", message_id.str())});
    // Takes back the row stored above, as nothing will deliver it. The NULL condition spares a row
    // that is already marked as delivered.
    state.pool->exec("DELETE FROM agent_messages WHERE message_id = $1 AND delivered_iteration IS NULL",
                     {pg::uuid(message_id)});
    return http::Response::text(409, kNoRunningTurn);
  }
  // Announced only after the queue has accepted the id, so watchers are not shown an interjection
  // that was refused.
  state.streams->push_event(id, AgentEvent::InterjectionQueued{message_id, text});
  json::object answer;
  answer["message_id"] = message_id.str();
  answer["status"] = "queued";
  return http::Response::json(200, json::serialize(answer));
}

http::Response stop_conversation(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  store::get_session(*state.pool, id, caller.user_id);
  // The turn keeps its entry until it has stored what it finished and ended.
  if (state.abort_handles->request_stop(id)) {
    // The stopped turn takes no more interjections; one sent now is refused.
    state.interjection_channels->remove_conversation(id);
    // Wakes turns waiting at the gate, so one stopped while still queued can notice it without
    // waiting to be admitted.
    if (state.process_gate) state.process_gate->wake_all();
  }
  return http::Response::empty(204);
}

http::Response get_conversation(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(store::get_session_detail(*state.pool, id, caller.user_id));
}

namespace {

// An empty member means the column is left as it is, which keeps a missing field apart from an
// empty title or a false flag.
struct ConversationUpdate {
  std::optional<std::string> title;
  std::optional<bool> capture_snapshots;
};

// The body as an object of optional members or a two-element array (title, flag); null is
// absent.
ConversationUpdate read_update(const http::Request& request) {
  auto body = http::read_json_body<json::value>(request.header("content-type"), request.body);
  auto shape_error = [](const std::string& what) {
    return http::Rejection(422, "Failed to deserialize the JSON body into the target type: " + what);
  };
  const json::value* title = nullptr;
  const json::value* flag = nullptr;
  if (auto* o = body.if_object()) {
    title = o->if_contains("title");
    flag = o->if_contains("capture_snapshots");
  } else if (auto* a = body.if_array()) {
    // The array form has no names, so both places must be there: ["Notes", null] changes the title
    // alone, while ["Notes"] is refused with 422.
    if (a->size() != 2) throw shape_error("expected an array of 2 elements");
    title = &(*a)[0];
    flag = &(*a)[1];
  } else {
    throw shape_error("expected an object");
  }
  ConversationUpdate out;
  if (title && !title->is_null()) {
    if (!title->is_string()) throw shape_error("title: expected a string");
    out.title = std::string(title->get_string());
  }
  if (flag && !flag->is_null()) {
    if (!flag->is_bool()) throw shape_error("capture_snapshots: expected a boolean");
    out.capture_snapshots = flag->get_bool();
  }
  return out;
}

}  // namespace

http::Response update_conversation(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<platform::Uuid>(request.captures);
  // Reads and checks both members before the first UPDATE, so a flag of the wrong type cannot
  // leave a new title behind.
  auto update = read_update(request);
  // The user_id condition in each UPDATE is the ownership check. For another user's conversation
  // no row matches, nothing changes and the answer is still 204.
  if (update.title)
    state.pool->exec(
        "UPDATE agent_sessions SET title = $3, updated_at = now() WHERE session_id = $1 AND user_id = $2",
        {pg::uuid(id), pg::uuid(caller.user_id), pg::text(*update.title)});
  if (update.capture_snapshots)
    state.pool->exec(
        "UPDATE agent_sessions SET capture_snapshots = $3, updated_at = now() WHERE session_id = $1 AND "
        "user_id = $2",
        {pg::uuid(id), pg::uuid(caller.user_id), pg::boolean(*update.capture_snapshots)});
  return http::Response::empty(204);
}

http::Response delete_conversation(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<platform::Uuid>(request.captures);
  // The row is kept and only marked archived. The condition does not look at the status, so a
  // repeated delete matches again.
  auto archived = state.pool->exec(
      "UPDATE agent_sessions SET status = 'archived', updated_at = now() WHERE session_id = $1 AND user_id = "
      "$2",
      {pg::uuid(id), pg::uuid(caller.user_id)});
  // release_conversation checks no owner, so it may run only when the UPDATE has matched a row of
  // this caller. Otherwise a foreign id would end someone else's turn.
  if (archived.rows_affected() == 1) release_conversation(state, id);
  return http::Response::empty(204);
}

// Lets go of what the process holds for a conversation; the caller must have established
// ownership. request_stop only asks, so the turn may still be winding down while the rest is
// released. The registries tested for null are optional and skipped when absent. Background
// processes are stopped one by one, each named by its own id and the conversation's.
void release_conversation(const AppState& state, const Uuid& id) {
  if (state.abort_handles) state.abort_handles->request_stop(id);
  turns::get_conversation_store()->drop(id);
  if (state.mcp_pool) state.mcp_pool->release_conversation(id);
  if (state.browser_sessions) state.browser_sessions->end(id);
  if (state.background_processes)
    for (const auto& process : state.background_processes->list_for_session(id))
      state.background_processes->stop(process->id, id);
}

void register_chat_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/conversations/{id}", get_conversation);
  registry.add("PATCH", "/api/agent/conversations/{id}", update_conversation);
  registry.add("DELETE", "/api/agent/conversations/{id}", delete_conversation);
  registry.add("POST", "/api/agent/conversations/{id}/message", send_message);
  registry.add("GET", "/api/agent/conversations/{id}/stream", subscribe_to_conversation);
  registry.add("POST", "/api/agent/conversations/{id}/interject", interject);
  registry.add("POST", "/api/agent/conversations/{id}/stop", stop_conversation);
}

}  // namespace zarvo_backend::routes::agent
