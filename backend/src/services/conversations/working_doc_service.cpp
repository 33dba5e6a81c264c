/*
 * Renders a working document as Markdown and moves it between memory and its table row as one JSON
 * value. Both load overloads run the same query and hand the optional row to one parser, while
 * both save overloads serialize first and then run one upsert. The overloads differ in whether the
 * statement runs on the pool or inside the caller's transaction.
 */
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
  // Presence is what counts here: a task set to the empty string still prints its heading, while
  // the lists below are left out when they are empty.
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
      // Two levels have their own mark; an unknown or empty level falls back to the bullet.
      const char* mark = entry.level == "error" ? "✘" : entry.level == "decision" ? "→" : "•";
      out += std::string("  ") + mark + " " + entry.message + "\n";
    }
    out += "\n";
  }
  return out;
}

namespace {

constexpr std::string_view kLoadDocument = "SELECT document FROM session_working_docs WHERE session_id = $1";
// The conflict target relies on session_id being unique in the table. The stored document is
// replaced, not merged, so a caller changing one part must load, edit and save the whole.
constexpr std::string_view kSaveDocument =
    "INSERT INTO session_working_docs (session_id, document, updated_at) VALUES ($1, $2, now()) ON CONFLICT "
    "(session_id) DO UPDATE SET document = EXCLUDED.document, updated_at = now()";

WorkingDocument document_of(const std::optional<pg::Row>& row) {
  if (!row) return {};
  try {
    return platform::json::parse<WorkingDocument>(row->get<std::string>(0));
  } catch (const std::runtime_error& e) {
    throw error::AppError::internal(std::string("Failed to parse working doc: ") + e.what());
  }
}

std::string document_text(const WorkingDocument& document) {
  try {
    return platform::json::to_string(document);
  } catch (const std::exception& e) {
    throw error::AppError::internal(std::string("Failed to serialize working doc: ") + e.what());
  }
}

}  // namespace

WorkingDocument load(pg::Pool& pool, const platform::Uuid& session_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(kLoadDocument, {pg::uuid(session_id)}).maybe_one();
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  return document_of(row);
}

WorkingDocument load(pg::Transaction& tx, const platform::Uuid& session_id) {
  std::optional<pg::Row> row;
  try {
    row = tx.exec(kLoadDocument, {pg::uuid(session_id)}).maybe_one();
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  return document_of(row);
}

void save(pg::Pool& pool, const platform::Uuid& session_id, const WorkingDocument& document) {
  // Serialized before the database is touched, so a failure here is reported as internal and
  // leaves the stored row as it was.
  const auto text = document_text(document);
  try {
    pool.exec(kSaveDocument, {pg::uuid(session_id), pg::jsonb(text)});
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

void save(pg::Transaction& tx, const platform::Uuid& session_id, const WorkingDocument& document) {
  const auto text = document_text(document);
  try {
    // Nothing is committed here; the row lasts only if the caller commits.
    tx.exec(kSaveDocument, {pg::uuid(session_id), pg::jsonb(text)});
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::working_doc_service
