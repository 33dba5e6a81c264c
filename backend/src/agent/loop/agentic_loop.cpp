/*
 * Drives one user turn: asks the model, streams its answer, runs the tool calls in it and asks
 * again until an answer without calls, a cap, a cut-off stream or a pending approval ends it.
 * run_turn builds a Turn, whose run() repeats iterate(); that hands over to tool_branch or
 * answer_branch, which decide whether to go on. The history lives in the caller's
 * ConversationState, while counters and one-shot gates live in the Turn. Tool results enter the
 * history before any nudge of the same iteration. A stop request travels as an exception from
 * send() or check_stop().
 */
#include "agent/loop/agentic_loop.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "agent/blob_store.hpp"
#include "agent/context/context_assembly.hpp"
#include "agent/context/context_blocks.hpp"
#include "agent/context/history_view.hpp"
#include "agent/loop/error_log.hpp"
#include "agent/loop/loop_log.hpp"
#include "agent/loop/token_stats.hpp"
#include "agent/loop/turn_context.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"
#include "services/conversations/agent_iteration_snapshot_service.hpp"
#include "services/conversations/checklist_service.hpp"
#include "services/llm/model_registry_service.hpp"

namespace zarvo_backend::agent::agentic_loop {

namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace llm = zarvo_llm_core::types;
namespace snapshots = services::agent_iteration_snapshot_service;
using types::AgentEvent;
using types::TurnOutcome;

namespace {

constexpr std::string_view kLoop = "zarvo_backend::agent::loop";
constexpr std::string_view kSnapshots = "zarvo_backend::agent::snapshots";
constexpr std::string_view kHandles = "zarvo_backend::agent::handles";
// How many of the latest tool-running iterations stuck_cap_reached looks at. Iterations without
// calls add no record, so the heuristic can fire at the fifth tool-running iteration at the
// earliest.
constexpr std::size_t kStuckWindow = 5;

// Each call to one of these counts toward the stuck heuristic, whether it succeeded or not.
constexpr std::string_view kResearchTools[] = {
    "grep",       "fetch_url",   "list_rows",       "web_search",
    "rag_search", "search_rows", "fulltext_search", "read_tool_result"};
// A single call to one of these inside the window silences the stuck heuristic, even if that call
// failed, because the count goes by name alone.
constexpr std::string_view kMutatingTools[] = {"create_row",          "update_row", "add_column",
                                               "write_file",          "edit_file",  "create_entity_type",
                                               "add_reference_column"};

template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The test subtracts from the limit instead of adding first, so it cannot wrap itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint32_t to_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// Clamps for the signed snapshot fields: 3,000,000,000 becomes 2,147,483,647 rather than a
// negative number.
std::int32_t to_i32(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(v);
}

std::string compact(const json::value& v) {
  return json::serialize(v);
}

// The input as compact JSON with object members in name order.
std::string sorted_compact(const json::value& v) {
  // The sort works in place, hence the copy. {"b":1,"a":2} and {"a":2,"b":1} give the same text,
  // so a repeated call is recognised even when its members come in another order.
  json::value copy = v;
  platform::json::sort_keys(copy);
  return json::serialize(copy);
}

// 1,250,000 gives "1.2500"; amounts under 50 micro-dollars print as "0.0000".
std::string micro_usd_text(std::uint64_t micro) {
  return fmt::format("{:.4f}", static_cast<double>(micro) / 1'000'000.0);
}

// Thrown when the turn's task was asked to stop: the turn unwinds without its end steps.
struct TurnStopped {};

// Token counts, used both for a single iteration and for the sum over the turn.
struct Usage {
  std::uint32_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
};

// A call whose arguments arrived whole, held until the stream has ended. The id is the one from
// unique_call_id, so it matches the ToolUse block in the history.
struct PendingCall {
  std::string id;
  std::string name;
  json::value input;
};

// Everything one turn keeps between its iterations.
class Turn {
 public:
  // The registry, state, config and context are kept by reference and must outlive the Turn. The
  // event sender is moved into shared ownership because the context of each tool call gets a hold
  // on it too.
  Turn(std::optional<std::string> user_text,
       std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
       const registry::ToolRegistry& registry, types::ConversationState& state,
       const loop_limits::LoopConfig& config, const tool::ToolContext& ctx, types::EventSender events,
       platform::UnboundedReceiver<platform::Uuid>* interjections, std::stop_token stop)
      : user_text_(std::move(user_text)),
        provider_(std::move(provider)),
        registry_(registry),
        state_(state),
        config_(config),
        ctx_(ctx),
        events_(std::make_shared<types::EventSender>(std::move(events))),
        interjections_(interjections),
        stop_(std::move(stop)) {}

  void run();

 private:
  // Continue asks for another model request; End leaves the loop in run(), after which finish()
  // still runs.
  enum class Next { Continue, End };

  // Any event sent can unwind the turn, so code placed after a send may not run. State that must
  // survive a stop has to be written before it.
  void send(AgentEvent event) {
    if (events_->send_or_stop(std::move(event), stop_) == types::EventSender::Outcome::Stopped)
      throw TurnStopped{};
  }
  // For places where a blocking step may have come back early because of the stop token, which its
  // return value alone does not tell.
  void check_stop() const {
    if (stop_.stop_requested()) throw TurnStopped{};
  }
  // Speaks to the model only, as no event goes out. The message carries the iteration number,
  // which keeps it from being taken for the cache checkpoint in iterate().
  void nudge(std::string text, std::uint32_t iteration) {
    state_.push_message(llm::Message::user(text), iteration);
  }

  Next iterate(std::uint32_t iteration);
  // `id`, or, when the conversation has a call of that id already, the first free `id_<n>`.
  std::string unique_call_id(const std::string& id) {
    // With "call_0" already taken, the next "call_0" becomes "call_0_2" and the one after it
    // "call_0_3". The result is recorded at once, so two equal ids within one answer are told
    // apart as well.
    std::string out = id;
    for (unsigned n = 2; call_ids_.contains(out); ++n) out = fmt::format("{}_{}", id, n);
    call_ids_.insert(out);
    return out;
  }
  bool spend_cap_tripped(std::uint32_t iteration);
  Next tool_branch(std::uint32_t iteration, std::vector<PendingCall> calls, const Usage& usage,
                   std::uint64_t reasoning_chars);
  Next answer_branch(std::uint32_t iteration, const Usage& usage);
  bool try_protocol_rescue(std::uint32_t iteration);
  llm::ContentBlock execute_call(std::uint32_t iteration, const PendingCall& call,
                                 std::uint64_t& handle_bytes_saved, std::uint64_t& delegation_bytes_saved);
  void checklist_gate(std::uint32_t iteration);
  bool stuck_cap_reached(std::uint32_t iteration);
  bool same_input_cap_reached(std::uint32_t iteration, const std::vector<PendingCall>& calls);
  void finish();
  void send_turn_complete(std::uint32_t iteration, const Usage& usage) {
    send(AgentEvent::TurnComplete{iteration, usage.input, usage.output, usage.cache_creation,
                                  usage.cache_read});
  }

