#include "agent/turns/chat_turn.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <system_error>
#include <thread>

#include "abort_handles.hpp"
#include "agent/loop/agentic_loop.hpp"
#include "agent/loop/recorder.hpp"
#include "agent/streams.hpp"
#include "agent/turns/conversation_store.hpp"
#include "interjection_channels.hpp"
#include "platform/channel.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/processes/process_gate.hpp"

namespace zarvo_backend::agent::turns {

ZARVO_JSON_RECORD_IMPL(InvokedSymbol)
ZARVO_JSON_RECORD_IMPL(SendMessageRequest,
                       .defaults = {"fs_roots", "fs_write_roots", "pinned_file_paths",
                                    "pinned_directory_paths", "invoked_skill_name", "invoked_protocol_name",
                                    "invoked_entity_type_id", "invoked_row_id", "invoked_file_template_id",
                                    "invoked_workflow_id", "invoked_symbols", "attached_chunks",
                                    "auto_approve", "auto_continue", "resolved_change_ids",
                                    "resolved_command_ids"})

namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace store = services::agent_session_service;
namespace gate = services::process_gate;
using platform::Uuid;
using types::AgentEvent;

namespace {

constexpr std::string_view kChatTurnTarget = "zarvo_backend::agent::turns";
constexpr std::size_t kEventChannel = 256;
constexpr unsigned kMaxContinuations = 3;
constexpr std::string_view kSaveFailed = "The conversation could not be saved: ";

void log_line(log::Level level, std::string text) {
  log::emit(level, kChatTurnTarget, text);
}

}  // namespace

UserMessageReferences references_of(const SendMessageRequest& m) {
  return {m.pinned_file_paths,      m.pinned_directory_paths,   m.invoked_symbols,
          m.invoked_skill_name,     m.invoked_protocol_name,    m.invoked_row_id,
          m.invoked_entity_type_id, m.invoked_file_template_id, m.invoked_workflow_id};
}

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

namespace {

// One run's events reach the forwarder through a channel of their own; the forwarder takes
// the runs' receivers in order from this queue and ends when the turn task drops its end.
using RunQueue = platform::UnboundedSender<platform::Receiver<AgentEvent>>;

struct TurnTask : ChatTurn {
  RunQueue runs;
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
        log::warn(kChatTurnTarget, "STEP_ATTACH_REFS_FAIL session={} step={} err={}", id, step.step_id.str(),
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
  // One conditional statement: a rename that lands meanwhile is never overwritten.
  try {
    t.pool->exec(
        "UPDATE agent_sessions SET title = $3, updated_at = now() WHERE session_id = $1 AND user_id = $2 "
        "AND (title IS NULL OR title = '')",
        {pg::uuid(t.conversation_id), pg::uuid(t.user_id), pg::text(generate_title_from_message(t.message))});
  } catch (const std::exception&) {
  }
  return saved;
}

// Stores the run's messages from `start` (up to `end`) in order; a failure reaches the client
// as an error event of its own run.
void store_run_messages(TurnTask& t, std::size_t start, std::size_t end) {
  auto failure = recorder::persist_new_session_messages(*t.pool, t.state, t.conversation_id, start, end);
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
      log::emit(log::Level::Warn, kChatTurnTarget, "auto-continuation: fetch failed; skipping",
                {log::str("message_id", id.str()), log::str("error", e.what())});
      continue;
    }
    if (!row) {
      log::emit(log::Level::Warn, kChatTurnTarget,
                "auto-continuation: interjection row missing in DB; skipping",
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
      log::warn(kChatTurnTarget, "ProcessGate acquire failed for conversation {}: {}", id, e.what());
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
    auto [state, back] =
        agentic_loop::run_turn_owned(std::move(t.state), t.ctx, std::move(user_text), t.config, t.provider,
                                     std::move(events), std::move(interjections), stop);
    t.state = std::move(state);
    interjections = std::move(back);
    user_text.reset();
    if (first && user_message_id && start < t.state.message_ids.size() && !t.state.message_ids[start])
      t.state.message_ids[start] = user_message_id;
    first = false;
    if (stop.stop_requested()) {
      // What the stopped run finished is kept, up to its last answered tool call; the next
      // turn reads the conversation back from the store.
      store_run_messages(t, start, recorder::answered_prefix_end(t.state, start));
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
      log::emit(log::Level::Info, kChatTurnTarget,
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
  recorder::ToolTimer timer;
  // A `done` is held back until something follows it: the last one goes out only after the turn
  // task stored its messages, put the state back and dropped its end, and after the turn's guard
  // was released, so the next message sent on `done` always starts a turn of its own.
  std::optional<AgentEvent> held_done;
  while (auto run = f.runs.receive()) {
    while (auto event = run->receive()) {
      recorder::record_event_step(*f.pool, *event, timer, f.conversation_id);
      if (held_done) f.stream->push(*std::exchange(held_done, std::nullopt));
      if (event->get_if<AgentEvent::Done>()) {
        held_done = std::move(*event);
        continue;
      }
      f.stream->push(*event);
    }
  }
  f.abort_handles->remove_if_same(f.conversation_id, f.abort);
  if (held_done) f.stream->push(*held_done);
  f.registry->finish(f.conversation_id, f.stream);
}

}  // namespace

void start_chat_turn(ChatTurn turn, ChatTurnStream out) {
  auto [runs_tx, runs_rx] = platform::unbounded_channel<platform::Receiver<AgentEvent>>();
  const Uuid conversation_id = turn.conversation_id;
  auto pool = turn.pool;
  TurnTask task{std::move(turn), std::move(runs_tx)};
  task.ctx.stop = out.abort.get_token();
  const auto abort_handles = out.abort_handles;
  const auto turn_pool = task.pool;
  const Uuid process_id = task.process_id;
  Forwarder forwarder{
      std::move(runs_rx),           std::move(pool), std::move(out.stream), std::move(out.registry),
      std::move(out.abort_handles), out.abort,       conversation_id};
  // The forwarder first: when the turn's thread cannot start, the turn task goes with it, its end
  // of the runs queue closes and the forwarder releases the guard and ends the stream.
  try {
    platform::spawn_detached([f = std::move(forwarder)]() mutable { run_forwarder(std::move(f)); });
  } catch (const std::system_error&) {
    abort_handles->remove_if_same(conversation_id, out.abort);
    if (!process_id.is_nil()) gate::fail_queued_process(*turn_pool, process_id, "The turn could not start");
    throw;
  }
  try {
    platform::spawn_detached([t = std::move(task), token = out.abort.get_token()]() mutable {
      run_turn_task(std::move(t), token);
    });
  } catch (const std::system_error&) {
    if (!process_id.is_nil()) gate::fail_queued_process(*turn_pool, process_id, "The turn could not start");
    throw;
  }
}

}  // namespace zarvo_backend::agent::turns
