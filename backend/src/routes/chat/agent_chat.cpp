#include "routes/chat/agent_chat.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <set>
#include <stop_token>
#include <thread>

#include "agent/loop/agentic_loop.hpp"
#include "agent/loop/error_log.hpp"
#include "agent/loop/loop_limits.hpp"
#include "agent/loop/recorder.hpp"
#include "agent/streams.hpp"
#include "agent/tool.hpp"
#include "agent/tools/protocols/protocol_cursor.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "models/agent.hpp"
#include "platform/http_rejection.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "platform/text.hpp"
#include "routes/chat/agent_message_context.hpp"
#include "routes/chat/agent_next_turn.hpp"
#include "routes/chat/agent_tool_calls.hpp"
#include "routes/conversations/conversation_store.hpp"
#include "routes/handler_support.hpp"
#include "routes/protocols/protocol_starter.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"

namespace zarvo_backend::routes::agent {

ZARVO_JSON_RECORD_IMPL(InvokedSymbol)
ZARVO_JSON_RECORD_IMPL(SendMessageRequest,
                       .defaults = {"fs_roots", "fs_write_roots", "pinned_file_paths",
                                    "pinned_directory_paths", "invoked_skill_name", "invoked_protocol_name",
                                    "invoked_entity_type_id", "invoked_row_id", "invoked_file_template_id",
                                    "invoked_workflow_id", "invoked_symbols", "attached_chunks",
                                    "auto_approve", "auto_continue", "resolved_change_ids",
                                    "resolved_command_ids"})

namespace http = platform::http;
namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace fs = std::filesystem;
namespace store = services::agent_session_service;
namespace res = services::llm_resolution;
namespace gate = services::process_gate;
namespace types = zarvo_backend::agent::types;
namespace streams = zarvo_backend::agent::streams;
using error::AppError;
using platform::Uuid;
using types::AgentEvent;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::routes::agent";
constexpr std::size_t kEventChannel = 256;
constexpr unsigned kMaxContinuations = 3;
constexpr const char* kTurnRunning = "a turn is already running \u2014 use POST /interject";
constexpr const char* kNoRunningTurn = "no running turn \u2014 use POST /message";
constexpr std::string_view kSaveFailed = "The conversation could not be saved: ";

void log_line(log::Level level, std::string text) {
  log::emit(level, kTarget, text);
}

}  // namespace

std::string generate_title_from_message(std::string_view message) {
  std::string_view text = platform::text::trim(message);
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r' && line.size() < text.size()) line.remove_suffix(1);
  if (line.size() < 61) return std::string(line);
  std::size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  std::string_view prefix = line.substr(0, cut);
  if (auto blank = prefix.rfind(' '); blank != std::string_view::npos) prefix = prefix.substr(0, blank);
  return std::string(prefix) + "...";
}

std::optional<json::value> build_user_message_references(const UserMessageReferences& r) {
  json::object o;
  auto strings = [](const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
  };
  if (!r.directory_paths.empty()) o["directory_paths"] = strings(r.directory_paths);
  if (!r.file_paths.empty()) o["file_paths"] = strings(r.file_paths);
  if (r.invoked_entity_type_id) o["invoked_entity_type_id"] = r.invoked_entity_type_id->str();
  if (r.invoked_file_template_id) o["invoked_file_template_id"] = r.invoked_file_template_id->str();
  if (r.invoked_protocol_name) o["invoked_protocol_name"] = *r.invoked_protocol_name;
  if (r.invoked_row_id) o["invoked_row_id"] = r.invoked_row_id->str();
  if (r.invoked_skill_name) o["invoked_skill_name"] = *r.invoked_skill_name;
  if (!r.invoked_symbols.empty()) {
    json::array a;
    for (const auto& s : r.invoked_symbols)
      a.push_back(json::object{{"file_path", s.file_path}, {"name", s.name}});
    o["invoked_symbols"] = std::move(a);
  }
  if (r.invoked_workflow_id) o["invoked_workflow_id"] = r.invoked_workflow_id->str();
  if (o.empty()) return std::nullopt;
  return json::value(std::move(o));
}