  // Absent when the turn starts without a new message. It is kept after being pushed because
  // try_protocol_rescue may submit it as the answer.
  std::optional<std::string> user_text_;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider_;
  const registry::ToolRegistry& registry_;
  types::ConversationState& state_;
  const loop_limits::LoopConfig& config_;
  const tool::ToolContext& ctx_;
  std::shared_ptr<types::EventSender> events_;
  // May be null, in which case no interjections are looked for.
  platform::UnboundedReceiver<platform::Uuid>* interjections_;
  std::stop_token stop_;

  // True only when the context has both a session id and a database, so the snapshot code in
  // iterate() dereferences them without testing again.
  bool capture_ = false;
  // Ties the snapshots of all iterations of this turn together.
  platform::Uuid turn_id_ = platform::Uuid::v4();
  std::vector<llm::ToolDefinition> tool_definitions_;
  // Sizes of the registry's own definitions (compaction's budget) and of the turn's.
  std::uint64_t registry_tool_chars_ = 0;
  std::uint64_t tool_chars_ = 0;
  std::map<std::string, std::uint8_t> collapse_policies_;
  Usage totals_;
  std::optional<std::string> last_stop_text_;
  // Stays Unfinished when the turn ends at the iteration limit, on a cut-off answer or on a
  // pending approval, since those paths do not set it.
  TurnOutcome outcome_ = TurnOutcome::Unfinished;
  std::uint64_t total_collapsed_chars_ = 0;
  std::uint64_t read_result_calls_ = 0;
  // Only ever grows during a turn: progress between two strikes does not take the first one back.
  std::uint32_t stuck_strikes_ = 0;
  // Counts iterations whose calls all failed, not single calls. It returns to zero on any success
  // and when the hint falls due.
  std::uint32_t error_streak_ = 0;
  // The tool the streak is about, set while the failing iterations make one call each; empty after
  // a failing iteration with several calls.
  std::optional<std::string> streak_tool_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> same_input_counts_;
  // One record per iteration that ran tools and did not end on a pending approval, oldest first.
  std::vector<IterationStats> history_;
  // Paths of edits that succeeded. One path is enough for the verify gate, two for the checklist
  // gate.
  std::set<std::string> distinct_paths_;
  // Set once the gate has been evaluated, whether or not it nudged; checklist_nudged_ below says
  // whether it did.
  bool checklist_gate_fired_ = false;
  bool checklist_nudged_ = false;
  bool checklist_item_followed_ = false;
  bool verify_edits_called_ = false;
  bool verify_gate_fired_ = false;
  // Set by the model's own attempt, even a failed one, and by the rescue, so there is at most one
  // rescue per turn and none after the model has tried.
  bool submit_answer_called_ = false;
  // Every tool-call id of the conversation, so that a repeated id (a service that numbers the
  // calls of each answer from zero) is renamed before it enters the history.
  std::set<std::string> call_ids_;
  // The calls of this iteration that the answer cut off before their arguments were whole.
  std::vector<std::string> dropped_calls_;
};

void Turn::run() {
  state_.mark_turn_start();
  for (const auto& message : state_.messages)
    for (const auto& block : message.content)
      if (const auto* use = block.get_if<llm::ContentBlock::ToolUse>()) call_ids_.insert(use->id);
  // Pushed without an iteration number; iterate() finds the cache checkpoint by looking for the
  // last message that has none.
  if (user_text_) state_.push_message(llm::Message::user(*user_text_), std::nullopt);
  if (ctx_.session_id && ctx_.db)
    capture_ = snapshots::capture_enabled_for_session(*ctx_.db, *ctx_.session_id);
  tool_definitions_ = registry_.definitions();
  registry_tool_chars_ = tool_definitions_chars(tool_definitions_);
  // Changes this turn's copy of the definitions, which is why their size is measured once before
  // and once after it.
  inject_persona_enum_into_delegation_tools(tool_definitions_, ctx_.db.get(), ctx_.user_id);
  tool_chars_ = tool_definitions_chars(tool_definitions_);
  // Every context block is sent whole: they are rebuilt each iteration, and their
  // placeholder would point at a tool that does not exist.
  collapse_policies_ = registry_.collapse_policies();
  for (auto name : context_blocks::kBlockNames) collapse_policies_[std::string(name)] = 1;

  // Numbering starts at 1, so the last permitted iteration equals max_iterations, which
  // tool_branch relies on. With a limit of zero no request is made, yet finish() still reports the
  // turn.
  for (std::uint32_t iteration = 1; iteration <= config_.max_iterations; ++iteration) {
    if (iterate(iteration) == Next::End) break;
    // Without this, the largest possible limit would let the counter wrap to 0 and the loop
    // condition would hold forever.
    if (iteration == std::numeric_limits<std::uint32_t>::max()) break;
  }
  finish();
}

// Performs one request and its consequences in a fixed order: shrink the history, take in
// interjections, build and measure the request, stream the answer, count its tokens, test the
// caps, store the answer, then branch. Totals come before the caps so that the current request
// counts, and the answer is stored before its tool results so that the two stay adjacent.
Turn::Next Turn::iterate(std::uint32_t iteration) {
  auto context = maybe_compact(
      state_, *provider_, registry_tool_chars_, config_, ctx_.db.get(),
      [this](AgentEvent e) { send(std::move(e)); }, stop_);
  // A stop noticed here leaves waiting interjections in their queue instead of moving them into a
  // turn that will not answer them.
  check_stop();
  // Taken after compaction, which is handed the state and may change it, so that a difference
  // below can only come from interjections.
  const std::size_t before_interjections = state_.messages.size();
  if (interjections_)
    deliver_interjections(state_, *interjections_, ctx_.db.get(), iteration,
                          [this](AgentEvent e) { send(std::move(e)); });

  // The messages of this request: assembled from the state (compaction's assembly serves
  // when no interjection came in since), the context blocks in front, old tool traffic
  // collapsed.
  if (state_.messages.size() != before_interjections) {
    context = context_assembly::assemble_next_turn_context(
        context_assembly::input_from_state(state_, completed_overrides(state_), tool_chars_));
  } else {
    // Compaction measured the registry's definitions; the request carries the turn's.
    context.tools_tokens = to_u32(token_stats::estimate_tokens(tool_chars_));
    // One operand is widened to 64 bits first, so the sum cannot wrap before to_u32 clamps it.
    context.estimated_tokens =
        to_u32(std::uint64_t{context.system_prompt_tokens} + context.tools_tokens + context.messages_tokens);
  }
  // Must precede both the collapse and the choice of cache indexes, because blocks put in front
  // shift the position of the other messages.
  context_blocks::add_context_blocks(context, ctx_);
  auto collapsed = history_view::build_collapsed_messages(context.messages, context.message_iterations,
                                                          iteration, config_.collapse_keep_iterations,
                                                          config_.collapse_min_bytes, collapse_policies_);
  total_collapsed_chars_ = saturating_add(total_collapsed_chars_, collapsed.collapsed_chars);

  llm::CompletionRequest request;
  request.system = state_.system_prompt;
  if (ctx_.session_id && ctx_.protocols) {
    // Appended to the request's own copy of the system prompt and not to state_, so each iteration
    // carries one current reminder instead of a growing pile of old ones.
    if (auto reminder = ctx_.protocols->cursor_reminder(ctx_.user_id, *ctx_.session_id))
      *request.system +=
          "\n\n--- Protocol cursor (rebuilt each turn — supersedes message history) ---\n" + *reminder;
  }
  request.messages = std::move(collapsed.messages);
  request.tools = tool_definitions_;
  request.max_tokens = config_.max_tokens;
  if (!state_.model.empty()) request.model = state_.model;
  // The marks come from the context but the messages from its collapsed copy, so the indexes below
  // are right only while collapsing keeps the number and order of messages.
  const auto& marks = context.message_iterations;
  // Finds the last message from before this turn's loop. With marks {none, none, 1, 1, 2} in
  // iteration 3, this index is 1 and the within-turn index below is 4. The countdown form also
  // copes with an empty list, where no index is set.
  for (std::size_t i = marks.size(); i-- > 0;) {
    if (!marks[i]) {
      request.cache_checkpoint_index = i;
      break;
    }
  }
  // The first iteration has no earlier one to reuse. Messages marked with the current iteration
  // are passed over, as no earlier request contained them.
  if (iteration >= 2) {
    for (std::size_t i = marks.size(); i-- > 0;) {
      if (marks[i] && *marks[i] < iteration) {
        request.within_turn_cache_index = i;
        break;
      }
    }
  }

  // Measured after the reminder, the blocks and the collapse, so the figures describe what is
  // really sent. It has to happen before the request is moved into the stream.
  auto sizes = token_stats::RequestSizeBreakdown::measure(request.system, request.tools, request.messages);
  log::emit(log::Level::Info, kTokens, "outgoing LLM request",
            {num("iteration", iteration), num("system_chars", sizes.system_chars),
             num("tool_count", sizes.tool_count), num("tool_chars", sizes.tool_chars),
             num("message_count", sizes.message_count), num("message_chars", sizes.message_chars),
             num("total_chars", sizes.total_chars()),
             num("estimated_tokens", token_stats::estimate_tokens(sizes.total_chars())),
             num("collapsed_tool_result_blocks", collapsed.collapsed_blocks),
             num("collapsed_tool_result_chars", collapsed.collapsed_chars)});

  // Keeps a missing index apart from index 0, which is a valid position.
  auto index_i32 = [](const std::optional<std::uint64_t>& v) -> std::optional<std::int32_t> {
    if (!v) return std::nullopt;
    return to_i32(*v);
  };
  std::optional<platform::Uuid> snapshot_id;
  if (capture_) {
    snapshots::PreCallSnapshot s;
    s.session_id = *ctx_.session_id;
    s.turn_id = turn_id_;
    s.iteration = to_i32(iteration);
    s.model = state_.model;
    s.system_prompt = request.system.value_or("");
    // The snapshot only points at the request's messages and tools, so it must be inserted before
    // the request is moved away below.
    s.messages = &request.messages;
    s.tools = &request.tools;
    s.cache_checkpoint_index = index_i32(request.cache_checkpoint_index);
    s.within_turn_cache_index = index_i32(request.within_turn_cache_index);
    s.est_system_tokens = to_i32(token_stats::estimate_tokens(sizes.system_chars));
    s.est_tools_tokens = to_i32(token_stats::estimate_tokens(sizes.tool_chars));
    s.est_messages_tokens = to_i32(token_stats::estimate_tokens(sizes.message_chars));
    s.est_total_tokens = to_i32(token_stats::estimate_tokens(sizes.total_chars()));
    s.collapsed_blocks = to_i32(collapsed.collapsed_blocks);
    s.collapsed_chars = to_i32(collapsed.collapsed_chars);
    try {
      // If this throws, snapshot_id stays empty; both snapshot events and the later update are
      // then skipped while the turn itself goes on.
      snapshot_id = snapshots::insert_pre_call(*ctx_.db, s);
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kSnapshots,
                "snapshot pre-call insert failed; iteration will be invisible to inspector",
                {log::str("error", e.what()), num("iteration", iteration)});
    }
    if (snapshot_id) {
      // The casts lose nothing, since to_i32 yields values from 0 upwards.
      send(AgentEvent::ContextSnapshot{
          *snapshot_id, turn_id_, iteration, static_cast<std::uint32_t>(s.est_total_tokens),
          static_cast<std::uint32_t>(s.est_system_tokens), static_cast<std::uint32_t>(s.est_tools_tokens),
          static_cast<std::uint32_t>(s.est_messages_tokens), to_u32(request.messages.size()),
          to_u32(collapsed.collapsed_blocks), s.cache_checkpoint_index, s.within_turn_cache_index});
    }
  }

