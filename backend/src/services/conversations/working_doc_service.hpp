#pragma once
// A conversation's working document: the agent's own note about its job on five levels
// (task, architecture, plan, checkpoints, log), one row of `session_working_docs`.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::working_doc_service {

struct Checkpoint {
  std::string description;
  bool done = false;
  bool operator==(const Checkpoint&) const = default;
};
BOOST_DESCRIBE_STRUCT(Checkpoint, (), (description, done))
ZARVO_JSON_RECORD(Checkpoint)

struct LogEntry {
  std::string level;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (level, message))
ZARVO_JSON_RECORD(LogEntry)

struct WorkingDocument {
  std::optional<std::string> task;
  std::optional<std::string> architecture;
  std::vector<std::string> plan;
  std::vector<Checkpoint> checkpoints;
  std::vector<LogEntry> log;

  // The document as Markdown for the agent, the parts that are present in this order;
  // the empty text for the empty document.
  std::string format() const;
  bool operator==(const WorkingDocument&) const = default;
};
BOOST_DESCRIBE_STRUCT(WorkingDocument, (), (task, architecture, plan, checkpoints, log))
ZARVO_JSON_RECORD(WorkingDocument)

// The session's document; the empty document when it has none. Throws AppError: the
// database's, or internal "Failed to parse working doc: …" for a stored value that is not
// a document.
WorkingDocument load(platform::pg::Pool& pool, const platform::Uuid& session_id);
// The same read on the caller's transaction.
WorkingDocument load(platform::pg::Transaction& tx, const platform::Uuid& session_id);

// Stores the whole document as the session's row (insert or replace), moving `updated_at`.
// Throws AppError: the database's, or internal "Failed to serialize working doc: …".
void save(platform::pg::Pool& pool, const platform::Uuid& session_id, const WorkingDocument& document);
void save(platform::pg::Transaction& tx, const platform::Uuid& session_id, const WorkingDocument& document);

}  // namespace zarvo_backend::services::working_doc_service
