/*
 * Lets the model propose a new API connector, which is either created at once or queued for the
 * user's approval. The call checks the target type, reads the definition into a request and picks
 * the connector's id itself. Since that id is in the answer on both routes, later calls can refer
 * to the connector even before it exists. ctx.require_approval chooses the route, and the `status`
 * in the answer tells which one was taken.
 */
#include "agent/tools/connectors/create_connector.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/tools/connectors/connector_definition.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/review/pending_external_action_service.hpp"

namespace zarvo_backend::agent::tools::library {

namespace json = boost::json;
namespace outbox = services::pending_external_action_service;
using error::AppError;
using tool::ToolError;
using tool::ToolResult;

namespace {

// Sent on the queued route only. It points the model to the `connector_id` in the same answer, so
// that id has to be final by then.
constexpr std::string_view kProposedText =
    "API Connector creation proposed; awaiting user approval in the Outbox. To schedule it, call "
    "`create_schedule` with this `connector_id` now — that proposal will wait until the API Connector is "
    "approved. If the API Connector uses auth, remind the user to add a credential named in "
    "`auth_credential_ref`.";

// Takes the object by value, so callers can pass a braced list of members in whatever order.
std::string sorted_answer(json::object o) {
  json::value v = std::move(o);
  platform::json::sort_keys(v);
  return json::serialize(v);
}

}  // namespace

tool::ToolDefinition CreateFeedTool::definition() const {
  auto properties = connector_definition_properties();
  properties["name"] = json::object{
      {"description", "Human-readable API Connector name, e.g. 'Paris weather'."}, {"type", "string"}};
  properties["target_entity_type_id"] =
      json::object{{"description",
                    "The entity type rows will land in. Required. Call list_entity_types to get real UUIDs."},
                   {"format", "uuid"},
                   {"type", "string"}};
  // The two members above were appended to an already sorted set, so the sort is repeated.
  json::value sorted = std::move(properties);
  platform::json::sort_keys(sorted);
  json::object schema;
  schema["properties"] = std::move(sorted);
  // The schema asks for a name, yet a call without one still works: build_connector_request puts
  // in kDefaultConnectorName.
  schema["required"] = json::array{"name", "url", "target_entity_type_id"};
  schema["type"] = "object";
  return {
      "create_connector",
      "Propose (register) a new API Connector — a reusable, named pull from an HTTP API into one of the "
      "user's tables — for the user to approve. This is how you REGISTER a tested endpoint so it can later "
      "be discovered (`list_connectors`), called on demand (`call_connector`), or scheduled "
      "(`create_schedule`). The proposal is queued in the Outbox; on approval the connector is created and — "
      "because trust is asserted at approval time — its scheduled runs write rows directly. Preview first "
      "with `preview_connector`. Give it a clear `description` and declare `parameters` so it's reusable. If "
      "the API needs auth, set auth_credential_ref to a credential name and tell the user to add that "
      "credential.",
      std::move(schema)};
}

ToolResult CreateFeedTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto target = tool::parse_uuid(args, "target_entity_type_id");
  // Nothing is read back from these two checks, so a refusal has to arrive as an exception, before
  // an id is made or anything is stored or queued.
  tool::validate_write_target(ctx.scope, target);
  tool::validate_entity_type_exists(ctx, target);
  auto [input, request] = build_connector_request(args, kDefaultConnectorName);
  const auto connector_id = platform::Uuid::v4();
  // Added after the request was read, so the id is part of the queued payload but not of
  // `request`; the direct route passes it as an argument instead.
  input["connector_id"] = connector_id.str();

  if (!ctx.require_approval) {
    models::api_connector::ApiConnector created;
    try {
      // Service and database errors are both reported as invalid input here, whereas failures of
      // the queue below count as internal.
      created = services::api_connector_service::create_connector_with_id(*ctx.db, ctx.user_id, connector_id,
                                                                          request);
    } catch (const AppError& e) {
      throw ToolError::invalid_input(e.display());
    } catch (const platform::pg::Error& e) {
      throw ToolError::invalid_input(AppError::database(e).display());
    }
    return ToolResult::success(sorted_answer(
        {{"connector_id", created.connector_id.str()}, {"name", created.name}, {"status", "applied"}}));
  }

  outbox::PendingExternalAction action;
  try {
    // The payload is the whole argument object with the settled name and the new id, so members
    // the request type does not declare are queued too. The braces fill the fields by position, so
    // their order must follow the struct.
    action = outbox::enqueue(*ctx.db, {ctx.user_id, "create_connector", json::value(input),
                                       "Agent proposes creating API Connector '" + request.name +
                                           "' → entity type " + target.str(),
                                       "agent", ctx.session_id, std::nullopt, ctx.tool_use_id, std::nullopt});
  } catch (const AppError& e) {
    throw ToolError::internal(e.kind() == AppError::Kind::Internal ? e.text() : e.display());
  } catch (const platform::pg::Error& e) {
    throw ToolError::internal(AppError::database(e).display());
  }
  // `connector_id` is the id chosen above, while `pending_action_id` identifies the queue entry;
  // the two are not interchangeable.
  return ToolResult::success(sorted_answer({{"connector_id", connector_id.str()},
                                            {"message", kProposedText},
                                            {"pending_action_id", action.action_id.str()},
                                            {"status", "pending_approval"}}));
}

}  // namespace zarvo_backend::agent::tools::library