  // The stream.
  std::string text, thinking;
  std::optional<std::string> signature;
  std::uint64_t reasoning_chars = 0;
  std::vector<llm::ContentBlock> content;
  std::vector<PendingCall> calls;
  Usage usage;
  // The default does not prove that the model finished; `stopped` tells whether a reason really
  // arrived.
  llm::StopReason stop_reason = llm::StopReason::EndTurn;
  bool stopped = false, failed = false;
  std::vector<std::pair<std::string, std::string>> started;  // (id, name) of each call begun
  std::set<std::string> completed;
  // Turns the text gathered so far into blocks, thinking before text. Both buffers are emptied by
  // the exchange, so a flush with nothing new adds nothing.
  auto flush = [&] {
    if (!thinking.empty())
      content.emplace_back(llm::ContentBlock::Thinking{std::exchange(thinking, {}), signature});
    if (!text.empty()) content.emplace_back(llm::ContentBlock::Text{std::exchange(text, {})});
  };

  auto stream = provider_->stream_conversation(std::move(request));
  while (true) {
    auto item = stream.next(stop_);
    // An empty item means either the end of the stream or a stop request, and check_stop() tells
    // the two apart. Without it, a stopped turn would be handled as a cut-off answer.
    if (!item) {
      check_stop();
      break;
    }
    if (auto* error = std::get_if<zarvo_llm_core::provider::LlmError>(&*item)) {
      log::emit(log::Level::Warn, kLoop,
                "LLM stream returned error; ending iteration without assistant message",
                {num("iteration", iteration), log::str("error", error->text())});
      send(AgentEvent::Error{error->text()});
      // Keeps the `cut` test below from reporting the same break a second time. Text and whole
      // calls received before the error are still used.
      failed = true;
      break;
    }
    const auto& event = std::get<llm::StreamEvent>(*item);
    if (auto* e = event.get_if<llm::StreamEvent::TextDelta>()) {
      text += e->text;
      send(AgentEvent::TextDelta{e->text, iteration});
    } else if (auto* e = event.get_if<llm::StreamEvent::ThinkingDelta>()) {
      thinking += e->text;
      reasoning_chars = saturating_add(reasoning_chars, e->text.size());
      if (e->signature) signature = e->signature;
      send(AgentEvent::ThinkingDelta{e->text, iteration});
    } else if (auto* e = event.get_if<llm::StreamEvent::ToolUseStart>()) {
      // Only noted here. A start that no completion follows is reported as dropped after the
      // stream.
      started.emplace_back(e->id, e->name);
    } else if (auto* e = event.get_if<llm::StreamEvent::ToolUseComplete>()) {
      // Text that came before the call must stand before it in the message, so the buffers are
      // emptied first.
      flush();
      // Recorded under the stream's own id, not the renamed one, because `started` holds that id
      // too; otherwise a renamed call would run and also be reported as dropped.
      completed.insert(e->id);
      std::string id = unique_call_id(e->id);
      content.emplace_back(llm::ContentBlock::ToolUse{id, e->name, e->input});
      calls.push_back({std::move(id), e->name, e->input});
    } else if (auto* e = event.get_if<llm::StreamEvent::Usage>()) {
      // Replaces the figures of an earlier usage event instead of adding to them, so the last
      // event of the stream stands for the iteration.
      usage = {e->input_tokens, e->output_tokens, e->cache_creation_input_tokens, e->cache_read_input_tokens};
    } else if (auto* e = event.get_if<llm::StreamEvent::Stop>()) {
      stop_reason = e->reason;
      stopped = true;
    } else if (event.get_if<llm::StreamEvent::Done>()) {
      break;
    }
  }
  flush();
  totals_.input += usage.input;
  totals_.output += usage.output;
  totals_.cache_creation += usage.cache_creation;
  totals_.cache_read += usage.cache_read;

