/*
 * Serves the recorded workflows and starts them on rows. Most handlers read the user, the id and
 * perhaps a body, and leave the work to one service call on the default pool. The run is the
 * exception: for each row it builds a prompt, creates a session, and hands a background turn to
 * the turn runner, then answers without waiting for the results. It works with two databases, the
 * default one for workflows and sessions and the request's connection for rows, prompt and loop
 * settings.
 */
#include "routes/workflows/agent_workflows.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/context/prompt.hpp"
#include "agent/loop/loop_limits.hpp"
#include "agent/turns/conversation_context.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "automation/workflows/workflow_run_session.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/request_readers.hpp"
#include "routes/chat/background_turn_services.hpp"
#include "routes/conversations/agent_conversation_settings.hpp"
#include "routes/handler_support.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/workflows/agent_workflow_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"
#include "services/workflows/workflow_service.hpp"

namespace zarvo_backend::routes::agent {

namespace turns = zarvo_backend::agent::turns;

namespace http = platform::http;
namespace json = boost::json;
namespace log = platform::log;
namespace store = services::agent_session_service;
namespace recorded = services::agent_workflow_service;
namespace types = zarvo_backend::agent::types;
namespace prompt = zarvo_backend::agent::prompt;
using platform::Uuid;

namespace {

constexpr std::string_view kWorkflowTarget = "zarvo_backend::agent::workflow";
// Goes at the very end of the system prompt: its "above" points to the focused row data that the
// prompt builder adds for the scope, so it has to follow that text.
constexpr std::string_view kRowFocus =
    "\n\n**IMPORTANT:** You are running this workflow on a SPECIFIC row provided in the 'Focused Data' "
    "section "
    "above. Use that row's data directly \u2014 do NOT query the entire entity type. The data you need is "
    "already "
    "in your context.\n";

}  // namespace

http::Response list_workflows(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  return json_ok(recorded::list_workflows(*state.pool, caller.user_id));
}

http::Response get_workflow(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(recorded::get_workflow(*state.pool, id, caller.user_id));
}

http::Response update_workflow(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<UpdateWorkflowRequest>(request);
  auto updated =
      recorded::update_workflow(*state.pool, id, caller.user_id, body.name, body.description, body.steps);
  // An empty result means there was no workflow to update for this id and user.
  if (!updated) throw error::AppError::not_found("not found");
  return json_ok(*updated);
}

// The id in this path is the conversation's, not a workflow's.
http::Response extract_workflow(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<models::workflow::ExtractWorkflowRequest>(request);
  return json_ok(services::unified_workflow_service::extract_from_session(*state.pool, id, caller.user_id,
                                                                          body.name, body.description));
}

// Answers 204 whenever the service returns; a workflow that cannot be archived is reported only if
// the service throws.
http::Response archive_workflow(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  recorded::delete_workflow(*state.pool, id, caller.user_id);
  return http::Response::empty(204);
}

http::Response run_workflow(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<RunWorkflowRequest>(request);
  // Comes from the default pool, whereas `pool` is the connection the request selects and holds
  // the rows. Mixing the two up would look for the workflow or the rows in the wrong database.
  auto workflow = services::agent_workflow_service::get_workflow(*state.pool, id, caller.user_id);
  const std::string playbook = turns::build_workflow_playbook(workflow);

  // The output type is also listed among the inputs, but not twice. With input A and output B the
  // lists are {A, B} and {B}; with A for both they are {A} and {A}; with only an output B both are
  // {B}.
  std::vector<Uuid> input_types;
  if (workflow.input_entity_type_id) input_types.push_back(*workflow.input_entity_type_id);
  if (workflow.output_entity_type_id && workflow.output_entity_type_id != workflow.input_entity_type_id)
    input_types.push_back(*workflow.output_entity_type_id);
  std::vector<Uuid> output_types;
  if (workflow.output_entity_type_id) output_types.push_back(*workflow.output_entity_type_id);

  json::array session_ids;
  // Each row gets its own scope, session and turn, so the runs share no conversation. A row id
  // given twice runs twice, and an empty list gives `runs` 0 with status "started".
  for (const auto& row_id : body.input_row_ids) {
    types::AgentContextScope scope;
    scope.input_entity_type_ids = input_types;
    scope.output_entity_type_ids = output_types;
    scope.input_row_ids = std::vector<Uuid>{row_id};
    // The flag is true when there is no gateway, the reverse of the one given to
    // resolve_loop_config below.
    auto tool_names = prompt::available_tool_names(std::nullopt, !state.gateway);
    std::string system_prompt =
        prompt::build_system_prompt(*pool, caller.user_id, scope, prompt::identity_prose(), tool_names);
    system_prompt += "\n\n---\n\n";
    system_prompt += playbook;
    system_prompt += kRowFocus;
    // The default model is looked up for the authenticated user, while the data and the session
    // belong to caller.user_id.
    const std::string model = default_conversation_model(*pool, caller.authenticated_user_id);

    store::NewSession fresh;
    fresh.user_id = caller.user_id;
    fresh.entry_point = "workflow_run";
    fresh.entry_point_id = workflow.workflow_id;
    fresh.input_entity_type_ids = input_types;
    fresh.output_entity_type_ids = output_types;
    fresh.input_row_ids = std::vector<Uuid>{row_id};
    fresh.model = model;
    fresh.system_prompt = system_prompt;
    // The first eight characters of the row id tell apart the conversations of one run, as in
    // "Workflow: Invoices (row 3f2a91bc)".
    fresh.title = "Workflow: " + workflow.name + " (row " + row_id.str().substr(0, 8) + ")";
    auto session = store::create_session(*state.pool, fresh);
    const Uuid session_id = session.session_id;
    // The step is a record for the history only, so a failure to write it does not stop the run.
    try {
      store::record_step(*state.pool, session_id, "workflow_start",
                         {.tool_input = workflow.steps, .content = "Workflow: " + workflow.name});
    } catch (const std::exception&) {
    }
    auto conversation = turns::background_conversation(session, scope);
    auto provider = services::llm_resolution::resolve_user_llm(state.llm_sources(), caller);
    auto ctx = turns::background_tool_context(background_turn_services(state), pool, caller.user_id, scope,
                                              session_id, provider, workflow.require_approval);
    auto config = zarvo_backend::agent::loop_limits::resolve_loop_config(*pool, caller.user_id, {},
                                                                         state.gateway != nullptr, true);
    // The row is read here just to name it in the message. If that fails, row_data stays empty and
    // the label is made with the row id alone.
    std::optional<json::value> row_data;
    try {
      row_data = services::entity_row_service::get_entity_row(*pool, caller.user_id, row_id).data;
    } catch (const std::exception&) {
    }
    const std::string message =
        "Execute the \"" + workflow.name + "\" workflow on the row: \"" +
        services::unified_workflow_run_service::workflow_row_label(row_data, row_id) +
        "\". The row data is in your context \u2014 use it directly, don't query for it.";

    // Has to be taken before the conversation is moved into the turn. It is the index the user
    // message will have: with 2 messages so far, `before` is 2 and store_from 3, because
    // turn.before saves message 2 itself and the turn must not store it again.
    const std::size_t before = conversation.messages.size();
    turns::BackgroundTurn turn{std::move(conversation), std::move(ctx), config, provider, message};
    turn.store_from = before + 1;
    turn.label = *fresh.title;
    // The hooks run with the background turn, which can outlast this handler, so they capture
    // their own copies and a pool handle, never `state` or `request`.
    auto db = state.pool;
    // Carries the id of the saved user message from turn.before to turn.after. It is shared
    // because the two lambdas are separate objects and the value exists only once the first has
    // run.
    auto saved = std::make_shared<std::optional<Uuid>>();
    turn.before = [db, session_id, message, saved] {
      log::emit(log::Level::Info, kWorkflowTarget, "workflow spawn started",
                {log::str("session_id", session_id.str())});
      try {
        store::record_step(*db, session_id, "user_message", {.content = message});
      } catch (const std::exception&) {
      }
      // Kept apart from the step above so that a failure of one write does not skip the other. If
      // this save fails, `saved` stays empty and the turn still goes on.
      try {
        json::array content{json::object{{"type", "text"}, {"text", message}}};
        *saved = store::save_message(*db, session_id, "user", content).message_id;
      } catch (const std::exception&) {
      }
    };
    turn.after = [session_id, before, saved](types::ConversationState& final_state, bool) {
      // Fills in the id of the user message, which the turn itself did not store. The bounds check
      // covers a final state with fewer ids than expected, and an id already present is kept.
      if (before < final_state.message_ids.size() && !final_state.message_ids[before])
        final_state.message_ids[before] = *saved;
      log::emit(
          log::Level::Info, kWorkflowTarget, "workflow spawn finished run_turn_owned",
          {log::str("session_id", session_id.str()), log::str("msg_count_before", std::to_string(before)),
           log::str("msg_count_after", std::to_string(final_state.messages.size()))});
    };
    turns::spawn_background_turn(background_turn_services(state), state.pool, std::move(turn));
    session_ids.emplace_back(session_id.str());
  }
  json::object answer;
  // The count must be read before the next line moves the array away.
  answer["runs"] = session_ids.size();
  answer["session_ids"] = std::move(session_ids);
  answer["status"] = "started";
  return http::Response::json(200, json::serialize(answer));
}

// Takes the id of a recorded workflow and answers with the library workflow made from it.
http::Response promote_recorded_workflow(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(services::workflow_service::promote_recorded_workflow(*state.pool, id, caller.user_id));
}

// Promotion and extraction sit under other prefixes than the rest, because `{id}` there is looked
// up as a recorded workflow to promote or as a conversation.
void register_workflow_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/workflows", list_workflows);
  registry.add("GET", "/api/agent/workflows/{id}", get_workflow);
  registry.add("PATCH", "/api/agent/workflows/{id}", update_workflow);
  registry.add("DELETE", "/api/agent/workflows/{id}", archive_workflow);
  registry.add("POST", "/api/agent/workflows/{id}/run", run_workflow);
  registry.add("POST", "/api/agent/recorded-workflows/{id}/promote", promote_recorded_workflow);
  registry.add("POST", "/api/agent/conversations/{id}/extract-workflow", extract_workflow);
}

}  // namespace zarvo_backend::routes::agent
