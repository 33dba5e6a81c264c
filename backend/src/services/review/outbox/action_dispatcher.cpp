/*
 * Maps the name of an approved action to the function that performs it and turns whatever happens
 * into one outcome. `execute_external_action` looks the name up through `find_action`, calls the
 * handler with the context and the stored input, and passes anything thrown to `failure_text`. The
 * table is constant and its length is part of its type, so a further row needs the count raised
 * too, or the code does not compile. `members_of` serves the handlers, which may be given an input
 * that is no object.
 */
#include "services/review/outbox/action_dispatcher.hpp"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>

#include "error.hpp"
#include "platform/pg.hpp"
#include "services/review/outbox/connector_actions.hpp"
#include "services/review/outbox/library_actions.hpp"
#include "services/review/outbox/messaging_actions.hpp"
#include "services/review/outbox/outbound_call_actions.hpp"
#include "services/review/outbox/scope_and_type_actions.hpp"

namespace zarvo_backend::services::outbox {

namespace json = boost::json;

namespace {

// The 34 names of the outbox. A null handler comes with a later build.
constexpr std::array<ActionKind, 34> kActionKinds = {{
    {"send_email", perform_send_email},
    {"post_to_linkedin", perform_post_to_linkedin},
    {"send_telegram_message", perform_send_telegram_message},
    {"submit_reddit_post", perform_submit_reddit_post},
    {"http_request", perform_http_request},
    {"mcp_tool_call", perform_mcp_tool_call},
    {"browser_login", perform_browser_login},
    {"extend_scope", perform_extend_scope},
    {"create_entity_type", perform_create_entity_type},
    {"create_schedule", perform_create_schedule},
    {"create_browser_connector", perform_create_browser_connector},
    {"create_connector", perform_create_connector},
    {"preview_connector", perform_preview_connector},
    {"create_template", perform_create_template},
    {"update_template", perform_update_template},
    {"delete_template", perform_delete_template},
    {"create_file_template", perform_create_file_template},
    {"update_file_template", perform_update_file_template},
    {"delete_file_template", perform_delete_file_template},
    {"create_persona", perform_create_persona},
    {"update_persona", perform_update_persona},
    {"delete_persona", perform_delete_persona},
    {"create_skill", perform_create_skill},
    {"update_skill", perform_update_skill},
    {"delete_skill", perform_delete_skill},
    {"create_tool_preset", perform_create_tool_preset},
    {"update_tool_preset", perform_update_tool_preset},
    {"delete_tool_preset", perform_delete_tool_preset},
    {"create_protocol", perform_create_protocol},
    {"update_protocol", perform_update_protocol},
    {"delete_protocol", perform_delete_protocol},
    {"create_workflow", perform_create_workflow},
    {"update_workflow", perform_update_workflow},
    {"delete_workflow", perform_delete_workflow},
}};

}  // namespace

// Returns a reference, not a copy: for an object it lives only as long as `input` does. The shared
// empty object is static so that the reference stays valid in the other case.
const json::object& members_of(const json::value& input) {
  static const json::object kNone;
  return input.is_object() ? input.get_object() : kNone;
}

// Rethrowing is how the type of a stored exception is recovered. The catch clauses are tried in
// order, so the specific ones must stay above std::exception, which would otherwise take any error
// derived from it and give its plain `what()` text. `error` must not be null, since rethrowing
// needs an exception to throw.
std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const error::AppError& e) {
    return e.display();
  } catch (const platform::pg::Error& e) {
    return error::AppError::database(e).display();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The span views the static table, so it stays valid for the whole run and callers need not copy
// it.
std::span<const ActionKind> action_kinds() {
  return kActionKinds;
}

// Scans the table from the top and returns a pointer into it, which the caller does not own.
// "send_email" is found, "Send_Email" and "send_email " give null.
const ActionKind* find_action(std::string_view tool_name) {
  auto it = std::find_if(kActionKinds.begin(), kActionKinds.end(),
                         [&](const ActionKind& kind) { return kind.name == tool_name; });
  return it == kActionKinds.end() ? nullptr : &*it;
}

std::string not_built_text(std::string_view tool_name) {
  return "'" + std::string(tool_name) + "' actions cannot be performed by this build yet";
}

ActionOutcome execute_external_action(const ActionContext& ctx, std::string_view tool_name,
                                      const json::value& tool_input) {
  // The two checks tell apart a name that is not in the table and a row whose handler is null;
  // both must precede the call, which dereferences the row and then its function pointer.
  const ActionKind* kind = find_action(tool_name);
  if (!kind) return ActionOutcome::failure("Unknown tool: " + std::string(tool_name));
  // The approval refuses these before it claims the row; a caller that did not is told so.
  if (!kind->handler) return ActionOutcome::failure(not_built_text(tool_name));
  try {
    // The handler is called once and not retried, so an action that fails halfway is not repeated
    // here.
    return kind->handler(ctx, tool_input);
  } catch (...) {
    // The exception is captured inside the catch block because std::current_exception gives null
    // once handling has ended.
    return ActionOutcome::failure(failure_text(std::current_exception()));
  }
}

}  // namespace zarvo_backend::services::outbox