  // Tested before the answer enters the history and before its calls run, so a tripped cap leaves
  // no call in the history without a result.
  if (spend_cap_tripped(iteration)) {
    outcome_ = TurnOutcome::SpendCap;
    return Next::End;
  }

  const std::string stop_text(types::stop_reason_text(stop_reason));
  if (snapshot_id) {
    send(AgentEvent::ContextSnapshotComplete{*snapshot_id, iteration, usage.input, usage.output,
                                             usage.cache_creation, usage.cache_read, stop_text});
    // The task may outlive the Turn, so it captures values and its own hold on the pool, never
    // `this`. It catches its own exceptions, since nobody waits for it.
    platform::spawn_detached([pool = ctx_.db, id = *snapshot_id, usage, stop_text] {
      try {
        snapshots::complete_post_call(
            *pool, id, {usage.input, usage.output, usage.cache_creation, usage.cache_read}, stop_text);
      } catch (const std::exception& e) {
        log::emit(log::Level::Warn, kSnapshots, "snapshot post-call update failed",
                  {log::str("error", e.what()), log::display("snapshot_id", id.str())});
      }
    });
  }

  log::emit(log::Level::Info, kTokens, "iteration usage",
            {num("iteration", iteration), num("fresh_input_tokens", usage.input),
             num("output_tokens", usage.output), num("cache_creation_tokens", usage.cache_creation),
             num("cache_read_tokens", usage.cache_read)});
  last_stop_text_ = stop_text;
  if (usage.output == 0) {
    log::emit(
        log::Level::Warn, kLoop, "LLM iteration returned 0 output tokens — empty assistant response",
        {num("iteration", iteration), log::str("model", state_.model), log::str("stop_reason", stop_text),
         num("input_tokens", usage.input), num("cache_read_tokens", usage.cache_read)});
  }
  // An answer whose stream ended without an error and without saying why it stopped was cut
  // off on the way (a server that died, a connection closed early): its text is kept as the
  // partial answer it is, calls it may have begun are not run, and the turn ends.
  const bool cut = !failed && !stopped;
  if (cut) {
    // The calls are taken out of the message as well as out of the list, since a call kept in the
    // history would never get a result.
    std::erase_if(content, [](const llm::ContentBlock& b) { return b.get_if<llm::ContentBlock::ToolUse>(); });
    calls.clear();
  }
  // An answer with no blocks is not stored, which keeps empty assistant messages out of later
  // requests.
  if (!content.empty()) state_.push_message({llm::Role::Assistant, std::move(content)}, iteration);
  if (cut) {
    log::emit(log::Level::Warn, kLoop, "LLM stream ended without a finish reason; the answer was cut off",
              {num("iteration", iteration), num("output_tokens", usage.output)});
    send(AgentEvent::Error{"The model's answer was cut off"});
    return Next::End;
  }
  // Holds names for this iteration only. tool_branch passes them on to the model, while the event
  // below tells the user.
  dropped_calls_.clear();
  for (const auto& [id, name] : started) {
    if (completed.contains(id)) continue;
    dropped_calls_.push_back(name);
    log::emit(log::Level::Warn, kLoop, "tool call dropped: its arguments were cut off",
              {num("iteration", iteration), log::str("tool", name), log::str("tool_call_id", id)});
    send(AgentEvent::Error{fmt::format(
        "The model's call to `{}` was cut off before its arguments were complete and was not run", name)});
  }

  // This switch only reports; it does not steer. Whatever the reason, control goes on to the
  // choice between the two branches below.
  switch (stop_reason) {
    case llm::StopReason::Timeout:
      send(
          AgentEvent::Error{"LLM stream timed out — response is incomplete. Any partial output above was "
                            "captured; the model may still "
                            "be generating on the provider side."});
      break;
    case llm::StopReason::MaxTokens:
      if (usage.output == 0) {
        send(
            AgentEvent::Error{fmt::format("LLM iteration {} hit `max_tokens` with zero output — the prompt "
                                          "({} input tokens) consumed the entire "
                                          "context window, leaving no room for a response. Reduce input size "
                                          "or raise `num_ctx` on the model.",
                                          iteration, usage.input)});
      } else if (!calls.empty()) {
        log::emit(log::Level::Warn, kLoop,
                  "LLM iteration hit `max_tokens` mid-turn with tool calls present; the final tool call's "
                  "arguments "
                  "may have been truncated and dropped. Consider raising `max_tokens` for tool-heavy turns.",
                  {num("iteration", iteration), num("output_tokens", usage.output),
                   num("tool_calls", calls.size())});
      }
      break;
    case llm::StopReason::Error:
      send(
          AgentEvent::Error{fmt::format("LLM iteration {} ended with an unrecognized finish_reason (often "
                                        "`content_filter`, a provider-side policy "
                                        "block, or an error chunk). Output: {} tokens.",
                                        iteration, usage.output)});
      break;
    default:
      break;
  }

