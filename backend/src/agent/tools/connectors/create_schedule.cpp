/*
 * Turns a tool call into a recurring schedule for one connector or one workflow, either created at
 * once or queued for approval. The call first settles its arguments: one id, a name, and a cron
 * expression and time zone that yield a next run. It then finds out whether a connector id belongs
 * to a browser connector, since that decides the connector kind in the body, the wording of the
 * summary and which pending creation the schedule may have to wait for. Both routes start from the
 * same JSON body. Bad arguments come back as invalid input, while failures of the lookups and of
 * the queue come back as internal errors.
 */
#include "agent/tools/connectors/create_schedule.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/tools/connectors/connector_definition.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/browser/browser_connector_service.hpp"
#include "services/review/pending_external_action_service.hpp"
#include "services/schedules/schedule_service.hpp"

namespace zarvo_backend::agent::tools::library {

namespace json = boost::json;
namespace outbox = services::pending_external_action_service;
using error::AppError;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kQueuedText = "Schedule proposed; awaiting user approval in the Outbox.";
constexpr std::string_view kBlockedSuffix = " It will stay blocked until the API Connector is approved.";
constexpr std::string_view kBrowserBlockedSuffix =
    " It will stay blocked until the browser connector is approved.";

// The id under `key` when it is a string that is not blank; parse_uuid reads it as sent.
std::optional<platform::Uuid> optional_id(const json::value& args, std::string_view key) {
  // An id that is absent, blank or not a string counts as not given, so a blank connector_id sent
  // next to a real workflow_id still passes the "exactly one" check in call.
  const auto* v = args.is_object() ? args.get_object().if_contains(key) : nullptr;
  if (!v || !v->is_string() || trim_white(v->get_string()).empty()) return std::nullopt;
  return tool::parse_uuid(args, key);
}

// The trimmed text under `key`, none when absent, not a string or blank.
std::optional<std::string> trimmed_text(const json::value& args, std::string_view key) {
  const auto* v = args.is_object() ? args.get_object().if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  auto text = trim_white(v->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The order of the casts picks the message: an AppError gives its bare text when its kind is
// Internal and its display form otherwise, a database error is first wrapped as an AppError, and
// anything else falls back to what(). It never returns, so code after a catch block that ends here
// runs only when nothing was thrown or the error was deliberately ignored.
[[noreturn]] void internal_from(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e))
    throw ToolError::internal(app->kind() == AppError::Kind::Internal ? app->text() : app->display());
  if (const auto* db = dynamic_cast<const platform::pg::Error*>(&e))
    throw ToolError::internal(AppError::database(*db).display());
  throw ToolError::internal(e.what());
}

// Whether the id names one of the user's browser connectors or a pending proposal of one; the
// proposal's action id when it is one.
struct BrowserTarget {
  bool is_browser = false;
  // Set only together with is_browser. A browser connector that already exists leaves it empty,
  // and the schedule then has nothing to wait for.
  std::optional<platform::Uuid> pending_creation;
};

// Looks for a pending proposal first and asks the connector service only when there is none. An id
// found in neither place is not refused here: the result stays "not a browser", and call goes on
// to treat the id as an API connector.
BrowserTarget browser_target(const tool::ToolContext& ctx, const platform::Uuid& connector_id) {
  BrowserTarget target;
  try {
    target.pending_creation =
        outbox::find_pending_creation(*ctx.db, ctx.user_id, "create_browser_connector", connector_id);
    if (target.pending_creation) {
      target.is_browser = true;
      return target;
    }
    services::browser_connector_service::get(*ctx.db, ctx.user_id, connector_id);
    target.is_browser = true;
  } catch (const AppError& e) {
    // NotFound is the expected answer for an API connector's id, so it is swallowed and is_browser
    // stays false. Any other failure must stop the call, or a browser connector could be queued as
    // an API connector.
    if (e.kind() != AppError::Kind::NotFound) internal_from(e);
  } catch (const std::exception& e) {
    internal_from(e);
  }
  return target;
}

// Boost.JSON objects keep insertion order, so the keys are sorted before serializing to make the
// answer's text independent of the order in which the callers list them.
std::string sorted_schedule_answer(json::object o) {
  json::value v = std::move(o);
  platform::json::sort_keys(v);
  return json::serialize(v);
}

}  // namespace

tool::ToolDefinition CreateScheduleTool::definition() const {
  auto text = [](std::string_view description) {
    return json::object{{"description", description}, {"type", "string"}};
  };
  auto uuid = [](std::string_view description) {
    return json::object{{"description", description}, {"format", "uuid"}, {"type", "string"}};
  };
  json::object properties;
  properties["connector_id"] = uuid("Schedule an API Connector. Mutually exclusive with workflow_id.");
  properties["cron_expression"] = text("5-field cron, e.g. \"0 * * * *\" for hourly.");
  properties["name"] = text("Display name for the schedule.");
  properties["timezone"] = text("IANA timezone (e.g. 'Europe/Paris'). Defaults to UTC.");
  properties["workflow_id"] = uuid("Schedule a Chain/workflow. Mutually exclusive with connector_id.");
  json::object schema;
  schema["properties"] = std::move(properties);
  // Neither id is listed as required because either one may be the one left out; call enforces
  // that exactly one is given. The time zone is optional too and falls back to UTC there.
  schema["required"] = json::array{"name", "cron_expression"};
  schema["type"] = "object";
  return {
      "create_schedule",
      "Propose a recurring Schedule for a runnable — an API Connector (`connector_id`) or a Chain/workflow "
      "(`workflow_id`); set exactly one. The proposal is queued in the Outbox. Cron is standard 5-field "
      "(minute hour dom month dow); 'every hour' is \"0 * * * *\", 'every day at 9am' is \"0 9 * * *\". "
      "Minimum interval is 5 minutes. When scheduling an API Connector you just proposed with "
      "`create_connector`, pass its `connector_id` — this Schedule will automatically wait until that API "
      "Connector is approved.",
      std::move(schema)};
}

