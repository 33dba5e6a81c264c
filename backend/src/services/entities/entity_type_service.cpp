#include "services/entities/entity_type_service.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "services/entities/entity_relationship_service.hpp"
#include "services/entities/entity_type_ddl.hpp"

namespace zarvo_backend::services::entity_type_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::entity_type_service";

// Every load selects these columns, in this order.
constexpr std::string_view kColumns =
    "entity_type_id, user_id, name, description, field_definitions, group_id, mcp_prompt_entity_template, "
    "mcp_prompt_row_template, mcp_response_fields, default_view_mode, table_name, match_key_fields, "
    "primary_geo_field, validity_window, created_at, updated_at";

std::string with_columns(std::string_view before, std::string_view after = {}) {
  std::string sql(before);
  sql += kColumns;
  sql += after;
  return sql;
}

using models::orchestration::Clearable;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;
using models::orchestration::ValidityWindow;

// A clearable member as its two parameters: whether it was given, and its value (NULL when it
// was absent or null).
template <class T, class Bind>
std::pair<pg::Param, pg::Param> clearable_params(const Clearable<T>& member, pg::Oid type, Bind bind) {
  if (member && *member) return {pg::boolean(true), bind(**member)};
  return {pg::boolean(member.has_value()), pg::null(type)};
}

boost::json::value validity_window_json(const ValidityWindow& window) {
  boost::json::object out;
  out["from_field"] = window.from_field;
  out["to_field"] = window.to_field;
  return out;
}

const FieldDefinition* find_field(const std::vector<FieldDefinition>& fields, std::string_view name) {
  for (const auto& field : fields)
    if (field.name == name) return &field;
  return nullptr;
}

bool is_geo(FieldType type) {
  return type == FieldType::GeoPoint || type == FieldType::GeoLine || type == FieldType::GeoPolygon;
}

bool is_date(FieldType type) {
  return type == FieldType::Date || type == FieldType::Datetime;
}

// The tests of the two members that point at fields, against `fields`. Throws AppError (bad
// request) at the first failing test.
void check_field_pointers(const std::vector<FieldDefinition>& fields,
                          const UpdateEntityTypeRequest& request) {
  if (request.primary_geo_field && *request.primary_geo_field) {
    const std::string& name = **request.primary_geo_field;
    const auto* field = find_field(fields, name);
    if (!field)
      throw AppError::bad_request("primary_geo_field '" + name + "' is not a field on this entity type");
    if (!is_geo(field->field_type))
      throw AppError::bad_request("primary_geo_field '" + name + "' is not a geo field");
  }
  if (request.validity_window && *request.validity_window) {
    const auto& window = **request.validity_window;
    auto date_field = [&](const std::string& name) {
      const auto* field = find_field(fields, name);
      if (!field)
        throw AppError::bad_request("validity_window references '" + name +
                                    "' which is not a field on this entity type");
      if (!is_date(field->field_type))
        throw AppError::bad_request("validity_window field '" + name + "' must be a date or datetime field");
      return field->field_type;
    };
    const FieldType from = date_field(window.from_field);
    const FieldType to = date_field(window.to_field);
    if (from != to)
      throw AppError::bad_request(
          "validity_window from_field and to_field must be the same FieldType (both date or both datetime)");
  }
}

// Byte-wise equality with ASCII letters folded; every other byte must match exactly.
bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The stored list a field is appended to. Unlike the lenient read, a stored value that is not an
// array of readable definitions is refused: writing the list back would lose it.
std::vector<FieldDefinition> stored_fields_for_append(const CustomEntityType& type) {
  if (!type.field_definitions.is_array())
    throw AppError::bad_request("field_definitions of this entity type is not a list of fields");
  try {
    return models::orchestration::read_field_definitions(type.field_definitions);
  } catch (const std::exception& e) {
    throw AppError::bad_request(std::string("field_definitions of this entity type cannot be read: ") +
                                e.what());
  }
}

// A prompt template probe or saved view probe: the count, or 0 when the statement fails.
std::int64_t count_or_zero(pg::Pool& pool, std::string_view sql, std::vector<pg::Param> params) {
  try {
    return pool.exec(sql, std::move(params)).one().get<std::int64_t>(0);
  } catch (const pg::Error&) {
    return 0;
  }
}

// Inside a transaction a failing probe rolls back to its savepoint, so the transaction goes on.
std::int64_t count_or_zero(pg::Transaction& tx, std::string_view sql, std::vector<pg::Param> params) {
  try {
    return tx.savepoint([&] { return tx.exec(sql, params).one().get<std::int64_t>(0); });
  } catch (const pg::Error&) {
    return 0;
  }
}

template <class Db>
void insert_change(Db& db, const Uuid& entity_type_id, const Uuid& user_id, std::string_view change_type,
                   const boost::json::value& change_data) {
  try {
    db.exec(
        "INSERT INTO entity_type_change_history (entity_type_id, user_id, change_type, change_data, source) "
        "VALUES ($1, $2, $3, $4, 'user')",
        {pg::uuid(entity_type_id), pg::uuid(user_id), pg::text(change_type),
         pg::jsonb(boost::json::serialize(change_data))});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::string serialize_fields(const std::vector<FieldDefinition>& fields) {
  try {
    return boost::json::serialize(models::orchestration::write_field_definitions(fields));
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("serialize field_definitions: ") + e.what());
  }
}

bool list_contains(const std::optional<std::vector<std::string>>& list, std::string_view name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// The first table name of the type that names no relation yet: eight hexadecimal digits of the
// id, then 12, 16 ... 32. A table that exists already (another type's, or one made by hand) is
// never taken over.
std::string free_table_name(pg::Transaction& tx, const Uuid& entity_type_id) {
  for (std::size_t digits = 8; digits <= 32; digits += 4) {
    std::string table = ddl_builder::table_name_for(entity_type_id, digits);
    if (tx.exec("SELECT to_regclass($1) IS NULL", {pg::text(table)}).one().get<bool>(0)) return table;
  }
  throw AppError::internal("No free native table name for entity type " + entity_type_id.str());
}

// A new field list must give every field a name and every column one field.
void check_field_list(const std::vector<FieldDefinition>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name.empty()) throw AppError::bad_request("Field name must not be empty.");
    check_field_collision(fields[i], std::vector<FieldDefinition>(fields.begin(), fields.begin() + i));
  }
}