  // The completed calls run whatever the finish reason says ("stop" and "length" close calls
  // too): a call left unanswered would make every later request of the conversation invalid.
  if (!calls.empty()) return tool_branch(iteration, std::move(calls), usage, reasoning_chars);
  return answer_branch(iteration, usage);
}

// Compares the turn's running totals with three independent caps: input tokens, input plus output,
// and cost. A cap of 0 is switched off, and reaching a cap exactly is still allowed: with a limit
// of 100,000 input tokens, 100,001 trips it. Cost comes last because it may need a database
// lookup. On a trip the user is told here, and the caller sets the outcome.
bool Turn::spend_cap_tripped(std::uint32_t iteration) {
  if (config_.max_input_tokens != 0 && totals_.input > config_.max_input_tokens) {
    log::emit(log::Level::Warn, kLoop, "input token cap exceeded; aborting turn",
              {num("iteration", iteration), num("total_input_tokens", totals_.input),
               num("max_input_tokens", config_.max_input_tokens)});
    send(AgentEvent::Error{
        fmt::format("Spend cap reached: {} input tokens exceeds the limit of {} input tokens.", totals_.input,
                    config_.max_input_tokens)});
    return true;
  }
  const std::uint64_t total = std::uint64_t{totals_.input} + totals_.output;
  if (config_.max_total_tokens != 0 && total > config_.max_total_tokens) {
    log::emit(log::Level::Warn, kLoop, "total token cap exceeded; aborting turn",
              {num("iteration", iteration), num("total_tokens", total),
               num("max_total_tokens", config_.max_total_tokens)});
    send(AgentEvent::Error{fmt::format(
        "Spend cap reached: {} total tokens (input + output) exceeds the limit of {} total tokens.", total,
        config_.max_total_tokens)});
    return true;
  }
  if (config_.max_cost_micro_usd == 0) return false;
  // The fallback figure, in force unless the user's registry below gives a better one.
  std::uint64_t cost = token_stats::estimate_cost_micro_usd(state_.model, totals_.input, totals_.output);
  if (ctx_.session_id && ctx_.db) {
    if (auto provider = provider_for_model(state_.model)) {
      try {
        auto registry_cost = lookup_cost_from_registry(*ctx_.db, ctx_.user_id, *provider, state_.model,
                                                       totals_.input, totals_.output);
        // A zero, which rounding down can produce for very small usage, does not displace the
        // estimate.
        if (registry_cost && *registry_cost != 0) cost = *registry_cost;
      } catch (const std::exception& e) {
        log::emit(log::Level::Warn, kLoop, "model registry cost lookup failed; using hardcoded estimate",
                  {log::str("error", e.what()), log::str("model", state_.model)});
      }
    }
  }
  if (cost <= config_.max_cost_micro_usd) return false;
  log::emit(log::Level::Warn, kLoop, "cost cap exceeded; aborting turn",
            {num("iteration", iteration), num("estimated_cost_micro_usd", cost),
             num("max_cost_micro_usd", config_.max_cost_micro_usd)});
  send(AgentEvent::Error{fmt::format("Spend cap reached: estimated cost ${} exceeds the limit of ${}.",
                                     micro_usd_text(cost), micro_usd_text(config_.max_cost_micro_usd))});
  return true;
}

// Runs one call and returns the block that answers it. A large successful result is first swapped
// for a short handle, so the event and the history carry the same content. The two byte counters
// are shared by the calls of the iteration and only added to here.
llm::ContentBlock Turn::execute_call(std::uint32_t iteration, const PendingCall& call,
                                     std::uint64_t& handle_bytes_saved,
                                     std::uint64_t& delegation_bytes_saved) {
  std::uint64_t input_bytes = 0;
  // The size feeds only the token estimate in the event; if the input cannot be serialised it
  // counts as 0 and the call still runs.
  try {
    input_bytes = compact(call.input).size();
  } catch (const std::exception&) {
  }
  send(AgentEvent::ToolCall{call.id, call.name, call.input, iteration,
                            to_u32(token_stats::estimate_tokens(input_bytes))});

  // A copy for each call, so its id, event sender and stop token never end up in the shared
  // context.
  tool::ToolContext call_ctx = ctx_;
  call_ctx.tool_use_id = call.id;
  call_ctx.events = events_;
  call_ctx.stop = stop_;
  // These flags are set before the tool runs, so an attempt counts even if it fails.
  if (call.name == "submit_protocol_answer") submit_answer_called_ = true;
  if (call.name == "verify_edits") verify_edits_called_ = true;
  if (call.name == "add_checklist_item" && checklist_nudged_) checklist_item_followed_ = true;

  auto result = registry_.execute(call.name, call.input, call_ctx);
  // A stop that came while the tool ran ends the turn here, before its result is announced or
  // logged as an error.
  check_stop();
  const bool is_error = result.is_error();
  std::string content = std::move(result.content);
  if (!is_error) {
    if (auto path = edited_path(call.name, call.input)) distinct_paths_.insert(*path);
  } else if (ctx_.error_log) {
    // The content is copied, not moved, because it still goes into the event and the result block.
    ctx_.error_log->push({"tool_error: " + call.name, "Tool execution failed", content, iteration});
  }

  // Errors stay verbatim at any length, so the model reads the reason directly. Without a session
  // or database there is nowhere to keep the body, and it stays in the result.
  if (!is_error && content.size() > registry_.result_size_threshold(call.name) && ctx_.session_id &&
      ctx_.db) {
    auto summary = registry_.summarize(call.name, content);
    // Without a summary from the tool, the text must at least tell the model that the body is
    // elsewhere and how to get it.
    if (!summary) {
      summary = fmt::format(
          "Body stashed ({} bytes) — this Handle is metadata, NOT the content. Call `read_tool_result` with "
          "the "
          "`ref_id` field to read the body.",
          content.size());
    }
    try {
      auto handle = blob_store::persist(*ctx_.db, *ctx_.session_id, call.id, call.name, iteration, *summary,
                                        content, call.name);
      auto handle_json = handle.to_json();
      // Guards the unsigned subtraction for a handle longer than its body. A body of 50,000 bytes
      // behind a 600-byte handle counts as 49,400 saved.
      std::uint64_t saved = content.size() > handle_json.size() ? content.size() - handle_json.size() : 0;
      handle_bytes_saved = saturating_add(handle_bytes_saved, saved);
      if (call.name == "delegate_task")
        delegation_bytes_saved = saturating_add(delegation_bytes_saved, saved);
      // Replaced only once the body has been stored; if storing fails, the model still gets the
      // full text.
      content = std::move(handle_json);
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kHandles, "blob persistence failed; falling back to verbatim tool result",
                {log::str("tool", call.name), log::str("error", e.what())});
    }
  }

  send(AgentEvent::ToolResult{call.id, content, is_error, iteration,
                              to_u32(token_stats::estimate_tokens(content.size())), result.recovery});
  llm::ContentBlock::ToolResult block{call.id, std::move(content), std::nullopt, std::nullopt};
  // Left unset on success, so readers of the block use value_or(false).
  if (is_error) block.is_error = true;
  if (result.recovery) block.recovery = result.recovery->to_json();
  return block;
}

