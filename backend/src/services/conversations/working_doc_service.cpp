#include "services/conversations/working_doc_service.hpp"

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::working_doc_service {

ZARVO_JSON_RECORD_IMPL(Checkpoint)
ZARVO_JSON_RECORD_IMPL(LogEntry)
ZARVO_JSON_RECORD_IMPL(WorkingDocument)

namespace pg = platform::pg;

std::string WorkingDocument::format() const {
  std::string out;
  if (task) out += "🎯 **Task**\n" + *task + "\n\n";
  if (architecture) out += "🏗️ **Architecture**\n" + *architecture + "\n\n";
  if (!plan.empty()) {
    out += "📋 **Plan**\n";
    for (const auto& step : plan) out += "  " + step + "\n";
    out += "\n";
  }
  if (!checkpoints.empty()) {
    out += "✅ **Checkpoints**\n";
    for (const auto& c : checkpoints)
      out += std::string("  ") + (c.done ? "[x]" : "[ ]") + " " + c.description + "\n";
    out += "\n";
  }
  if (!log.empty()) {
    out += "📝 **Log**\n";
    for (const auto& entry : log) {
      const char* mark = entry.level == "error" ? "✘" : entry.level == "decision" ? "→" : "•";
      out += std::string("  ") + mark + " " + entry.message + "\n";
    }
    out += "\n";
  }
  return out;
}

WorkingDocument load(pg::Pool& pool, const platform::Uuid& session_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec("SELECT document FROM session_working_docs WHERE session_id = $1", {pg::uuid(session_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  if (!row) return {};
  try {
    return platform::json::parse<WorkingDocument>(row->get<std::string>(0));
  } catch (const std::runtime_error& e) {
    throw error::AppError::internal(std::string("Failed to parse working doc: ") + e.what());
  }
}

}  // namespace zarvo_backend::services::working_doc_service
