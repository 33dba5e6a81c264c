/*
 * Turns a session's unapplied file changes into a context block that the model reads with its
 * turn. inject loads the pending changes from the service, stops when there are none, and hands
 * the rest to build_block, which writes one line per change under a fixed introduction. The
 * finished pair goes into the turn's context, and the number of changes is logged.
 */
#include "agent/context/pending_changes_block.hpp"

#include "platform/log.hpp"
#include "services/review/pending_filesystem_change_service.hpp"

namespace zarvo_backend::agent::pending_changes_block {

namespace log = platform::log;

context_blocks::BlockPair build_block(const platform::Uuid& session_id,
                                      const std::vector<models::filesystem::PendingFilesystemChange>& changes,
                                      std::size_t count) {
  std::string text =
      "Pending filesystem changes — your unapplied edits, as of turn start. These are NOT yet committed to "
      "disk: "
      "agent proposals (write/edit/move) apply only after the user approves in /review, so any command you "
      "run "
      "(build/test/grep) still sees the OLD on-disk content. Re-read a file with `read_file` to see its "
      "proposed "
      "snapshot. Lines:\n\n";
  for (const auto& change : changes) {
    text += "- " + change.path;
    // A move without a recorded destination shows its path alone, since dereferencing the empty
    // optional would be undefined behaviour.
    if (change.op == "move" && change.to_path) text += " → " + *change.to_path;
    text += " (" + change.op + ")";
    if (change.op == "write" && change.proposed_content)
      text += " ~" + std::to_string(change.proposed_content->size()) + " bytes";
    // Command output is already on disk, the opposite of what the introduction says of proposals,
    // so its lines carry this tag.
    if (change.source_type == "command") text += " [command output: already on disk, pending keep/revert]";
    text += "\n";
  }
  boost::json::object input;
  input["pending_count"] = count;
  // The id depends on the session alone, so a later block of the same session bears the same id.
  return context_blocks::make_pair("pending_changes_state_" + session_id.str(), kToolName, std::move(text),
                                   std::nullopt, std::move(input));
}

void inject(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& session_id,
            context_assembly::NextTurnContext& context) {
  auto changes = services::pending_filesystem_change_service::list(pool, user_id, "pending", session_id);
  if (changes.empty()) return;
  context_blocks::insert(context, build_block(session_id, changes, changes.size()));
  log::emit(log::Level::Debug, "zarvo_backend::agent::pending_changes", "pending_changes_block injected",
            {log::display("session_id", session_id.str()),
             log::display("pending_count", std::to_string(changes.size()))});
}

}  // namespace zarvo_backend::agent::pending_changes_block