// Runs the calls, updates the error streak, gathers statistics, stores the results, then adds
// nudges and tests the ends of the turn. Returns End for a pending approval, a reached cap or the
// last permitted iteration, otherwise Continue so that the model sees the results.
Turn::Next Turn::tool_branch(std::uint32_t iteration, std::vector<PendingCall> calls, const Usage& usage,
                             std::uint64_t reasoning_chars) {
  std::vector<llm::ContentBlock> blocks;
  std::uint64_t handle_bytes_saved = 0, delegation_bytes_saved = 0;
  // The calls run one after another in the model's order, and an error result does not keep the
  // later ones from running.
  for (const auto& call : calls)
    blocks.push_back(execute_call(iteration, call, handle_bytes_saved, delegation_bytes_saved));

  // The error streak and whether submit_protocol_answer failed (calls and blocks pair by position).
  bool all_errors = true, submit_failed = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* r = blocks[i].get_if<llm::ContentBlock::ToolResult>();
    bool failed = r->is_error.value_or(false);
    if (!failed) all_errors = false;
    if (failed && calls[i].name == "submit_protocol_answer") submit_failed = true;
  }
  bool error_hint_due = false;
  if (!all_errors) {
    error_streak_ = 0;
    streak_tool_.reset();
  } else if (calls.size() == 1) {
    // Two lone failures of `grep` make a streak of 2; a lone failure of `fetch_url` after them
    // starts again at 1.
    if (streak_tool_ == calls.front().name) {
      ++error_streak_;
    } else {
      streak_tool_ = calls.front().name;
      error_streak_ = 1;
    }
  } else {
    // Several calls that all fail add one to the streak, not one each. As the tool is then
    // cleared, a following lone failure starts a new streak at 1.
    ++error_streak_;
    streak_tool_.reset();
  }
  if (error_streak_ >= config_.max_consecutive_tool_errors) {
    // Starts the count afresh, so the hint returns only after another full run of failures.
    error_streak_ = 0;
    error_hint_due = true;
  }

  log::emit(log::Level::Info, kTokens, "iteration handle savings",
            {num("iteration", iteration), num("handle_bytes_saved", handle_bytes_saved),
             num("delegation_bytes_saved", delegation_bytes_saved), num("reasoning_chars", reasoning_chars)});

  IterationStats stats;
  for (const auto& call : calls) {
    if (one_of(call.name, kResearchTools)) ++stats.research_calls;
    if (one_of(call.name, kMutatingTools)) ++stats.mutating_calls;
    if (call.name == "read_tool_result") {
      ++stats.read_result_calls;
      // The input is the model's own and may be of any JSON type, so it is checked before its
      // members are read.
      if (call.input.is_object()) {
        const auto* ref = call.input.as_object().if_contains("ref_id");
        if (ref && ref->is_string()) stats.handles_read.emplace_back(ref->as_string());
      }
    }
  }
  bool approval_pending = false;
  for (const auto& block : blocks) {
    const auto* r = block.get_if<llm::ContentBlock::ToolResult>();
    const bool failed = r->is_error.value_or(false);
    if (failed) ++stats.error_results;
    if (!failed && awaits_approval(r->content)) approval_pending = true;
    // Plain text is a normal tool result, so the parse reports through an error code instead of
    // throwing. A JSON object with a string `ref_id` counts as a handle that the model could read.
    json::error_code ec;
    auto parsed = json::parse(r->content, ec);
    if (!ec && parsed.is_object()) {
      const auto* ref = parsed.as_object().if_contains("ref_id");
      if (ref && ref->is_string()) stats.handles_minted.emplace_back(ref->as_string());
    }
  }

  // All results go into one user message straight after the assistant message that made the calls.
  // The blocks are moved here, so whatever reads them has to come earlier, and the nudges have to
  // come later.
  state_.push_message({llm::Role::User, std::move(blocks)}, iteration);
  if (!dropped_calls_.empty()) {
    std::string names;
    for (const auto& name : dropped_calls_) names += (names.empty() ? "`" : ", `") + name + "`";
    nudge(
        fmt::format("Your call to {} was cut off before its arguments were complete (the answer reached its "
                    "length limit), so it was not run. Issue it again if you still need it, with shorter "
                    "arguments if they were long.",
                    names),
        iteration);
  }
  // The turn waits for the user, so further nudges and cap tests are skipped. The results are
  // already stored, which leaves the history complete for the next turn.
  if (approval_pending) return Next::End;

  // The protocol hint takes precedence over the general one, so the model gets one instruction
  // about failures and not two.
  if (submit_failed) {
    std::optional<std::string> reminder;
    // Read anew after the failure, so the hint quotes the prompt as it stands now.
    if (ctx_.session_id && ctx_.protocols)
      reminder = ctx_.protocols->cursor_reminder(ctx_.user_id, *ctx_.session_id);
    log::emit(log::Level::Warn, kTokens,
              "submit_protocol_answer error: injecting protocol-aware hint with cursor reminder");
    if (reminder) {
      nudge(
          "Your `submit_protocol_answer` call was rejected (likely a type mismatch — e.g. essay text for a "
          "yes_no "
          "prompt). Re-read the CURRENT prompt and expected answer type below before retrying. If the next "
          "call also "
          "errors, STOP retrying and reply in plain text telling the user: \"That answer didn't validate "
          "against the "
          "expected type — you can click 'Skip this step' in the protocol panel, rephrase your answer, or "
          "call "
          "abort_protocol to start over.\" Do not loop on the same answer.\n\n" +
              *reminder,
          iteration);
    } else {
      nudge(
          "Your `submit_protocol_answer` call was rejected. Retry once with the answer shape the tool result "
          "describes. If it errors again, reply in plain text suggesting the user click 'Skip this step' in "
          "the "
          "protocol panel or rephrase.",
          iteration);
    }
  } else if (error_hint_due) {
    // The name is missing when the failing iteration that completed the streak made several calls.
    const std::string tool = streak_tool_.value_or("unknown");
    log::emit(log::Level::Warn, kTokens, "error loop detected, injecting hint after tool_result",
              {log::str("tool", tool)});
    nudge(fmt::format(
              "The tool `{}` has errored {} times in a row. Stop retrying the same call — try a different "
              "tool or approach, or answer with what you already know.",
              tool, config_.max_consecutive_tool_errors),
          iteration);
  }

  checklist_gate(iteration);

  if (stats.read_result_calls > 0) {
    read_result_calls_ = saturating_add(read_result_calls_, stats.read_result_calls);
    log::emit(log::Level::Info, kTokens, "iteration body-read discipline",
              {num("iteration", iteration), num("read_result_calls", stats.read_result_calls)});
  }
  // Must come before stuck_cap_reached, which counts this iteration as part of its window. The
  // record is moved, so its last other use is above.
  history_.push_back(std::move(stats));

  // Can add a nudge to the history even when it returns false, so this is not a mere test.
  if (stuck_cap_reached(iteration)) {
    outcome_ = TurnOutcome::StuckTurn;
    return Next::End;
  }
  if (same_input_cap_reached(iteration, calls)) {
    outcome_ = TurnOutcome::SameToolSameInput;
    return Next::End;
  }

  send_turn_complete(iteration, usage);
  // The results of this last iteration are stored, but the model is not asked about them again.
  if (iteration == config_.max_iterations) {
    send(AgentEvent::Error{fmt::format("Max iterations ({}) reached", config_.max_iterations)});
    return Next::End;
  }
  return Next::Continue;
}