// All argument checks come before the first database access, so a malformed call neither queues
// nor creates anything. The approval flag is looked at only after the body is complete.
ToolResult CreateScheduleTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto connector_id = optional_id(args, "connector_id");
  const auto workflow_id = optional_id(args, "workflow_id");
  // Equal has_value results mean both ids or neither were given, so one comparison covers both
  // refusals.
  if (connector_id.has_value() == workflow_id.has_value())
    throw ToolError::invalid_input("Set exactly one of connector_id or workflow_id.");
  const auto name = trimmed_text(args, "name");
  if (!name) throw ToolError::invalid_input("missing or empty 'name'");
  const auto cron = trimmed_text(args, "cron_expression");
  if (!cron) throw ToolError::invalid_input("missing or empty 'cron_expression'");
  const auto timezone = trimmed_text(args, "timezone").value_or("UTC");
  // The next run is computed only to prove that the expression and the zone work together; the
  // result is dropped. This way an unusable cron expression is refused now and not when the user
  // approves the proposal.
  if (!services::schedule_service::compute_next_run(*cron, timezone))
    throw ToolError::invalid_input(
        "'" + *cron + "' (tz '" + timezone +
        "') is not a usable cron expression. Use 5-field cron, e.g. \"0 * * * *\" for "
        "hourly, and an IANA timezone.");

  // For a workflow this keeps its defaults, not a browser and nothing pending, so the code below
  // needs no separate workflow case.
  BrowserTarget browser;
  if (connector_id) browser = browser_target(ctx, *connector_id);

  json::object body;
  body["connector_id"] = connector_id ? json::value(connector_id->str()) : json::value(nullptr);
  body["workflow_id"] = workflow_id ? json::value(workflow_id->str()) : json::value(nullptr);
  body["name"] = *name;
  body["cron_expression"] = *cron;
  body["timezone"] = timezone;
  // The key is left out altogether for API connectors and workflows.
  if (browser.is_browser) body["connector_kind"] = "browser";
  const std::string label =
      connector_id ? (browser.is_browser ? "browser connector " : "API Connector ") + connector_id->str()
                   : "workflow " + workflow_id->str();

  if (!ctx.require_approval) {
    services::schedule_service::CreateScheduleRequest request;
    try {
      // The request is read back from the same body that would be queued, so both routes share one
      // set of field names. A failure here means the body does not fit the request type, which the
      // agent cannot mend, hence an internal error.
      request = platform::json::read<services::schedule_service::CreateScheduleRequest>(json::value(body));
    } catch (const std::exception& e) {
      throw ToolError::internal(std::string("build schedule request: ") + e.what());
    }
    models::workflow::WorkflowSchedule created;
    try {
      created = services::schedule_service::create_schedule(*ctx.db, ctx.user_id, request);
    } catch (const AppError& e) {
      // Refusals by the service and the database are reported as invalid input here, unlike in the
      // queued route below, where the same error types become internal errors.
      throw ToolError::invalid_input(e.display());
    } catch (const platform::pg::Error& e) {
      throw ToolError::invalid_input(AppError::database(e).display());
    }
    return ToolResult::success(sorted_schedule_answer({{"is_active", created.is_active},
                                                       {"schedule_id", created.schedule_id.str()},
                                                       {"status", "applied"}}));
  }

  // Holds the action that must be approved before this one. It stays empty for workflows and for
  // connectors without a pending creation.
  std::optional<platform::Uuid> blocker = browser.pending_creation;
  outbox::PendingExternalAction action;
  try {
    // A browser target was already checked for a pending proposal in browser_target, so only the
    // remaining connector ids are looked up under the API connector's action name.
    if (connector_id && !browser.is_browser)
      blocker = outbox::find_pending_creation(*ctx.db, ctx.user_id, "create_connector", *connector_id);
    // The summary shown with the action reads, for an hourly workflow, "Agent proposes scheduling
    // workflow <id>: cron '0 * * * *' (UTC)". The blocker goes in as the last field, which ties
    // this action to the connector's creation.
    action = outbox::enqueue(
        *ctx.db, {ctx.user_id, "create_schedule", json::value(body),
                  "Agent proposes scheduling " + label + ": cron '" + *cron + "' (" + timezone + ")", "agent",
                  ctx.session_id, std::nullopt, ctx.tool_use_id, blocker});
  } catch (const std::exception& e) {
    internal_from(e);
  }
  std::string message(kQueuedText);
  // The suffix is added only when there is a blocker, and it names the kind of connector the user
  // has to approve first.
  if (blocker) message += browser.is_browser ? kBrowserBlockedSuffix : kBlockedSuffix;
  return ToolResult::success(sorted_schedule_answer(
      {{"blocked_on_action_id", blocker ? json::value(blocker->str()) : json::value(nullptr)},
       {"message", message},
       {"pending_action_id", action.action_id.str()},
       {"status", "pending_approval"}}));
}

}  // namespace zarvo_backend::agent::tools::library
