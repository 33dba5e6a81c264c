#pragma once
// The dispatcher of approved outbox actions: one handler per action name, chosen by the exact
// name (case and blanks count). A name of the table whose handler this build does not have yet
// is known but cannot be performed: the approval refuses it and the row stays pending. Every
// other name ends as the failure "Unknown tool: <name>".
//
// A family of actions adds its handlers in a file of its own beside this one and names them in
// the table of action_dispatcher.cpp.

#include <boost/json/value.hpp>
#include <span>
#include <string_view>

#include "services/review/outbox/action_context.hpp"

namespace zarvo_backend::services::outbox {

struct ActionKind {
  std::string_view name;
  ActionHandler handler;  // null: performed by a later build
};

// Every action name the outbox knows, in the table's order.
std::span<const ActionKind> action_kinds();

// The kind of `tool_name`, compared exactly; null for a name the table does not hold.
const ActionKind* find_action(std::string_view tool_name);

// The refusal of an approval of a known action this build cannot perform:
// "'<name>' actions cannot be performed by this build yet".
std::string not_built_text(std::string_view tool_name);

// Performs the approved action once and returns its outcome; never throws.
ActionOutcome execute_external_action(const ActionContext& ctx, std::string_view tool_name,
                                      const boost::json::value& tool_input);

}  // namespace zarvo_backend::services::outbox