// Nudges the model to declare a plan once the turn has edited a second distinct path. Repeated
// edits of one file do not trigger it.
void Turn::checklist_gate(std::uint32_t iteration) {
  if (checklist_gate_fired_ || distinct_paths_.size() < 2) return;
  // Set before the lookup, so a gate suppressed by an existing checklist is not tried again later
  // in the turn.
  checklist_gate_fired_ = true;
  bool suppressed = false;
  if (ctx_.session_id && ctx_.db) {
    try {
      suppressed = !services::checklist_service::list_active_items(*ctx_.db, *ctx_.session_id).empty();
    } catch (const std::exception&) {
      // If the checklist cannot be read, a plan is assumed to exist, and the model is not urged to
      // make one it may already have.
      suppressed = true;
    }
  }
  if (suppressed) {
    log::emit(log::Level::Debug, kLoop, "multi-file edit checklist gate suppressed: active checklist present",
              {num("iteration", iteration), num("distinct_paths", distinct_paths_.size())});
    return;
  }
  checklist_nudged_ = true;
  log::emit(log::Level::Info, kLoop, "multi-file edit checklist gate fired: nudging agent to declare a plan",
            {num("iteration", iteration), num("distinct_paths", distinct_paths_.size())});
  nudge(
      "You're editing multiple files with no plan declared — call `add_checklist_item` to make the scope and "
      "order of "
      "this work visible before you continue.",
      iteration);
}

// Looks for much research with nothing saved. It fires when the window has no mutating call, at
// least 5 research calls, and either an error or a handle never read. Five iterations with one
// `web_search` each, whose stashed bodies stay unread, give a strike; one `create_row` among them
// prevents it. Each firing nudges, and only stuck_cap strikes end the turn.
bool Turn::stuck_cap_reached(std::uint32_t iteration) {
  if (history_.size() < kStuckWindow) return false;
  std::uint64_t research = 0, mutating = 0, errors = 0;
  std::unordered_set<std::string> read;
  // Reads are gathered over the whole turn, not just the window.
  for (const auto& record : history_) read.insert(record.handles_read.begin(), record.handles_read.end());
  std::unordered_set<std::string> unread;
  // The size test above makes this step back from the end valid.
  for (auto it = history_.end() - kStuckWindow; it != history_.end(); ++it) {
    research += it->research_calls;
    mutating += it->mutating_calls;
    errors += it->error_results;
    for (const auto& ref : it->handles_minted)
      if (!read.contains(ref)) unread.insert(ref);
  }
  if (mutating != 0 || research < 5 || (unread.empty() && errors == 0)) return false;
  // As the window slides by one iteration, a pattern that goes on earns another strike, and
  // another nudge, each time.
  if (stuck_strikes_ < std::numeric_limits<std::uint32_t>::max()) ++stuck_strikes_;
  log::emit(log::Level::Warn, kLoop, "stuck-turn heuristic fired",
            {num("iteration", iteration), num("research_in_window", research),
             num("mutating_in_window", mutating), num("unread_handles_in_window", unread.size()),
             num("errors_in_window", errors), num("stuck_strikes", stuck_strikes_)});
  nudge(
      fmt::format(
          "Heuristic: in the last {} iterations you made {} research calls without persisting anything. "
          "Pause. "
          "Either (a) call `read_tool_result` on a specific ref_id you already have to dig in, (b) state to "
          "the "
          "user what's blocking you and what input would help, or (c) persist whatever partial information "
          "you "
          "have via `create_row`/`update_row`. Do NOT call another `web_search` or `fetch_url` until one of "
          "(a)/(b)/(c) happens.",
          kStuckWindow, research),
      iteration);
  if (stuck_strikes_ < config_.stuck_cap) return false;
  log::emit(log::Level::Warn, kLoop, "stuck-turn cap reached; aborting turn early",
            {num("stuck_strikes", stuck_strikes_)});
  send(
      AgentEvent::Error{fmt::format("Agent stopped early: the same research pattern repeated {} times "
                                    "without persisting findings. Try restating "
                                    "the task, attaching context, or providing a manual list to work with.",
                                    config_.stuck_cap)});
  return true;
}

// Counts equal calls over the whole turn, not only consecutive ones. With a cap of 3, the same
// `grep` in iterations 1, 4 and 6 ends the turn at 6, after that call has run. Two equal calls in
// one answer count twice.
bool Turn::same_input_cap_reached(std::uint32_t iteration, const std::vector<PendingCall>& calls) {
  for (const auto& call : calls) {
    std::string input;
    // If serialising fails, the text stays empty, so such calls of one tool share a counter.
    try {
      input = sorted_compact(call.input);
    } catch (const std::exception&) {
    }
    auto& count = same_input_counts_[{call.name, std::move(input)}];
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    if (count < config_.max_same_tool_same_input) continue;
    log::emit(log::Level::Warn, kLoop, "same-tool-same-input cap reached; aborting turn early",
              {num("iteration", iteration), log::str("tool", call.name), num("tool_input_counts", count)});
    send(
        AgentEvent::Error{fmt::format("Agent stopped early: `{}` was called {} times with the same input "
                                      "without making progress. Try rephrasing "
                                      "the request, providing more context, or using a different approach.",
                                      call.name, config_.max_same_tool_same_input)});
    return true;
  }
  return false;
}

// Handles an answer without calls. It is final unless the user's message can be submitted as a
// protocol answer or staged edits are still unverified; in both cases the model is asked once
// more.
Turn::Next Turn::answer_branch(std::uint32_t iteration, const Usage& usage) {
  if (try_protocol_rescue(iteration)) return Next::Continue;
  // Fires at most once per turn, so a model that ignores the nudge can still finish. The registry
  // is asked last, to avoid naming a tool the model does not have.
  if (!verify_gate_fired_ && !verify_edits_called_ && !distinct_paths_.empty() &&
      registry_.has_tool("verify_edits")) {
    verify_gate_fired_ = true;
    log::emit(log::Level::Info, kLoop,
              "verify-edits gate fired: nudging agent to verify staged edits before finishing",
              {num("iteration", iteration), num("distinct_paths", distinct_paths_.size())});
    nudge(
        "You staged file edits this turn but never called `verify_edits`. Run `verify_edits` now to compile "
        "/ "
        "type-check the changes before you finish — fix anything it reports. If it passes, confirm briefly "
        "and end "
        "the turn.",
        iteration);
    return Next::Continue;
  }
  send_turn_complete(iteration, usage);
  outcome_ = TurnOutcome::Completed;
  return Next::End;
}