types::NextTurnSettings session_to_next_turn_settings(const models::agent::AgentSession& s) {
  types::NextTurnSettings out;
  out.pre_summary = s.pre_summary_text;
  out.user_summary = s.user_summary_text;
  out.final_summary_manual = s.final_summary_manual_text;
  out.pre_summary_anchor_message_id = s.pre_summary_anchor_message_id;
  out.final_summary_mode = types::final_summary_mode_from_text(s.final_summary_mode);
  out.default_n = s.next_turn_default_n < 0 ? 0 : static_cast<std::size_t>(s.next_turn_default_n);
  out.include_summary = s.next_turn_include_summary;
  out.include_pre_cut = s.next_turn_include_pre_cut_messages;
  return out;
}

std::vector<std::string> existing_absolute_folders(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    fs::path path(p);
    if (p.empty() || !path.is_absolute()) continue;
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec || !fs::is_directory(canonical, ec) || ec) continue;
    if (seen.insert(canonical.string()).second) out.push_back(canonical.string());
  }
  return out;
}

namespace {

// One run's events reach the forwarder through a channel of their own; the forwarder takes
// the runs' receivers in order from this queue and ends when the turn task drops its end.
using RunQueue = platform::UnboundedSender<platform::Receiver<AgentEvent>>;

struct TurnTask {
  std::string message;
  UserMessageReferences references;
  types::ConversationState state;
  zarvo_backend::agent::tool::ToolContext ctx;
  zarvo_backend::agent::loop_limits::LoopConfig config;
  std::shared_ptr<gate::ProcessGate> process_gate;
  Uuid process_id;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<InterjectionChannels> interjection_channels;
  res::ProviderHandle provider;
  RunQueue runs;
  Uuid conversation_id;
  Uuid user_id;
  bool auto_continue = false;
};

// A fresh event channel for the next run, its receiver queued for the forwarder.
types::EventSender next_run(RunQueue& runs) {
  auto [tx, rx] = platform::channel<AgentEvent>(kEventChannel);
  runs.send(std::move(rx));
  return std::move(tx);
}

// Stores the user message and its step, and names a conversation without a title. The
// message is appended to the transcript (numbered there, never taken for a duplicate of an
// earlier "continue"); none when it could not be stored, with the error sent to the client.
std::optional<Uuid> record_user_message(TurnTask& t, types::EventSender& events) {
  const std::string id = t.conversation_id.str();
  try {
    auto step = store::record_step(*t.pool, t.conversation_id, "user_message", {.content = t.message});
    if (auto refs = build_user_message_references(t.references)) {
      try {
        t.pool->exec("UPDATE agent_steps SET pinned_references = $2 WHERE step_id = $1",
                     {pg::uuid(step.step_id), pg::jsonb(json::serialize(*refs))});
      } catch (const std::exception& e) {
        log::warn(kTarget, "STEP_ATTACH_REFS_FAIL session={} step={} err={}", id, step.step_id.str(),
                  e.what());
      }
    }
  } catch (const std::exception& e) {
    log_line(log::Level::Error, "STEP_RECORD_FAIL user_message session=" + id + " err=" + e.what());
  }
  std::optional<Uuid> saved;
  try {
    json::array content{json::object{{"type", "text"}, {"text", t.message}}};
    saved = store::append_message(*t.pool, t.conversation_id, "user", content).message_id;
  } catch (const std::exception& e) {
    log_line(log::Level::Error, "save_message failed for session=" + id + " (user message): " + e.what());
    events.send(AgentEvent::Error{std::string(kSaveFailed) + e.what()});
    return std::nullopt;
  }
  try {
    auto row = t.pool
                   ->exec("SELECT * FROM agent_sessions WHERE session_id = $1 AND user_id = $2",
                          {pg::uuid(t.conversation_id), pg::uuid(t.user_id)})
                   .maybe_one();
    if (row) {
      auto title = row->get<std::optional<std::string>>("title");
      if (!title || title->empty())
        t.pool->exec(
            "UPDATE agent_sessions SET title = $3, updated_at = now() WHERE session_id = $1 AND user_id = $2",
            {pg::uuid(t.conversation_id), pg::uuid(t.user_id),
             pg::text(generate_title_from_message(t.message))});
    }
  } catch (const std::exception&) {
  }
  return saved;
}

// Stores the run's messages from `start` (up to `end`) in order; a failure reaches the client
// as an error event of its own run.
void store_run_messages(TurnTask& t, std::size_t start, std::size_t end) {
  auto failure = zarvo_backend::agent::recorder::persist_new_session_messages(*t.pool, t.state,
                                                                              t.conversation_id, start, end);
  if (!failure) return;
  auto events = next_run(t.runs);
  events.send(AgentEvent::Error{std::string(kSaveFailed) + *failure});
}

// Appends the drained interjections to the state; false when none was waiting.
bool deliver_late_interjections(TurnTask& t, platform::UnboundedReceiver<Uuid>& rx,
                                types::EventSender& events) {
  std::vector<Uuid> ids;
  while (auto id = rx.try_receive()) ids.push_back(*id);
  if (ids.empty()) return false;
  for (const auto& id : ids) {
    std::optional<models::agent::AgentMessage> row;
    try {
      row = store::fetch_interjection_by_id(*t.pool, id);
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kTarget, "auto-continuation: fetch failed; skipping",
                {log::str("message_id", id.str()), log::str("error", e.what())});
      continue;
    }
    if (!row) {
      log::emit(log::Level::Warn, kTarget, "auto-continuation: interjection row missing in DB; skipping",
                {log::str("message_id", id.str())});
      continue;
    }
    std::vector<zarvo_llm_core::types::ContentBlock> blocks;
    try {
      blocks = platform::json::read<std::vector<zarvo_llm_core::types::ContentBlock>>(row->content);
    } catch (const std::exception&) {
    }
    t.state.push_message_with_id({zarvo_llm_core::types::Role::User, std::move(blocks)}, std::nullopt, id);
    try {
      store::mark_interjection_delivered(*t.pool, id, 0);
    } catch (const std::exception&) {
    }
    events.send(AgentEvent::InterjectionDelivered{id, 0});
  }
  return true;
}

