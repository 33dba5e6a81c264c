#include "agent/context/change_log_block.hpp"

#include "platform/text.hpp"

namespace zarvo_backend::agent::change_log_block {

namespace {

std::string reason_part(const std::optional<std::string>& reason) {
  return reason && !reason->empty() ? ": " + *reason : "";
}

}  // namespace

std::string render_body(const std::vector<models::filesystem::PendingFilesystemChange>& changes) {
  std::string text =
      "Filesystem change resolution log — outcomes of your recently proposed write/edit changes. The user "
      "reviewed these; act on the result rather than waiting for them to tell you. Lines:\n\n";
  for (const auto& change : changes) {
    std::string path = change.path;
    if (change.op == "move" && change.to_path) path += " → " + *change.to_path;
    std::string label, outcome;
    if (change.status == "approved" || change.status == "applied") {
      label = "APPROVED";
      outcome = "now on disk — build on the new content";
    } else if (change.status == "rejected") {
      label = "REJECTED";
      outcome = "the user declined this change" + reason_part(change.rejection_reason) +
                " — do NOT re-apply it as-is; reconsider or ask";
    } else if (change.status == "failed") {
      label = "FAILED";
      outcome = "apply failed" + reason_part(change.failure_reason) +
                " — re-read the file and re-propose against current disk";
    } else {
      label = "RESOLVED";
      outcome = "status: " + change.status;
    }
    text += "- [" + label + "] " + path + " (" + change.op + ") — " + outcome + "\n";
    if (change.intent && platform::text::is_valid_utf8(*change.intent)) {
      auto intent = platform::text::trim(*change.intent);
      if (!intent.empty()) {
        text +=
            std::string("    ↳ your stated intent") + (change.self_directed ? " (self-directed)" : "") + ": ";
        text += intent;
        text += "\n";
      }
    }
  }
  return text;
}

}  // namespace zarvo_backend::agent::change_log_block
