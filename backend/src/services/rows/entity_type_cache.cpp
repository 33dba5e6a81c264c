/*
 * Keeps entity types and row-to-type links in one process-wide store, split by database URL and
 * guarded by a single mutex. Lookups by type id or row id touch memory alone; load is the one
 * function that queries, and it replaces the stored entry with what it read. Entries are handed
 * out as shared pointers to const objects, so a type a caller already holds stays valid after it
 * is replaced or dropped here.
 */
#include "services/rows/entity_type_cache.hpp"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace zarvo_backend::services::entity_type_cache {

namespace pg = platform::pg;
using platform::Uuid;

namespace {

// More row ids than this and the row map starts over: it only saves the look-up of a row's
// type, which a read after a miss makes again.
constexpr std::size_t kMaxRememberedRows = 200000;

// row_types holds type ids, not pointers, so replacing or forgetting a type takes effect for its
// rows at once. An id here may name a type that is absent from types.
struct Database {
  std::unordered_map<Uuid, std::shared_ptr<const CachedType>> types;
  std::unordered_map<Uuid, Uuid> row_types;
};

struct Cache {
  std::mutex mutex;                                     // guards databases
  std::unordered_map<std::string, Database> databases;  // by database URL
};

Cache& cache() {
  static Cache c;
  return c;
}

// The caller must hold the cache mutex. The returned pointer is a copy, so it can be used after
// the lock is released.
std::shared_ptr<const CachedType> type_in(Database& db, const Uuid& entity_type_id) {
  auto it = db.types.find(entity_type_id);
  return it == db.types.end() ? nullptr : it->second;
}

// A stored field list that cannot be read counts as no fields, as the row reads count it.
std::vector<models::orchestration::FieldDefinition> stored_fields(const pg::Row& row, int column) {
  try {
    if (row.is_null(column)) return {};
    return models::orchestration::field_definitions_or_empty(platform::json::parse_value(row.raw(column)));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::shared_ptr<const CachedType> find(const pg::Pool& pool, const Uuid& entity_type_id) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto db = c.databases.find(pool.url());
  return db == c.databases.end() ? nullptr : type_in(db->second, entity_type_id);
}

std::shared_ptr<const CachedType> of_row(const pg::Pool& pool, const Uuid& row_id) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto db = c.databases.find(pool.url());
  if (db == c.databases.end()) return nullptr;
  auto row = db->second.row_types.find(row_id);
  return row == db->second.row_types.end() ? nullptr : type_in(db->second, row->second);
}

std::shared_ptr<const CachedType> load(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id) {
  // The query runs before the mutex is taken, so lookups do not wait for the database. When two
  // loads of one type overlap, the last to take the lock decides the entry; still_current exposes
  // it if it is the older one.
  auto found = pool.exec(
                       "SELECT table_name, field_definitions, xmin::text FROM custom_entity_types "
                       "WHERE entity_type_id = $1 AND user_id = $2",
                       {pg::uuid(entity_type_id), pg::uuid(user_id)})
                   .maybe_one();
  if (!found) {
    // Must be called without the lock held: forget takes the same non-recursive mutex.
    forget(pool, entity_type_id);
    return nullptr;
  }
  auto type = std::make_shared<CachedType>();
  type->entity_type_id = entity_type_id;
  type->user_id = user_id;
  type->table_name = found->get<std::optional<std::string>>(0);
  type->fields = stored_fields(*found, 1);
  type->version = found->get<std::string>(2);
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.databases[pool.url()].types[entity_type_id] = type;
  return type;
}

void remember_row(const pg::Pool& pool, const Uuid& row_id, const Uuid& entity_type_id) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto& rows = c.databases[pool.url()].row_types;
  // With 200000 rows held, the next call empties the map and leaves just its own row.
  if (rows.size() >= kMaxRememberedRows) rows.clear();
  rows[row_id] = entity_type_id;
}

void forget(const pg::Pool& pool, const Uuid& entity_type_id) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto db = c.databases.find(pool.url());
  if (db != c.databases.end()) db->second.types.erase(entity_type_id);
}

std::string still_current(int type_param, int user_param, int version_param) {
  // still_current(2, 3, 4) compares the type id with $2, the user id with $3 and the version with
  // $4.
  return fmt::format(
      "EXISTS (SELECT 1 FROM custom_entity_types cached_type WHERE cached_type.entity_type_id = ${} AND "
      "cached_type.user_id = ${} AND cached_type.xmin::text = ${})",
      type_param, user_param, version_param);
}

void forget_database(const std::string& database_url) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.databases.erase(database_url);
}

}  // namespace zarvo_backend::services::entity_type_cache
