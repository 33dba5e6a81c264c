/*
 * Starts a separate background conversation from a selected text and an instruction, and answers
 * with its id without waiting for the result. spawn_side_task checks the input, builds the system
 * prompt, stores the child session, seeds its conversation with the focused rows and the
 * selection, and hands a BackgroundTurn to spawn_background_turn. The turn's before callback
 * records the instruction; its after callback can report a summary to the parent conversation.
 */
#include "routes/chat/agent_side_task.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "agent/context/context_blocks.hpp"
#include "agent/context/prompt.hpp"
#include "agent/loop/loop_limits.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/turns/conversation_context.hpp"
#include "agent/turns/side_task.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/request_readers.hpp"
#include "platform/text.hpp"
#include "routes/chat/background_turn_services.hpp"
#include "routes/conversations/agent_conversation_settings.hpp"
#include "routes/handler_support.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/llm_resolution.hpp"

namespace zarvo_backend::routes::agent {

namespace turns = zarvo_backend::agent::turns;

ZARVO_JSON_RECORD_IMPL(SpawnSideTaskRequest,
                       .defaults = {"full_message", "input_row_ids", "parent_session_id", "report_back"})

namespace http = platform::http;
namespace json = boost::json;
namespace log = platform::log;
namespace store = services::agent_session_service;
namespace types = zarvo_backend::agent::types;
namespace prompt = zarvo_backend::agent::prompt;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kSideTaskTarget = "zarvo_backend::agent::side_task";

}  // namespace

http::Response spawn_side_task(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto body = json_body<SpawnSideTaskRequest>(request);
  const std::string instruction(platform::text::trim(body.instruction));
  const std::string selection(platform::text::trim(body.selection_text));
  // Tested after trimming, so a text of spaces alone is refused. The trimmed copies, not the
  // body's strings, are used from here on.
  if (instruction.empty() || selection.empty())
    throw AppError::bad_request("instruction and selection_text are required");
  // The report in turn.after is written by parent id alone, so this is where the parent is checked
  // to be the caller's.
  if (body.parent_session_id) store::get_session(*state.pool, *body.parent_session_id, caller.user_id);

  types::AgentContextScope scope;
  scope.input_row_ids = body.input_row_ids;
  // The tool names in the prompt depend on whether there is a gateway. resolve_loop_config below
  // gets the same condition the other way round, so change the two together.
  auto tool_names = prompt::available_tool_names(std::nullopt, !state.gateway);
  std::string system_prompt =
      prompt::build_system_prompt(*pool, caller.user_id, scope, prompt::identity_prose(), tool_names);
  // Has to be appended before the session is stored, since fresh takes a copy of the prompt.
  system_prompt += turns::kSideTaskPrompt;
  const std::string model = default_conversation_model(*pool, caller.authenticated_user_id);
  const std::string title = side_task_title(instruction);

  store::NewSession fresh;
  fresh.user_id = caller.user_id;
  fresh.entry_point = "selection_spawn";
  fresh.entry_point_id = body.parent_session_id;
  fresh.input_row_ids = body.input_row_ids;
  fresh.model = model;
  fresh.system_prompt = system_prompt;
  fresh.title = title;
  // The child is stored before its context is built, because the pair ids, the tool context and
  // both callbacks need its id.
  auto child = store::create_session(*state.pool, fresh);
  const Uuid child_id = child.session_id;

  auto conversation = turns::background_conversation(child, scope);
  // Adds a call and its result next to each other and in that order, so the model reads the block
  // as the answer to a tool call.
  auto push_pair = [&](std::string id, std::string name, std::string text, json::object input) {
    auto [call, result] = zarvo_backend::agent::context_blocks::make_pair(
        std::move(id), std::move(name), std::move(text), std::nullopt, std::move(input));
    conversation.push_message(std::move(call), std::nullopt);
    conversation.push_message(std::move(result), std::nullopt);
  };
  if (body.input_row_ids) {
    // The returned pair holds the input first and the text second, the reverse of push_pair's
    // parameters. An empty result adds no block.
    if (auto rows = turns::render_focused_rows_block(*state.pool, caller.user_id, *body.input_row_ids))
      push_pair("focused_rows_" + child_id.str(), "focused_rows", std::move(rows->second),
                std::move(rows->first));
  }
  auto [input, text] = render_focused_selection_block(selection, body.full_message, body.parent_session_id);
  push_pair("focused_selection_" + child_id.str(), "focused_selection", std::move(text), std::move(input));

  auto provider = services::llm_resolution::resolve_user_llm(state.llm_sources(), caller);
  auto ctx = turns::background_tool_context(background_turn_services(state), pool, caller.user_id, scope,
                                            child_id, provider, true);
  auto config = zarvo_backend::agent::loop_limits::resolve_loop_config(*pool, caller.user_id, {},
                                                                       state.gateway != nullptr, false);

  turns::BackgroundTurn turn{std::move(conversation), std::move(ctx), config, provider, instruction};
  turn.store_from = 0;
  turn.label = title;
  // The callbacks can run after the handler has returned, so they capture these locals by value
  // and never state or body.
  auto db = state.pool;
  auto streams = state.streams;
  const std::optional<Uuid> parent = body.parent_session_id;
  const bool report_back = body.report_back;
  turn.before = [db, child_id, parent, instruction] {
    std::vector<log::Field> fields{log::str("session_id", child_id.str())};
    if (parent) fields.push_back(log::str("parent", parent->str()));
    log::emit(log::Level::Info, kSideTaskTarget, "side task spawn started", fields);
    // A failed write is dropped here, so it does not keep the turn from running.
    try {
      store::record_step(*db, child_id, "user_message", {.content = instruction});
    } catch (const std::exception&) {
    }
  };
  turn.after = [db, streams, child_id, parent, report_back, title](types::ConversationState& final_state,
                                                                   bool stopped) {
    // All three conditions are needed: a stopped turn, a request without report_back or one
    // without a parent gets only the log line below.
    if (!stopped && report_back && parent) {
      const std::string summary = side_task_summary(final_state);
      // Storing the step and pushing the event are independent: when the write fails, live viewers
      // of the parent still get the summary.
      try {
        json::object input{{"child_session_id", child_id.str()}, {"title", title}};
        store::record_step(*db, *parent, "side_task_result",
                           {.tool_input = json::value(input), .content = summary});
      } catch (const std::exception&) {
      }
      streams->push_event(*parent, types::AgentEvent::SideTaskCompleted{child_id, summary});
    }
    log::emit(log::Level::Info, kSideTaskTarget, "side task spawn finished",
              {log::str("session_id", child_id.str())});
  };
  turns::spawn_background_turn(background_turn_services(state), state.pool, std::move(turn));

  // "started" says only that the turn was handed over; how it ends is not part of this answer.
  json::object answer;
  answer["session_id"] = child_id.str();
  answer["status"] = "started";
  return http::Response::json(200, json::serialize(answer));
}

void register_side_task_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/agent/sessions/spawn-side-task", spawn_side_task);
}

}  // namespace zarvo_backend::routes::agent
