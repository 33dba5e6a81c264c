/*
 * Drops the queued change for one file, so that the agent can propose a new one. The path argument
 * is resolved against the context's write roots, the resolved path is used to look up the user's
 * pending change, and that change is then rejected through the service. Bad input and service
 * failures are thrown as tool errors, while finding nothing to discard is an ordinary success. The
 * code works on the queue entry and does not write to the file.
 */
#include "agent/tools/file_edits/discard_pending_change.hpp"

#include <boost/json/array.hpp>

#include "agent/fs_access.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "platform/text.hpp"
#include "services/review/pending_filesystem_change_service.hpp"

namespace zarvo_backend::agent::tools::discard_pending_change {

namespace json = boost::json;
namespace service = services::pending_filesystem_change_service;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kDescription =
    "Discard (reject) the pending change queued for a file so you can re-propose from scratch. Use this when "
    "a "
    "path is wedged — write_file / edit_file / delete_lines fail with a conflict about an existing pending "
    "change you can't or don't want to build on. The file on disk is NOT modified (a pending change never "
    "wrote "
    "it); only the queued proposal is dropped. After discarding, re-read the file with `read_file` and "
    "propose "
    "again.";

}  // namespace

tool::ToolDefinition DiscardPendingChangeTool::definition() const {
  json::object properties;
  properties["path"] = {{"type", "string"},
                        {"description",
                         "Path of the file whose pending change should be discarded. Same path you'd pass to "
                         "write_file."}};
  properties["working_dir"] = {
      {"type", "string"},
      {"description", "Base directory for resolving a relative `path`. Ignored when `path` is absolute."}};
  json::object schema{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"path"}}};
  return {std::string(name()), std::string(kDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> DiscardPendingChangeTool::effect_schema() const {
  // The declared effect is a write to the internal change queue, not to the file system, because
  // call only rejects a queued entry.
  return {{effects::EffectSchema::WriteInternalState{effects::InternalSurface::FilesystemChangeQueue}}};
}

ToolResult DiscardPendingChangeTool::call(json::value args, const tool::ToolContext& ctx) const {
  if (ctx.write_roots.empty()) throw ToolError::invalid_input("No filesystem write roots configured.");
  auto path = string_arg(args, "path");
  if (!path) throw ToolError::invalid_input("missing 'path'");
  // Resolution yields either a refusal text or a target. The refusal is passed to the model as
  // invalid input, and the std::get below relies on it having been handled here.
  auto resolved = fs_access::resolve_write_target(*path, ctx.write_roots);
  if (auto* refusal = std::get_if<std::string>(&resolved))
    throw ToolError::invalid_input(std::move(*refusal));
  // The resolved path, not the argument as typed, is the lookup key and is also what the replies
  // show. It is made valid UTF-8 because it goes into JSON.
  const auto target =
      platform::text::from_utf8_lossy(std::get<fs_access::ResolvedWriteTarget>(resolved).path);

  std::optional<platform::Uuid> pending;
  try {
    pending = service::find_pending_by_path(*ctx.db, ctx.user_id, target);
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to look up pending change: " + service_error_text(e));
  }
  // An empty lookup is not an error, so repeating the call does no harm. The status member,
  // "no_pending_change" or "discarded", tells the two successful outcomes apart.
  if (!pending)
    return ToolResult::success(compact_sorted(
        {{"message",
          "No pending change exists for this path — nothing to discard. You can propose an edit directly."},
         {"path", target},
         {"status", "no_pending_change"}}));
  // Lookup and rejection have separate handlers so that the error text tells which of the two
  // steps failed.
  try {
    service::reject(*ctx.db, *pending, ctx.user_id, std::string("Discarded by the agent to re-propose."),
                    false);
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to discard pending change: " + service_error_text(e));
  }
  return ToolResult::success(
      compact_sorted({{"discarded_change_id", pending->str()},
                      {"message",
                       "Pending change discarded. The file on disk is unchanged. Re-read "
                       "it with `read_file`, then propose your edit again."},
                      {"path", target},
                      {"status", "discarded"}}));
}

}  // namespace zarvo_backend::agent::tools::discard_pending_change