// Another field than `old_name` whose name or column clashes with `new_name`, when the column
// changes. Throws AppError (bad request).
void check_rename_clash(const std::vector<FieldDefinition>& fields, std::string_view old_name,
                        std::string_view new_name) {
  const std::string new_column = ddl_builder::sanitize_column_name(new_name);
  if (ddl_builder::sanitize_column_name(old_name) == new_column) return;
  for (const auto& other : fields) {
    if (other.name == old_name) continue;
    if (equal_ascii_case_insensitive(other.name, new_name) ||
        ddl_builder::sanitize_column_name(other.name) == new_column)
      throw AppError::bad_request("field '" + std::string(new_name) +
                                  "' already exists on this entity type (collides with '" + other.name +
                                  "')");
  }
}

// Gives a field's column the SQL type and constraints of its new kind: the old kind's CHECK and
// foreign key constraints and default go, the stored values are converted in place, and the new
// kind's CHECKs and default come. A stored value that does not convert refuses the whole change.
void change_column_kind(pg::Transaction& tx, const std::string& table,
                        const ddl_builder::KindChange& change) {
  const std::string column = ddl_builder::sanitize_column_name(change.after.name);
  const std::string qcolumn = pg::quote_ident(column);
  drop_value_list_checks(tx, table, column);
  for (auto row :
       tx.exec("SELECT c.conname FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid "
               "AND a.attnum = ANY (c.conkey) WHERE c.conrelid = to_regclass($1) AND c.contype = 'f' "
               "AND a.attname = $2",
               {pg::text(table), pg::text(column)}))
    tx.exec("ALTER TABLE " + table + " DROP CONSTRAINT IF EXISTS " +
            pg::quote_ident(row.get<std::string>(0)));

  const auto conversions = ddl_builder::build_alter_column_type(table, change.before, change.after);
  if (!conversions.empty()) {
    tx.exec("ALTER TABLE " + table + " ALTER COLUMN " + qcolumn + " DROP DEFAULT");
    std::optional<std::string> refused;
    for (const auto& statement : conversions) {
      try {
        tx.savepoint([&] { tx.exec(statement); });
        refused.reset();
        break;
      } catch (const pg::Error& e) {
        if (!refused) refused = e.message().empty() ? std::string(e.what()) : e.message();
      }
    }
    if (refused)
      throw AppError::bad_request(
          "Field '" + change.after.name + "' cannot change from " +
          std::string(models::orchestration::field_type_text(change.before.field_type)) + " to " +
          std::string(models::orchestration::field_type_text(change.after.field_type)) +
          ": a stored value does not convert (" + *refused + ")");
  }
  if (const auto column_default = models::orchestration::native_column_default(change.after))
    tx.exec("ALTER TABLE " + table + " ALTER COLUMN " + qcolumn + " SET DEFAULT " +
            std::string(*column_default));
  for (const auto& statement : ddl_builder::build_kind_checks(table, change.after)) tx.exec(statement);
}

// Brings the native table in line with a new field list, by column: new columns added, columns
// no field keeps dropped, the value list CHECK of a select whose options changed replaced. A
// refused statement fails the whole change.
void follow_field_list(pg::Transaction& tx, const std::string& table,
                       const std::vector<FieldDefinition>& before,
                       const std::vector<FieldDefinition>& after) {
  const auto diff = ddl_builder::diff_columns(before, after);
  auto run = [&](const std::string& statement, const std::string& what) {
    try {
      tx.exec(statement);
    } catch (const pg::Error& e) {
      throw AppError::bad_request("Postgres rejected ALTER TABLE for " + what + ": " + e.what());
    }
  };
  for (const auto& field : diff.added)
    run(ddl_builder::build_add_column(table, field), "column '" + field.name + "'");
  for (const auto& column : diff.removed)
    run(ddl_builder::build_drop_column_named(table, column), "column '" + column + "'");
  for (const auto& field : diff.value_lists_changed) {
    drop_value_list_checks(tx, table, ddl_builder::sanitize_column_name(field.name));
    if (ddl_builder::has_value_list(field))
      run(ddl_builder::build_add_value_list_check(table, field), "the options of '" + field.name + "'");
  }
  for (const auto& change : diff.kinds_changed) change_column_kind(tx, table, change);
}

// The type a load found, with `row_count` 0. Throws AppError: not found "not found" without one.
CustomEntityType found_type(const std::optional<pg::Row>& row) {
  if (!row) throw AppError::not_found("not found");
  auto type = CustomEntityType::from_row(*row);
  type.row_count = 0;
  return type;
}

}  // namespace

std::string type_key(const Uuid& entity_type_id) {
  return "entity type " + entity_type_id.str();
}

CustomEntityType lock_entity_type(pg::Transaction& tx, const Uuid& entity_type_id, const Uuid& user_id) {
  // An import into the type holds its key exclusive to its commit: the change waits for it off
  // this connection (platform::KeyBusy) instead of on the type row. Changes of the type share the
  // key and take turns on the row.
  tx.hold_key(type_key(entity_type_id), platform::KeyMode::Shared);
  const auto row =
      tx.exec(with_columns("SELECT ",
                           " FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2 "
                           "FOR UPDATE"),
              {pg::uuid(entity_type_id), pg::uuid(user_id)})
          .maybe_one();
  return found_type(row);
}

void drop_value_list_checks(pg::Transaction& tx, const std::string& table, const std::string& column) {
  const auto checks = tx.exec(
      "SELECT c.conname FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = "
      "ANY (c.conkey) WHERE c.conrelid = to_regclass($1) AND c.contype = 'c' AND a.attname = $2 AND "
      "cardinality(c.conkey) = 1",
      {pg::text(table), pg::text(column)});
  for (auto row : checks)
    tx.exec("ALTER TABLE " + table + " DROP CONSTRAINT IF EXISTS " +
            pg::quote_ident(row.get<std::string>(0)));
}

