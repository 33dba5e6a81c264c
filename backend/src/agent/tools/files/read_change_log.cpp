/*
 * Gives the model the outcomes of settled file changes in the current conversation. A call needs a
 * session; it turns the optional limit argument into a bounded count, asks the change service for
 * the resolved changes of that user and session, and lets change_log_block word them. A missing
 * session and an empty log come back as ordinary results, while a failed lookup is thrown as an
 * internal tool error.
 */
#include "agent/tools/files/read_change_log.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

#include "agent/context/change_log_block.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "services/review/pending_filesystem_change_service.hpp"

namespace zarvo_backend::agent::tools::read_change_log {

namespace json = boost::json;
namespace service = services::pending_filesystem_change_service;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kDescription =
    "Read the filesystem change resolution log for this conversation — the outcomes (APPROVED/applied, "
    "REJECTED, FAILED) of write_file / edit_file / move_file changes you previously proposed and the user "
    "has "
    "since reviewed. Use this to check whether an earlier proposal landed before you build on it, or to "
    "understand why a change didn't apply. This lists only SETTLED changes; still-pending proposals already "
    "appear in the 'pending_changes_state' reminder each turn. Read-only.";

constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 100;

// A JSON integer that fits a signed 64-bit value, clamped into 1..100; 20 otherwise.
std::int64_t limit_arg(const json::value& args) {
  // An argument of 500 ends as 100, and 0 or -3 as 1; the string "30", the number 2.5 or a missing
  // key leaves 20.
  std::int64_t limit = kDefaultLimit;
  if (args.is_object()) {
    if (const auto* v = args.get_object().if_contains("limit"); v && v->is_int64()) limit = v->get_int64();
  }
  return std::clamp<std::int64_t>(limit, 1, kMaxLimit);
}

}  // namespace

tool::ToolDefinition ReadChangeLogTool::definition() const {
  json::object properties;
  // The schema spells out the bounds and the default as literals, so a change to kDefaultLimit or
  // kMaxLimit has to be made here too.
  properties["limit"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", 100},
      {"description", "Max number of recent log entries to return (default 20, max 100)."}};
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{}}};
  return {std::string(name()), std::string(kDescription), sorted_schema(std::move(schema))};
}

ToolResult ReadChangeLogTool::call(json::value args, const tool::ToolContext& ctx) const {
  // The session id is optional and is dereferenced for the lookup below, so this test has to come
  // first.
  if (!ctx.session_id)
    return ToolResult::error(
        "No active conversation — the change log is only available inside a chat session.");
  std::vector<models::filesystem::PendingFilesystemChange> changes;
  try {
    changes = service::list_resolved_for_session(*ctx.db, ctx.user_id, *ctx.session_id, limit_arg(args));
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to read change log: " + service_error_text(e));
  }
  if (changes.empty())
    return ToolResult::success(
        "Change log is empty — no write/edit/move proposals have been resolved in this conversation yet.");
  return ToolResult::success(change_log_block::render_body(changes));
}

}  // namespace zarvo_backend::agent::tools::read_change_log
