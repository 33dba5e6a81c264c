/*
 * Carries out approved connector and schedule actions: each handler turns the stored JSON into a
 * typed request, passes it to a service and answers with a small JSON result. Input that cannot be
 * read ends as a failure text before a service is called. Errors thrown by the services are not
 * caught here and go on to the caller. Both connector creations take the new id from the input,
 * whereas a schedule's id comes back from its service. The preview makes no create call: it builds
 * a transient connector and has the executor run it.
 */
#include "services/review/outbox/connector_actions.hpp"

#include <boost/json/object.hpp>

#include "platform/json.hpp"
#include "services/browser/browser_connector_service.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/schedules/schedule_service.hpp"

namespace zarvo_backend::services::outbox {

namespace json = boost::json;

namespace {

// The member `key` when it is a string holding a UUID.
std::optional<platform::Uuid> provisional_id(const json::object& input, std::string_view key) {
  const auto* v = input.if_contains(key);
  // An absent key and a value of another type, null included, give the same empty result as a
  // malformed id, so callers need one check.
  if (!v || !v->is_string()) return std::nullopt;
  return platform::Uuid::parse(v->get_string());
}

}  // namespace

ActionOutcome perform_create_connector(const ActionContext& ctx, const json::value& input) {
  const auto& members = members_of(input);
  const auto id = provisional_id(members, "connector_id");
  if (!id) return ActionOutcome::failure("create_connector: missing or invalid 'connector_id'");
  models::api_connector::CreateConnectorRequest request;
  try {
    // The reader gets a copy of the whole object, the id included; the id itself is passed to the
    // service as a separate argument.
    request = platform::json::read<models::api_connector::CreateConnectorRequest>(json::value(members));
  } catch (const platform::json::ReadError& e) {
    return ActionOutcome::failure(std::string("create_connector: invalid feed payload: ") + e.what());
  }
  const auto created = api_connector_service::create_connector_with_id(ctx.pool, ctx.user_id, *id, request);
  // Boost.JSON keeps insertion order, so the keys are set alphabetically here to give sorted
  // output without a sort_keys call.
  json::object result;
  result["connector_id"] = created.connector_id.str();
  result["name"] = created.name;
  result["status"] = "created";
  result["target_entity_type_id"] = created.target_entity_type_id.str();
  return ActionOutcome::success(std::move(result));
}

ActionOutcome perform_create_schedule(const ActionContext& ctx, const json::value& input) {
  schedule_service::CreateScheduleRequest request;
  try {
    request = platform::json::read<schedule_service::CreateScheduleRequest>(json::value(members_of(input)));
  } catch (const platform::json::ReadError& e) {
    return ActionOutcome::failure(std::string("create_schedule: invalid payload: ") + e.what());
  }
  // A browser connector holds no credential; the schedule service checks that it exists.
  const bool browser = request.connector_kind && *request.connector_kind == "browser";
  // An absent connector_kind counts as an API connector. With kind "browser", or with no
  // connector_id, the credential lookup is skipped and is_active stays as requested.
  if (request.connector_id && !browser) {
    const auto connector = api_connector_service::get_connector(ctx.pool, ctx.user_id, *request.connector_id);
    // This step can switch a schedule off but not on: a request that asks for an inactive schedule
    // keeps that even when the credential resolves. It has to run before create_schedule, which
    // reads the flag.
    if (!api_connector_service::auth_credential_resolved(ctx.pool, ctx.user_id, connector))
      request.is_active = false;
  }
  const auto created = schedule_service::create_schedule(ctx.pool, ctx.user_id, request);
  json::object result;
  result["is_active"] = created.is_active;
  result["next_run_at"] = platform::json::write(created.next_run_at);
  result["schedule_id"] = created.schedule_id.str();
  result["status"] = "created";
  return ActionOutcome::success(std::move(result));
}

ActionOutcome perform_create_browser_connector(const ActionContext& ctx, const json::value& input) {
  const auto& members = members_of(input);
  const auto id = provisional_id(members, "connector_id");
  if (!id) return ActionOutcome::failure("create_browser_connector: missing or invalid 'connector_id'");
  models::browser_connector::CreateBrowserConnectorRequest request;
  try {
    request =
        platform::json::read<models::browser_connector::CreateBrowserConnectorRequest>(json::value(members));
  } catch (const platform::json::ReadError& e) {
    return ActionOutcome::failure(std::string("create_browser_connector: invalid payload: ") + e.what());
  }
  const auto created = browser_connector_service::create_with_id(ctx.pool, ctx.user_id, *id, request);
  json::object result;
  result["connector_id"] = created.connector_id.str();
  result["name"] = created.name;
  result["status"] = "created";
  result["target_entity_type_id"] = created.target_entity_type_id.str();
  return ActionOutcome::success(std::move(result));
}

ActionOutcome perform_preview_connector(const ActionContext& ctx, const json::value& input) {
  // A copy rather than a reference, because a name may be added below and the stored input must
  // stay as it is.
  json::object members = members_of(input);
  // Fills in an absent name alone; a name that is present but null or empty goes to the reader
  // unchanged.
  if (!members.contains("name")) members["name"] = "preview";
  models::api_connector::CreateConnectorRequest request;
  try {
    request = platform::json::read<models::api_connector::CreateConnectorRequest>(json::value(members));
  } catch (const platform::json::ReadError& e) {
    return ActionOutcome::failure(std::string("preview_connector: invalid feed payload: ") + e.what());
  }
  // The request is moved from here and must not be used afterwards.
  const auto connector = std::move(request).to_transient_feed(ctx.user_id);
  api_connector_executor::Outbound outbound;
  outbound.policy.allow = ctx.env.outbound_allow;
  outbound.request_timeout = ctx.env.http_timeout;
  auto preview = api_connector_executor::preview_connector(
      ctx.user_id, connector, api_connector_executor::kPreviewSampleSize, ctx.pool, outbound);
  json::value result = platform::json::write(preview);
  // The keys come from the writer in its own order, so they are sorted here.
  platform::json::sort_keys(result);
  return ActionOutcome::success(std::move(result));
}

}  // namespace zarvo_backend::services::outbox