CustomEntityType get_entity_type(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(with_columns("SELECT ",
                                 " FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2"),
                    {pg::uuid(entity_type_id), pg::uuid(user_id)})
              .maybe_one();
    return found_type(row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

CustomEntityType get_entity_type(pg::Transaction& tx, const Uuid& entity_type_id, const Uuid& user_id) {
  try {
    return found_type(
        tx.exec(
              with_columns("SELECT ", " FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2"),
              {pg::uuid(entity_type_id), pg::uuid(user_id)})
            .maybe_one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

CustomEntityType verify_entity_type_ownership(pg::Pool& pool, const Uuid& entity_type_id,
                                              const Uuid& user_id) {
  return get_entity_type(pool, entity_type_id, user_id);
}

namespace {

// The types with their counts in one statement: a type in the shared table counts its rows
// there, a type with a table of its own counts that table (NULL when it cannot be counted).
// Counts that the statement could not take are taken type by type, which logs why. None when
// the statement fails; the list is then read as the types first and the counts after.
std::optional<std::vector<CustomEntityType>> types_with_counts(pg::Pool& pool, const Uuid& user_id) {
  std::vector<CustomEntityType> types;
  std::vector<std::size_t> uncounted;
  try {
    for (auto row :
         pool.exec(with_columns("SELECT ",
                                ", CASE WHEN table_name IS NULL THEN (SELECT COUNT(*)::bigint FROM "
                                "custom_entity_rows r WHERE r.user_id = $1 AND r.entity_type_id = "
                                "t.entity_type_id) ELSE entity_type_native_row_count(table_name, $1) "
                                "END AS listed_row_count FROM custom_entity_types t WHERE user_id = "
                                "$1 ORDER BY name"),
                   {pg::uuid(user_id)})) {
      auto type = CustomEntityType::from_row(row);
      const auto count = row.get<std::optional<std::int64_t>>("listed_row_count");
      type.row_count = count.value_or(0);
      if (!count) uncounted.push_back(types.size());
      types.push_back(std::move(type));
    }
  } catch (const pg::Error& e) {
    platform::log::debug(kTarget, "row-count: listing with counts failed, counting apart: {}", e.what());
    return std::nullopt;
  }
  for (std::size_t i : uncounted) {
    auto& type = types[i];
    try {
      type.row_count = count_rows(pool, *type.table_name, user_id);
    } catch (const AppError& e) {
      platform::log::warn(kTarget, "row-count: native count failed for type {}: {}",
                          type.entity_type_id.str(), e.display());
    }
  }
  return types;
}

}  // namespace

EntityTypeListResponse list_entity_types(pg::Pool& pool, const Uuid& user_id) {
  EntityTypeListResponse response;
  if (auto types = types_with_counts(pool, user_id)) {
    response.data = std::move(*types);
    return response;
  }
  try {
    for (auto row :
         pool.exec(with_columns("SELECT ", " FROM custom_entity_types WHERE user_id = $1 ORDER BY name"),
                   {pg::uuid(user_id)})) {
      auto type = CustomEntityType::from_row(row);
      type.row_count = 0;
      response.data.push_back(std::move(type));
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  attach_row_counts(pool, user_id, response.data);
  return response;
}

std::vector<CustomEntityType> list_entity_types(pg::Transaction& tx, const Uuid& user_id) {
  std::vector<CustomEntityType> out;
  try {
    for (auto row :
         tx.exec(with_columns("SELECT ", " FROM custom_entity_types WHERE user_id = $1 ORDER BY name"),
                 {pg::uuid(user_id)}))
      out.push_back(CustomEntityType::from_row(row));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return out;
}

namespace {

// Every count in one statement: the shared table's grouped count and one count per native table,
// each type's count taken from where it keeps its rows. None when the statement fails (a table
// that cannot be read): the counts are then taken one by one, so one broken table costs only its
// own count.
std::optional<std::unordered_map<Uuid, std::int64_t>> counts_in_one_statement(
    pg::Pool& pool, const Uuid& user_id, const std::vector<CustomEntityType>& types) {
  std::string sql =
      "SELECT entity_type_id, COUNT(*)::bigint, false FROM custom_entity_rows WHERE user_id = $1 GROUP BY "
      "entity_type_id";
  for (const auto& type : types) {
    if (!type.table_name) continue;
    sql += " UNION ALL SELECT '" + type.entity_type_id.str() + "'::uuid, COUNT(*)::bigint, true FROM " +
           *type.table_name + " WHERE user_id = $1";
  }
  std::unordered_map<Uuid, bool> native;
  for (const auto& type : types) native[type.entity_type_id] = type.table_name.has_value();
  std::unordered_map<Uuid, std::int64_t> counts;
  try {
    for (auto row : pool.exec(sql, {pg::uuid(user_id)})) {
      const auto id = row.get<Uuid>(0);
      const auto type = native.find(id);
      if (type != native.end() && type->second == row.get<bool>(2)) counts[id] = row.get<std::int64_t>(1);
    }
  } catch (const pg::Error& e) {
    platform::log::debug(kTarget, "row-count: one statement failed, counting type by type: {}", e.what());
    return std::nullopt;
  }
  return counts;
}

}  // namespace

void attach_row_counts(pg::Pool& pool, const Uuid& user_id, std::vector<CustomEntityType>& types) {
  if (auto counts = counts_in_one_statement(pool, user_id, types)) {
    for (auto& type : types) {
      const auto found = counts->find(type.entity_type_id);
      type.row_count = found == counts->end() ? 0 : found->second;
    }
    return;
  }
  // 1. One grouped count for every type that keeps its rows in the shared table.
  std::unordered_map<Uuid, std::int64_t> shared_counts;
  try {
    for (auto row :
         pool.exec("SELECT entity_type_id, COUNT(*)::bigint FROM custom_entity_rows WHERE user_id = $1 "
                   "GROUP BY entity_type_id",
                   {pg::uuid(user_id)}))
      shared_counts[row.get<Uuid>(0)] = row.get<std::int64_t>(1);
  } catch (const pg::Error& e) {
    platform::log::warn(kTarget, "row-count: grouped custom_entity_rows count failed: {}", e.what());
    shared_counts.clear();
  }

  // 2. The native tables, counted concurrently on at most as many workers as the pool has
  // connections (each count holds one connection while it runs).
  std::vector<std::size_t> native;
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i].table_name) native.push_back(i);
  std::unordered_map<Uuid, std::int64_t> native_counts;
  if (!native.empty()) {
    std::mutex counts_mutex;  // guards native_counts
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k = next++; k < native.size(); k = next++) {
        const auto& type = types[native[k]];
        try {
          const std::int64_t n = count_rows(pool, *type.table_name, user_id);
          std::lock_guard lock(counts_mutex);
          native_counts[type.entity_type_id] = n;
        } catch (const AppError& e) {
          platform::log::warn(kTarget, "row-count: native count failed for type {}: {}",
                              type.entity_type_id.str(), e.display());
        }
      }
    };
    const std::size_t workers =
        std::min(native.size(), std::max<std::size_t>(1, pool.options().max_connections));
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }  // the jthreads join here

  // 3. Each type takes its count from the map of its storage.
  for (auto& type : types) {
    const auto& counts = type.table_name ? native_counts : shared_counts;
    const auto found = counts.find(type.entity_type_id);
    type.row_count = found == counts.end() ? 0 : found->second;
  }
}

std::int64_t count_rows(pg::Pool& pool, std::string_view table, const Uuid& user_id) {
  try {
    return pool
        .exec("SELECT COUNT(*) FROM " + std::string(table) + " WHERE user_id = $1", {pg::uuid(user_id)})
        .one()
        .get<std::int64_t>(0);
  } catch (const pg::Error& e) {
    throw AppError::internal("Native COUNT failed on " + std::string(table) + ": " + e.what());
  }
}

void log_entity_type_change(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id,
                            std::string_view change_type, const boost::json::value& change_data) {
  insert_change(pool, entity_type_id, user_id, change_type, change_data);
}

void log_entity_type_change(pg::Transaction& tx, const Uuid& entity_type_id, const Uuid& user_id,
                            std::string_view change_type, const boost::json::value& change_data) {
  insert_change(tx, entity_type_id, user_id, change_type, change_data);
}

boost::json::value dedup_field_definitions(const boost::json::value& field_definitions) {
  if (!field_definitions.is_array()) return field_definitions;
  const auto& in = field_definitions.as_array();
  // Walk from the end so that the last element of each name is the one kept.
  std::vector<bool> keep(in.size(), true);
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = in.size(); i-- > 0;) {
    const auto* object = in[i].if_object();
    if (!object) continue;
    const auto* name = object->if_contains("name");
    if (!name || !name->is_string()) continue;
    const std::string_view text = name->get_string();
    if (seen.contains(text))
      keep[i] = false;
    else
      seen.emplace(text);
  }
  boost::json::array out;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (keep[i]) out.push_back(in[i]);
  return out;
}

boost::json::value requested_field_definitions(const boost::json::value& field_definitions) {
  const auto* in = field_definitions.if_array();
  if (!in) return field_definitions;
  boost::json::array out = *in;
  for (auto& element : out)
    if (auto* object = element.if_object(); object && !object->contains("required"))
      (*object)["required"] = false;
  std::vector<FieldDefinition> fields;
  try {
    fields = models::orchestration::read_field_definitions(out);
  } catch (const platform::json::ReadError& e) {
    throw AppError::bad_request("Invalid field_definitions: " + std::string(e.what()));
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].is_array()) out[i] = platform::json::write(fields[i]);
  return out;
}

CustomEntityType create_entity_type_with_group(pg::Transaction& tx, const Uuid& user_id,
                                               const CreateEntityTypeRequest& request,
                                               const std::optional<Uuid>& group_id,
                                               const std::optional<Uuid>& entity_type_id) {
  const boost::json::value stored_list =
      dedup_field_definitions(requested_field_definitions(request.field_definitions));

  const auto fields = models::orchestration::field_definitions_or_empty(stored_list);
  // A field without a name has no column, and two fields may not share one: refused as the update
  // refuses them, before the table is made.
  check_field_list(fields);

  // The type row, its table and the table's name are made together or not at all.
  CustomEntityType created;
  std::string table;
  try {
    const auto inserted = CustomEntityType::from_row(
        entity_type_id
            ? tx.exec(with_columns(
                          "INSERT INTO custom_entity_types (user_id, name, description, field_definitions, "
                          "group_id, entity_type_id) VALUES ($1, $2, $3, $4, $5, $6) RETURNING "),
                      {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                       pg::jsonb(boost::json::serialize(stored_list)), pg::uuid(group_id),
                       pg::uuid(*entity_type_id)})
                  .one()
            : tx.exec(with_columns(
                          "INSERT INTO custom_entity_types (user_id, name, description, field_definitions, "
                          "group_id) VALUES ($1, $2, $3, $4, $5) RETURNING "),
                      {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                       pg::jsonb(boost::json::serialize(stored_list)), pg::uuid(group_id)})
                  .one());
    table = free_table_name(tx, inserted.entity_type_id);

    for (const auto& statement : ddl_builder::build_create_table(table, fields)) {
      try {
        tx.exec(statement);
      } catch (const pg::Error& e) {
        throw AppError::internal("Failed to create native table " + table + ": " + e.what());
      }
    }

    created = CustomEntityType::from_row(
        tx.exec(with_columns(
                    "UPDATE custom_entity_types SET table_name = $1 WHERE entity_type_id = $2 RETURNING "),
                {pg::text(table), pg::uuid(inserted.entity_type_id)})
            .one());
    created.row_count = 0;

    // The caller's native tables, the new one included, so a reference to the type itself gets
    // its key too. A failed look-up only means no foreign keys.
    std::map<Uuid, std::string> native_tables;
    try {
      tx.savepoint([&] {
        for (auto row :
             tx.exec("SELECT entity_type_id, table_name FROM custom_entity_types WHERE user_id = $1 "
                     "AND table_name IS NOT NULL",
                     {pg::uuid(user_id)}))
          native_tables[row.get<Uuid>(0)] = row.get<std::string>(1);
      });
    } catch (const pg::Error&) {
      native_tables.clear();
    }
    for (const auto& statement : ddl_builder::build_foreign_keys(table, fields, native_tables)) {
      try {
        tx.savepoint([&] { tx.exec(statement); });
      } catch (const pg::Error& e) {
        platform::log::debug(kTarget, "FK constraint skipped for {}: {}", table, e.what());
      }
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  platform::log::info(kTarget, "Created native table {} for entity type {} ({})", table, created.name,
                      created.entity_type_id.str());

  boost::json::object change;
  change["name"] = created.name;
  change["description"] =
      created.description ? boost::json::value(*created.description) : boost::json::value();
  change["field_definitions"] = created.field_definitions;
  change["group_id"] = created.group_id ? boost::json::value(created.group_id->str()) : boost::json::value();
  change["table_name"] = created.table_name ? boost::json::value(*created.table_name) : boost::json::value();
  try {
    tx.savepoint([&] { log_entity_type_change(tx, created.entity_type_id, user_id, "create", change); });
  } catch (const std::exception&) {
    // The type exists; a missing history entry does not undo it.
  }
  return created;
}

CustomEntityType create_entity_type_with_group(pg::Pool& pool, const Uuid& user_id,
                                               const CreateEntityTypeRequest& request,
                                               const std::optional<Uuid>& group_id,
                                               const std::optional<Uuid>& entity_type_id) {
  try {
    auto tx = pool.begin();
    auto created = create_entity_type_with_group(tx, user_id, request, group_id, entity_type_id);
    tx.commit();
    return created;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

CustomEntityType update_entity_type(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                                    const UpdateEntityTypeRequest& request) {
  // 1-2. The values as bound; the field list loses its duplicate names.
  std::optional<boost::json::value> new_list;
  if (request.field_definitions)
    new_list = dedup_field_definitions(requested_field_definitions(*request.field_definitions));
  auto text_param = [](const std::string& v) { return pg::text(v); };
  auto array_param = [](const std::vector<std::string>& v) { return pg::text_array(v); };
  const auto group =
      clearable_params(request.group_id, pg::oid::kUuid, [](const Uuid& v) { return pg::uuid(v); });
  const auto entity_template =
      clearable_params(request.mcp_prompt_entity_template, pg::oid::kText, text_param);
  const auto row_template = clearable_params(request.mcp_prompt_row_template, pg::oid::kText, text_param);
  const auto response_fields =
      clearable_params(request.mcp_response_fields, pg::oid::kTextArray, array_param);
  const auto view_mode = clearable_params(request.default_view_mode, pg::oid::kText, text_param);
  const auto match_keys = clearable_params(request.match_key_fields, pg::oid::kTextArray, array_param);
  const auto geo_field = clearable_params(request.primary_geo_field, pg::oid::kText, text_param);
  const auto window = clearable_params(request.validity_window, pg::oid::kJsonb, [](const ValidityWindow& w) {
    return pg::jsonb(boost::json::serialize(validity_window_json(w)));
  });

  // 3. A new list must name every field and give each its own column.
  std::optional<std::vector<FieldDefinition>> new_fields;
  if (new_list) {
    try {
      new_fields = models::orchestration::read_field_definitions(*new_list);
    } catch (const std::exception& e) {
      // The list is stored as sent; columns follow only a list that reads in full, since dropping
      // columns on the strength of a list we could not read would lose values.
      platform::log::warn(kTarget,
                          "Field list of entity type {} does not read in full, columns left unchanged: {}",
                          entity_type_id.str(), e.what());
    }
    if (new_fields) check_field_list(*new_fields);
  }

  // 4-5. On the locked type row: the field pointers, against the new list or else the stored one,
  // then the update and the native table's columns.
  const std::vector<pg::Param> params = {
      pg::uuid(entity_type_id),
      pg::uuid(user_id),
      pg::text(request.name),
      pg::text(request.description),
      new_list ? pg::jsonb(boost::json::serialize(*new_list)) : pg::null(pg::oid::kJsonb),
      group.first,
      group.second,
      entity_template.first,
      entity_template.second,
      row_template.first,
      row_template.second,
      response_fields.first,
      response_fields.second,
      view_mode.first,
      view_mode.second,
      match_keys.first,
      match_keys.second,
      geo_field.first,
      geo_field.second,
      window.first,
      window.second,
  };
  CustomEntityType updated;
  try {
    const auto previous = lock_entity_type(tx, entity_type_id, user_id);
    if (request.primary_geo_field || request.validity_window)
      check_field_pointers(models::orchestration::field_definitions_or_empty(
                               new_list ? *new_list : previous.field_definitions),
                           request);
    const auto row =
        tx.exec(with_columns(
                    "UPDATE custom_entity_types SET name = COALESCE($3, name), description = "
                    "COALESCE($4, description), field_definitions = COALESCE($5, field_definitions), "
                    "group_id = CASE WHEN $6 THEN $7 ELSE group_id END, mcp_prompt_entity_template = CASE "
                    "WHEN $8 THEN $9 ELSE mcp_prompt_entity_template END, mcp_prompt_row_template = CASE "
                    "WHEN $10 THEN $11 ELSE mcp_prompt_row_template END, mcp_response_fields = CASE WHEN "
                    "$12 THEN $13 ELSE mcp_response_fields END, default_view_mode = CASE WHEN $14 THEN $15 "
                    "ELSE default_view_mode END, match_key_fields = CASE WHEN $16 THEN $17 ELSE "
                    "match_key_fields END, primary_geo_field = CASE WHEN $18 THEN $19 ELSE "
                    "primary_geo_field END, validity_window = CASE WHEN $20 THEN $21 ELSE validity_window "
                    "END WHERE entity_type_id = $1 AND user_id = $2 RETURNING "),
                params)
            .maybe_one();
    if (!row) throw AppError::not_found("not found");
    updated = CustomEntityType::from_row(*row);
    updated.row_count = 0;

    // 6. The native table follows the list by column.
    if (new_fields && updated.table_name)
      follow_field_list(tx, *updated.table_name,
                        models::orchestration::field_definitions_or_empty(previous.field_definitions),
                        *new_fields);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  // 7. The history entry, from the row as stored.
  boost::json::object change;
  change["name"] = updated.name;
  change["description"] =
      updated.description ? boost::json::value(*updated.description) : boost::json::value();
  change["field_definitions"] = updated.field_definitions;
  try {
    tx.savepoint([&] { log_entity_type_change(tx, updated.entity_type_id, user_id, "update", change); });
  } catch (const std::exception&) {
    // The update stands without its history entry.
  }
  return updated;
}

CustomEntityType update_entity_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                    const UpdateEntityTypeRequest& request) {
  try {
    auto tx = pool.begin();
    auto updated = update_entity_type(tx, user_id, entity_type_id, request);
    tx.commit();
    return updated;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

namespace {

// The field objects of a list by name, the later of two alike winning (as the update keeps it).
std::map<std::string, const boost::json::object*> named_field_objects(const boost::json::value& list) {
  std::map<std::string, const boost::json::object*> out;
  if (!list.is_array()) return out;
  for (const auto& f : list.as_array()) {
    const auto* object = f.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    if (name && name->is_string()) out[std::string(name->as_string())] = object;
  }
  return out;
}

std::string stored_kind_text(const boost::json::object& field) {
  const auto* kind = field.if_contains("field_type");
  return kind && kind->is_string() ? std::string(kind->as_string()) : std::string();
}

// The column a field object has in a native table; none for one that does not read or has none.
std::optional<std::string> native_column_of(const boost::json::object& field) {
  boost::json::value sorted = field;
  platform::json::sort_keys(sorted);
  try {
    const auto definition = platform::json::read<FieldDefinition>(sorted);
    if (definition.default_column == true) return std::nullopt;
    return models::orchestration::native_column_type(definition);
  } catch (const platform::json::ReadError&) {
    return std::nullopt;
  }
}

}  // namespace

FieldListLosses field_list_losses(const boost::json::value& stored, const boost::json::value& proposed) {
  FieldListLosses losses;
  if (!proposed.is_array()) return losses;  // the update itself judges a list that is not one
  const auto after = named_field_objects(proposed);
  for (const auto& [name, was] : named_field_objects(stored)) {
    const auto it = after.find(name);
    if (it == after.end()) {
      losses.removed.push_back("'" + name + "'");
      continue;
    }
    const std::string from_kind = stored_kind_text(*was), to_kind = stored_kind_text(*it->second);
    if (from_kind != to_kind) {
      losses.retyped.push_back("'" + name + "' (" + from_kind + " to " + to_kind + ")");
      continue;
    }
    const auto from = native_column_of(*was), to = native_column_of(*it->second);
    if (from && to && *from != *to) losses.retyped.push_back("'" + name + "' (" + *from + " to " + *to + ")");
  }
  return losses;
}

void refuse_field_list_losses(const FieldListLosses& losses) {
  if (losses.removed.empty() && losses.retyped.empty()) return;
  auto joined = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
  };
  std::string text = "Refused: this change would ";
  if (!losses.removed.empty()) text += "remove the fields " + joined(losses.removed);
  if (!losses.removed.empty() && !losses.retyped.empty()) text += " and ";
  if (!losses.retyped.empty()) text += "retype the fields " + joined(losses.retyped);
  text += ", which loses their stored values without review; use the app to remove or retype fields";
  throw AppError::bad_request(text);
}

void check_field_collision(const FieldDefinition& field, const std::vector<FieldDefinition>& existing) {
  const std::string column = ddl_builder::sanitize_column_name(field.name);
  for (const auto& other : existing) {
    if (equal_ascii_case_insensitive(other.name, field.name) ||
        ddl_builder::sanitize_column_name(other.name) == column)
      throw AppError::bad_request("Field '" + field.name +
                                  "' already exists on this entity type (collides with '" + other.name +
                                  "').");
  }
}

void preflight_add_field(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                         const FieldDefinition& field) {
  const auto type = get_entity_type(pool, entity_type_id, user_id);
  check_field_collision(field, models::orchestration::field_definitions_or_empty(type.field_definitions));
}

namespace {

// The type after an appended field, and its new field list.
struct AppendedField {
  CustomEntityType type;
  std::vector<FieldDefinition> fields;
};

// The stored list, the native table's new nullable column and, for a reference to a native type of
// the caller, its foreign key, inside `tx` on the locked type row, so a concurrent change of the
// list waits for this one. Throws AppError as add_field_to_entity_type, or pg::Error.
AppendedField append_field(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                           const FieldDefinition& field) {
  // 1-2. The stored list, and the clash test against it.
  const auto type = lock_entity_type(tx, entity_type_id, user_id);
  AppendedField out;
  out.fields = stored_fields_for_append(type);
  check_field_collision(field, out.fields);

  // 3. The new list: the stored fields in order, the new one last.
  out.fields.push_back(field);
  const std::string list_text = serialize_fields(out.fields);

  const auto row = tx.exec(with_columns("UPDATE custom_entity_types SET field_definitions = $3 WHERE "
                                        "entity_type_id = $1 AND user_id = $2 RETURNING "),
                           {pg::uuid(entity_type_id), pg::uuid(user_id), pg::jsonb(list_text)})
                       .maybe_one();
  if (!row) throw AppError::not_found("not found");
  out.type = CustomEntityType::from_row(*row);
  out.type.row_count = 0;
  if (!out.type.table_name) return out;

  const std::string& table = *out.type.table_name;
  try {
    tx.exec(ddl_builder::build_add_column(table, field));
  } catch (const pg::Error& e) {
    throw AppError::bad_request("Postgres rejected ALTER TABLE for column '" + field.name + "': " + e.what());
  }
  if (!field.reference_entity_type_id) return out;
  const auto target = tx.exec(
                            "SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1 AND "
                            "user_id = $2 AND table_name IS NOT NULL",
                            {pg::uuid(*field.reference_entity_type_id), pg::uuid(user_id)})
                          .maybe_one();
  if (!target) return out;
  const std::map<Uuid, std::string> native_tables = {
      {*field.reference_entity_type_id, target->get<std::string>(0)}};
  for (const auto& statement : ddl_builder::build_foreign_keys(table, {field}, native_tables)) {
    try {
      tx.exec(statement);
    } catch (const pg::Error& e) {
      throw AppError::bad_request("Postgres rejected FK constraint for column '" + field.name +
                                  "': " + e.what());
    }
  }
  return out;
}

void warn_sync_after_add(const Uuid& entity_type_id, const FieldDefinition& field, const AppError& e) {
  platform::log::warn(kTarget,
                      "sync_relationships_from_fields failed for entity_type {} after adding field '{}': {}",
                      entity_type_id.str(), field.name, e.display());
}

boost::json::object add_column_change(const FieldDefinition& field) {
  boost::json::object change;
  change["field"] = platform::json::write(field);
  return change;
}

}  // namespace

CustomEntityType add_field_to_entity_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                          const FieldDefinition& field) {
  AppendedField appended;
  try {
    auto tx = pool.begin();
    appended = append_field(tx, user_id, entity_type_id, field);
    tx.commit();
  } catch (const pg::Error& e) {
    // Begin, the update, the target look-up or the commit; the transaction is rolled back.
    throw AppError::database(e);
  }

  // 10. Relationships follow the reference fields, outside the transaction.
  if (field.reference_entity_type_id) {
    try {
      entity_relationship_service::sync_relationships_from_fields(pool, user_id, entity_type_id,
                                                                  appended.fields);
    } catch (const AppError& e) {
      warn_sync_after_add(entity_type_id, field, e);
    }
  }

  // 11. The history entry; its failure does not undo the field.
  try {
    log_entity_type_change(pool, entity_type_id, user_id, "add_column", add_column_change(field));
  } catch (const std::exception&) {
    // The field stands without its history entry.
  }
  return appended.type;
}

CustomEntityType add_field_to_entity_type(pg::Transaction& tx, const Uuid& user_id,
                                          const Uuid& entity_type_id, const FieldDefinition& field) {
  AppendedField appended;
  try {
    appended = append_field(tx, user_id, entity_type_id, field);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The relationship sync and the history entry each under a savepoint: a failure of either is
  // dropped as in the form above, and the transaction goes on.
  if (field.reference_entity_type_id) {
    try {
      tx.savepoint([&] {
        entity_relationship_service::sync_relationships_from_fields(tx, user_id, entity_type_id,
                                                                    appended.fields);
      });
    } catch (const AppError& e) {
      warn_sync_after_add(entity_type_id, field, e);
    } catch (const pg::Error& e) {
      warn_sync_after_add(entity_type_id, field, AppError::database(e));
    }
  }
  try {
    tx.savepoint(
        [&] { log_entity_type_change(tx, entity_type_id, user_id, "add_column", add_column_change(field)); });
  } catch (const std::exception&) {
    // The field stands without its history entry.
  }
  return appended.type;
}

namespace {

// The drop of a deleted type's native table inside the deleting transaction. A refusal (the name
// held by a view, say) rolls back to its savepoint, is logged, and the deletion goes on.
void drop_native_table(pg::Transaction& tx, const std::string& table) {
  try {
    tx.savepoint([&] { tx.exec(ddl_builder::build_drop_table(table)); });
    platform::log::info(kTarget, "Dropped native table {}", table);
  } catch (const pg::Error& e) {
    platform::log::warn(kTarget, "DROP TABLE failed for {}: {}", table, e.what());
  }
}

// The connector origins and the bookmarks of a type's rows carry no foreign key to the rows:
// they go before the rows do.
void delete_row_origins(pg::Transaction& tx, const CustomEntityType& type) {
  if (type.table_name) {
    // A table that was never built has no rows.
    if (tx.exec("SELECT to_regclass($1) IS NULL", {pg::text(*type.table_name)}).one().get<bool>(0)) return;
    tx.exec("DELETE FROM connector_row_origins WHERE row_id IN (SELECT row_id FROM " + *type.table_name +
            ")");
    tx.exec("DELETE FROM view_row_bookmarks WHERE row_id IN (SELECT row_id FROM " + *type.table_name + ")");
  } else {
    tx.exec(
        "DELETE FROM connector_row_origins WHERE row_id IN "
        "(SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1)",
        {pg::uuid(type.entity_type_id)});
    tx.exec(
        "DELETE FROM view_row_bookmarks WHERE row_id IN "
        "(SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1)",
        {pg::uuid(type.entity_type_id)});
  }
}

// The "delete" entry of a removed type: its name, description and field list as they were.
void record_deletion(pg::Transaction& tx, const CustomEntityType& type, const Uuid& user_id) {
  boost::json::object change;
  change["name"] = type.name;
  change["description"] = type.description ? boost::json::value(*type.description) : boost::json::value();
  change["field_definitions"] = type.field_definitions;
  tx.exec(
      "INSERT INTO entity_type_change_history (entity_type_id, user_id, change_type, change_data, source) "
      "VALUES ($1, $2, 'delete', $3, 'user')",
      {pg::uuid(type.entity_type_id), pg::uuid(user_id), pg::jsonb(boost::json::serialize(change))});
}

}  // namespace

void delete_entity_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  try {
    auto tx = pool.begin();
    // The type as it is before the deletion, held until the commit, for the drop and the snapshot.
    const auto type = lock_entity_type(tx, entity_type_id, user_id);
    delete_row_origins(tx, type);
    // The database's foreign keys take what is tied to the definition.
    tx.exec("DELETE FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2",
            {pg::uuid(entity_type_id), pg::uuid(user_id)});
    if (type.table_name) drop_native_table(tx, *type.table_name);
    record_deletion(tx, type, user_id);
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::uint64_t bulk_delete_entity_types(pg::Pool& pool, const Uuid& user_id, const std::vector<Uuid>& ids) {
  if (ids.empty()) return 0;
  try {
    auto tx = pool.begin();
    // The caller's types among the ids, each once, locked until the commit.
    const auto rows = tx.exec(with_columns("SELECT ",
                                           " FROM custom_entity_types WHERE entity_type_id = ANY($1) AND "
                                           "user_id = $2 ORDER BY entity_type_id FOR UPDATE"),
                              {pg::uuid_array(ids), pg::uuid(user_id)});
    std::vector<CustomEntityType> types;
    for (auto row : rows) types.push_back(CustomEntityType::from_row(row));
    for (const auto& type : types) delete_row_origins(tx, type);
    const auto deleted =
        tx.exec("DELETE FROM custom_entity_types WHERE entity_type_id = ANY($1) AND user_id = $2",
                {pg::uuid_array(ids), pg::uuid(user_id)})
            .rows_affected();
    for (const auto& type : types) {
      if (type.table_name) drop_native_table(tx, *type.table_name);
      record_deletion(tx, type, user_id);
    }
    tx.commit();
    return static_cast<std::uint64_t>(deleted);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

namespace {

// The checks of preflight_rename_field, on the pool or inside a transaction.
template <class Db>
void check_rename(Db& db, const Uuid& user_id, const Uuid& entity_type_id, std::string_view old_name,
                  std::string_view new_name) {
  const auto type = get_entity_type(db, entity_type_id, user_id);
  const auto fields = models::orchestration::field_definitions_or_empty(type.field_definitions);
  const std::string old_text(old_name);
  const std::string new_text(new_name);
  if (!find_field(fields, old_name))
    throw AppError::bad_request("field '" + old_text + "' not found on this entity type");

  // A clash only matters when the column changes; a change of letter case alone keeps it.
  check_rename_clash(fields, old_name, new_name);

  std::vector<std::string> dependents;
  for (const auto& field : fields) {
    if (field.formula && field.formula->find(old_name) != std::string::npos)
      dependents.push_back("field '" + field.name + "' has a formula referencing '" + old_text +
                           "' — edit/remove the formula first");
  }
  if (list_contains(type.match_key_fields, old_name))
    dependents.push_back("entity type's match_key_fields includes '" + old_text + "' — remove it first");
  if (list_contains(type.mcp_response_fields, old_name))
    dependents.push_back("entity type's mcp_response_fields includes '" + old_text + "' — remove it first");

  const auto templates = count_or_zero(
      db,
      "SELECT COUNT(*) FROM prompt_templates WHERE user_id = $1 AND (strpos(output_field_mappings::text, $2) "
      "> 0 "
      "OR EXISTS (SELECT 1 FROM jsonb_array_elements(CASE WHEN jsonb_typeof(output_field_mappings) = 'array' "
      "THEN output_field_mappings ELSE '[]'::jsonb END) AS m WHERE m ->> 'field_name' = $3))",
      {pg::uuid(user_id), pg::text(type.name + "." + old_text), pg::text(old_text)});
  if (templates > 0)
    dependents.push_back(std::to_string(templates) +
                         " prompt template(s) reference this field in output_field_mappings — clear the "
                         "references first");

  const auto views = count_or_zero(
      db, "SELECT COUNT(*) FROM saved_views WHERE user_id = $1 AND config::text LIKE '%' || $2 || '%'",
      {pg::uuid(user_id), pg::text(old_text)});
  if (views > 0)
    dependents.push_back(std::to_string(views) +
                         " saved view(s) may reference this field (text-scan, may over-refuse) — clear or "
                         "rename those manually first");

  if (dependents.empty()) return;
  std::string message = "Rename refused — the following dependents reference '" + old_text + "':\n- ";
  for (std::size_t i = 0; i < dependents.size(); ++i) {
    if (i > 0) message += "\n- ";
    message += dependents[i];
  }
  throw AppError::bad_request(message);
}

// The renaming statements inside `tx`; the type as stored by the list update. Throws AppError as
// rename_field_on_entity_type, or pg::Error.
CustomEntityType rename_in(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                           std::string_view old_name, std::string_view new_name) {
  const std::string old_column = ddl_builder::sanitize_column_name(old_name);
  const std::string new_column = ddl_builder::sanitize_column_name(new_name);
  CustomEntityType updated;
  // The new list, from the locked type row: the field and the clash are checked again against
  // it, since the list may have changed since the preflight.
  const auto type = lock_entity_type(tx, entity_type_id, user_id);
  auto fields = models::orchestration::field_definitions_or_empty(type.field_definitions);
  if (!find_field(fields, old_name))
    throw AppError::bad_request("field '" + std::string(old_name) + "' not found on this entity type");
  check_rename_clash(fields, old_name, new_name);
  for (auto& field : fields) {
    if (field.name == old_name) field.name = std::string(new_name);
    if (field.visible_when && field.visible_when->field == old_name)
      field.visible_when->field = std::string(new_name);
  }
  const std::string list_text = serialize_fields(fields);

  const auto row = tx.exec(with_columns("UPDATE custom_entity_types SET field_definitions = $3 WHERE "
                                        "entity_type_id = $1 AND user_id = $2 RETURNING "),
                           {pg::uuid(entity_type_id), pg::uuid(user_id), pg::jsonb(list_text)})
                       .maybe_one();
  if (!row) throw AppError::not_found("not found");
  updated = CustomEntityType::from_row(*row);
  updated.row_count = 0;

  // Reference fields of the caller's other types that point at this one. Their lists are written
  // back below, so they are read locked: a field added to one of them meanwhile is kept.
  const auto others =
      tx.exec(with_columns("SELECT ",
                           " FROM custom_entity_types WHERE user_id = $1 AND entity_type_id <> $2 "
                           "AND field_definitions::text LIKE '%' || $3 || '%' ORDER BY entity_type_id "
                           "FOR UPDATE"),
              {pg::uuid(user_id), pg::uuid(entity_type_id), pg::text(entity_type_id.str())});
  for (auto other_row : others) {
    const auto other = CustomEntityType::from_row(other_row);
    auto other_fields = models::orchestration::field_definitions_or_empty(other.field_definitions);
    bool changed = false;
    for (auto& field : other_fields) {
      if (field.reference_entity_type_id != entity_type_id) continue;
      if (field.reference_target_field == old_name) {
        field.reference_target_field = std::string(new_name);
        changed = true;
      }
      if (field.reference_display_field == old_name) {
        field.reference_display_field = std::string(new_name);
        changed = true;
      }
    }
    if (!changed) continue;
    tx.exec(
        "UPDATE custom_entity_types SET field_definitions = $1 WHERE entity_type_id = $2 AND user_id = $3",
        {pg::jsonb(serialize_fields(other_fields)), pg::uuid(other.entity_type_id), pg::uuid(user_id)});
  }

  tx.exec(
      "UPDATE custom_entity_relationships SET foreign_key_field = $1 WHERE user_id = $2 AND "
      "source_entity_type_id = $3 AND foreign_key_field = $4",
      {pg::text(std::string(new_name)), pg::uuid(user_id), pg::uuid(entity_type_id),
       pg::text(std::string(old_name))});

  if (updated.table_name && old_column != new_column) {
    try {
      tx.exec("ALTER TABLE " + pg::quote_ident(*updated.table_name) + " RENAME COLUMN " +
              pg::quote_ident(old_column) + " TO " + pg::quote_ident(new_column));
    } catch (const pg::Error& e) {
      throw AppError::bad_request("Postgres rejected RENAME COLUMN '" + old_column + "' → '" + new_column +
                                  "': " + e.what());
    }
  }
  return updated;
}

boost::json::object rename_change(std::string_view old_name, std::string_view new_name) {
  boost::json::object change;
  change["old_name"] = old_name;
  change["new_name"] = new_name;
  return change;
}

}  // namespace

void preflight_rename_field(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                            std::string_view old_name, std::string_view new_name) {
  check_rename(pool, user_id, entity_type_id, old_name, new_name);
}

CustomEntityType rename_field_on_entity_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                             std::string_view old_name, std::string_view new_name) {
  preflight_rename_field(pool, user_id, entity_type_id, old_name, new_name);
  CustomEntityType updated;
  try {
    auto tx = pool.begin();
    updated = rename_in(tx, user_id, entity_type_id, old_name, new_name);
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  try {
    log_entity_type_change(pool, updated.entity_type_id, user_id, "rename_column",
                           rename_change(old_name, new_name));
  } catch (const std::exception&) {
    // The rename stands without its history entry.
  }
  return updated;
}

CustomEntityType rename_field_on_entity_type(pg::Transaction& tx, const Uuid& user_id,
                                             const Uuid& entity_type_id, std::string_view old_name,
                                             std::string_view new_name) {
  CustomEntityType updated;
  try {
    check_rename(tx, user_id, entity_type_id, old_name, new_name);
    updated = rename_in(tx, user_id, entity_type_id, old_name, new_name);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  try {
    tx.savepoint([&] {
      log_entity_type_change(tx, updated.entity_type_id, user_id, "rename_column",
                             rename_change(old_name, new_name));
    });
  } catch (const std::exception&) {
    // The rename stands without its history entry.
  }
  return updated;
}

}  // namespace zarvo_backend::services::entity_type_service
