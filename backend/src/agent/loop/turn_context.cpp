/*
 * Fits a turn's history, queued user messages and tool schemas to what the next model call needs,
 * changing the caller's state and tool list in place. Compaction assembles the next request from
 * the state, compares its estimate with the window, and assembles again only after a summary has
 * been stored in the state. Interjections travel as ids: each is looked up, claimed in the
 * database and then appended to the state. Database and summarising errors are logged here rather
 * than passed on, and a null pool takes the same path as a failed query.
 */
#include "agent/loop/turn_context.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

#include "agent/context/checklist_block.hpp"
#include "agent/context/compaction.hpp"
#include "agent/context/context_assembly.hpp"
#include "agent/loop/loop_log.hpp"
#include "agent/loop/token_stats.hpp"
#include "models/agent.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_backend::agent::agentic_loop {

namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace llm = zarvo_llm_core::types;
using types::AgentEvent;

namespace {

constexpr std::string_view kAgenticLoop = "zarvo_backend::agent::agentic_loop";
constexpr std::string_view kInterject = "zarvo_backend::agent::interject";

// The overrides are worked out afresh from the state on each call. maybe_compact runs this before
// and after summarising with the same `tool_chars`, so the difference of the two estimates comes
// from the state alone.
context_assembly::NextTurnContext assemble(const types::ConversationState& state, std::uint64_t tool_chars) {
  const auto overrides = completed_overrides(state);
  return context_assembly::assemble_next_turn_context(
      context_assembly::input_from_state(state, overrides, tool_chars));
}

}  // namespace

std::map<platform::Uuid, bool> completed_overrides(const types::ConversationState& state) {
  return checklist_block::auto_exclude_overrides(state.messages, state.message_ids, state.message_overrides);
}

std::uint64_t tool_definitions_chars(const std::vector<llm::ToolDefinition>& tools) {
  std::uint64_t total = 0;
  for (const auto& t : tools) {
    // The try sits inside the loop so that a definition that cannot be written drops out alone and
    // the others still count.
    try {
      total += platform::json::to_string(t).size();
    } catch (const std::exception&) {
    }
  }
  return total;
}

