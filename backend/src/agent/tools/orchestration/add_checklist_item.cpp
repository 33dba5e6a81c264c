/*
 * Adds one item to the running session's checklist on behalf of the model. The definition
 * describes the arguments, and call() checks the context, then the text and the optional position,
 * before the checklist service stores the item. A malformed argument is therefore refused before
 * anything is written. Service and database failures are translated into tool errors, and a
 * successful reply carries the new item's id, which the status-changing tools need later.
 */
#include "agent/tools/orchestration/add_checklist_item.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/orchestration/checklist_transitions.hpp"
#include "error.hpp"
#include "platform/pg.hpp"
#include "services/conversations/checklist_service.hpp"

namespace zarvo_backend::agent::tools::add_checklist_item {

namespace json = boost::json;
namespace checklist = services::checklist_service;
using tool::ToolError;
using tool::ToolResult;

namespace {

// The limits quoted here, 200 characters and 20 active items, are plain text and not taken from
// the checklist service's constants. A change of those limits has to be repeated here by hand.
constexpr std::string_view kAddDescription =
    "Append a Checklist Item to the Session Checklist \u2014 a forward-looking plan you maintain alongside "
    "the "
    "conversation. Use this when you've decided on a multi-step plan: declare the steps as separate Items "
    "before doing them, then (in later tickets) transition each Item's status as you work. Each Item is a "
    "short phrase (\u2264200 chars) naming one unit of work. The user sees these in the Agent Panel and can "
    "edit "
    "text / reorder / delete them \u2014 your edits and theirs don't conflict because you only add and "
    "transition "
    "status, and they only edit text / reorder / delete. If you realise an Item's text is wrong, do NOT try "
    "to "
    "rewrite it \u2014 mark it skipped (later ticket) and add a fresh one. The active (pending + "
    "in_progress) Item "
    "count is capped at 20; when full this tool returns an error and you must complete or skip an Item "
    "before "
    "adding another. Pass `after_id` to insert right after a specific existing Item; omit to append at the "
    "end.";

}  // namespace

tool::ToolDefinition AddChecklistItemTool::definition() const {
  json::object properties;
  // The length bounds only inform the model. The text is still checked by the service in call(),
  // whatever the schema says.
  properties["text"] = {
      {"type", "string"},
      {"minLength", 1},
      {"maxLength", checklist::kMaxItemChars},
      {"description",
       "Short phrase naming this unit of work. Keep it under ~200 chars; it's an item title, "
       "not a paragraph."}};
  properties["after_id"] = {{"type", "string"},
                            {"description",
                             "Optional. The item_id of an existing Checklist Item to insert this one "
                             "immediately after. Omit to append "
                             "at the end of the list."}};
  json::object schema{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"text"}}};
  return {std::string(name()), std::string(kAddDescription), sorted_schema(std::move(schema))};
}

ToolResult AddChecklistItemTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Both are dereferenced below, so this test must stay first. The error is internal because the
  // model cannot repair a missing session by changing its arguments.
  if (!ctx.session_id || !ctx.db)
    throw ToolError::internal(
        "add_checklist_item called outside an agent session \u2014 no session_id on context");
  // Arguments that are not an object are read as an empty one and so end in the "missing 'text'"
  // refusal. The object is static so that the reference bound to it stays valid.
  static const json::object kNoArgs;
  const json::object& input = args.is_object() ? args.get_object() : kNoArgs;
  const json::value* text = input.if_contains("text");
  if (!text || !text->is_string()) throw ToolError::invalid_input("missing 'text' (string)");
  std::optional<platform::Uuid> after_id;
  // An "after_id" that is absent, null or not a string counts as not given, and the service
  // receives an empty optional. A string that does not parse is refused, so a mistyped id does not
  // silently put the item in another place.
  if (const json::value* after = input.if_contains("after_id"); after && after->is_string()) {
    after_id = platform::Uuid::parse(after->get_string());
    if (!after_id)
      throw ToolError::invalid_input("invalid UUID for 'after_id': " +
                                     checklist_transitions::uuid_fault(after->get_string()));
  }
  checklist::ChecklistItem item;
  try {
    // The check runs inside the try block so that its refusal is mapped like the others. What it
    // returns, not the raw argument, is what gets stored.
    const auto checked = checklist::checked_item_text(std::string_view(text->get_string()));
    item = checklist::add_item(*ctx.db, *ctx.session_id, checked, after_id, ctx.tool_use_id);
  } catch (const error::AppError& e) {
    // Bad requests and conflicts become invalid input with the service's own text, because the
    // model can react to them, for example by choosing other text. The remaining kinds are
    // reported as database or internal errors.
    if (e.kind() == error::AppError::Kind::BadRequest || e.kind() == error::AppError::Kind::Conflict)
      throw ToolError::invalid_input(e.text());
    if (e.kind() == error::AppError::Kind::Database) throw ToolError::database(e.text());
    throw ToolError::internal(e.display());
  } catch (const platform::pg::Error& e) {
    throw ToolError::database(e.what());
  }
  // Members in this order, which is also their byte order.
  json::object out{
      {"item_id", item.item_id.str()}, {"position", item.position}, {"status", "ok"}, {"text", item.text}};
  return ToolResult::success(compact_sorted(std::move(out)));
}

}  // namespace zarvo_backend::agent::tools::add_checklist_item
