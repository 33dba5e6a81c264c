/*
 * Lets the model move a checklist item to in progress, skipped or done. The three tools share one
 * path: transition_session checks the context, parse_item_id reads the id, and transition runs the
 * service call and shapes the reply or the error. They differ only in their names, their
 * descriptions and the service call they pass on. The session check has to come first, because the
 * service call dereferences the database handle that it tests.
 */
#include "agent/tools/orchestration/checklist_transitions.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "agent/tools/file_edits/staging.hpp"
#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::agent::tools::checklist_transitions {

namespace json = boost::json;
namespace checklist = services::checklist_service;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kMarkDescription =
    "Mark a Checklist Item as currently being worked on. At most one Item per Session may be `in_progress` "
    "at "
    "any time \u2014 calling this on a new Item automatically flips the prior `in_progress` Item back to "
    "`pending`. Use this when you start work on a specific Item so the user (watching the Panel) can see "
    "what "
    "you're focused on. Idempotent: calling on an Item that's already in progress is a no-op.";
constexpr std::string_view kSkipDescription =
    "Mark a Checklist Item as `skipped` \u2014 you decided not to do it. Distinct from "
    "`complete_checklist_item`: "
    "`done` means the work happened, `skipped` means it didn't and won't. The right move when you realise an "
    "Item's text is wrong: skip the bad Item and `add_checklist_item` a refined one (you cannot edit an "
    "Item's "
    "text after creation). Skipped Items disappear from the Panel's active list and contribute only to the "
    "count tail. Idempotent.";
constexpr std::string_view kCompleteDescription =
    "Mark a Checklist Item as `done`. Use this when you've finished the unit of work the Item describes. "
    "Done "
    "Items disappear from the Panel's active list (they're still visible on the Agent Session Page) and stop "
    "appearing in the `checklist_state` block \u2014 only the count tail `(Completed: N \u00b7 Skipped: M)` "
    "references them. Idempotent.";
// Replaces the service's own text when an item is not found, so that the model learns how to
// recover: take a current id from the checklist block instead of retrying the old one.
constexpr std::string_view kStaleItem =
    "Checklist Item not found in this Session. It may have been deleted by the user, or you may be using a "
    "stale item_id \u2014 re-read the `checklist_state` block to refresh.";

// Returns a reference into the context, not a copy, so it must not outlive ctx. The test also
// covers the database handle, which the callers dereference without checking it again.
const platform::Uuid& transition_session(const tool::ToolContext& ctx) {
  if (!ctx.session_id || !ctx.db)
    throw ToolError::internal(
        "Checklist transition tool called outside an agent session \u2014 no session_id on context");
  return *ctx.session_id;
}

// Runs one service call and maps its failures to the tool errors the model reads.
template <class Call>
ToolResult transition(Call&& call) {
  // The service call arrives as a callable and runs inside this block. Were its result passed
  // instead, it would be evaluated before the try and its exceptions would miss the handlers.
  try {
    return ToolResult::success(ok_result(call()));
  } catch (const error::AppError& e) {
    // Each case throws, so none falls into the next by accident; only BadRequest and Conflict
    // share a result on purpose. Kinds not named here end as internal errors with their display
    // text.
    switch (e.kind()) {
      case error::AppError::Kind::BadRequest:
      case error::AppError::Kind::Conflict:
        throw ToolError::invalid_input(e.text());
      case error::AppError::Kind::NotFound:
        throw ToolError::not_found(std::string(kStaleItem));
      case error::AppError::Kind::Database:
        throw ToolError::database(e.text());
      default:
        throw ToolError::internal(e.display());
    }
  } catch (const platform::pg::Error& e) {
    // Catches a database error that reaches this point without having been turned into an
    // AppError.
    throw ToolError::database(e.what());
  }
}

}  // namespace

// Describes the text but does not judge it: the callers use it only after parsing has failed. For
// "item-3" it reports 6 characters, of which 2 are hexadecimal digits, the "e" and the "3". The
// length is in bytes, so a non-ASCII letter counts more than once.
std::string uuid_fault(std::string_view text) {
  std::size_t hex = 0;
  // The cast keeps bytes above 127 from reaching std::isxdigit as negative values, for which it is
  // undefined.
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) ++hex;
  return fmt::format(
      "expected 32 hexadecimal digits (plain, hyphenated as 8-4-4-4-12, braced or after urn:uuid:), found {} "
      "characters of which {} are hexadecimal digits",
      text.size(), hex);
}

platform::Uuid parse_item_id(const json::value& args) {
  // Arguments that are not an object give a null pointer here and so share the refusal for a
  // missing or non-string member.
  const json::value* member = args.is_object() ? args.get_object().if_contains("item_id") : nullptr;
  if (!member || !member->is_string()) throw ToolError::invalid_input("missing 'item_id' (string UUID)");
  std::string_view text = member->get_string();
  if (auto id = platform::Uuid::parse(text)) return *id;
  throw ToolError::invalid_input("invalid UUID for 'item_id': " + uuid_fault(text));
}

// One schema serves the three tools, so its only member must stay in step with what parse_item_id
// reads.
json::value item_id_schema() {
  json::object properties;
  properties["item_id"] = {
      {"type", "string"},
      {"description",
       "The UUID of the Checklist Item to transition. You receive these from the `checklist_state` synthetic "
       "block injected at turn-start (the `[<uuid>]` prefix on each Item line) or from a prior "
       "`add_checklist_item` tool result."}};
  return sorted_schema(json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"item_id"}}});
}

// The two status members mean different things: "status" says that the call worked, while
// "new_status" is the item's own state as the service returned it.
std::string ok_result(const checklist::ChecklistItem& item) {
  return compact_sorted(json::object{
      {"item_id", item.item_id.str()}, {"new_status", item.status}, {"status", "ok"}, {"text", item.text}});
}

tool::ToolDefinition MarkInProgressTool::definition() const {
  return {std::string(name()), std::string(kMarkDescription), item_id_schema()};
}

ToolResult MarkInProgressTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto& session = transition_session(ctx);
  // Parsed outside transition(), since a bad id already raises a finished ToolError that needs no
  // mapping.
  const auto item_id = parse_item_id(args);
  // Returning the previous item to pending is left to the service. The reply describes only the
  // item named in the call, so the model is not told here which other item changed.
  return transition([&] { return checklist::mark_in_progress(*ctx.db, session, item_id); });
}

tool::ToolDefinition SkipChecklistItemTool::definition() const {
  return {std::string(name()), std::string(kSkipDescription), item_id_schema()};
}

ToolResult SkipChecklistItemTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto& session = transition_session(ctx);
  const auto item_id = parse_item_id(args);
  // The status is passed as a plain string, so the compiler does not catch a misspelling. This
  // word is all that separates the call from the one for completed items.
  return transition([&] { return checklist::set_terminal_status(*ctx.db, session, item_id, "skipped"); });
}

tool::ToolDefinition CompleteChecklistItemTool::definition() const {
  return {std::string(name()), std::string(kCompleteDescription), item_id_schema()};
}

ToolResult CompleteChecklistItemTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto& session = transition_session(ctx);
  const auto item_id = parse_item_id(args);
  // Same service call as for skipping, but with "done", the state for work that really happened.
  return transition([&] { return checklist::set_terminal_status(*ctx.db, session, item_id, "done"); });
}

}  // namespace zarvo_backend::agent::tools::checklist_transitions
