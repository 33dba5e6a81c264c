// The tool-call entry of the MCP server, the argument readers every tool shares, and the tools
// over entity types, prompt templates and template chains. The row tools are in tool_rows.cpp.
#include "mcp/tools.hpp"

#include <boost/json.hpp>

#include "error.hpp"
#include "mcp/tool_support.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/templates/template_service.hpp"
#include "services/workflows/workflow_service.hpp"

namespace zarvo_backend::mcp::tools {

namespace bj = boost::json;
using error::AppError;
using models::orchestration::CreateEntityTypeRequest;
using models::orchestration::UpdateEntityTypeRequest;
using platform::Uuid;
using protocol::ToolCallResult;

// Rethrowing is how the stored exception gets back its type, so the catch clauses can sort it.
// AppError and pg::Error come before std::exception because a handler for a base class would
// otherwise take them first. The pointer must not be null, as rethrowing a null one is undefined;
// the handlers here call this inside a catch block with std::current_exception().
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppError& e) {
    return e.display();
  } catch (const platform::pg::Error& e) {
    return AppError::database(e).display();
  } catch (const std::exception& e) {
    return AppError::internal(e.what()).display();
  } catch (...) {
    return AppError::internal("unknown failure").display();
  }
}

std::variant<Uuid, ToolCallResult> parse_uuid(const bj::value& args, std::string_view field) {
  const bj::value* member = args.is_object() ? args.as_object().if_contains(field) : nullptr;
  // if_contains gives a null pointer for an absent key, so an absent field, a number such as 5 and
  // arguments that are not an object share this one answer.
  if (!member || !member->is_string())
    return ToolCallResult::error("Missing required field: " + std::string(field));
  // Only ReadError becomes a result here. Another exception would pass through the calling
  // handler, which parses the id outside its try block, and be caught in handle_tool_call.
  try {
    return platform::json::read<Uuid>(*member);
  } catch (const platform::json::ReadError& e) {
    return ToolCallResult::error("Invalid UUID for " + std::string(field) + ": " + e.message());
  }
}

