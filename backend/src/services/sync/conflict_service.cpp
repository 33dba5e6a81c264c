#include "services/sync/conflict_service.hpp"

#include <boost/json.hpp>

#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/query_builder.hpp"
#include "services/sync/sync_time.hpp"

namespace zarvo_backend::services::sync_service {

namespace bj = boost::json;
namespace pg = platform::pg;
using error::AppError;
using platform::Timestamp;
using platform::Uuid;
using routes::sync::SyncConflictDetail;

namespace {

constexpr std::string_view kConflictColumns =
    "SELECT conflict_id, connection_id, entity_type_id, row_id, conflict_type, COALESCE(local_data, "
    "'{}')::text, "
    "COALESCE(remote_data, '{}')::text, COALESCE(local_field_metadata, '{}')::text, "
    "COALESCE(remote_field_metadata, '{}')::text, created_at FROM sync_conflicts ";

SyncConflictDetail conflict_of(const pg::Row& r) {
  return {r.get<Uuid>(0),
          r.get<std::string>(1),
          r.get<Uuid>(2),
          r.get<Uuid>(3),
          r.get<std::string>(4),
          bj::parse(r.get<std::string>(5)),
          bj::parse(r.get<std::string>(6)),
          bj::parse(r.get<std::string>(7)),
          bj::parse(r.get<std::string>(8)),
          sync_time(r.get<Timestamp>(9))};
}

bj::value chosen_data(const SyncConflictDetail& conflict,
                      const routes::sync::ResolveConflictRequest& request) {
  if (request.resolution == "keep_local") return conflict.local_data;
  if (request.resolution == "keep_cloud") return conflict.remote_data;
  if (request.resolution != "merge")
    throw AppError::bad_request("Invalid resolution. Use: keep_local, keep_cloud, or merge");
  bj::value merged = conflict.local_data;
  if (merged.is_object() && conflict.remote_data.is_object() && request.field_resolutions) {
    const auto& remote = conflict.remote_data.as_object();
    for (const auto& [field, choice] : *request.field_resolutions) {
      if (choice != "cloud") continue;
      if (const auto* value = remote.if_contains(field)) merged.as_object()[field] = *value;
    }
  }
  return merged;
}

void write_row(pg::Transaction& tx, const SyncConflictDetail& conflict, const std::string& resolution,
               const bj::value& data, const Uuid& user_id) {
  const bool about_delete =
      conflict.conflict_type == "delete_update" || conflict.conflict_type == "update_delete";
  if (conflict.conflict_type != "update_update" && !(about_delete && resolution == "keep_cloud")) return;
  const auto type = entity_type_service::get_entity_type(tx, conflict.entity_type_id, user_id);
  if (!type.table_name) {
    if (about_delete)
      tx.exec("DELETE FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2",
              {pg::uuid(conflict.row_id), pg::uuid(user_id)});
    else
      tx.exec("UPDATE custom_entity_rows SET data = $1 WHERE row_id = $2 AND user_id = $3",
              {pg::jsonb(bj::serialize(data)), pg::uuid(conflict.row_id), pg::uuid(user_id)});
    return;
  }
  if (about_delete) {
    query_builder::delete_row(tx, *type.table_name, conflict.row_id, user_id);
    return;
  }
  const auto fields = models::orchestration::field_definitions_or_empty(type.field_definitions);
  try {
    query_builder::update_row(tx, *type.table_name, type.entity_type_id, conflict.row_id, user_id, fields,
                              data, bj::object(), std::nullopt);
  } catch (const AppError& e) {
    // A row deleted since the conflict was held back has nothing left to write.
    if (e.kind() != AppError::Kind::NotFound) throw;
  }
}

}  // namespace

routes::sync::SyncConflictsResponse list_conflicts(pg::Pool& pool, const Uuid& user_id) {
  routes::sync::SyncConflictsResponse out;
  try {
    for (auto r :
         pool.exec(std::string(kConflictColumns) +
                       "WHERE user_id = $1 AND status = 'pending' ORDER BY created_at DESC, conflict_id",
                   {pg::uuid(user_id)}))
      out.conflicts.push_back(conflict_of(r));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return out;
}

routes::sync::ResolveConflictResponse resolve_conflict(pg::Pool& pool, const Uuid& user_id,
                                                       const routes::sync::ResolveConflictRequest& request) {
  const auto conflict_id = Uuid::parse(request.conflict_id);
  if (!conflict_id) throw AppError::bad_request("Invalid conflict_id");
  try {
    auto tx = pool.begin();
    // The lock makes a second resolution wait, then find the conflict no longer pending.
    const auto found =
        tx.exec(std::string(kConflictColumns) +
                    "WHERE conflict_id = $1 AND user_id = $2 AND status = 'pending' FOR UPDATE",
                {pg::uuid(*conflict_id), pg::uuid(user_id)})
            .maybe_one();
    if (!found) throw AppError::not_found("not found");
    const auto conflict = conflict_of(*found);
    const bj::value data = chosen_data(conflict, request);
    write_row(tx, conflict, request.resolution, data, user_id);

    bj::object record;
    record["type"] = request.resolution;
    if (request.field_resolutions) {
      bj::object choices;
      for (const auto& [field, choice] : *request.field_resolutions) choices[field] = choice;
      record["field_resolutions"] = std::move(choices);
    } else {
      record["field_resolutions"] = nullptr;
    }
    record["resolved_data"] = data;
    const std::string record_json = bj::serialize(record);
    const auto claimed = tx.exec(
        "UPDATE sync_conflicts SET status = 'resolved', resolution = $3, resolved_at = now() "
        "WHERE conflict_id = $1 AND user_id = $2 AND status = 'pending' RETURNING conflict_id",
        {pg::uuid(*conflict_id), pg::uuid(user_id), pg::jsonb(record_json)});
    if (claimed.size() != 1) throw AppError::not_found("not found");
    tx.exec(
        "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
        "changed_fields, source, sync_status) VALUES ($1, $2, $3, 'update', $4, 'sync_resolve', 'synced')",
        {pg::uuid(conflict.row_id), pg::uuid(conflict.entity_type_id), pg::uuid(user_id),
         pg::jsonb(record_json)});
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return {conflict_id->str(), "resolved"};
}

}  // namespace zarvo_backend::services::sync_service