// Each early return hands back `before` with the state unchanged, because the state is first
// written after the summary exists. A caller can therefore use the returned context directly,
// whichever path was taken.
context_assembly::NextTurnContext maybe_compact(types::ConversationState& state,
                                                const zarvo_llm_core::provider::LlmProvider& provider,
                                                std::uint64_t tool_chars,
                                                const loop_limits::LoopConfig& config, pg::Pool* pool,
                                                const EventSink& send, std::stop_token stop) {
  auto before = assemble(state, tool_chars);
  const std::uint64_t estimated = before.estimated_tokens;
  // The estimate is widened to 64 bits first, so adding the reserve cannot wrap at 32 bits. An
  // estimate of 195000 with a reserve of 8000 needs 203000, which is over a window of 200000.
  const std::uint64_t needed = std::min<std::uint64_t>(estimated + config.output_reserve_tokens,
                                                       std::numeric_limits<std::uint32_t>::max());
  if (needed <= config.context_window) return before;

  const std::size_t cut = compaction::find_compaction_cut(state.message_iterations);
  // `cut` is the number of leading messages to summarise. With 0 or 1 of them the request goes out
  // over budget, since this step has no other way to shrink it.
  if (cut < 2) {
    log::emit(log::Level::Info, kTokens, "over budget but nothing compactable (cut < 2)",
              {num("estimated_tokens", estimated), num("context_window", config.context_window)});
    return before;
  }
  const std::vector<llm::Message> to_compact(state.messages.begin(),
                                             state.messages.begin() + static_cast<std::ptrdiff_t>(cut));
  // Counted as JSON bytes, the unit estimate_tokens takes; 35000 bytes come to 10000 tokens.
  std::uint64_t chars = 0;
  for (const auto& m : to_compact) chars += token_stats::message_json_size(m);
  // When the request would still not fit without these messages at all (its tools and system
  // prompt alone are over budget), summarising them would only cost a request and lose their
  // words.
  const std::uint64_t freed = std::min(token_stats::estimate_tokens(chars), needed);
  // `freed` is capped at `needed` so that this unsigned subtraction cannot wrap. With 203000
  // needed and 10000 freed, 193000 fits a window of 200000 and compaction goes on; with 2000
  // freed, 201000 does not. The size of the summary itself is not counted here, so passing this
  // check does not promise that the result fits.
  if (needed - freed > config.context_window) {
    log::emit(log::Level::Info, kTokens, "over budget but compacting would not make it fit",
              {num("estimated_tokens", estimated), num("context_window", config.context_window),
               num("chars_to_compact", chars)});
    return before;
  }
  log::emit(log::Level::Info, kTokens, "compaction triggered",
            {num("estimated_tokens", estimated), num("context_window", config.context_window),
             num("messages_to_compact", cut), num("chars_to_compact", chars)});

  // A view into the state's own summary text, so that text must stay unchanged until
  // generate_summary returns.
  std::optional<std::string_view> notes;
  if (state.next_turn.user_summary) notes = *state.next_turn.user_summary;
  auto outcome = compaction::generate_summary(provider, to_compact, notes, stop);
  // A failed summary leaves the old pre-summary and its anchor in place, and the turn goes on with
  // the larger context.
  if (auto* error = std::get_if<zarvo_llm_core::provider::LlmError>(&outcome)) {
    log::emit(log::Level::Warn, kTokens, "compaction summarization failed, continuing without compacting",
              {log::display("error", error->text())});
    return before;
  }
  std::string summary = std::move(std::get<std::string>(outcome));

  // The anchor is the id of the last summarised message that has one, found by walking back from
  // the cut. With a cut of 5 and ids at positions 0 and 2 only, it is the id at position 2; with
  // no id before the cut it stays empty. The `min` keeps the walk inside a `message_ids` shorter
  // than the cut.
  std::optional<platform::Uuid> anchor;
  for (std::size_t i = std::min(cut, state.message_ids.size()); i-- > 0;) {
    if (state.message_ids[i]) {
      anchor = state.message_ids[i];
      break;
    }
  }
  try {
    // Thrown so that a missing pool shares the handler below: the summary then serves this state
    // but is not written to the session row.
    if (!pool) throw std::runtime_error("no database pool");
    services::agent_session_service::update_pre_summary(*pool, state.session_id, summary, anchor);
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kTokens,
              "compaction: failed to persist pre_summary, continuing in-memory only",
              {log::display("error", e.what())});
  }
  // The summary is moved only now because the database call above still reads it. Text and anchor
  // are set together, as the anchor tells how far this text reaches.
  state.next_turn.pre_summary = std::move(summary);
  state.next_turn.pre_summary_anchor_message_id = anchor;

  // `state.messages` keeps its full length; the new pre-summary is what can make this assembly
  // smaller.
  auto after = assemble(state, tool_chars);
  // The estimates are unsigned, so a summary that makes the context no smaller must report 0
  // instead of wrapping to a huge saving.
  const std::uint32_t saved =
      after.estimated_tokens < before.estimated_tokens ? before.estimated_tokens - after.estimated_tokens : 0;
  log::emit(log::Level::Info, kTokens, "compaction complete",
            {num("messages_before", state.messages.size()),
             num("messages_after_assembled", after.messages.size()), num("estimated_tokens_saved", saved)});
  send(AgentEvent::Compaction{state.messages.size(), after.messages.size(), saved});
  send(AgentEvent::NextTurnContextChanged{"auto_compaction"});
  return after;
}