namespace {

// A client's new field list may add fields and change their settings, but not drop a stored one
// or change its column (its kind, precision, scale or reference target): that would drop or
// convert a native column's values without anyone reviewing it.
void refuse_destructive_field_changes(const bj::value& stored, const bj::value& proposed) {
  namespace types = services::entity_type_service;
  // Nothing is returned, so a refusal can reach the caller only as an exception.
  // handle_update_entity_type depends on that to leave its try block before the commit.
  types::refuse_field_list_losses(types::field_list_losses(stored, proposed));
}

// The arguments go unused, but the parameter stays so that the signature fits ToolHandler. The
// reply carries only the data member of the service's result.
ToolCallResult handle_list_entity_types(platform::pg::Pool& pool, const Uuid& user_id, const bj::value&) {
  try {
    return ToolCallResult::json(
        platform::json::write(services::entity_type_service::list_entity_types(pool, user_id).data));
  } catch (...) {
    return ToolCallResult::error("Failed to list entity types: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_get_entity_type(platform::pg::Pool& pool, const Uuid& user_id, const bj::value& args) {
  auto id = parse_uuid(args, "entity_type_id");
  // The variant holds either the id or a finished error reply. The error must be returned first,
  // because std::get<Uuid> would throw on it; this way a bad id also never reaches the pool.
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  try {
    return ToolCallResult::json(platform::json::write(
        services::entity_type_service::get_entity_type(pool, std::get<Uuid>(id), user_id)));
  } catch (...) {
    return ToolCallResult::error("Failed to get entity type: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_create_entity_type(platform::pg::Pool& pool, const Uuid& user_id,
                                         const bj::value& args) {
  CreateEntityTypeRequest request;
  // Reading the arguments has its own try block, so a malformed request is answered with "Invalid
  // arguments: " and a failure in the service with "Failed to create entity type: ".
  try {
    request = platform::json::read<CreateEntityTypeRequest>(args);
  } catch (const platform::json::ReadError& e) {
    return ToolCallResult::error(std::string("Invalid arguments: ") + e.what());
  }
  try {
    return ToolCallResult::json(platform::json::write(
        services::entity_type_service::create_entity_type_with_group(pool, user_id, request, std::nullopt)));
  } catch (...) {
    return ToolCallResult::error("Failed to create entity type: " + failure_text(std::current_exception()));
  }
}

// Works in three stages: the id, the request, then one transaction holding the lock, the check and
// the update. The first two need no database, so bad input is answered before a transaction is
// opened.
ToolCallResult handle_update_entity_type(platform::pg::Pool& pool, const Uuid& user_id,
                                         const bj::value& args) {
  auto id = parse_uuid(args, "entity_type_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  UpdateEntityTypeRequest request;
  try {
    // Reads the whole argument object, with entity_type_id still in it beside the fields to
    // change.
    request = platform::json::read<UpdateEntityTypeRequest>(args);
  } catch (const platform::json::ReadError& e) {
    return ToolCallResult::error(std::string("Invalid arguments: ") + e.what());
  }
  try {
    namespace types = services::entity_type_service;
    auto tx = pool.begin();
    // The check and the update see the same stored list: the type row stays locked between them.
    auto stored = types::lock_entity_type(tx, std::get<Uuid>(id), user_id);
    // An absent or null list offers nothing to compare, so the check is skipped. An empty list is
    // neither, and is compared with the stored one.
    if (request.field_definitions && !request.field_definitions->is_null())
      refuse_destructive_field_changes(stored.field_definitions,
                                       types::requested_field_definitions(*request.field_definitions));
    auto updated = types::update_entity_type(tx, user_id, std::get<Uuid>(id), request);
    tx.commit();
    // The reply is built after the commit, so a commit that throws is answered as a failure and
    // never as an updated type.
    return ToolCallResult::json(platform::json::write(updated));
  } catch (...) {
    return ToolCallResult::error("Failed to update entity type: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_list_templates(platform::pg::Pool& pool, const Uuid& user_id, const bj::value&) {
  try {
    // The service's result is written whole here, without picking out a data member as the entity
    // type and workflow lists do.
    return ToolCallResult::json(
        platform::json::write(services::template_service::list_templates(pool, user_id)));
  } catch (...) {
    return ToolCallResult::error("Failed to list templates: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_get_template(platform::pg::Pool& pool, const Uuid& user_id, const bj::value& args) {
  auto id = parse_uuid(args, "template_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  try {
    // A failure of the service and one while writing its result as JSON both end in the catch
    // below, with the same prefix.
    return ToolCallResult::json(
        platform::json::write(services::template_service::get_template(pool, std::get<Uuid>(id), user_id)));
  } catch (...) {
    return ToolCallResult::error("Failed to get template: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_list_workflows(platform::pg::Pool& pool, const Uuid& user_id, const bj::value&) {
  try {
    // As with entity types, the client gets the bare data member and not the object around it.
    return ToolCallResult::json(
        platform::json::write(services::workflow_service::list_workflows(pool, user_id).data));
  } catch (...) {
    return ToolCallResult::error("Failed to list workflows: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_get_workflow(platform::pg::Pool& pool, const Uuid& user_id, const bj::value& args) {
  auto id = parse_uuid(args, "workflow_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  try {
    return ToolCallResult::json(
        platform::json::write(services::workflow_service::get_workflow(pool, std::get<Uuid>(id), user_id)));
  } catch (...) {
    return ToolCallResult::error("Failed to get workflow: " + failure_text(std::current_exception()));
  }
}

using ToolHandler = ToolCallResult (*)(platform::pg::Pool&, const Uuid&, const bj::value&);

// The name is a view and owns nothing, so it must refer to text that outlives the table, as the
// string literals below do.
struct Entry {
  std::string_view name;
  ToolHandler handler;
};

// Maps each tool name to its handler. A new tool needs a line here, or handle_tool_call answers
// "Unknown tool" for it. The names are distinct, so the order of the lines does not affect which
// handler runs.
constexpr Entry kHandlers[] = {
    {"list_entity_types", handle_list_entity_types},   {"get_entity_type", handle_get_entity_type},
    {"create_entity_type", handle_create_entity_type}, {"update_entity_type", handle_update_entity_type},
    {"list_entity_rows", handle_list_entity_rows},     {"get_entity_row", handle_get_entity_row},
    {"create_entity_row", handle_create_entity_row},   {"update_entity_row", handle_update_entity_row},
    {"delete_entity_row", handle_delete_entity_row},   {"search_rows", handle_search_rows},
    {"list_templates", handle_list_templates},         {"get_template", handle_get_template},
    {"list_workflows", handle_list_workflows},         {"get_workflow", handle_get_workflow},
};

}  // namespace

ToolCallResult handle_tool_call(platform::pg::Pool& pool, const Uuid& user_id, std::string_view name,
                                const std::optional<bj::value>& arguments) {
  // Handlers can rely on getting a value that is not null: with no arguments, get_template sees {}
  // and answers "Missing required field: template_id". Other kinds, such as an array, are passed
  // on unchanged.
  const bj::value args = arguments && !arguments->is_null() ? *arguments : bj::value(bj::object());
  for (const auto& entry : kHandlers) {
    // The comparison is exact, including case, so "Search_Rows" matches nothing and falls through
    // to the error at the end.
    if (entry.name != name) continue;
    try {
      return entry.handler(pool, user_id, args);
    } catch (...) {
      // Every handler answers its own failures; this keeps a surprise from reaching the reply.
      return ToolCallResult::error(failure_text(std::current_exception()));
    }
  }
  return ToolCallResult::error("Unknown tool: " + std::string(name));
}

}  // namespace zarvo_backend::mcp::tools