void run_turn_task(TurnTask t, std::stop_token stop) {
  const std::string id = t.conversation_id.str();
  std::optional<gate::ProcessPermit> permit;
  if (!t.process_id.is_nil()) {
    try {
      permit.emplace(t.process_gate->acquire_or_fail_unstarted(*t.pool, t.process_id, stop));
    } catch (const gate::AcquireCancelled&) {
      return;
    } catch (const std::exception& e) {
      log::warn(kTarget, "ProcessGate acquire failed for conversation {}: {}", id, e.what());
    }
  }
  if (stop.stop_requested()) return;
  types::EventSender events = next_run(t.runs);
  std::optional<Uuid> user_message_id;
  if (!t.auto_continue) {
    user_message_id = record_user_message(t, events);
    if (!user_message_id) return;
  }

  // The turn's interjection queue lives exactly as long as the turn: whatever way it ends,
  // a later interjection finds no queue and is told to send a message instead.
  const Uuid turn = Uuid::v4();
  auto [itx, irx] = platform::unbounded_channel<Uuid>();
  t.interjection_channels->insert(t.conversation_id, turn, std::move(itx));
  struct QueueRelease {
    InterjectionChannels& channels;
    const Uuid& conversation_id;
    const Uuid& turn;
    ~QueueRelease() { channels.remove(conversation_id, turn); }
  } queue_release{*t.interjection_channels, t.conversation_id, turn};
  std::optional<platform::UnboundedReceiver<Uuid>> interjections(std::move(irx));

  unsigned continuations = 0;
  std::optional<std::string> user_text;
  if (!t.auto_continue) user_text = t.message;
  std::size_t start = t.state.messages.size();
  bool first = true;
  while (true) {
    const auto input_before = t.state.total_input_tokens;
    const auto output_before = t.state.total_output_tokens;
    auto [state, back] = zarvo_backend::agent::agentic_loop::run_turn_owned(
        std::move(t.state), t.ctx, std::move(user_text), t.config, t.provider, std::move(events),
        std::move(interjections), stop);
    t.state = std::move(state);
    interjections = std::move(back);
    user_text.reset();
    if (first && user_message_id && start < t.state.message_ids.size() && !t.state.message_ids[start])
      t.state.message_ids[start] = user_message_id;
    first = false;
    if (stop.stop_requested()) {
      // What the stopped run finished is kept, up to its last answered tool call; the next
      // turn reads the conversation back from the store.
      store_run_messages(t, start, zarvo_backend::agent::recorder::answered_prefix_end(t.state, start));
      return;
    }
    store_run_messages(t, start, t.state.messages.size());
    try {
      store::update_session_tokens(*t.pool, t.conversation_id,
                                   static_cast<std::int32_t>(t.state.total_input_tokens - input_before),
                                   static_cast<std::int32_t>(t.state.total_output_tokens - output_before));
    } catch (const std::exception&) {
    }
    if (t.state.turn_outcome != types::TurnOutcome::Completed) break;
    if (continuations >= kMaxContinuations) {
      log::emit(log::Level::Info, kTarget,
                "auto-continuation cap (3) reached; pending Interjections left as undelivered",
                {log::str("conversation_id", id)});
      break;
    }
    start = t.state.messages.size();
    events = next_run(t.runs);
    if (!interjections) break;
    if (!deliver_late_interjections(t, *interjections, events)) {
      // The queue closes before the last look, so an interjection either arrives in time for
      // it or is refused; none is accepted and then left behind.
      t.interjection_channels->remove(t.conversation_id, turn);
      if (!deliver_late_interjections(t, *interjections, events)) break;
    }
    ++continuations;
  }
  t.interjection_channels->remove(t.conversation_id, turn);
  interjections.reset();
  get_conversation_store()->put(t.conversation_id, std::move(t.state));
}

