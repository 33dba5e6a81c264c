// The writes of rows that come from elsewhere (a peer's pushed changes, their resolutions, seed
// imports): the same statements and follow-ups as a person's writes, inside the caller's
// transaction, with the source and times the caller names.

#include <chrono>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/log.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/entity_row_validation.hpp"
#include "services/rows/notification_service.hpp"
#include "services/rows/query_builder.hpp"
#include "services/search/rag_indexed_targets_service.hpp"

namespace zarvo_backend::services::entity_row_service {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using models::orchestration::CustomEntityType;
using models::orchestration::field_definitions_or_empty;
using platform::Uuid;

namespace {

constexpr std::string_view kReceivedSharedColumns =
    "row_id, entity_type_id, user_id, data, source, created_at, updated_at, field_metadata, document";

void exec_or_throw(pg::Transaction& tx, const std::string& sql, std::initializer_list<pg::Param> params) {
  try {
    tx.exec(sql, params);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The verification marks, connector origins and bookmarks of rows: they have no foreign key (rows
// live in the shared table or a native one) and go with their row.
void delete_side_records(pg::Transaction& tx, const std::vector<Uuid>& row_ids) {
  for (const char* side : {"entity_row_verifications", "connector_row_origins", "view_row_bookmarks"})
    exec_or_throw(tx, std::string("DELETE FROM ") + side + " WHERE row_id = ANY($1)",
                  {pg::uuid_array(row_ids)});
}

constexpr std::string_view kReceivedTarget = "zarvo_backend::services::entity_row_service";

// The watch rules of an update; as for a person's update, their failure is logged, never the
// write's.
void run_watch_rules(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id, const Uuid& row_id,
                     const bj::value& old_data, const bj::value& new_data) {
  try {
    notification_service::evaluate_and_enqueue(tx, user_id, entity_type_id, row_id, old_data, &new_data);
  } catch (const AppError& e) {
    platform::log::warn(kReceivedTarget, "[notify] rule evaluation failed for row {}: {}", row_id.str(),
                        e.display());
  }
}

// The field metadata of a batched write: each written member dated now, by `source`, so a peer
// that compares field times sees the change as the newer one.
bj::object written_metadata(const bj::value& data, std::string_view source, const Uuid& user_id) {
  bj::object out;
  const auto* object = data.if_object();
  if (!object) return out;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const bj::object entry{{"source", source},
                         {"updated_by", user_id.str()},
                         {"updated_at", models::orchestration::metadata_time_text(platform::Timestamp(now))}};
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key == "created_at" || key == "updated_at" || key == "uid") continue;
    out[key] = entry;
  }
  return out;
}

bj::value record_of(const bj::object& changes, const WriteSource& from) {
  return from.record ? from.record(changes) : bj::value(changes);
}

// The rows of `ids` the caller holds in the type's store, locked, by id.
std::unordered_map<Uuid, CustomEntityRow> lock_rows(pg::Transaction& tx, const Uuid& user_id,
                                                    const CustomEntityType& type,
                                                    const std::vector<FieldDefinition>& fields,
                                                    const std::vector<Uuid>& ids) {
  std::unordered_map<Uuid, CustomEntityRow> out;
  try {
    if (type.table_name) {
      const auto result = tx.exec("SELECT * FROM " + pg::quote_ident(*type.table_name) +
                                      " WHERE user_id = $1 AND row_id = ANY($2) ORDER BY row_id FOR UPDATE",
                                  {pg::uuid(user_id), pg::uuid_array(ids)});
      if (result.empty()) return out;
      const query_builder::RowDecoder decoder(result[0], fields);
      for (auto r : result) {
        auto row = decoder.entity_row(r, type.entity_type_id);
        out.emplace(row.row_id, std::move(row));
      }
      return out;
    }
    for (auto r : tx.exec("SELECT " + std::string(kReceivedSharedColumns) +
                              " FROM custom_entity_rows WHERE user_id = $1 AND entity_type_id = $2 "
                              "AND row_id = ANY($3) ORDER BY row_id FOR UPDATE",
                          {pg::uuid(user_id), pg::uuid(type.entity_type_id), pg::uuid_array(ids)})) {
      auto row = CustomEntityRow::from_row(r);
      out.emplace(row.row_id, std::move(row));
    }
  } catch (const pg::Error& e) {
    if (type.table_name)
      throw query_builder::native_failure("SELECT", *type.table_name, e);
    throw AppError::database(e);
  }
  return out;
}

}  // namespace

void log_row_changes(pg::Transaction& tx, const Uuid& entity_type_id, const Uuid& user_id,
                     std::string_view change_type, const std::vector<std::pair<Uuid, bj::value>>& entries,
                     const WriteSource& from) {
  if (entries.empty()) return;
  std::vector<Uuid> ids;
  std::vector<std::string> changed;
  ids.reserve(entries.size());
  changed.reserve(entries.size());
  for (const auto& [id, fields] : entries) {
    ids.push_back(id);
    changed.push_back(bj::serialize(fields));
  }
  try {
    tx.exec(
        "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
        "changed_fields, source, sync_status) "
        "SELECT e.row_id, $2, $3, $4, e.changed::jsonb, $5, $6 FROM unnest($1::uuid[], $7::text[]) "
        "WITH ORDINALITY AS e(row_id, changed, n) ORDER BY e.n",
        {pg::uuid_array(ids), pg::uuid(entity_type_id), pg::uuid(user_id), pg::text(change_type),
         pg::text(from.source), pg::text(from.sync_status), pg::text_array(changed)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The index queue: asked once per batch whether the type is enrolled at all.
  bool enrolled = true;
  try {
    enrolled = tx.exec("SELECT EXISTS(SELECT 1 FROM rag_indexed_entity_types WHERE entity_type_id = $1)",
                       {pg::uuid(entity_type_id)})
                   .one()
                   .get<bool>(0);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!enrolled) return;
  for (const auto& id : ids)
    rag_indexed_targets_service::enqueue_for_row_change(tx, entity_type_id, id, change_type, user_id);
}

bool create_received_row(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                         const ReceivedRow& row, const WriteSource& from) {
  const auto fields = field_definitions_or_empty(type.field_definitions);
  std::uint64_t inserted = 0;
  if (type.table_name) {
    inserted = query_builder::insert_row_tx(
        tx, *type.table_name, user_id, "sync", bj::value(row.field_metadata), row.document, row.data,
        query_builder::field_name_map(fields), {row.row_id, row.created_at, row.updated_at});
  } else {
    // The shared table keeps the values of the type's fields only, as a native table does.
    bj::object stored;
    if (const auto* data = row.data.if_object())
      for (const auto& f : fields)
        if (const auto* value = data->if_contains(f.name); value && !value->is_null())
          stored[f.name] = *value;
    try {
      inserted = static_cast<std::uint64_t>(
          tx.exec("INSERT INTO custom_entity_rows (row_id, entity_type_id, user_id, data, source, "
                  "field_metadata, "
                  "document, created_at, updated_at) VALUES ($1, $2, $3, $4, 'sync', $5, $6, COALESCE($7, "
                  "now()), "
                  "COALESCE($8, now())) ON CONFLICT (row_id) DO NOTHING",
                  {pg::uuid(row.row_id), pg::uuid(type.entity_type_id), pg::uuid(user_id),
                   pg::jsonb(bj::serialize(stored)), pg::jsonb(bj::serialize(row.field_metadata)),
                   pg::text(row.document), pg::timestamptz(row.created_at), pg::timestamptz(row.updated_at)})
              .rows_affected());
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }
  if (inserted == 0) return false;
  log_row_changes(tx, type.entity_type_id, user_id, "create",
                  {{row.row_id, record_of(build_create_changed_fields(row.data), from)}}, from);
  return true;
}

CustomEntityRow update_received_row(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                                    const CustomEntityRow& current, const bj::value& data,
                                    const bj::object& field_metadata,
                                    const std::optional<std::string>& document, const WriteSource& from) {
  const auto fields = field_definitions_or_empty(type.field_definitions);
  CustomEntityRow row;
  if (type.table_name) {
    row = query_builder::update_row(tx, *type.table_name, type.entity_type_id, current.row_id, user_id,
                                    fields, data, field_metadata, document);
  } else {
    std::optional<pg::Row> written;
    try {
      written =
          tx.exec(
                "UPDATE custom_entity_rows SET data = data || $3, field_metadata = field_metadata || $4, "
                "document = COALESCE($5, document) WHERE row_id = $1 AND user_id = $2 AND entity_type_id = "
                "$6 RETURNING " +
                    std::string(kReceivedSharedColumns),
                {pg::uuid(current.row_id), pg::uuid(user_id), pg::jsonb(bj::serialize(data)),
                 pg::jsonb(bj::serialize(field_metadata)), pg::text(document), pg::uuid(type.entity_type_id)})
              .maybe_one();
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    if (!written) throw AppError::not_found("not found");
    row = CustomEntityRow::from_row(*written);
  }
  const bj::object changes = build_update_changed_fields(current.data, data);
  if (!changes.empty() || from.record)
    log_row_changes(tx, type.entity_type_id, user_id, "update", {{current.row_id, record_of(changes, from)}},
                    from);
  run_watch_rules(tx, user_id, type.entity_type_id, current.row_id, current.data, data);
  return row;
}

void delete_received_row(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                         const CustomEntityRow& current, const WriteSource& from) {
  std::uint64_t deleted = 0;
  if (type.table_name) {
    deleted = query_builder::delete_row(tx, *type.table_name, current.row_id, user_id);
  } else {
    try {
      deleted = static_cast<std::uint64_t>(
          tx.exec("DELETE FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2 AND entity_type_id = $3",
                  {pg::uuid(current.row_id), pg::uuid(user_id), pg::uuid(type.entity_type_id)})
              .rows_affected());
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }
  if (deleted == 0) throw AppError::not_found("not found");
  delete_side_records(tx, {current.row_id});
  log_row_changes(tx, type.entity_type_id, user_id, "delete",
                  {{current.row_id, record_of(build_delete_changed_fields(current.data), from)}}, from);
}

std::uint64_t bulk_update_rows_logged(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                                      const std::vector<std::pair<Uuid, bj::value>>& updates,
                                      std::string_view source) {
  const auto fields = field_definitions_or_empty(type.field_definitions);
  const WriteSource from{source};
  std::uint64_t done = 0;
  for (std::size_t start = 0; start < updates.size(); start += kRowWriteBatch) {
    const std::size_t end = std::min(updates.size(), start + kRowWriteBatch);
    std::vector<bj::value> batch;
    std::vector<Uuid> ids;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      bj::value data = updates[i].second;
      try {
        validate_row_data(fields, data);
      } catch (const AppError& e) {
        throw AppError::bad_request("Row " + std::to_string(i) + ": " + e.display());
      }
      inject_default_columns_update(data, fields);
      batch.push_back(std::move(data));
      ids.push_back(updates[i].first);
    }
    auto current = lock_rows(tx, user_id, type, fields, ids);
    std::vector<std::pair<Uuid, bj::value>> logged;
    logged.reserve(batch.size());
    std::vector<std::pair<Uuid, bj::value>> old_data;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      auto found = current.find(ids[k]);
      if (found == current.end()) throw AppError::not_found("not found");
      old_data.emplace_back(ids[k], found->second.data);
      auto changes = build_update_changed_fields(found->second.data, batch[k]);
      if (auto* now = found->second.data.if_object(); now && batch[k].is_object())
        for (const auto& m : batch[k].as_object()) (*now)[m.key()] = m.value();
      if (!changes.empty()) logged.emplace_back(ids[k], bj::value(std::move(changes)));
    }
    // The statements of the batch in one savepoint: one subtransaction for the whole batch.
    try {
      tx.savepoint([&] {
        if (!type.table_name) {
          // One statement; a row named twice in the batch takes its members merged in turn.
          std::vector<Uuid> distinct;
          std::unordered_map<Uuid, bj::object> merged;
          for (std::size_t k = 0; k < batch.size(); ++k) {
            auto [at, fresh] = merged.try_emplace(ids[k]);
            if (fresh) distinct.push_back(ids[k]);
            if (const auto* object = batch[k].if_object())
              for (const auto& m : *object) at->second[m.key()] = m.value();
          }
          std::vector<std::string> values, metadata;
          values.reserve(distinct.size());
          metadata.reserve(distinct.size());
          for (const auto& id : distinct) {
            values.push_back(bj::serialize(merged[id]));
            metadata.push_back(bj::serialize(written_metadata(bj::value(merged[id]), source, user_id)));
          }
          tx.exec(
              "UPDATE custom_entity_rows t SET data = t.data || u.d::jsonb, "
              "field_metadata = t.field_metadata || u.m::jsonb, updated_at = now() "
              "FROM unnest($1::uuid[], $2::text[], $5::text[]) AS u(row_id, d, m) "
              "WHERE t.row_id = u.row_id AND t.user_id = $3 AND t.entity_type_id = $4",
              {pg::uuid_array(distinct), pg::text_array(values), pg::uuid(user_id),
               pg::uuid(type.entity_type_id), pg::text_array(metadata)});
          return;
        }
        for (std::size_t k = 0; k < batch.size(); ++k) {
          const auto st =
              query_builder::build_update_row(*type.table_name, ids[k], user_id, fields, batch[k],
                                              written_metadata(batch[k], source, user_id), std::nullopt);
          tx.exec(st.sql, st.params);
        }
      });
    } catch (const pg::Error& e) {
      // Replayed row by row, each in a savepoint, to name the row and the value refused.
      if (!type.table_name) throw AppError::database(e);
      for (std::size_t k = 0; k < batch.size(); ++k) {
        try {
          query_builder::update_row(tx, *type.table_name, type.entity_type_id, ids[k], user_id, fields,
                                    batch[k], written_metadata(batch[k], source, user_id), std::nullopt);
        } catch (const AppError& refused) {
          throw AppError::bad_request("Row " + std::to_string(start + k) + ": " + refused.display());
        }
      }
      throw AppError::database(e);
    }
    log_row_changes(tx, type.entity_type_id, user_id, "update", logged, from);
    for (std::size_t k = 0; k < batch.size(); ++k)
      run_watch_rules(tx, user_id, type.entity_type_id, ids[k], old_data[k].second, batch[k]);
    done += batch.size();
  }
  return done;
}

}  // namespace zarvo_backend::services::entity_row_service
