/*
 * Builds a browser connector from the steps recorded in the current agent session plus the few
 * values the agent supplies. The call checks the name, the target type and the session, copies the
 * trace, refuses it if it holds a login, and distills it into a flow and its domains. From these
 * it fills one JSON input under a freshly made connector id. That input is either read back into a
 * request and created at once, or queued for approval, and in both cases the reply carries an id
 * that a schedule can refer to.
 */
#include "agent/tools/connectors/save_browser_connector.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/browser/browser_connector_service.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/distill.hpp"
#include "services/browser/login_trace.hpp"
#include "services/review/pending_external_action_service.hpp"

namespace zarvo_backend::agent::tools::library {

namespace json = boost::json;
namespace outbox = services::pending_external_action_service;
using error::AppError;
using tool::ToolError;
using tool::ToolResult;

namespace {

// Sent only with a queued proposal. The id it mentions is the provisional one in the same reply,
// which create_schedule can match to the pending creation.
constexpr std::string_view kSavedText =
    "Browser Connector proposed; awaiting approval in the Outbox. To schedule it, call `create_schedule` "
    "with "
    "this `connector_id` now.";

// Sorts the keys before serializing, so the reply's text does not depend on insertion order.
std::string sorted_reply(json::object o) {
  json::value v = std::move(o);
  platform::json::sort_keys(v);
  return json::serialize(v);
}

}  // namespace

tool::ToolDefinition SaveBrowserConnectorTool::definition() const {
  json::object properties;
  properties["allow_any_public_origin"] =
      json::object{{"description", "Permit replay to roam beyond the recorded domains (default false)."},
                   {"type", "boolean"}};
  properties["field_mapping"] = json::object{
      {"description", "Map extracted record fields (source_path like '$.title') to target columns."},
      {"items", json::object{{"type", "object"}}},
      {"type", "array"}};
  properties["name"] = json::object{{"type", "string"}};
  properties["target_entity_type_id"] = json::object{{"format", "uuid"}, {"type", "string"}};
  properties["write_mode"] = json::object{{"enum", json::array{"append", "upsert"}}, {"type", "string"}};
  json::object schema;
  schema["properties"] = std::move(properties);
  // The remaining properties are optional: call falls back to "append" for write_mode and false
  // for allow_any_public_origin, and leaves field_mapping out of the input when it is absent.
  schema["required"] = json::array{"name", "target_entity_type_id"};
  schema["type"] = "object";
  return {
      "save_browser_connector",
      "After browsing to and extracting the data you want (with browser_* tools, ending in a "
      "`browser_extract` "
      "records call), save the recorded flow as a scheduled Browser Connector. The recorded steps and "
      "visited "
      "domains are taken from this session automatically; you supply the name, the target entity type, and "
      "the Field Mapping from extracted fields to columns. Proposed through the Outbox for the user to "
      "approve.",
      std::move(schema)};
}

// Arguments and write scope are checked before the browser session is touched, and nothing is
// stored until the trace has passed both the login check and distill.
ToolResult SaveBrowserConnectorTool::call(json::value args, const tool::ToolContext& ctx) const {
  // When args is not an object this is null, and so is name, so the check on name below throws.
  // Every later use of members relies on that check having passed.
  const auto* members = args.is_object() ? &args.get_object() : nullptr;
  const auto* name = members ? members->if_contains("name") : nullptr;
  if (!name || !name->is_string()) throw ToolError::invalid_input("missing 'name'");
  const auto target = tool::parse_uuid(args, "target_entity_type_id");
  tool::validate_write_target(ctx.scope, target);
  tool::validate_entity_type_exists(ctx, target);
  // Three separate things can be absent: browser support in this context, an agent session, and a
  // browser session belonging to it. Each is tested before the next is used, and each has its own
  // message.
  if (!ctx.browser_sessions) throw ToolError::invalid_input("browser is not available here");
  if (!ctx.session_id) throw ToolError::invalid_input("no active agent session");
  auto session = ctx.browser_sessions->get(*ctx.session_id);
  if (!session) throw ToolError::invalid_input("no browser session — navigate and extract first");
  std::vector<models::web_flow::WebFlowStep> trace;
  {
    // The inner block ends the lock's life as soon as the trace is copied, so the login check,
    // distill and the database work run on the copy without holding up the session.
    auto lock = session->lock();
    trace = session->trace(lock);
  }
  // The check is made on the raw trace, before distill, and one login refuses the whole recording
  // instead of cutting out the steps concerned.
  if (services::browser::holds_login(trace)) throw ToolError::invalid_input(std::string(kLoginTraceText));
  auto distilled = services::browser::distill(trace);
  // distill yields either a refusal text, which is passed on to the agent as it stands, or the
  // distilled result.
  if (auto* refusal = std::get_if<std::string>(&distilled)) throw ToolError::invalid_input(*refusal);
  // flow and domains are references into distilled, which therefore has to stay alive and unmoved
  // until the summary below has counted the steps.
  auto& [flow, domains] = std::get<services::browser::Distilled>(distilled);

  json::object input;
  // Made once and used in the input, in the direct creation and in the queued reply, so all of
  // them name the same connector.
  const auto connector_id = platform::Uuid::v4();
  input["connector_id"] = connector_id.str();
  input["name"] = name->get_string();
  try {
    input["web_flow"] = platform::json::write(flow);
  } catch (const std::exception& e) {
    throw ToolError::internal(e.what());
  }
  json::array domain_list;
  for (const auto& d : domains) domain_list.emplace_back(d);
  input["recorded_domains"] = std::move(domain_list);
  input["target_entity_type_id"] = target.str();
  // Copied over without looking inside. When absent, the key is omitted and not set to null.
  if (const auto* mapping = members->if_contains("field_mapping")) input["field_mapping"] = *mapping;
  const auto* mode = members->if_contains("write_mode");
  // A missing or non-string mode becomes "append". A string is passed on unchanged and is not
  // compared with the two listed values here.
  input["write_mode"] = mode && mode->is_string() ? *mode : json::value("append");
  const auto* roam = members->if_contains("allow_any_public_origin");
  // Only a real boolean true widens the replay's reach: the string "true" or the number 1 gives
  // false.
  input["allow_any_public_origin"] = roam && roam->is_bool() ? roam->get_bool() : false;

  if (!ctx.require_approval) {
    models::browser_connector::CreateBrowserConnectorRequest request;
    try {
      // Reads the request from the same JSON that would be queued, so both routes use one input
      // layout.
      request =
          platform::json::read<models::browser_connector::CreateBrowserConnectorRequest>(json::value(input));
    } catch (const std::exception& e) {
      throw ToolError::internal(e.what());
    }
    models::browser_connector::BrowserConnector created;
    try {
      // The id is handed over separately so that the connector is created under the one fixed
      // above.
      created =
          services::browser_connector_service::create_with_id(*ctx.db, ctx.user_id, connector_id, request);
    } catch (const AppError& e) {
      throw ToolError::invalid_input(e.display());
    } catch (const platform::pg::Error& e) {
      throw ToolError::invalid_input(AppError::database(e).display());
    }
    return ToolResult::success(sorted_reply(
        {{"connector_id", created.connector_id.str()}, {"name", created.name}, {"status", "applied"}}));
  }

  outbox::PendingExternalAction action;
  try {
    // For a flow of three steps named Prices the summary reads "Agent proposes Browser Connector
    // 'Prices' (3 step(s) → entity type <id>)". The last field is empty because this creation
    // waits for no other action.
    action = outbox::enqueue(
        *ctx.db, {ctx.user_id, "create_browser_connector", json::value(input),
                  "Agent proposes Browser Connector '" + std::string(name->get_string()) + "' (" +
                      std::to_string(flow.steps.size()) + " step(s) → entity type " + target.str() + ")",
                  "agent", ctx.session_id, std::nullopt, ctx.tool_use_id, std::nullopt});
  } catch (const AppError& e) {
    // By now the arguments have been accepted, so a failure to queue is reported as internal and
    // not as the agent's mistake.
    throw ToolError::internal(e.kind() == AppError::Kind::Internal ? e.text() : e.display());
  } catch (const platform::pg::Error& e) {
    throw ToolError::internal(AppError::database(e).display());
  }
  return ToolResult::success(sorted_reply({{"connector_id", connector_id.str()},
                                           {"message", kSavedText},
                                           {"pending_action_id", action.action_id.str()},
                                           {"status", "pending_approval"}}));
}

}  // namespace zarvo_backend::agent::tools::library
