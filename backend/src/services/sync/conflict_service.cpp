#include "services/sync/conflict_service.hpp"

#include <boost/json.hpp>

#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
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

// The members a resolution writes into the row as it is now: none for "keep_local", the remote
// members for "keep_cloud", the remote members marked "cloud" for "merge".
bj::object members_to_write(const SyncConflictDetail& conflict,
                            const routes::sync::ResolveConflictRequest& request) {
  bj::object out;
  const auto* remote = conflict.remote_data.if_object();
  if (request.resolution == "keep_local") return out;
  if (request.resolution == "keep_cloud") {
    if (remote) out = *remote;
    return out;
  }
  if (request.resolution != "merge")
    throw AppError::bad_request("Invalid resolution. Use: keep_local, keep_cloud, or merge");
  if (remote && request.field_resolutions)
    for (const auto& [field, choice] : *request.field_resolutions)
      if (choice == "cloud")
        if (const auto* value = remote->if_contains(field)) out[field] = *value;
  return out;
}

bj::object overlaid(bj::value base, const bj::object& members) {
  bj::object out = base.is_object() ? std::move(base.as_object()) : bj::object();
  for (const auto& m : members) out[m.key()] = m.value();
  return out;
}

// The caller's row as it is now, locked; none when it is gone.
std::optional<models::orchestration::CustomEntityRow> current_row(pg::Transaction& tx, const Uuid& user_id,
                                                                  const Uuid& row_id) {
  try {
    return entity_row_service::lock_entity_row(tx, user_id, row_id);
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::NotFound) return std::nullopt;
    throw;
  }
}

// Applies the resolution to the row as it is now, logging one 'sync_resolve' entry whose
// changed_fields is `record` with "resolved_data" (the row's data after the resolution) and the
// write's "changes" (old and new values; {} when nothing was written). Returns that entry.
bj::object resolve_on_row(pg::Transaction& tx, const SyncConflictDetail& conflict,
                          const routes::sync::ResolveConflictRequest& request, bj::object record,
                          const Uuid& user_id) {
  const bj::object members = members_to_write(conflict, request);
  const bool about_delete =
      conflict.conflict_type == "delete_update" || conflict.conflict_type == "update_delete";
  const bool writes =
      conflict.conflict_type == "update_update" || (about_delete && request.resolution == "keep_cloud");
  std::optional<models::orchestration::CustomEntityType> type;
  if (writes) type = entity_type_service::get_entity_type(tx, conflict.entity_type_id, user_id);
  const auto row = current_row(tx, user_id, conflict.row_id);
  bj::object logged;
  entity_row_service::WriteSource from{"sync_resolve", "synced", [&](const bj::object& changes) {
                                         logged = record;
                                         logged["changes"] = changes;
                                         return bj::value(logged);
                                       }};
  record["resolved_data"] = overlaid(row ? row->data : bj::value(bj::object()), bj::object());
  if (writes && conflict.conflict_type == "update_update" && row && !members.empty()) {
    record["resolved_data"] = overlaid(row->data, members);
    // The remote's dating of the members taken from it.
    bj::object metadata;
    if (const auto* remote_metadata = conflict.remote_field_metadata.if_object())
      for (const auto& m : members)
        if (const auto* dated = remote_metadata->if_contains(m.key())) metadata[m.key()] = *dated;
    entity_row_service::update_received_row(tx, user_id, *type, *row, bj::value(members), metadata,
                                            std::nullopt, from);
    return logged;
  }
  if (writes && conflict.conflict_type == "delete_update" && row) {
    record["resolved_data"] = bj::object();
    entity_row_service::delete_received_row(tx, user_id, *type, *row, from);
    return logged;
  }
  if (writes && conflict.conflict_type == "update_delete" && !row) {
    // The remote's edit of a row deleted here wins: the row comes back whole under its id, the
    // values it held when it went overlaid by the remote's.
    const bj::object whole = overlaid(conflict.local_data, members);
    record["resolved_data"] = whole;
    const bj::object metadata = conflict.remote_field_metadata.is_object()
                                    ? conflict.remote_field_metadata.as_object()
                                    : bj::object();
    entity_row_service::ReceivedRow back{conflict.row_id, bj::value(whole), metadata,
                                         std::nullopt,    std::nullopt,     std::nullopt};
    if (!entity_row_service::create_received_row(tx, user_id, *type, back, from))
      throw AppError::conflict("Row id " + conflict.row_id.str() + " is taken");
    return logged;
  }
  // Nothing written: the entry records the decision alone.
  entity_row_service::log_row_changes(tx, conflict.entity_type_id, user_id, "update",
                                      {{conflict.row_id, from.record(bj::object())}}, from);
  return logged;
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
    members_to_write(conflict, request);  // an unknown resolution is refused before anything is written

    bj::object record;
    record["type"] = request.resolution;
    if (request.field_resolutions) {
      bj::object choices;
      for (const auto& [field, choice] : *request.field_resolutions) choices[field] = choice;
      record["field_resolutions"] = std::move(choices);
    } else {
      record["field_resolutions"] = nullptr;
    }
    const auto claimed = tx.exec(
        "UPDATE sync_conflicts SET status = 'resolved', resolved_at = now() "
        "WHERE conflict_id = $1 AND user_id = $2 AND status = 'pending' RETURNING conflict_id",
        {pg::uuid(*conflict_id), pg::uuid(user_id)});
    if (claimed.size() != 1) throw AppError::not_found("not found");
    // The conflict keeps the same record as the row's history entry.
    const bj::object stored = resolve_on_row(tx, conflict, request, std::move(record), user_id);
    tx.exec("UPDATE sync_conflicts SET resolution = $2 WHERE conflict_id = $1",
            {pg::uuid(*conflict_id), pg::jsonb(bj::serialize(stored))});
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return {conflict_id->str(), "resolved"};
}

}  // namespace zarvo_backend::services::sync_service