struct Forwarder {
  platform::UnboundedReceiver<platform::Receiver<AgentEvent>> runs;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<streams::ConversationStream> stream;
  std::shared_ptr<streams::ConversationStreamRegistry> registry;
  std::shared_ptr<AbortHandles> abort_handles;
  std::stop_source abort;
  Uuid conversation_id;
};

void run_forwarder(Forwarder f) {
  zarvo_backend::agent::recorder::ToolTimer timer;
  while (auto run = f.runs.receive()) {
    while (auto event = run->receive()) {
      zarvo_backend::agent::recorder::record_event_step(*f.pool, *event, timer, f.conversation_id);
      f.stream->push(*event);
    }
  }
  f.abort_handles->remove_if_same(f.conversation_id, f.abort);
  f.registry->finish(f.conversation_id, f.stream);
}

}  // namespace

namespace {

// The conversation's working state for a new turn: the cached one, refreshed from its row,
// or one rebuilt from the stored conversation. Runs under the store's lock.
types::ConversationState take_state(pg::Pool& pool, const Uuid& id, const Uuid& user_id) {
  return get_conversation_store()->with_lock([&](ConversationStore::Map& map) {
    auto it = map.find(id);
    if (it != map.end()) {
      if (it->second.user_id != user_id) throw AppError::unauthorized("unauthorized");
      auto state = std::move(it->second);
      map.erase(it);
      auto session = models::agent::AgentSession::from_row(
          pool.exec("SELECT * FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)}).one());
      state.next_turn = session_to_next_turn_settings(session);
      state.enabled_tools = session.enabled_tools;
      state.active_mcp_servers = session.active_mcp_servers;
      auto overrides = store::load_message_overrides(pool, id);
      state.message_overrides = {overrides.begin(), overrides.end()};
      return state;
    }
    auto session = store::get_session(pool, id, user_id);
    auto messages = store::load_messages(pool, id);
    types::ConversationState state(user_id, session.system_prompt, scope_of_session(session), session.model);
    state.session_id = id;
    state.created_at = session.created_at;
    state.total_input_tokens = static_cast<std::uint32_t>(std::max(session.total_input_tokens, 0));
    state.total_output_tokens = static_cast<std::uint32_t>(std::max(session.total_output_tokens, 0));
    state.enabled_tools = session.enabled_tools;
    state.active_mcp_servers = session.active_mcp_servers;
    state.next_turn = session_to_next_turn_settings(session);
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

}  // namespace

http::Response send_message(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<SendMessageRequest>(request);

  auto conversation = take_state(*pool, id, caller.user_id);
  // One turn per conversation: the running one keeps its stream and its stop handle.
  std::stop_source abort;
  if (!state.abort_handles->try_insert(id, abort)) return http::Response::text(409, kTurnRunning);
  bool spawned = false;
  struct Release {
    const AppState& state;
    const Uuid& id;
    const std::stop_source& abort;
    const bool& spawned;
    ~Release() {
      if (!spawned) state.abort_handles->remove_if_same(id, abort);
    }
  } release{state, id, abort, spawned};

  auto snapshot = res::load_conv_provider_snapshot(*pool, id, caller.user_id);
  auto provider = res::resolve_user_llm_with_snapshot(state.llm_sources(), caller, snapshot);
  std::vector<std::string> read_roots, write_roots;
  if (!state.gateway) {
    read_roots = existing_absolute_folders(body.fs_roots);
    write_roots = existing_absolute_folders(body.fs_write_roots);
  }
  // The message's context (pinned files and folders, invocations, chunks, resolved changes)
  // joins the state here as synthetic tool calls.
  inject_message_context(conversation, *pool, caller.user_id, body, read_roots,
                         routes::protocols::SessionProtocolStarter());

  std::optional<std::string> shell;
  try {
    shell = services::user_agent_defaults_service::get_agent_shell(*pool, caller.user_id);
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
  ctx.require_approval = true;
  ctx.protocols = std::make_shared<zarvo_backend::agent::tools::protocols::SessionProtocolCursor>(pool);

  bool local = false;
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
  Uuid process_id;
  if (state.process_gate) {
    try {
      process_id = state.process_gate->enqueue(*pool, caller.user_id, gate::ProcessKind::Conversation, id,
                                               "Conversation \u00b7 " + id.str().substr(0, 8), model_name,
                                               std::nullopt);
    } catch (const std::exception& e) {
      log::warn(kTarget, "could not queue the turn of conversation {}: {}", id.str(), e.what());
    }
  }

  auto [runs_tx, runs_rx] = platform::unbounded_channel<platform::Receiver<AgentEvent>>();
  TurnTask task{body.message,
                {body.pinned_file_paths, body.pinned_directory_paths, body.invoked_symbols,
                 body.invoked_skill_name, body.invoked_protocol_name, body.invoked_row_id,
                 body.invoked_entity_type_id, body.invoked_file_template_id, body.invoked_workflow_id},
                std::move(conversation),
                std::move(ctx),
                config,
                state.process_gate,
                process_id,
                pool,
                state.interjection_channels,
                provider,
                std::move(runs_tx),
                id,
                caller.user_id,
                body.auto_continue};
  task.ctx.stop = abort.get_token();
  Forwarder forwarder{std::move(runs_rx), pool, stream, state.streams, state.abort_handles, abort, id};
  std::thread([t = std::move(task), token = abort.get_token()]() mutable {
    run_turn_task(std::move(t), token);
  }).detach();
  std::thread([f = std::move(forwarder)]() mutable { run_forwarder(std::move(f)); }).detach();
  spawned = true;
  return sse_of(streams::Subscription(stream, 0));
}

http::Response subscribe_to_conversation(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  store::get_session(*state.pool, id, caller.user_id);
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
  auto sender = state.interjection_channels->get(id);
  if (!sender) return http::Response::text(409, kNoRunningTurn);
  json::array content{json::object{{"type", "text"}, {"text", text}}};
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
    log::emit(log::Level::Warn, kTarget, "interjection refused: the turn's queue is closed",
              {log::str("message_id", message_id.str())});
    state.pool->exec("DELETE FROM agent_messages WHERE message_id = $1 AND delivered_iteration IS NULL",
                     {pg::uuid(message_id)});
    return http::Response::text(409, kNoRunningTurn);
  }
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
  if (auto source = state.abort_handles->take(id)) {
    // The stopped turn takes no more interjections; one sent now is refused.
    state.interjection_channels->remove_conversation(id);
    source->request_stop();
    if (state.process_gate) state.process_gate->wake_all();
  }
  return http::Response::empty(204);
}

http::Response get_conversation(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  models::agent::AgentSessionDetail detail;
  detail.session = store::get_session(*state.pool, id, caller.user_id);
  detail.messages = store::load_messages(*state.pool, id);
  auto usage = store::get_subagent_model_usage_for_sessions(*state.pool, {id});
  if (auto it = usage.find(id); it != usage.end()) detail.subagent_model_usage = std::move(it->second);
  return json_ok(detail);
}

namespace {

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
  auto update = read_update(request);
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
  auto archived = state.pool->exec(
      "UPDATE agent_sessions SET status = 'archived', updated_at = now() WHERE session_id = $1 AND user_id = "
      "$2",
      {pg::uuid(id), pg::uuid(caller.user_id)});
  if (archived.rows_affected() == 1) {
    get_conversation_store()->drop(id);
    if (state.mcp_pool) state.mcp_pool->release_conversation(id);
  }
  return http::Response::empty(204);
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
