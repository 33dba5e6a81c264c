/*
 * Applies changes sent by a paired installation to the local rows and reports an outcome for each.
 * push_changes takes them in order and picks an apply function by change_type, which runs the
 * matching create_in, update_in or delete_in in a transaction of its own. These load the entity
 * type, lock the local row, and then write through entity_row_service, store a conflict, or skip.
 * The status word they return also steers in_transaction: "synced" and "conflict" commit, others
 * roll back. Earlier deletes are recognised from the row's change history, so no state is held
 * between calls.
 */
#include "services/sync/sync_service.hpp"

#include <algorithm>
#include <string>

#include <boost/json.hpp>

#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::services::sync_service {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace qb = query_builder;
using error::AppError;
using models::orchestration::CustomEntityRow;
using models::orchestration::CustomEntityType;
using models::orchestration::FieldDefinition;
using platform::Timestamp;
using platform::Uuid;

namespace {

// Wraps the text in a JSON string to reuse the JSON reader's date rules. Failure is answered as
// none, and the caller decides what it means: sender_time refuses the change, while the
// comparisons of field times ignore the entry.
std::optional<Timestamp> read_rfc3339(std::string_view text) {
  try {
    return platform::json::read<Timestamp>(bj::value(bj::string(text)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Finds the time in metadata shaped like {"title": {"updated_at": "2024-05-01T10:00:00Z"}};
// another shape gives null. The pointer leads into `metadata`, which must outlive it.
const bj::value* time_of(const bj::value& metadata, std::string_view field) {
  const auto* object = metadata.if_object();
  if (!object) return nullptr;
  const auto* entry = object->if_contains(field);
  if (!entry || !entry->is_object()) return nullptr;
  const auto* time = entry->as_object().if_contains("updated_at");
  return time && time->is_string() ? time : nullptr;
}

// What a change carries, checked before anything is looked up: an object of values and one of
// metadata (absent: empty). Anything else would merge into stored data as an array.
struct Received {
  bj::value data = bj::object();
  bj::object metadata;
};

// A JSON null counts as absent, so both leave the empty object in place and later code can rely on
// having objects.
Received received_of(const SyncChange& change) {
  Received out;
  if (change.data && !change.data->is_null()) {
    if (!change.data->is_object()) throw AppError::bad_request("data must be a JSON object");
    out.data = *change.data;
  }
  if (change.field_metadata && !change.field_metadata->is_null()) {
    if (!change.field_metadata->is_object())
      throw AppError::bad_request("field_metadata must be a JSON object");
    out.metadata = change.field_metadata->as_object();
  }
  return out;
}

// Separates undated from badly dated: a missing text stays none, an unreadable one refuses the
// change. `key` names the culprit in the message.
std::optional<Timestamp> sender_time(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::nullopt;
  auto time = read_rfc3339(*text);
  if (!time) throw AppError::bad_request(std::string(key) + " is not an RFC 3339 date-time");
  return time;
}

// The entity type with its field definitions already parsed, since both the check of field names
// and the row lookup need them.
struct Local {
  CustomEntityType type;
  std::vector<FieldDefinition> fields;
};

// Throws NotFound when the type does not exist for this user. create_in turns that into a result
// of its own; update_in and delete_in let it pass to push_changes.
Local load_type(pg::Transaction& tx, const Uuid& entity_type_id, const Uuid& user_id) {
  Local out{entity_type_service::get_entity_type(tx, entity_type_id, user_id), {}};
  out.fields = models::orchestration::field_definitions_or_empty(out.type.field_definitions);
  return out;
}

// The caller's row of this type, locked until the transaction ends; none when there is none.
std::optional<CustomEntityRow> lock_local_row(pg::Transaction& tx, const Local& local, const Uuid& row_id,
                                              const Uuid& user_id) {
  // A type with a table name keeps its rows in that table; the others share custom_entity_rows,
  // queried below.
  if (local.type.table_name) {
    try {
      // PostgreSQL refuses further statements in a transaction after one fails, until it returns
      // to a savepoint. This one confines a failed lookup, so that the caller can still use `tx`
      // after the NotFound case.
      return tx.savepoint([&] {
        return qb::select_one_for_update(tx, *local.type.table_name, local.type.entity_type_id, local.fields,
                                         row_id, user_id);
      });
    } catch (const AppError& e) {
      if (e.kind() == AppError::Kind::NotFound) return std::nullopt;
      throw;
    }
  }
  try {
    // Owner and type are part of the match, so a row id stored under another user or type counts
    // as absent. The lock keeps the row from being edited between the conflict check and the write
    // that relies on it.
    auto row =
        tx.exec(
              "SELECT * FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2 AND entity_type_id = $3 "
              "FOR UPDATE",
              {pg::uuid(row_id), pg::uuid(user_id), pg::uuid(local.type.entity_type_id)})
            .maybe_one();
    if (!row) return std::nullopt;
    return CustomEntityRow::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Records both sides of a change that was not applied. Null remote pointers, as passed for a
// delete, are stored as SQL NULL. The caller must return status "conflict" afterwards, or
// in_transaction rolls the record back.
void store_conflict(pg::Transaction& tx, std::string_view connection_id, const SyncChange& change,
                    const Uuid& user_id, std::string_view kind, const CustomEntityRow& local,
                    const bj::value* remote_data, const bj::value* remote_metadata) {
  try {
    tx.savepoint([&] {
      tx.exec(
          "INSERT INTO sync_conflicts (user_id, connection_id, entity_type_id, row_id, conflict_type, "
          "local_data, remote_data, local_field_metadata, remote_field_metadata) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
          {pg::uuid(user_id), pg::text(connection_id), pg::uuid(change.entity_type_id),
           pg::uuid(change.row_id), pg::text(kind), pg::jsonb(bj::serialize(local.data)),
           remote_data ? pg::jsonb(bj::serialize(*remote_data)) : pg::null(pg::oid::kJsonb),
           pg::jsonb(bj::serialize(local.field_metadata)),
           remote_metadata ? pg::jsonb(bj::serialize(*remote_metadata)) : pg::null(pg::oid::kJsonb)});
    });
  } catch (const pg::Error& e) {
    // Thrown rather than returned, so a conflict that could not be recorded is not reported as
    // held.
    throw AppError::internal("Failed to store conflict: " + std::string(e.what()));
  }
}

// Leaves the list of field conflicts unset; update_in fills it in for an 'update_update' conflict.
SyncChangeResult result_of(const SyncChange& change, std::string status,
                           std::optional<std::string> error = {}) {
  return {change.row_id, std::move(status), std::nullopt, std::move(error)};
}

// Runs one change in a transaction of its own: committed when the change was applied or held
// back, rolled back when it was skipped or failed (nothing of it stays).
template <class Fn>
SyncChangeResult in_transaction(pg::Pool& pool, Fn&& fn) {
  try {
    auto tx = pool.begin();
    SyncChangeResult result = fn(tx);
    // A conflict commits although the row is untouched, because its sync_conflicts record was
    // written in this same transaction. A new status that must keep its writes has to be added
    // here.
    if (result.status == "synced" || result.status == "conflict")
      tx.commit();
    else
      tx.rollback();
    return result;
  } catch (const pg::Error& e) {
    // AppErrors thrown by `fn` pass through unchanged; only database errors are translated.
    throw AppError::database(e);
  }
}

// The newest history entry of the caller's row, when it is a delete: when it was written and the
// values the row held then.
struct Tombstone {
  Timestamp deleted_at;
  bj::object values;
};

// Looks at the newest entry alone, so a row that was deleted and then created again has no
// tombstone. `xact_id` orders entries written at the same time.
std::optional<Tombstone> tombstone_of(pg::Transaction& tx, const Uuid& row_id, const Uuid& user_id) {
  try {
    auto newest =
        tx.exec(
              "SELECT change_type, created_at, changed_fields::text FROM entity_row_change_history "
              "WHERE entity_row_id = $1 AND user_id = $2 ORDER BY created_at DESC, xact_id DESC LIMIT 1",
              {pg::uuid(row_id), pg::uuid(user_id)})
            .maybe_one();
    if (!newest || newest->get<std::string>(0) != "delete") return std::nullopt;
    Tombstone out{newest->get<Timestamp>(1), {}};
    // Rebuilds the row from the old sides of the pairs: {"title": {"old": "A", "new": null}} gives
    // {"title": "A"}. Members without an "old" are passed over, so the values may be empty while
    // the tombstone still counts.
    const bj::value changed = bj::parse(newest->get<std::string>(2));
    if (const auto* fields = changed.if_object())
      for (const auto& m : *fields)
        if (const auto* pair = m.value().if_object(); pair && pair->contains("old"))
          out.values[m.key()] = pair->at("old");
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// When the sender last changed the row: its updated_at, else the newest "updated_at" of its field
// metadata; none when neither dates it.
std::optional<Timestamp> change_time(const SyncChange& change, const Received& received) {
  // An unreadable updated_at refuses the change here, whereas an unreadable field time below is
  // simply left out.
  if (auto at = sender_time(change.updated_at, "updated_at")) return at;
  std::optional<Timestamp> newest;
  const bj::value metadata(received.metadata);
  for (const auto& m : received.metadata) {
    const auto* time = time_of(metadata, m.key());
    if (!time) continue;
    // Keeps the latest time: fields dated 10:00 and 12:00 date the whole change 12:00.
    if (auto at = read_rfc3339(time->as_string()); at && (!newest || *at > *newest)) newest = at;
  }
  return newest;
}

// The first member of the data that names no field of the type; none when every member does.
std::optional<std::string> unknown_field(const Local& local, const bj::value& data) {
  const auto* object = data.if_object();
  if (!object) return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& member : *object) names.push_back(member.key());
  // Sorted so that the answer does not depend on the sender's member order: with "z" and "b" both
  // unknown, "b" is named.
  std::sort(names.begin(), names.end());
  for (const auto name : names)
    if (std::none_of(local.fields.begin(), local.fields.end(),
                     [&](const FieldDefinition& f) { return f.name == name; }))
      return std::string(name);
  return std::nullopt;
}

// Passed with each row write and each history entry made here, to mark them as received through
// sync.
const entity_row_service::WriteSource kReceived{"sync", "synced"};

// A create or an update of a row this installation does not hold. A row deleted here stays
// deleted: a change dated before the delete is skipped, a later or undated one is held back as
// an 'update_delete' conflict whose local side is the values the row held when it went.
SyncChangeResult create_missing(pg::Transaction& tx, const SyncChange& change, std::string_view connection_id,
                                const Uuid& user_id, const Local& local, const Received& received) {
  if (const auto tomb = tombstone_of(tx, change.row_id, user_id)) {
    const auto changed_at = change_time(change, received);
    // Strictly earlier: for a row deleted at 10:00, a change of 09:59 is skipped, while one of
    // exactly 10:00 is held back as a conflict.
    if (changed_at && *changed_at < tomb->deleted_at)
      return result_of(change, "skipped", "Row was deleted locally");
    // Stands in for the row that is gone. Only the two members that store_conflict reads are set.
    CustomEntityRow at_delete;
    at_delete.data = tomb->values;
    at_delete.field_metadata = bj::object();
    const bj::value remote_metadata(received.metadata);
    store_conflict(tx, connection_id, change, user_id, "update_delete", at_delete, &received.data,
                   &remote_metadata);
    return result_of(change, "conflict", "Row was deleted locally");
  }
  // Both dates are parsed again from the change, so an unreadable one refuses it before the
  // insert; a missing one is passed on as none.
  const entity_row_service::ReceivedRow row{change.row_id,
                                            received.data,
                                            received.metadata,
                                            change.document,
                                            sender_time(change.created_at, "created_at"),
                                            sender_time(change.updated_at, "updated_at")};
  bool created = false;
  try {
    created = entity_row_service::create_received_row(tx, user_id, local.type, row, kReceived);
  } catch (const AppError& e) {
    // A bad request describes a fault in the change itself, so it keeps its kind and text; other
    // failures are reported as internal.
    if (e.kind() == AppError::Kind::BadRequest) throw;
    throw AppError::internal("Sync create failed: " + e.text());
  }
  // Possible although the lookup found nothing: FOR UPDATE cannot lock a row that does not exist
  // yet, so another transaction may insert the same id in between.
  if (!created) return result_of(change, "skipped", "Row already exists (conflict on insert)");
  return result_of(change, "synced");
}

SyncChangeResult create_in(pg::Transaction& tx, const SyncChange& change, std::string_view connection_id,
                           const Uuid& user_id) {
  const Received received = received_of(change);
  // Called for its check alone. An unreadable created_at is refused up front, even when the change
  // would later be skipped.
  sender_time(change.created_at, "created_at");
  Local local;
  try {
    // A missing type is an expected state between two installations, so it becomes an "error"
    // result with advice instead of an exception. Other errors pass on.
    local = load_type(tx, change.entity_type_id, user_id);
  } catch (const AppError& e) {
    if (e.kind() != AppError::Kind::NotFound) throw;
    return result_of(change, "error",
                     "Entity type " + change.entity_type_id.str() +
                         " not found on this database. Schema sync needed (TICKET-206).");
  }
  // One unknown field refuses the whole change; the known ones are not stored without it.
  if (auto field = unknown_field(local, received.data))
    return result_of(change, "error",
                     "Field '" + *field + "' is not a field of entity type " + change.entity_type_id.str() +
                         " here. Schema sync needed.");
  // A create does not touch a row that is already here, and the values are not compared, so a
  // repeated create is harmless.
  if (lock_local_row(tx, local, change.row_id, user_id))
    return result_of(change, "skipped", "Row already exists");
  return create_missing(tx, change, connection_id, user_id, local, received);
}

SyncChangeResult update_in(pg::Transaction& tx, const SyncChange& change, std::string_view connection_id,
                           const Uuid& user_id) {
  // The payload is checked before the type and the row are looked up, so a malformed change takes
  // no lock.
  const Received received = received_of(change);
  const Local local = load_type(tx, change.entity_type_id, user_id);
  if (auto field = unknown_field(local, received.data))
    return result_of(change, "error",
                     "Field '" + *field + "' is not a field of entity type " + change.entity_type_id.str() +
                         " here. Schema sync needed.");
  const auto row = lock_local_row(tx, local, change.row_id, user_id);
  // An update of a row this installation does not have creates it, unless it was deleted here.
  if (!row) return create_missing(tx, change, connection_id, user_id, local, received);

  const bj::value remote_metadata(received.metadata);
  // Runs on the locked row, so the values compared are still the stored ones when the update below
  // is made.
  auto conflicts = detect_field_conflicts(row->data, row->field_metadata, received.data, remote_metadata);
  // One conflicting field holds back the entire change: if one of three fields conflicts, the
  // other two are not written either, and the stored record carries all three.
  if (!conflicts.empty()) {
    store_conflict(tx, connection_id, change, user_id, "update_update", *row, &received.data,
                   &remote_metadata);
    SyncChangeResult result = result_of(change, "conflict");
    result.conflicts = std::move(conflicts);
    return result;
  }
  try {
    // Receives the row that was locked and compared above, not a fresh reading.
    entity_row_service::update_received_row(tx, user_id, local.type, *row, received.data, received.metadata,
                                            change.document, kReceived);
  } catch (const AppError& e) {
    throw AppError::internal("Sync update failed: " + e.text());
  }
  return result_of(change, "synced");
}

SyncChangeResult delete_in(pg::Transaction& tx, const SyncChange& change, std::string_view connection_id,
                           const Uuid& user_id) {
  const Local local = load_type(tx, change.entity_type_id, user_id);
  // Taken before the history is consulted: a row that exists now is judged by its own updated_at,
  // whatever deletes its history contains.
  const auto row = lock_local_row(tx, local, change.row_id, user_id);
  if (!row) {
    // Deleted here already: nothing to do and nothing to log again.
    if (tombstone_of(tx, change.row_id, user_id)) return result_of(change, "skipped", "Row already deleted");
    // The row was not known here, so there are no old values to give. The result is "synced" and
    // not "skipped" because otherwise in_transaction would roll back the entry just logged.
    log_sync_change(tx, "delete", bj::object(), change.row_id, change.entity_type_id, user_id);
    return result_of(change, "synced");
  }
  if (change.updated_at) {
    const auto remote_time = read_rfc3339(*change.updated_at);
    // A local edit wins only when it is strictly later: edited at 10:05 against a delete of 10:00
    // is a conflict, while equal times let the delete proceed. A delete without a readable date is
    // not compared and goes ahead.
    if (remote_time && row->updated_at > *remote_time) {
      // A delete carries no remote values, hence the two null pointers.
      store_conflict(tx, connection_id, change, user_id, "delete_update", *row, nullptr, nullptr);
      return result_of(change, "conflict", "Row was edited locally after remote delete");
    }
  }
  // References to the row from other types' tables are cleared by their foreign keys.
  try {
    entity_row_service::delete_received_row(tx, user_id, local.type, *row, kReceived);
  } catch (const AppError& e) {
    // Returned, not thrown; the status "error" makes in_transaction roll back whatever the attempt
    // had written.
    return result_of(change, "error", "Delete failed (FK constraint?): " + e.display());
  }
  return result_of(change, "synced");
}

}  // namespace

// Reports the fields where the local value should not be silently replaced: the values differ,
// both sides are dated, and the local time is not older. With "A" of 10:00 here, an incoming "B"
// of 09:00 conflicts, while one of 11:00 does not and may be written. Fields that the remote data
// leaves out are not looked at.
std::vector<FieldConflict> detect_field_conflicts(const bj::value& local_data,
                                                  const bj::value& local_metadata,
                                                  const bj::value& remote_data,
                                                  const bj::value& remote_metadata) {
  std::vector<FieldConflict> out;
  const auto* remote = remote_data.if_object();
  if (!remote || remote->empty()) return out;
  std::vector<const bj::key_value_pair*> members;
  for (const auto& member : *remote) members.push_back(&member);
  // By field name, so the list comes out in the same order however the sender arranged its
  // members. The pointers avoid copying the values.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  const auto* local = local_data.if_object();
  for (const auto* member : members) {
    const std::string_view field = member->key();
    const bj::value* found = local ? local->if_contains(field) : nullptr;
    // A field missing locally compares as null, so an incoming null for it is no difference.
    const bj::value local_value = found ? *found : bj::value();
    if (local_value == member->value()) continue;
    const auto* local_time = time_of(local_metadata, field);
    const auto* remote_time = time_of(remote_metadata, field);
    // Without a time on each side there is no telling which is newer, so the field is not reported
    // and the incoming value may be written.
    if (!local_time || !remote_time) continue;
    const auto local_at = read_rfc3339(local_time->as_string());
    const auto remote_at = read_rfc3339(remote_time->as_string());
    if (!local_at || !remote_at) continue;
    // Equal times fall through and count as a conflict, since neither side is newer.
    if (*local_at < *remote_at) continue;
    // The times are reported as the texts found in the metadata, not as reformatted values.
    out.push_back({std::string(field), local_value, member->value(), std::string(local_time->as_string()),
                   std::string(remote_time->as_string())});
  }
  return out;
}

// Builds the history entry's changed fields. Data that is not an object gives an entry without
// fields.
void log_sync_change(pg::Transaction& tx, std::string_view change_type, const bj::value& data,
                     const Uuid& row_id, const Uuid& entity_type_id, const Uuid& user_id) {
  bj::object changed;
  // For an update the caller has already built the pairs of old and new, so the object is taken as
  // it is.
  if (change_type == "update") {
    if (const auto* object = data.if_object()) changed = *object;
  } else if (const auto* object = data.if_object()) {
    const bool created = change_type == "create";
    for (const auto& member : *object) {
      bj::object pair;
      // A create of {"a": 1} becomes {"a": {"old": null, "new": 1}}; a delete has the sides the
      // other way round, which is the shape tombstone_of reads its old values from.
      pair["old"] = created ? bj::value() : member.value();
      pair["new"] = created ? member.value() : bj::value();
      changed[member.key()] = std::move(pair);
    }
  }
  entity_row_service::log_row_changes(tx, entity_type_id, user_id, change_type,
                                      {{row_id, bj::value(changed)}}, kReceived);
}

// The row lock taken inside lasts until this transaction ends, so it is released before the next
// change of a batch starts. Failures arrive as exceptions, which push_changes turns into results.
SyncChangeResult apply_create(pg::Pool& pool, const SyncChange& change, std::string_view connection_id,
                              const Uuid& user_id) {
  return in_transaction(pool,
                        [&](pg::Transaction& tx) { return create_in(tx, change, connection_id, user_id); });
}

SyncChangeResult apply_update(pg::Pool& pool, const SyncChange& change, std::string_view connection_id,
                              const Uuid& user_id) {
  return in_transaction(pool,
                        [&](pg::Transaction& tx) { return update_in(tx, change, connection_id, user_id); });
}

SyncChangeResult apply_delete(pg::Pool& pool, const SyncChange& change, std::string_view connection_id,
                              const Uuid& user_id) {
  return in_transaction(pool,
                        [&](pg::Transaction& tx) { return delete_in(tx, change, connection_id, user_id); });
}

// Gives one result per change, in the order received. Since each change has its own transaction, a
// failed one neither undoes those before it nor stops those after it. Order matters to the sender:
// a delete placed before an update of the same row makes that update meet a tombstone.
SyncPushResponse push_changes(pg::Pool& pool, std::string_view connection_id,
                              const std::vector<SyncChange>& changes, const Uuid& user_id) {
  SyncPushResponse response;
  response.results.reserve(changes.size());
  for (const auto& change : changes) {
    try {
      if (change.change_type == "create")
        response.results.push_back(apply_create(pool, change, connection_id, user_id));
      else if (change.change_type == "update")
        response.results.push_back(apply_update(pool, change, connection_id, user_id));
      else if (change.change_type == "delete")
        response.results.push_back(apply_delete(pool, change, connection_id, user_id));
      else
        response.results.push_back(result_of(change, "error", "Unknown change_type: " + change.change_type));
    } catch (const AppError& e) {
      response.results.push_back(result_of(change, "error", e.display()));
    } catch (const pg::Error& e) {
      response.results.push_back(result_of(change, "error", AppError::database(e).display()));
    } catch (const std::exception& e) {
      // Takes the remaining standard exceptions, such as a JSON error, so that they cost one
      // change its result and not the whole batch.
      response.results.push_back(result_of(change, "error", AppError::internal(e.what()).display()));
    }
  }
  return response;
}

}  // namespace zarvo_backend::services::sync_service