void deliver_interjections(types::ConversationState& state,
                           platform::UnboundedReceiver<platform::Uuid>& queue, platform::pg::Pool* pool,
                           std::uint32_t iteration, const EventSink& send) {
  namespace sessions = services::agent_session_service;
  // Each pass removes one id, and the loop ends when the queue is empty. Ids are handled in the
  // order they are received, so the messages are appended in that order too.
  while (auto id = queue.try_receive()) {
    std::optional<models::agent::AgentMessage> row;
    try {
      if (!pool) throw std::runtime_error("no database pool");
      row = sessions::fetch_interjection_by_id(*pool, *id);
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kInterject, "fetch_interjection_by_id failed; leaving for resend",
                {log::display("message_id", id->str()), log::display("error", e.what())});
      // The id has left the queue, but its row has not been claimed, so a later send of the same
      // id can still deliver it.
      continue;
    }
    if (!row) {
      log::emit(log::Level::Warn, kInterject, "drained interjection id not found in DB; ignoring",
                {log::display("message_id", id->str())});
      continue;
    }
    // The row is claimed before the message is appended, so that an id sent twice is
    // delivered once; a claim that fails for the database still delivers.
    try {
      // The iteration is unsigned while the claim takes a signed 32-bit number, so larger values
      // are held at 2147483647 instead of turning negative.
      if (!sessions::claim_interjection_delivery(*pool, *id,
                                                 static_cast<std::int32_t>(std::min<std::uint32_t>(
                                                     iteration, std::numeric_limits<std::int32_t>::max())))) {
        log::emit(log::Level::Warn, kInterject, "interjection already delivered; skipping duplicate",
                  {log::display("message_id", id->str()), num("iteration", iteration)});
        continue;
      }
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kInterject, "mark_interjection_delivered failed",
                {log::display("message_id", id->str()), num("iteration", iteration),
                 log::display("error", e.what())});
    }
    std::vector<llm::ContentBlock> blocks;
    // Content that is not an array, or that does not read as content blocks, leaves the list
    // empty; the message is still appended under its id.
    if (row->content.is_array()) {
      try {
        blocks = platform::json::read<std::vector<llm::ContentBlock>>(row->content);
      } catch (const std::exception&) {
        blocks.clear();
      }
    }
    // No iteration is given because the user, not a model call of this turn, produced the message.
    // Carrying the stored id ties it to the existing row.
    state.push_message_with_id({llm::Role::User, std::move(blocks)}, std::nullopt, *id);
    send(AgentEvent::InterjectionDelivered{*id, iteration});
  }
}

// Call this once for each freshly built tool list: a second call would overwrite the enum but
// append the persona listing to the description again.
void inject_persona_enum_into_delegation_tools(std::vector<llm::ToolDefinition>& tools, pg::Pool* pool,
                                               const platform::Uuid& user_id) {
  std::vector<std::pair<std::string, std::string>> personas;
  try {
    if (!pool) throw std::runtime_error("no database pool");
    personas = services::persona_service::list_persona_name_description(*pool, user_id);
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kAgenticLoop,
              "persona list fetch failed; tool definitions will use the static `persona` description only",
              {log::display("user_id", user_id.str()), log::display("error", e.what())});
    return;
  }
  // An empty enum would admit no value at all, so without personas the schema stays as it is.
  if (personas.empty()) return;

  json::array names;
  std::string listing;
  // Personas "editor" (described as "fixes style") and "critic" (no description) give " Available
  // Personas: `editor` — fixes style; `critic`."
  for (const auto& [name, description] : personas) {
    names.emplace_back(name);
    if (!listing.empty()) listing += "; ";
    listing += "`" + name + "`";
    if (!description.empty()) listing += " — " + description;
  }
  const std::string suffix = " Available Personas: " + listing + ".";

  for (auto& tool : tools) {
    for (const auto& [tool_name, pointer] : kPersonaTargets) {
      if (tool.name != tool_name) continue;
      json::error_code ec;
      json::value* target = tool.input_schema.find_pointer(pointer, ec);
      // A schema without the expected property is left alone; nothing is created along the path.
      if (!target || ec || !target->is_object()) continue;
      auto& property = target->as_object();
      property["enum"] = names;
      // Looked up after the enum is set, because inserting a key can move the object's storage and
      // leave an earlier pointer dangling.
      if (auto* description = property.if_contains("description"); description && description->is_string())
        description->as_string().append(suffix);
    }
  }
}

}  // namespace zarvo_backend::agent::agentic_loop