// Submits the user's own message as the protocol answer when the model replied with text alone. If
// it is accepted, the history gets a call and result pair as if the model had made the call, and
// the caller continues so that the model can react to the outcome.
bool Turn::try_protocol_rescue(std::uint32_t iteration) {
  // Only the prompt the user saw when they wrote the message is answered with it: not in a turn
  // whose message started the walk, nor once the walk stands on another prompt.
  if (submit_answer_called_ || !user_text_ || !ctx_.session_id || !ctx_.protocols ||
      !ctx_.protocol_prompt_on_show)
    return false;
  if (!platform::text::is_valid_utf8(*user_text_)) return false;
  std::string answer(platform::text::trim(*user_text_));
  // A message of nothing but whitespace is no answer to submit.
  if (answer.empty()) return false;
  std::optional<std::string> turn_text;
  try {
    // Submitted before anything is announced or stored, so a refusal or an exception leaves events
    // and history untouched and the turn ends as usual.
    turn_text = ctx_.protocols->submit_answer(ctx_.user_id, *ctx_.session_id, *ctx_.protocol_prompt_on_show,
                                              json::value(answer));
  } catch (const std::exception&) {
    return false;
  }
  if (!turn_text) return false;
  log::emit(
      log::Level::Warn, kLoop,
      "protocol rescue: agent emitted text-only inside an active protocol session; submitting the user's "
      "message as the answer",
      {num("iteration", iteration)});
  submit_answer_called_ = true;
  // The random part keeps the id distinct, so it does not pass through unique_call_id.
  std::string id = "proto_rescue_" + platform::Uuid::v4().str();
  json::object input;
  input["answer"] = answer;
  send(AgentEvent::ToolCall{id, "submit_protocol_answer", input, iteration,
                            to_u32(token_stats::estimate_tokens(compact(input).size()))});
  send(AgentEvent::ToolResult{id, *turn_text, false, iteration,
                              to_u32(token_stats::estimate_tokens(turn_text->size())), std::nullopt});
  // The call and its result below belong together: neither may be pushed without the other, nor in
  // the reverse order.
  state_.push_message(
      {llm::Role::Assistant, {llm::ContentBlock::ToolUse{id, "submit_protocol_answer", input}}}, iteration);
  state_.push_message(
      {llm::Role::User, {llm::ContentBlock::ToolResult{id, *turn_text, std::nullopt, std::nullopt}}},
      iteration);
  return true;
}

// Closes every turn that was not stopped. The state is written before Done is sent, since that
// send can throw and the totals would otherwise be lost. The turn's tokens are added to the
// conversation's totals, while Done reports those of this turn alone.
void Turn::finish() {
  state_.turn_outcome = outcome_;
  state_.last_stop_reason = types::stop_reason_of(outcome_);
  state_.total_input_tokens += totals_.input;
  state_.total_output_tokens += totals_.output;
  state_.total_cache_creation_tokens += totals_.cache_creation;
  state_.total_cache_read_tokens += totals_.cache_read;
  log::emit(
      log::Level::Info, kTokens, "turn complete",
      {num("total_collapsed_chars", total_collapsed_chars_), num("read_result_calls", read_result_calls_)});
  if (checklist_nudged_) {
    log::emit(log::Level::Info, kLoop, "multi-file edit checklist gate outcome",
              {num("distinct_paths", distinct_paths_.size()),
               log::display("checklist_item_followed", checklist_item_followed_ ? "true" : "false")});
  }
  send(AgentEvent::Done{totals_.input, totals_.output, totals_.cache_creation, totals_.cache_read,
                        last_stop_text_});
}

}  // namespace

// Tells which file a call edits, or nothing for other tools and for malformed input. The path is
// returned exactly as the model wrote it, so "a.txt" and "./a.txt" count as two distinct paths.
// For `move_file` the source counts.
std::optional<std::string> edited_path(std::string_view tool_name, const json::value& input) {
  std::string_view key;
  if (tool_name == "write_file" || tool_name == "edit_file")
    key = "path";
  else if (tool_name == "move_file")
    key = "source_path";
  else
    return std::nullopt;
  if (!input.is_object()) return std::nullopt;
  const auto* value = input.as_object().if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// True only for a JSON object whose top-level `status` is exactly "pending_approval"; text that
// merely mentions the words does not qualify. The substring search first spares most results a
// full parse.
bool awaits_approval(std::string_view content) {
  if (content.find("pending_approval") == std::string_view::npos) return false;
  json::error_code ec;
  auto parsed = json::parse(content, ec);
  if (ec || !parsed.is_object()) return false;
  const auto* status = parsed.as_object().if_contains("status");
  return status && status->is_string() && status->as_string() == "pending_approval";
}

// Goes by a case-sensitive prefix of the model name. An unknown prefix gives nothing, and the cost
// cap then keeps its built-in estimate.
std::optional<std::string_view> provider_for_model(std::string_view model) {
  if (model.starts_with("claude")) return "anthropic";
  if (model.starts_with("gpt")) return "openai";
  if (model.starts_with("gemini")) return "google";
  if (model.starts_with("deepseek")) return "deepseek";
  return std::nullopt;
}

// Works in micro-dollars, with prices per million tokens. 200,000 input tokens at 3,000,000 and
// 10,000 output tokens at 15,000,000 give 600,000 + 150,000 = 750,000, or $0.75.
std::optional<std::uint64_t> lookup_cost_from_registry(pg::Pool& pool, const platform::Uuid& user_id,
                                                       std::string_view provider, std::string_view model_id,
                                                       std::uint32_t input_tokens,
                                                       std::uint32_t output_tokens) {
  auto prices = services::model_registry_service::get_cost_row(pool, user_id, provider, model_id);
  if (!prices) return std::nullopt;
  // A missing or negative price counts as 0, which also makes the cast to unsigned sound.
  auto price = [](const std::optional<std::int64_t>& p) -> std::uint64_t {
    return p && *p > 0 ? static_cast<std::uint64_t>(*p) : 0;
  };
  const std::uint64_t in_price = price(prices->input), out_price = price(prices->output);
  // With no usable price at all, nothing is returned rather than a cost of 0. If only one price is
  // known, the other side is counted as free.
  if (in_price == 0 && out_price == 0) return std::nullopt;
  // The product is clamped before the division, and the zero test comes first because the limit is
  // divided by the price. Each term is rounded down by itself.
  auto term = [](std::uint64_t tokens, std::uint64_t per_million) {
    std::uint64_t product =
        (per_million != 0 && tokens > std::numeric_limits<std::uint64_t>::max() / per_million)
            ? std::numeric_limits<std::uint64_t>::max()
            : tokens * per_million;
    return product / 1'000'000;
  };
  return term(input_tokens, in_price) + term(output_tokens, out_price);
}

// The referenced arguments must live until this returns, and `interjections` may be null. On a
// stop it returns normally: messages added so far stay in the state, but the outcome and token
// totals are not written unless finish() had got that far. Other exceptions pass through to the
// caller.
void run_turn(std::optional<std::string> user_text,
              std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
              const registry::ToolRegistry& registry, types::ConversationState& state,
              const loop_limits::LoopConfig& config, const tool::ToolContext& ctx, types::EventSender events,
              platform::UnboundedReceiver<platform::Uuid>* interjections, std::stop_token stop) {
  Turn turn(std::move(user_text), std::move(provider), registry, state, config, ctx, std::move(events),
            interjections, std::move(stop));
  try {
    turn.run();
  } catch (const TurnStopped&) {
  }
}

}  // namespace zarvo_backend::agent::agentic_loop
