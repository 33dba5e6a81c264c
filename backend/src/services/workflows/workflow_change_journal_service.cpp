#include "services/workflows/workflow_change_journal_service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/pg.hpp"

namespace zarvo_backend::services::workflow_change_journal_service {

namespace pg = platform::pg;

namespace {

JournalEntry entry_from_row(const pg::Row& row) {
  JournalEntry e;
  e.journal_id = row.get<platform::Uuid>("journal_id");
  e.user_id = row.get<platform::Uuid>("user_id");
  e.workflow_run_id = row.get<platform::Uuid>("workflow_run_id");
  e.session_id = row.get<std::optional<platform::Uuid>>("session_id");
  e.tool_use_id = row.get<std::optional<std::string>>("tool_use_id");
  e.mutation_kind = row.get<std::string>("mutation_kind");
  e.target_entity_type_id = row.get<std::optional<platform::Uuid>>("target_entity_type_id");
  e.target_row_id = row.get<std::optional<platform::Uuid>>("target_row_id");
  e.target_path = row.get<std::optional<std::string>>("target_path");
  e.previous_state = boost::json::parse(row.get<std::string>("previous_state"));
  e.new_state = boost::json::parse(row.get<std::string>("new_state"));
  e.created_at = row.get<platform::Timestamp>("created_at");
  e.reverted_at = row.get<std::optional<platform::Timestamp>>("reverted_at");
  return e;
}

}  // namespace

namespace {

template <class Db>
std::optional<platform::Uuid> run_id_of(Db& db, std::string_view source_type,
                                        const std::optional<platform::Uuid>& source_id) {
  if (!source_id) return std::nullopt;
  if (source_type == "workflow") return source_id;
  if (source_type != "agent") return std::nullopt;
  auto row = db.exec("SELECT entry_point, entry_point_id FROM agent_sessions WHERE session_id = $1",
                     {pg::uuid(*source_id)})
                 .maybe_one();
  if (!row || row->template get<std::optional<std::string>>("entry_point") != "workflow_run")
    return std::nullopt;
  return row->template get<std::optional<platform::Uuid>>("entry_point_id");
}

}  // namespace

std::optional<platform::Uuid> resolve_workflow_run_id(pg::Pool& pool, std::string_view source_type,
                                                      const std::optional<platform::Uuid>& source_id) {
  return run_id_of(pool, source_type, source_id);
}

std::optional<platform::Uuid> resolve_workflow_run_id(pg::Transaction& tx, std::string_view source_type,
                                                      const std::optional<platform::Uuid>& source_id) {
  return run_id_of(tx, source_type, source_id);
}

JournalEntry record_file_mutation(pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& workflow_run_id,
                                  const std::optional<platform::Uuid>& session_id,
                                  const std::optional<std::string>& tool_use_id,
                                  std::string_view mutation_kind, std::string_view target_path,
                                  const boost::json::value& previous_state,
                                  const boost::json::value& new_state) {
  auto row =
      pool.exec(
              "INSERT INTO workflow_change_journal (user_id, workflow_run_id, session_id, tool_use_id, "
              "mutation_kind, target_path, previous_state, new_state) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING *",
              {pg::uuid(user_id), pg::uuid(workflow_run_id), pg::uuid(session_id), pg::text(tool_use_id),
               pg::text(mutation_kind), pg::text(target_path),
               pg::jsonb(boost::json::serialize(previous_state)),
               pg::jsonb(boost::json::serialize(new_state))})
          .one();
  return entry_from_row(row);
}

JournalEntry record_entity_mutation(
    pg::Transaction& tx, const platform::Uuid& user_id, const platform::Uuid& workflow_run_id,
    const std::optional<platform::Uuid>& session_id, const std::optional<std::string>& tool_use_id,
    std::string_view mutation_kind, const platform::Uuid& target_entity_type_id,
    const std::optional<platform::Uuid>& target_row_id, const boost::json::value& previous_state,
    const boost::json::value& new_state) {
  auto row =
      tx.exec(
            "INSERT INTO workflow_change_journal (user_id, workflow_run_id, session_id, tool_use_id, "
            "mutation_kind, target_entity_type_id, target_row_id, previous_state, new_state) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING *",
            {pg::uuid(user_id), pg::uuid(workflow_run_id), pg::uuid(session_id), pg::text(tool_use_id),
             pg::text(mutation_kind), pg::uuid(target_entity_type_id), pg::uuid(target_row_id),
             pg::jsonb(boost::json::serialize(previous_state)), pg::jsonb(boost::json::serialize(new_state))})
          .one();
  return entry_from_row(row);
}

}  // namespace zarvo_backend::services::workflow_change_journal_service
