#include "services/rows/entity_row_service.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/busy_keys.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_options.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_batches.hpp"
#include "services/rows/entity_row_validation.hpp"
#include "services/rows/entity_row_walk.hpp"
#include "services/rows/entity_type_cache.hpp"
#include "services/rows/notification_service.hpp"
#include "services/rows/query_builder.hpp"
#include "services/search/rag_indexed_targets_service.hpp"

namespace zarvo_backend::services::entity_row_service {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using models::orchestration::field_definitions_or_empty;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::entity_row_service";

constexpr std::string_view kSharedColumns =
    "row_id, entity_type_id, user_id, data, source, created_at, updated_at, field_metadata, document";

// A type's stored field list; a value that cannot be read (not an array, or an element that
// fails) counts as no fields. The column text is parsed here so that a stored value the JSON
// reader refuses also counts as no fields instead of failing the read.
std::vector<models::orchestration::FieldDefinition> fields_of_column(const pg::Row& row) {
  try {
    if (row.is_null("field_definitions")) return {};
    return field_definitions_or_empty(platform::json::parse_value(row.raw(row.column("field_definitions"))));
  } catch (const std::exception&) {
    return {};
  }
}

// The start of a read of a cached type's rows: its own table, or the shared table limited to the
// type ($2), limited to the user ($1); the caller adds its conditions and the version check.
std::string cached_rows_select(const entity_type_cache::CachedType& type) {
  std::string sql = "SELECT ";
  sql += type.table_name ? std::string("t.*") : std::string(kSharedColumns);
  sql += " FROM ";
  sql += type.table_name ? *type.table_name + " t WHERE "
                         : std::string("custom_entity_rows WHERE entity_type_id = $2 AND ");
  sql += "user_id = $1 AND ";
  return sql;
}

}  // namespace

namespace {

// Runs `fn`; inside a transaction in a savepoint, so that a failing statement leaves it usable.
template <class Fn>
auto attempt(pg::Pool&, Fn&& fn) {
  return fn();
}
template <class Fn>
auto attempt(pg::Transaction& tx, Fn&& fn) {
  return tx.savepoint(std::forward<Fn>(fn));
}

// One row of a native table; with `lock` (inside a transaction only) the row stays locked until
// the transaction ends.
template <class Db>
CustomEntityRow select_native(Db& db, bool lock, std::string_view table, const Uuid& entity_type_id,
                              const std::vector<FieldDefinition>& fields, const Uuid& row_id,
                              const Uuid& user_id) {
  if constexpr (std::is_same_v<Db, pg::Transaction>) {
    if (lock) return query_builder::select_one_for_update(db, table, entity_type_id, fields, row_id, user_id);
  }
  return query_builder::select_one(db, table, entity_type_id, fields, row_id, user_id);
}

// Before a row of the type is locked for a write: the type's key, shared with the other row
// writes and exclusive to an import, a field migration or a backfill of the type, which then
// sends this write to wait for it off its connection (platform::KeyBusy) instead of on the row.
template <class Db>
void hold_type_for_write(Db& db, const Uuid& entity_type_id) {
  if constexpr (std::is_same_v<Db, pg::Transaction>)
    db.hold_key(entity_type_service::type_key(entity_type_id), platform::KeyMode::Shared);
}

template <class Db>
CustomEntityRow from_native_on(Db& db, const Uuid& user_id, const Uuid& row_id, bool lock = false) {
  pg::Result types;
  try {
    types = db.exec(
        "SELECT entity_type_id, table_name, field_definitions FROM custom_entity_types "
        "WHERE user_id = $1 AND table_name IS NOT NULL",
        {pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  for (auto type : types) {
    Uuid entity_type_id;
    std::string table;
    std::vector<FieldDefinition> fields;
    CustomEntityRow found;
    try {
      entity_type_id = type.get<Uuid>("entity_type_id");
      table = type.get<std::string>("table_name");
      fields = fields_of_column(type);
      found = attempt(
          db, [&] { return select_native(db, false, table, entity_type_id, fields, row_id, user_id); });
    } catch (const AppError&) {
      // Not in this table, or the table cannot be read: the next type may hold the row.
      continue;
    } catch (const pg::Error&) {
      // An unreadable listing row counts as a type that does not hold the row.
      continue;
    }
    if (!lock) return found;
    // The lock is taken in the table that holds the row, outside the search: a wait that fails
    // (a lock time-out, a cancel) is the answer, not a sign that the next table may hold it.
    hold_type_for_write(db, entity_type_id);
    return select_native(db, true, table, entity_type_id, fields, row_id, user_id);
  }
  throw AppError::not_found("not found");
}

template <class Db>
CustomEntityRow get_row_on(Db& db, const Uuid& user_id, const Uuid& row_id, bool lock = false) {
  const std::string_view for_update = lock ? " FOR UPDATE" : "";
  std::optional<Uuid> entity_type_id;
  try {
    if (lock) {
      // The type's key before the row's lock; a row of no shared type is looked for below.
      const auto of_type =
          db.exec("SELECT entity_type_id FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2",
                  {pg::uuid(row_id), pg::uuid(user_id)})
              .maybe_one();
      if (of_type) hold_type_for_write(db, of_type->template get<Uuid>(0));
    }
    std::optional<pg::Row> row =
        db.exec("SELECT entity_type_id FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2" +
                    std::string(for_update),
                {pg::uuid(row_id), pg::uuid(user_id)})
            .maybe_one();
    if (row) entity_type_id = row->get<Uuid>(0);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!entity_type_id) return from_native_on(db, user_id, row_id, lock);

  const auto type = entity_type_service::get_entity_type(db, *entity_type_id, user_id);
  if (type.table_name) {
    return select_native(db, lock, *type.table_name, type.entity_type_id,
                         field_definitions_or_empty(type.field_definitions), row_id, user_id);
  }
  try {
    std::string sql = "SELECT ";
    sql += kSharedColumns;
    sql += " FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2";
    sql += for_update;
    return CustomEntityRow::from_row(db.exec(sql, {pg::uuid(row_id), pg::uuid(user_id)}).one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

namespace {

// The row read through the cached type of the row, in one statement that also checks the
// type is unchanged. None when the entry cannot serve (the row or type is gone, the type
// changed, its table cannot be read): the full read then decides.
std::optional<CustomEntityRow> read_through_cache(pg::Pool& pool, const entity_type_cache::CachedType& type,
                                                  const Uuid& user_id, const Uuid& row_id) {
  if (type.user_id != user_id) return std::nullopt;
  std::string sql = "SELECT ";
  sql += type.table_name ? std::string("t.*") : std::string(kSharedColumns);
  sql += " FROM ";
  sql += type.table_name ? *type.table_name + " t" : std::string("custom_entity_rows");
  sql += " WHERE row_id = $1 AND user_id = $2 AND ";
  sql += entity_type_cache::still_current(3, 2, 4);
  std::optional<pg::Row> row;
  try {
    row = pool.exec(sql, {pg::uuid(row_id), pg::uuid(user_id), pg::uuid(type.entity_type_id),
                          pg::text(type.version)})
              .maybe_one();
  } catch (const pg::Error&) {
    entity_type_cache::forget(pool, type.entity_type_id);
    return std::nullopt;
  }
  if (!row) return std::nullopt;
  if (type.table_name) return query_builder::row_to_entity_row(*row, type.entity_type_id, type.fields);
  auto shared = CustomEntityRow::from_row(*row);
  if (shared.entity_type_id != type.entity_type_id) return std::nullopt;
  return shared;
}

// Keeps the type a row was read from for the next read of it. A failure only costs the
// next read its full look-up.
void learn_row_type(pg::Pool& pool, const Uuid& user_id, const CustomEntityRow& row) {
  try {
    auto type = entity_type_cache::find(pool, row.entity_type_id);
    if (!type || type->user_id != user_id) type = entity_type_cache::load(pool, row.entity_type_id, user_id);
    if (type) entity_type_cache::remember_row(pool, row.row_id, row.entity_type_id);
  } catch (const pg::Error& e) {
    platform::log::debug(kTarget, "could not keep the type of row {}: {}", row.row_id.str(), e.what());
  }
}

}  // namespace

CustomEntityRow get_entity_row(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id) {
  if (auto type = entity_type_cache::of_row(pool, row_id)) {
    if (auto row = read_through_cache(pool, *type, user_id, row_id)) return std::move(*row);
  }
  auto row = get_row_on(pool, user_id, row_id);
  learn_row_type(pool, user_id, row);
  return row;
}

CustomEntityRow get_entity_row(pg::Transaction& tx, const Uuid& user_id, const Uuid& row_id) {
  return get_row_on(tx, user_id, row_id);
}

CustomEntityRow lock_entity_row(pg::Transaction& tx, const Uuid& user_id, const Uuid& row_id) {
  return get_row_on(tx, user_id, row_id, true);
}

CustomEntityRow get_entity_row_from_native(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id) {
  return from_native_on(pool, user_id, row_id);
}

namespace {

// The rows of a list as the database sent them, with the fields of a native table's columns.
struct ListedRows {
  pg::Result result;
  std::optional<std::vector<FieldDefinition>> native_fields;  // none: the shared table
};

// The type's rows read through its cached entry, in one statement that also checks the type is
// unchanged. None when the entry cannot serve; an empty list too, since it cannot tell a type
// without rows from a changed one: the full read then decides.
std::optional<ListedRows> list_through_cache(pg::Pool& pool, const Uuid& user_id,
                                             const Uuid& entity_type_id) {
  auto type = entity_type_cache::find(pool, entity_type_id);
  if (!type || type->user_id != user_id) return std::nullopt;
  std::string sql = cached_rows_select(*type);
  sql += entity_type_cache::still_current(2, 1, 3);
  sql += " ORDER BY created_at DESC";
  ListedRows listed;
  try {
    listed.result = pool.exec(sql, {pg::uuid(user_id), pg::uuid(entity_type_id), pg::text(type->version)});
  } catch (const pg::Error&) {
    entity_type_cache::forget(pool, entity_type_id);
    return std::nullopt;
  }
  if (listed.result.empty()) return std::nullopt;
  if (type->table_name) listed.native_fields = type->fields;
  return listed;
}

ListedRows list_rows_of_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  if (auto listed = list_through_cache(pool, user_id, entity_type_id)) return std::move(*listed);
  const auto type = entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
  try {
    entity_type_cache::load(pool, entity_type_id, user_id);
  } catch (const pg::Error& e) {
    platform::log::debug(kTarget, "could not keep entity type {}: {}", entity_type_id.str(), e.what());
  }
  ListedRows listed;
  if (type.table_name) {
    listed.result = query_builder::select_all_result(pool, *type.table_name, user_id);
    listed.native_fields = field_definitions_or_empty(type.field_definitions);
    return listed;
  }
  try {
    std::string sql = "SELECT ";
    sql += kSharedColumns;
    sql += " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 ORDER BY created_at DESC";
    listed.result = pool.exec(sql, {pg::uuid(entity_type_id), pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return listed;
}

}  // namespace

std::vector<CustomEntityRow> list_entity_rows(pg::Pool& pool, const Uuid& user_id,
                                              const Uuid& entity_type_id) {
  const auto listed = list_rows_of_type(pool, user_id, entity_type_id);
  std::vector<CustomEntityRow> rows;
  if (listed.result.empty()) return rows;
  rows.reserve(static_cast<std::size_t>(listed.result.size()));
  if (listed.native_fields) {
    const query_builder::RowDecoder decoder(listed.result[0], *listed.native_fields);
    for (auto row : listed.result) rows.push_back(decoder.entity_row(row, entity_type_id));
  } else {
    for (auto row : listed.result) rows.push_back(CustomEntityRow::from_row(row));
  }
  return rows;
}

std::vector<CustomEntityRow> list_entity_rows(pg::Transaction& tx, const Uuid& user_id,
                                              const Uuid& entity_type_id) {
  const auto type = entity_type_service::get_entity_type(tx, entity_type_id, user_id);
  pg::Result result;
  std::vector<CustomEntityRow> rows;
  if (type.table_name) {
    try {
      result = tx.exec("SELECT * FROM " + *type.table_name + " WHERE user_id = $1 ORDER BY created_at DESC",
                       {pg::uuid(user_id)});
    } catch (const pg::Error& e) {
      throw query_builder::native_failure("SELECT", *type.table_name, e);
    }
    if (result.empty()) return rows;
    const auto fields = field_definitions_or_empty(type.field_definitions);
    rows.reserve(static_cast<std::size_t>(result.size()));
    const query_builder::RowDecoder decoder(result[0], fields);
    for (auto row : result) rows.push_back(decoder.entity_row(row, entity_type_id));
    return rows;
  }
  try {
    std::string sql = "SELECT ";
    sql += kSharedColumns;
    sql += " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 ORDER BY created_at DESC";
    result = tx.exec(sql, {pg::uuid(entity_type_id), pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  rows.reserve(static_cast<std::size_t>(result.size()));
  for (auto row : result) rows.push_back(CustomEntityRow::from_row(row));
  return rows;
}

namespace {

// Rows of one page of a list: read on a short lease, written after it is given back.
constexpr int kListPageRows = 2000;
// About as much text as a piece of a list holds (a page and a half of plain rows; a piece goes on
// while a page is read ahead, to the end of its page at most), so a reader waited on holds a
// piece, a page and the pages read ahead of it, and little more.
constexpr std::size_t kListPieceBytes = 1024 * 1024;
// Pages read, or being read, ahead of the one being written: with two, the database reads the
// page after next while the client takes the current one, so neither waits for the other.
constexpr std::size_t kPagesAhead = 2;
// Rows encoded between two looks at whether the page read ahead has arrived: its lease goes back
// within about this many rows of its last byte.
constexpr int kRowsBetweenLooks = 64;
// A bulk load adding this share of a table's known rows (and a page at least) has it analyzed,
// within this time.
constexpr double kGrowthToAnalyze = 0.1;
constexpr std::chrono::milliseconds kAnalyzeTimeout = std::chrono::seconds(10);

// The pages after the first are read in the order of the table's (user_id, created_at, row_id)
// index only when the planner knows the table holds more rows than a page: planned on the few rows
// it assumes of a table never analyzed (one an import has just filled), each page reads and sorts
// the whole table, so a list costs its table's size times its pages. Such a table is analyzed
// here, once its first page came back full: ANALYZE reads a bounded sample, and skips a table
// whose lock another session holds rather than wait for it (autovacuum is then at it already).
// A failure costs only the slower plan.
void plan_pages_of(pg::Pool& pool, const std::string& table) {
  try {
    const std::string name = pg::quote_ident(table);
    const auto known = pool.exec("SELECT reltuples < $2 FROM pg_class WHERE oid = to_regclass($1)",
                                 {pg::text(name), pg::float8(kListPageRows)})
                           .maybe_one();
    if (known && known->get<bool>(0)) pool.exec("ANALYZE (SKIP_LOCKED) " + name, {});
  } catch (const pg::Error& e) {
    platform::log::debug(kTarget, "could not analyze {} for its list: {}", table, e.what());
  }
}

}  // namespace

// A list is read by keyset pages (created_at, row_id, newest first), each on a lease of its own
// that goes back to the pool before the page is written: a slow reader holds no connection, and
// a row stays listed once whatever is written meanwhile (a row created after the list began
// comes before its cursor, one deleted is simply not read). When the pool has a connection idle,
// the statement of the next page not yet read is sent while a page is encoded (up to
// kPagesAhead of them), so the database reads it meanwhile; its lease goes back as soon as it
// has arrived, not when the page is written.
struct EntityRowList::State {
  std::shared_ptr<pg::Pool> pool;
  pg::Result page;                                            // the page being written
  bool more = false;                                          // the page was full: another may follow
  std::string page_sql;                                       // the filter of the pages after the first
  std::vector<pg::Param> page_params;                         // its parameters, before the cursor's
  std::optional<std::vector<FieldDefinition>> native_fields;  // none: the shared table
  std::optional<std::string> table;                           // a native type's table
  std::string type_id;
  Uuid type;
  std::optional<pg::Lease> reading;  // the page after the last one read is being read on it
  std::deque<pg::Result> ahead;      // the pages after the current one, read, in order

  static std::string paged(const std::string& filter, std::size_t params, bool after) {
    std::string sql = filter;
    if (after) {
      sql += " AND (created_at, row_id) < ($" + std::to_string(params + 1) + "::timestamptz, $" +
             std::to_string(params + 2) + "::uuid)";
    }
    sql += " ORDER BY created_at DESC, row_id DESC LIMIT " + std::to_string(kListPageRows);
    return sql;
  }
  // Reads the first page through `filter` (a statement up to its WHERE conditions). Throws
  // pg::Error.
  void open(pg::Pool& from, const std::string& filter, std::span<const pg::Param> params) {
    pool = from.shared_from_this();
    page = pool->exec(paged(filter, params.size(), false), params);
    more = page.size() == kListPageRows;
  }
  // The last page read: the statement of the next one takes its last row as its cursor.
  const pg::Result& last_read() const { return ahead.empty() ? page : ahead.back(); }
  std::vector<pg::Param> next_params() const {
    const pg::Result& latest = last_read();
    const auto last = latest[latest.size() - 1];
    std::vector<pg::Param> params = page_params;
    params.push_back(pg::text(last.raw(last.column("created_at"))));
    params.push_back(pg::text(last.raw(last.column("row_id"))));
    return params;
  }
  // Moves on to the page after the current one: the one read ahead, or read now. False when
  // there is none. Throws pg::Error.
  bool next_page() {
    if (ahead.empty()) take_ahead();
    if (!ahead.empty()) {
      page = std::move(ahead.front());
      ahead.pop_front();
    } else {
      if (!more || page.empty()) return false;
      page = pool->exec(paged(page_sql, page_params.size(), true), next_params());
    }
    more = page.size() == kListPageRows;
    return !page.empty();
  }
  // Sends the statement of the next page not yet read, when there can be one, fewer than
  // kPagesAhead are read or being read, and the pool has a connection to spare: under load the
  // page's own lease, taken when it is needed, is the shorter. Throws pg::Error.
  void read_ahead() {
    const pg::Result& latest = last_read();
    if (reading || ahead.size() >= kPagesAhead || latest.size() != kListPageRows || pool->idle() == 0) return;
    reading.emplace(pool->acquire());
    (*reading)->send(paged(page_sql, page_params.size(), true), next_params());
  }
  // Takes the page being read ahead and gives its lease back: at once when `wait` is false and
  // it has not arrived whole, then nothing happens (and false is answered). Throws pg::Error.
  bool take_ahead(bool wait = true) {
    if (!reading || (!wait && !(*reading)->arrived())) return false;
    auto lease = std::move(*reading);
    reading.reset();
    ahead.push_back(lease->receive());
    return true;
  }
  bool begun = false;  // the text's opening was written
  int row_at = 0;      // the current page's next row to write
  AppError failure(const pg::Error& e) const {
    if (table) return query_builder::native_failure("SELECT", *table, e);
    return AppError::database(e);
  }
};

EntityRowList::EntityRowList(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntityRowList::~EntityRowList() = default;

bool EntityRowList::next_piece(std::string& out) {
  auto& st = *state_;
  if (!st.begun) out += "{\"data\":[";
  const std::size_t start = out.size();
  bool whole = false;
  try {
    // A piece ends near its size, but not while a page is read ahead: the rows go on until it has
    // arrived or the page ends, so a piece never waits for the database before it goes out. Past
    // its size a piece sends no statement more.
    const auto room = [&] { return out.size() - start < kListPieceBytes; };
    const auto open = [&] { return room() || st.reading; };
    while (open()) {
      if (st.row_at == st.page.size()) {
        if (!st.next_page()) {
          whole = true;
          break;
        }
        st.row_at = 0;
      }
      if (room()) st.read_ahead();
      // A page's columns are its own: a field added meanwhile moves them.
      std::optional<query_builder::RowDecoder> decoder;
      if (st.native_fields) decoder.emplace(st.page[0], *st.native_fields);
      for (int looked = st.row_at; st.row_at < st.page.size() && open(); ++st.row_at) {
        if (st.row_at - looked == kRowsBetweenLooks) {
          if (st.take_ahead(false) && room()) st.read_ahead();
          looked = st.row_at;
        }
        if (st.begun) out += ',';
        st.begun = true;
        if (decoder)
          decoder->append_json(out, st.page[st.row_at], st.type_id);
        else
          out += platform::json::to_string(CustomEntityRow::from_row(st.page[st.row_at]));
      }
    }
    // No lease outlives the piece: the page read ahead comes in before it goes out.
    st.take_ahead();
  } catch (const pg::Error& e) {
    throw st.failure(e);
  }
  st.begun = true;
  if (!whole) return true;
  st.page = pg::Result();
  out += "]}";
  return false;
}

namespace {

// The list through the type's cached entry, by a statement that also checks the type is
// unchanged. None when the entry cannot serve; no first row too, since it cannot tell a
// type without rows from a changed one: the full read then decides.
std::unique_ptr<EntityRowList::State> open_through_cache(pg::Pool& pool, const Uuid& user_id,
                                                         const Uuid& entity_type_id) {
  auto type = entity_type_cache::find(pool, entity_type_id);
  if (!type || type->user_id != user_id) return nullptr;
  const std::string select = cached_rows_select(*type);
  auto state = std::make_unique<EntityRowList::State>();
  try {
    const pg::Param params[] = {pg::uuid(user_id), pg::uuid(entity_type_id), pg::text(type->version)};
    state->open(pool, select + entity_type_cache::still_current(2, 1, 3), params);
  } catch (const pg::Error&) {
    entity_type_cache::forget(pool, entity_type_id);
    return nullptr;
  }
  if (state->page.empty()) return nullptr;
  // The pages after the first read on whatever the type became: the list began on the cached one.
  state->page_sql = select + "TRUE";
  state->page_params = {pg::uuid(user_id)};
  if (!type->table_name) state->page_params.push_back(pg::uuid(entity_type_id));
  state->table = type->table_name;
  if (type->table_name) state->native_fields = type->fields;
  return state;
}

}  // namespace

std::unique_ptr<EntityRowList> open_entity_row_list(pg::Pool& pool, const Uuid& user_id,
                                                    const Uuid& entity_type_id) {
  auto state = open_through_cache(pool, user_id, entity_type_id);
  if (!state) {
    const auto type = entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
    try {
      entity_type_cache::load(pool, entity_type_id, user_id);
    } catch (const pg::Error& e) {
      platform::log::debug(kTarget, "could not keep entity type {}: {}", entity_type_id.str(), e.what());
    }
    state = std::make_unique<EntityRowList::State>();
    state->table = type.table_name;
    if (type.table_name) state->native_fields = field_definitions_or_empty(type.field_definitions);
    if (type.table_name) {
      state->page_sql = "SELECT * FROM " + *type.table_name + " WHERE user_id = $1";
      state->page_params = {pg::uuid(user_id)};
    } else {
      state->page_sql = "SELECT ";
      state->page_sql += kSharedColumns;
      state->page_sql += " FROM custom_entity_rows WHERE user_id = $1 AND entity_type_id = $2";
      state->page_params = {pg::uuid(user_id), pg::uuid(entity_type_id)};
    }
    try {
      state->open(pool, state->page_sql, state->page_params);
    } catch (const pg::Error& e) {
      throw state->failure(e);
    }
  }
  if (state->table && state->more) plan_pages_of(pool, *state->table);
  state->type_id = entity_type_id.str();
  state->type = entity_type_id;
  return std::unique_ptr<EntityRowList>(new EntityRowList(std::move(state)));
}

bool EntityRowList::each(const std::function<bool(const CustomEntityRow&)>& visit) {
  auto& st = *state_;
  for (bool have = !st.page.empty(); have;) {
    std::optional<query_builder::RowDecoder> decoder;
    if (st.native_fields) decoder.emplace(st.page[0], *st.native_fields);
    for (auto row : st.page)
      if (!visit(decoder ? decoder->entity_row(row, st.type) : CustomEntityRow::from_row(row))) return false;
    try {
      have = st.next_page();
    } catch (const pg::Error& e) {
      throw st.failure(e);
    }
  }
  st.page = pg::Result();
  return true;
}

std::string list_entity_rows_json(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  std::string out;
  auto list = open_entity_row_list(pool, user_id, entity_type_id);
  while (list->next_piece(out)) {
  }
  return out;
}

std::unordered_map<Uuid, bj::value> row_data_of_type(pg::Pool& pool, const Uuid& user_id,
                                                     const Uuid& entity_type_id,
                                                     const std::vector<Uuid>& row_ids) {
  std::unordered_map<Uuid, bj::value> out;
  if (row_ids.empty()) return out;
  std::shared_ptr<const entity_type_cache::CachedType> type;
  try {
    type = entity_type_cache::find(pool, entity_type_id);
    if (!type || type->user_id != user_id) type = entity_type_cache::load(pool, entity_type_id, user_id);
  } catch (const pg::Error& e) {
    platform::log::debug(kTarget, "could not keep entity type {}: {}", entity_type_id.str(), e.what());
    return out;
  }
  if (!type) return out;
  std::string sql = cached_rows_select(*type);
  sql += "row_id = ANY($4) AND ";
  sql += entity_type_cache::still_current(2, 1, 3);
  pg::Result result;
  try {
    result = pool.exec(
        sql, {pg::uuid(user_id), pg::uuid(entity_type_id), pg::text(type->version), pg::uuid_array(row_ids)});
  } catch (const pg::Error&) {
    entity_type_cache::forget(pool, entity_type_id);
    return out;
  }
  if (result.empty()) return out;
  try {
    if (type->table_name) {
      const query_builder::RowDecoder decoder(result[0], type->fields);
      for (auto row : result) {
        auto read = decoder.entity_row(row, entity_type_id);
        out.emplace(read.row_id, std::move(read.data));
      }
    } else {
      for (auto row : result) {
        auto read = CustomEntityRow::from_row(row);
        out.emplace(read.row_id, std::move(read.data));
      }
    }
  } catch (const std::exception& e) {
    // A row that cannot be mapped is left to the one-by-one read, which answers it as before.
    platform::log::debug(kTarget, "row data of type {} read one by one: {}", entity_type_id.str(), e.what());
    out.clear();
  }
  return out;
}

void walk_entity_rows(pg::Pool& pool, const Uuid& user_id,
                      const models::orchestration::CustomEntityType& type, std::int64_t batch,
                      const std::function<bool(std::vector<CustomEntityRow>& rows)>& visit) {
  const auto fields = field_definitions_or_empty(type.field_definitions);
  try {
    auto tx = pool.begin();
    if (type.table_name) {
      tx.exec("DECLARE entity_row_walk NO SCROLL CURSOR FOR SELECT * FROM " + *type.table_name +
                  " WHERE user_id = $1 ORDER BY created_at DESC, row_id DESC",
              {pg::uuid(user_id)});
    } else {
      tx.exec(
          "DECLARE entity_row_walk NO SCROLL CURSOR FOR SELECT " + std::string(kSharedColumns) +
              " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 ORDER BY created_at DESC, "
              "row_id DESC",
          {pg::uuid(type.entity_type_id), pg::uuid(user_id)});
    }
    const std::string fetch = "FETCH " + std::to_string(batch) + " FROM entity_row_walk";
    while (true) {
      const auto result = tx.exec(fetch);
      std::vector<CustomEntityRow> rows;
      if (type.table_name) {
        if (!result.empty()) {
          const query_builder::RowDecoder decoder(result[0], fields);
          rows.reserve(static_cast<std::size_t>(result.size()));
          for (auto row : result) rows.push_back(decoder.entity_row(row, type.entity_type_id));
        }
      } else {
        rows.reserve(static_cast<std::size_t>(result.size()));
        for (auto row : result) rows.push_back(CustomEntityRow::from_row(row));
      }
      const bool full = static_cast<std::int64_t>(rows.size()) == batch;
      if (!visit(rows) || !full) break;
    }
    tx.commit();
  } catch (const pg::Error& e) {
    if (type.table_name) throw query_builder::native_failure("SELECT", *type.table_name, e);
    throw AppError::database(e);
  }
}

// ---- Writes ------------------------------------------------------------------------------------

namespace {

std::string now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return models::orchestration::metadata_time_text(platform::Timestamp(now));
}

bj::value new_uuid_value() {
  return bj::value(bj::string(Uuid::v4().str()));
}

bool has_auto_increment(const std::vector<FieldDefinition>& fields) {
  for (const auto& f : fields)
    if (!f.default_column.value_or(false) && f.field_type == models::orchestration::FieldType::AutoIncrement)
      return true;
  return false;
}

std::string shared_returning() {
  return " RETURNING " + std::string(kSharedColumns);
}

// Runs a follow-up step of a write in a savepoint; its failure is dropped.
template <class Fn>
void follow_up(pg::Transaction& tx, Fn&& fn) {
  try {
    tx.savepoint(std::forward<Fn>(fn));
  } catch (const std::exception&) {
  }
}

void absorb_options_quietly(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                            const std::vector<FieldDefinition>& fields, const bj::value& data) {
  try {
    entity_type_service::absorb_new_select_options(pool, user_id, entity_type_id, fields, data);
  } catch (const std::exception&) {
  }
}

pg::Transaction begin_transaction(pg::Pool& pool) {
  try {
    return pool.begin();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The first number of an auto-increment field.
std::int64_t start_at(const FieldDefinition& field) {
  return field.validation && field.validation->start_at ? *field.validation->start_at : 1;
}

// Runs `fn` in a transaction of its own and commits it. A key `fn` meets busy (the numbering of
// a type another create holds) rolls it back: the caller waits for the key when it takes busy
// keys (a handler, deferred work), otherwise it is waited for here, off the connection, and `fn`
// runs again.
template <class Fn>
auto in_transaction(pg::Pool& pool, Fn&& fn) {
  for (int attempt = 0;; ++attempt) {
    try {
      pg::Transaction tx = begin_transaction(pool);
      auto result = fn(tx);
      try {
        tx.commit();
      } catch (const pg::Error& e) {
        throw AppError::database(e);
      }
      return result;
    } catch (const platform::KeyBusy& busy) {
      if (platform::key_locks::busy_keys_go_to_caller()) throw;
      if (!pg::wait_out(busy, pg::LongWork::stop_token(), attempt)) throw;
    }
  }
}

}  // namespace

void lock_numbering(pg::Transaction& tx, const Uuid& entity_type_id) {
  try {
    tx.hold_key("entity row numbering " + entity_type_id.str());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::int64_t next_auto_increment(pg::Transaction& tx, const FieldDefinition& field,
                                 const std::optional<std::string>& table_name, const Uuid& entity_type_id) {
  const std::int64_t start = start_at(field);
  if (table_name) {
    const std::string sql = "SELECT COALESCE(MAX(" +
                            pg::quote_ident(ddl_builder::sanitize_column_name(field.name)) +
                            "), $1 - 1) + 1 FROM " + *table_name;
    try {
      return tx.exec(sql, {pg::int8(start)}).one().get<std::int64_t>(0);
    } catch (const pg::Error& e) {
      throw query_builder::native_failure("SELECT", *table_name, e);
    }
  }
  // Only JSON integers count: a stored text or fraction neither fails the query nor raises the
  // number.
  try {
    return tx
        .exec(
            "SELECT COALESCE(MAX(CASE WHEN jsonb_typeof(data->$1) = 'number' "
            "AND (data->>$1) ~ '^-?[0-9]{1,18}$' THEN (data->>$1)::bigint END), $2 - 1) + 1 "
            "FROM custom_entity_rows WHERE entity_type_id = $3",
            {pg::text(field.name), pg::int8(start), pg::uuid(entity_type_id)})
        .one()
        .get<std::int64_t>(0);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

PreparedRow prepare_row_for_insert(pg::Transaction& tx, const std::vector<FieldDefinition>& fields,
                                   const bj::value& data, std::string_view source,
                                   const std::optional<std::string>& table_name, const Uuid& entity_type_id,
                                   const Uuid& user_id) {
  validate_row_data(fields, data);
  PreparedRow out{data, {}};
  if (auto* object = out.data.if_object()) {
    for (const auto& f : fields) {
      if (f.default_column.value_or(false)) continue;
      if (f.field_type == models::orchestration::FieldType::AutoIncrement) {
        (*object)[f.name] = next_auto_increment(tx, f, table_name, entity_type_id);
      } else if (f.field_type == models::orchestration::FieldType::Uid || f.auto_id.value_or(false)) {
        (*object)[f.name] = new_uuid_value();
      }
    }
  }
  inject_default_columns_create(out.data, fields);
  if (source == "user")
    out.field_metadata = pending_change_service::build_human_field_metadata(out.data, user_id);
  return out;
}

void inject_default_columns_create(bj::value& data, const std::vector<FieldDefinition>& fields) {
  auto* object = data.if_object();
  if (!object) return;
  const std::string now = now_text();
  for (const auto& f : fields) {
    if (!f.default_column.value_or(false)) continue;
    if (f.name == "created_at" || f.name == "updated_at")
      (*object)[f.name] = now;
    else if (f.name == "uid" && !object->contains("uid"))
      (*object)["uid"] = new_uuid_value();
  }
}

bj::object build_create_changed_fields(const bj::value& data) {
  bj::object out;
  if (const auto* object = data.if_object())
    for (const auto& m : *object) out[m.key()] = bj::object{{"old", nullptr}, {"new", m.value()}};
  return out;
}

bj::object extract_detached_refs(bj::value& data, const std::vector<FieldDefinition>& fields) {
  bj::object out;
  auto* object = data.if_object();
  if (!object) return out;
  for (const auto& f : fields) {
    if (!f.reference_entity_type_id) continue;
    auto* value = object->if_contains(f.name);
    if (!value || !value->is_object()) continue;
    if (const auto* ref = value->as_object().if_contains("_detached_ref")) {
      out[f.name] = *ref;
      *value = nullptr;
    }
  }
  return out;
}

void log_row_change(pg::Transaction& tx, const Uuid& entity_row_id, const Uuid& entity_type_id,
                    const Uuid& user_id, std::string_view change_type, const bj::value& changed_fields,
                    std::string_view source, const std::optional<Uuid>& source_id) {
  try {
    tx.savepoint([&] {
      tx.exec(
          "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
          "changed_fields, source, source_id) VALUES ($1, $2, $3, $4, $5, $6, $7)",
          {pg::uuid(entity_row_id), pg::uuid(entity_type_id), pg::uuid(user_id), pg::text(change_type),
           pg::jsonb(bj::serialize(changed_fields)), pg::text(source), pg::uuid(source_id)});
    });
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  rag_indexed_targets_service::enqueue_for_row_change(tx, entity_type_id, entity_row_id, change_type,
                                                      user_id);
}

void log_row_change(pg::Pool& pool, const Uuid& entity_row_id, const Uuid& entity_type_id,
                    const Uuid& user_id, std::string_view change_type, const bj::value& changed_fields,
                    std::string_view source, const std::optional<Uuid>& source_id) {
  in_transaction(pool, [&](pg::Transaction& tx) {
    log_row_change(tx, entity_row_id, entity_type_id, user_id, change_type, changed_fields, source,
                   source_id);
    return 0;
  });
}

namespace {

// The row statement and history of a create inside `tx`; the fields of the type come back for
// the absorption of select options.
CustomEntityRow create_in(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                          const CreateEntityRowRequest& request, std::string_view source,
                          std::vector<FieldDefinition>& fields) {
  // Shared with the other writes of rows, exclusive to an import or a change of the type: one
  // of those under way sends this write to wait for it off its connection.
  try {
    tx.hold_key(entity_type_service::type_key(entity_type_id), platform::KeyMode::Shared);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  const auto type = entity_type_service::get_entity_type(tx, entity_type_id, user_id);
  fields = field_definitions_or_empty(type.field_definitions);
  if (has_auto_increment(fields)) lock_numbering(tx, entity_type_id);
  const auto prepared =
      prepare_row_for_insert(tx, fields, request.data, source, type.table_name, entity_type_id, user_id);

  CustomEntityRow row;
  if (type.table_name) {
    row = query_builder::insert_row(tx, *type.table_name, user_id, source, prepared.field_metadata,
                                    request.document, prepared.data, query_builder::field_name_map(fields),
                                    entity_type_id, fields);
  } else {
    try {
      row = CustomEntityRow::from_row(
          tx.exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data, source, field_metadata, "
                  "document) VALUES ($1, $2, $3, $4, $5, $6)" +
                      shared_returning(),
                  {pg::uuid(entity_type_id), pg::uuid(user_id), pg::jsonb(bj::serialize(prepared.data)),
                   pg::text(source), pg::jsonb(bj::serialize(prepared.field_metadata)),
                   request.document ? pg::text(*request.document) : pg::null(pg::oid::kText)})
              .one());
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }
  const bj::value changed = build_create_changed_fields(row.data);
  try {
    log_row_change(tx, row.row_id, entity_type_id, user_id, "create", changed, source, std::nullopt);
  } catch (const AppError&) {
    // The row stands without its history entry.
  }
  return row;
}

}  // namespace

CustomEntityRow create_entity_row(pg::Pool&, pg::Transaction& tx, const Uuid& user_id,
                                  const Uuid& entity_type_id, const CreateEntityRowRequest& request,
                                  std::string_view source) {
  std::vector<FieldDefinition> fields;
  return create_in(tx, user_id, entity_type_id, request, source, fields);
}

CustomEntityRow create_entity_row(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                  const CreateEntityRowRequest& request, std::string_view source) {
  std::vector<FieldDefinition> fields;
  auto row = in_transaction(pool, [&](pg::Transaction& tx) {
    return create_in(tx, user_id, entity_type_id, request, source, fields);
  });
  absorb_options_quietly(pool, user_id, entity_type_id, fields, row.data);
  return row;
}

void inject_default_columns_update(bj::value& data, const std::vector<FieldDefinition>& fields) {
  auto* object = data.if_object();
  if (!object) return;
  const std::string now = now_text();
  for (const auto& f : fields) {
    if (!f.default_column.value_or(false)) continue;
    if (f.name == "updated_at")
      (*object)["updated_at"] = now;
    else if (f.name == "created_at" || f.name == "uid")
      object->erase(f.name);
  }
}

bj::object build_update_changed_fields(const bj::value& old_data, const bj::value& new_data) {
  bj::object out;
  const auto* next = new_data.if_object();
  if (!next) return out;
  const auto* before = old_data.if_object();
  std::vector<std::string_view> keys;
  for (const auto& m : *next) keys.push_back(m.key());
  std::sort(keys.begin(), keys.end());
  for (const auto key : keys) {
    const bj::value* old_value = before ? before->if_contains(key) : nullptr;
    const bj::value old_or_null = old_value ? *old_value : bj::value(nullptr);
    const bj::value& new_value = next->at(key);
    // A number written again in another form (290 and 290.0) is no change.
    const bool same_number = old_or_null.is_number() && new_value.is_number() &&
                             old_or_null.to_number<double>() == new_value.to_number<double>();
    if (old_or_null != new_value && !same_number)
      out[key] = bj::object{{"old", old_or_null}, {"new", new_value}};
  }
  return out;
}

void detect_near_conflict(pg::Transaction& tx, const Uuid& row_id, const Uuid& user_id) {
  try {
    const auto other = tx.exec(
                             "SELECT user_id FROM entity_row_change_history WHERE entity_row_id = $1 "
                             "AND user_id != $2 AND created_at > now() - interval '15 minutes' LIMIT 1",
                             {pg::uuid(row_id), pg::uuid(user_id)})
                           .maybe_one();
    if (!other) return;
    tx.exec(
        "UPDATE entity_row_change_history SET near_conflict = true WHERE history_id = ("
        "SELECT history_id FROM entity_row_change_history WHERE entity_row_id = $1 "
        "ORDER BY created_at DESC LIMIT 1)",
        {pg::uuid(row_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  platform::log::debug(kTarget, "Near-conflict detected on row {}", row_id.str());
}

namespace {

CustomEntityRow update_in(pg::Transaction& tx, const Uuid& user_id, const Uuid& row_id,
                          const UpdateEntityRowRequest& request, std::vector<FieldDefinition>& fields,
                          std::string_view source = "human") {
  // Locked until the commit: the version check, the history's old values and the watch rules'
  // transition all read the row this update replaces, not one another write is replacing.
  const auto current = lock_entity_row(tx, user_id, row_id);
  if (request.expected_updated_at) {
    platform::Timestamp expected;
    try {
      expected =
          platform::json::read<platform::Timestamp>(bj::value(bj::string(*request.expected_updated_at)));
    } catch (const std::exception&) {
      throw AppError::bad_request("expected_updated_at is not an RFC 3339 date-time");
    }
    const auto off_ms = (current.updated_at - expected).count() / 1000;  // truncated toward zero
    if (off_ms > 1000 || off_ms < -1000)
      throw AppError::conflict("Row was modified by another user. Reload and try again.");
  }
  const bool has_data = request.data && !request.data->is_null();
  std::optional<bj::value> new_data;
  bj::object metadata;
  if (has_data) {
    new_data = *request.data;
    metadata = pending_change_service::build_human_field_metadata(*new_data, user_id);
  }
  const auto type = entity_type_service::get_entity_type(tx, current.entity_type_id, user_id);
  fields = field_definitions_or_empty(type.field_definitions);
  if (new_data) {
    validate_row_data(fields, *new_data);
    inject_default_columns_update(*new_data, fields);
  }

  CustomEntityRow row;
  if (type.table_name) {
    row =
        query_builder::update_row(tx, *type.table_name, type.entity_type_id, row_id, user_id, fields,
                                  new_data ? *new_data : bj::value(bj::object()), metadata, request.document);
  } else {
    std::optional<pg::Row> written;
    try {
      written = tx.exec(
                      "UPDATE custom_entity_rows SET data = COALESCE(data || $3, data), "
                      "field_metadata = field_metadata || $4, document = COALESCE($5, document) "
                      "WHERE row_id = $1 AND user_id = $2" +
                          shared_returning(),
                      {pg::uuid(row_id), pg::uuid(user_id),
                       new_data && new_data->is_object() ? pg::jsonb(bj::serialize(*new_data))
                                                         : pg::null(pg::oid::kJsonb),
                       pg::jsonb(bj::serialize(metadata)),
                       request.document ? pg::text(*request.document) : pg::null(pg::oid::kText)})
                    .maybe_one();
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    if (!written) throw AppError::not_found("not found");
    row = CustomEntityRow::from_row(*written);
  }

  if (new_data) {
    const bj::value changed = build_update_changed_fields(current.data, *new_data);
    if (!changed.as_object().empty()) {
      try {
        log_row_change(tx, row_id, type.entity_type_id, user_id, "update", changed, source, std::nullopt);
      } catch (const AppError&) {
      }
      follow_up(tx, [&] { detect_near_conflict(tx, row_id, user_id); });
    }
    try {
      notification_service::evaluate_and_enqueue(tx, user_id, type.entity_type_id, row_id, current.data,
                                                 &*new_data);
    } catch (const AppError& e) {
      platform::log::warn(kTarget, "[notify] rule evaluation failed for row {}: {}", row_id.str(),
                          e.display());
    }
  }
  return row;
}

void delete_in(pg::Transaction& tx, const Uuid& row_id, const Uuid& user_id) {
  // Locked, so the history keeps the values the row held when it went.
  const auto current = lock_entity_row(tx, user_id, row_id);
  const auto type = entity_type_service::get_entity_type(tx, current.entity_type_id, user_id);
  std::uint64_t deleted = 0;
  if (type.table_name) {
    deleted = query_builder::delete_row(tx, *type.table_name, row_id, user_id);
  } else {
    try {
      deleted = static_cast<std::uint64_t>(
          tx.exec("DELETE FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2",
                  {pg::uuid(row_id), pg::uuid(user_id)})
              .rows_affected());
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }
  if (deleted == 0) throw AppError::not_found("not found");
  // A verification mark, a connector origin and a bookmark have no foreign key (rows live in the
  // shared table or a native one): they go with their row, in the same transaction.
  try {
    tx.exec("DELETE FROM entity_row_verifications WHERE row_id = $1", {pg::uuid(row_id)});
    tx.exec("DELETE FROM connector_row_origins WHERE row_id = $1", {pg::uuid(row_id)});
    tx.exec("DELETE FROM view_row_bookmarks WHERE row_id = $1", {pg::uuid(row_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  try {
    log_row_change(tx, row_id, current.entity_type_id, user_id, "delete",
                   build_delete_changed_fields(current.data), "human", std::nullopt);
  } catch (const AppError&) {
  }
}

}  // namespace

CustomEntityRow update_entity_row(pg::Pool&, pg::Transaction& tx, const Uuid& user_id, const Uuid& row_id,
                                  const UpdateEntityRowRequest& request, std::string_view source) {
  std::vector<FieldDefinition> fields;
  return update_in(tx, user_id, row_id, request, fields, source);
}

CustomEntityRow update_entity_row(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id,
                                  const UpdateEntityRowRequest& request) {
  std::vector<FieldDefinition> fields;
  auto row = in_transaction(
      pool, [&](pg::Transaction& tx) { return update_in(tx, user_id, row_id, request, fields); });
  absorb_options_quietly(pool, user_id, row.entity_type_id, fields, row.data);
  return row;
}

void delete_entity_row(pg::Pool&, pg::Transaction& tx, const Uuid& row_id, const Uuid& user_id) {
  delete_in(tx, row_id, user_id);
}

void delete_entity_row(pg::Pool& pool, const Uuid& row_id, const Uuid& user_id) {
  in_transaction(pool, [&](pg::Transaction& tx) {
    delete_in(tx, row_id, user_id);
    return 0;
  });
}

bj::object build_delete_changed_fields(const bj::value& data) {
  bj::object out;
  if (const auto* object = data.if_object())
    for (const auto& m : *object) out[m.key()] = bj::object{{"old", m.value()}, {"new", nullptr}};
  return out;
}

// ---- Dry run, bulk create, backfill ----------------------------------------------------------

void dry_run_insert(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id, const bj::value& data,
                    std::string_view source) {
  const auto type = entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  const auto fields = field_definitions_or_empty(type.field_definitions);
  validate_row_data(fields, data);
  pg::Transaction tx = begin_transaction(pool);
  const auto prepared =
      prepare_row_for_insert(tx, fields, data, source, type.table_name, entity_type_id, user_id);
  if (!type.table_name) {
    validate_required_fields_present(fields, prepared.data);
    return;  // rolled back when dropped
  }
  query_builder::insert_row_tx(tx, *type.table_name, user_id, source, prepared.field_metadata, std::nullopt,
                               prepared.data, query_builder::field_name_map(fields));
  try {
    tx.rollback();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

namespace {

// The rows of a bulk create, validated and completed; see bulk_create_rows.
std::vector<PreparedRow> prepare_bulk_rows(const std::vector<FieldDefinition>& fields,
                                           const std::vector<bj::value>& rows) {
  std::vector<PreparedRow> batch;
  batch.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    try {
      validate_row_data(fields, rows[i]);
    } catch (const AppError& e) {
      throw AppError::bad_request("Row " + std::to_string(i) + ": " + e.display());
    }
    PreparedRow row{rows[i], {}};
    for (auto& [name, ref] : extract_detached_refs(row.data, fields))
      row.field_metadata[name] = bj::object{{"_detached_ref", ref}};
    if (auto* object = row.data.if_object()) {
      for (const auto& f : fields) {
        if (f.default_column.value_or(false)) continue;
        if ((f.auto_id.value_or(false) || f.field_type == models::orchestration::FieldType::Uid) &&
            !object->contains(f.name))
          (*object)[f.name] = new_uuid_value();
      }
    }
    inject_default_columns_create(row.data, fields);
    batch.push_back(std::move(row));
  }
  return batch;
}

// One multi-row INSERT of rows of a bulk create into a native table: the columns any of the rows
// sets, DEFAULT where a row sets none of its own (as a single-row INSERT leaves the column out).
// Rows with an id given insert nothing when it is taken (ON CONFLICT), and the ids inserted come
// back.
query_builder::Statement native_insert_batch(std::string_view table, const Uuid& user_id,
                                             std::string_view source,
                                             const std::vector<query_builder::FieldColumn>& columns,
                                             std::span<const PreparedRow> rows,
                                             std::span<const std::optional<Uuid>> row_ids) {
  query_builder::Statement st;
  st.params.push_back(pg::uuid(user_id));
  st.params.push_back(pg::text(query_builder::strip_nuls(source)));
  const bool with_ids =
      std::any_of(row_ids.begin(), row_ids.end(), [](const auto& id) { return id.has_value(); });
  std::vector<const query_builder::FieldColumn*> used;
  for (const auto& col : columns)
    if (std::any_of(rows.begin(), rows.end(), [&](const PreparedRow& row) {
          const auto* object = row.data.if_object();
          const auto* value = object ? object->if_contains(col.field_name) : nullptr;
          return value && !value->is_null();
        }))
      used.push_back(&col);
  std::string names = "user_id, source, field_metadata";
  if (with_ids) names += ", row_id";
  for (const auto* col : used) names += ", " + pg::quote_ident(col->column);
  std::string values;
  int next = 3;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    values += i ? ", ($1, $2, " : "($1, $2, ";
    if (rows[i].field_metadata.empty()) {
      values += "DEFAULT";  // the column's empty object
    } else {
      values += "$" + std::to_string(next++);
      st.params.push_back(pg::jsonb(bj::serialize(rows[i].field_metadata)));
    }
    if (with_ids) {
      if (i < row_ids.size() && row_ids[i]) {
        values += ", $" + std::to_string(next++);
        st.params.push_back(pg::uuid(*row_ids[i]));
      } else {
        values += ", DEFAULT";
      }
    }
    const auto* object = rows[i].data.if_object();
    for (const auto* col : used) {
      const auto* value = object ? object->if_contains(col->field_name) : nullptr;
      if (!value || value->is_null()) {
        values += ", DEFAULT";
        continue;
      }
      const bj::value prepared =
          query_builder::prepare_value_for_bind(col->field_type, *value, col->is_reference);
      if (prepared.is_null()) {
        values += ", NULL";  // a value the column keeps as none
        continue;
      }
      values += ", " + query_builder::value_placeholder(next++, col->field_type, col->is_reference, prepared);
      query_builder::bind_value(st.params, col->field_type, prepared);
    }
    values += ")";
  }
  st.sql = "INSERT INTO " + std::string(table) + " (" + names + ") VALUES " + values;
  if (with_ids) st.sql += " ON CONFLICT (row_id) DO NOTHING RETURNING row_id";
  return st;
}

// A bulk load that grows its table by at least a page of rows and a tenth of what the planner
// knows of it (autovacuum's own measure) has the table analyzed once it has committed: the
// planner otherwise plans on the smaller table until autovacuum comes by. ANALYZE reads a bounded
// sample, skips the table while another session holds its lock, and is cut by a statement
// time-out; it runs on the load's connection after its keys went, and a failure is logged and
// costs only the plan.
void analyze_when_grown(pg::Transaction& tx, const std::string& table, std::size_t added) {
  if (added < static_cast<std::size_t>(kListPageRows)) return;
  const std::string name = pg::quote_ident(table);
  try {
    const auto known =
        tx.exec("SELECT reltuples FROM pg_class WHERE oid = to_regclass($1)", {pg::text(name)}).maybe_one();
    if (!known) return;
    // -1: never analyzed.
    if (const double rows = known->get<double>(0);
        rows >= 0 && static_cast<double>(added) < rows * kGrowthToAnalyze)
      return;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  tx.after_commit([name, table](pg::Connection& conn) {
    try {
      conn.batch("SET LOCAL statement_timeout = " + std::to_string(kAnalyzeTimeout.count()) +
                 "; ANALYZE (SKIP_LOCKED) " + name);
    } catch (const pg::Error& e) {
      platform::log::warn(kTarget, "could not analyze {} after a bulk load: {}", table, e.what());
    }
  });
}

void insert_bulk_rows(pg::Transaction& tx, const models::orchestration::CustomEntityType& type,
                      const std::vector<FieldDefinition>& fields, const Uuid& user_id,
                      std::vector<PreparedRow>& batch, std::string_view source,
                      const std::vector<std::optional<Uuid>>& row_ids) {
  const Uuid& entity_type_id = type.entity_type_id;
  analyze_when_grown(tx, type.table_name.value_or("custom_entity_rows"), batch.size());
  if (has_auto_increment(fields)) {
    lock_numbering(tx, entity_type_id);
    for (const auto& f : fields) {
      if (f.default_column.value_or(false) || f.field_type != models::orchestration::FieldType::AutoIncrement)
        continue;
      std::int64_t next = next_auto_increment(tx, f, type.table_name, entity_type_id);
      for (auto& row : batch) {
        auto* object = row.data.if_object();
        if (!object) continue;
        const auto* value = object->if_contains(f.name);
        if (!value || value->is_null()) (*object)[f.name] = next++;
      }
    }
  }
  const auto id_of = [&](std::size_t i) { return i < row_ids.size() ? row_ids[i] : std::nullopt; };
  if (type.table_name) {
    // One multi-row INSERT per batch; a value the table refuses is narrowed down to its row.
    const auto columns = query_builder::field_name_map(fields);
    const std::span<const PreparedRow> rows(batch);
    const std::span<const std::optional<Uuid>> ids(row_ids);
    const auto write = [&](std::size_t first, std::size_t count) {
      const auto st =
          native_insert_batch(*type.table_name, user_id, source, columns, rows.subspan(first, count),
                              ids.subspan(std::min(first, ids.size()),
                                          std::min(count, ids.size() - std::min(first, ids.size()))));
      const auto result = tx.exec(st.sql, st.params);
      if (static_cast<std::size_t>(result.rows_affected()) < count) {
        // A given id that is taken: the first row of the statement whose id did not come back.
        std::unordered_set<Uuid> inserted;
        for (auto r : result) inserted.insert(r.get<Uuid>(0));
        for (std::size_t i = first; i < first + count; ++i)
          if (const auto id = id_of(i); id && !inserted.contains(*id))
            throw AppError::bad_request("Row " + std::to_string(i) + ": row id " + id->str() + " is taken");
      }
      return result.rows_affected();
    };
    const auto refused = [&](std::size_t i, const pg::Error& e) {
      try {
        query_builder::insert_row_tx(tx, *type.table_name, user_id, source, batch[i].field_metadata,
                                     std::nullopt, batch[i].data, columns,
                                     {id_of(i), std::nullopt, std::nullopt});
      } catch (const AppError& refusal) {
        if (refusal.kind() != AppError::Kind::BadRequest) throw;
        throw AppError::bad_request("Row " + std::to_string(i) + ": " + refusal.display());
      }
      throw AppError::bad_request("Row " + std::to_string(i) + ": the value was refused: " + e.message());
    };
    const std::size_t per_statement = rows_per_statement(2 + columns.size());
    for (std::size_t start = 0; start < batch.size(); start += per_statement)
      write_finding_refusal(tx, start, std::min(per_statement, batch.size() - start), write, refused);
    return;
  }
  // The shared table: one multi-row INSERT per batch.
  for (std::size_t start = 0; start < batch.size(); start += kRowWriteBatch) {
    const std::size_t end = std::min(batch.size(), start + kRowWriteBatch);
    std::vector<pg::Param> params{pg::uuid(entity_type_id), pg::uuid(user_id), pg::text(source)};
    std::string values;
    int next = 4;
    for (std::size_t i = start; i < end; ++i) {
      values += i == start ? "(" : ", (";
      if (const auto id = id_of(i)) {
        values += "$" + std::to_string(next++) + "::uuid";
        params.push_back(pg::uuid(*id));
      } else {
        values += "DEFAULT";
      }
      values += ", $1, $2, $" + std::to_string(next) + ", $3, $" + std::to_string(next + 1) + ")";
      next += 2;
      params.push_back(pg::jsonb(bj::serialize(batch[i].data)));
      params.push_back(pg::jsonb(bj::serialize(batch[i].field_metadata)));
    }
    try {
      tx.exec(
          "INSERT INTO custom_entity_rows (row_id, entity_type_id, user_id, data, source, field_metadata) "
          "VALUES " +
              values,
          params);
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }
}

}  // namespace

std::uint64_t bulk_create_rows(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                               const std::vector<bj::value>& rows, std::string_view source) {
  if (rows.empty()) return 0;
  const auto type = entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
  const auto fields = field_definitions_or_empty(type.field_definitions);
  auto batch = prepare_bulk_rows(fields, rows);
  in_transaction(pool, [&](pg::Transaction& tx) {
    insert_bulk_rows(tx, type, fields, user_id, batch, source, {});
    return 0;
  });
  for (const auto& row : batch) absorb_options_quietly(pool, user_id, entity_type_id, fields, row.data);
  return batch.size();
}

std::uint64_t bulk_create_rows(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                               const std::vector<bj::value>& rows, std::string_view source,
                               const std::vector<std::optional<Uuid>>& row_ids) {
  if (rows.empty()) return 0;
  const auto type = entity_type_service::get_entity_type(tx, entity_type_id, user_id);
  const auto fields = field_definitions_or_empty(type.field_definitions);
  auto batch = prepare_bulk_rows(fields, rows);
  insert_bulk_rows(tx, type, fields, user_id, batch, source, row_ids);
  return batch.size();
}

std::uint64_t bulk_create_rows(pg::Transaction& tx, const Uuid& user_id,
                               const models::orchestration::CustomEntityType& type,
                               const std::vector<bj::value>& rows, std::string_view source) {
  if (rows.empty()) return 0;
  const auto fields = field_definitions_or_empty(type.field_definitions);
  auto batch = prepare_bulk_rows(fields, rows);
  insert_bulk_rows(tx, type, fields, user_id, batch, source, {});
  return batch.size();
}

std::uint64_t bulk_create_rows_logged(pg::Transaction& tx, const Uuid& user_id,
                                      const models::orchestration::CustomEntityType& type,
                                      const std::vector<bj::value>& rows, const std::vector<Uuid>& row_ids,
                                      std::string_view source) {
  if (rows.empty()) return 0;
  const auto fields = field_definitions_or_empty(type.field_definitions);
  auto batch = prepare_bulk_rows(fields, rows);
  const std::vector<std::optional<Uuid>> ids(row_ids.begin(), row_ids.end());
  insert_bulk_rows(tx, type, fields, user_id, batch, source, ids);
  const WriteSource from{source};
  for (std::size_t start = 0; start < batch.size(); start += kRowWriteBatch) {
    std::vector<std::pair<Uuid, bj::value>> entries;
    for (std::size_t i = start; i < std::min(batch.size(), start + kRowWriteBatch); ++i)
      entries.emplace_back(row_ids.at(i), build_create_changed_fields(batch[i].data));
    log_row_changes(tx, type.entity_type_id, user_id, "create", entries, from);
  }
  return batch.size();
}

std::uint64_t delete_all_rows_for_type(pg::Transaction& tx, const Uuid& user_id,
                                       const models::orchestration::CustomEntityType& type) {
  try {
    // A verification mark, a connector origin and a bookmark have no foreign key: they go with
    // their rows.
    const std::string ids =
        type.table_name ? "SELECT row_id FROM " + pg::quote_ident(*type.table_name) + " WHERE user_id = $1"
                        : std::string(
                              "SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $2 AND "
                              "user_id = $1");
    std::vector<pg::Param> params{pg::uuid(user_id)};
    if (!type.table_name) params.push_back(pg::uuid(type.entity_type_id));
    for (const char* side : {"entity_row_verifications", "connector_row_origins", "view_row_bookmarks"})
      tx.exec(std::string("DELETE FROM ") + side + " WHERE row_id IN (" + ids + ")", params);
    if (type.table_name)
      return static_cast<std::uint64_t>(
          tx.exec("DELETE FROM " + pg::quote_ident(*type.table_name) + " WHERE user_id = $1",
                  {pg::uuid(user_id)})
              .rows_affected());
    return static_cast<std::uint64_t>(
        tx.exec("DELETE FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2",
                {pg::uuid(type.entity_type_id), pg::uuid(user_id)})
            .rows_affected());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

namespace {

bool lacks_value(const bj::object& data, const std::string& name) {
  const auto* v = data.if_contains(name);
  return !v || v->is_null();
}

}  // namespace

std::uint64_t backfill_auto_increment_columns(pg::Pool& pool, const std::vector<FieldDefinition>& fields,
                                              const Uuid& user_id, const Uuid& entity_type_id) {
  std::vector<const FieldDefinition*> numbered;
  for (const auto& f : fields)
    if (f.field_type == models::orchestration::FieldType::AutoIncrement) numbered.push_back(&f);
  if (numbered.empty()) return 0;
  return in_transaction(pool, [&](pg::Transaction& tx) -> std::uint64_t {
    tx.hold_key(entity_type_service::type_key(entity_type_id));
    const auto type = entity_type_service::get_entity_type(tx, entity_type_id, user_id);
    lock_numbering(tx, entity_type_id);
    std::uint64_t updates = 0;
    if (type.table_name) {
      const auto table = pg::quote_ident(*type.table_name);
      for (const auto* f : numbered) {
        if (f->default_column.value_or(false)) continue;  // no column of its own
        const std::string column = pg::quote_ident(ddl_builder::sanitize_column_name(f->name));
        const std::int64_t start = start_at(*f);
        try {
          std::int64_t next = std::max(
              start,
              tx.exec("SELECT COALESCE(MAX(" + column + "), $1 - 1) + 1 FROM " + table, {pg::int8(start)})
                  .one()
                  .get<std::int64_t>(0));
          for (auto row : tx.exec("SELECT row_id FROM " + table + " WHERE user_id = $1 AND " + column +
                                      " IS NULL ORDER BY created_at ASC",
                                  {pg::uuid(user_id)})) {
            // Only where the column is still empty: a value written meanwhile stays.
            if (tx.exec("UPDATE " + table + " SET " + column + " = $1 WHERE row_id = $2 AND " + column +
                            " IS NULL",
                        {pg::int8(next), pg::uuid(row.get<Uuid>(0))})
                    .rows_affected() == 0)
              continue;
            ++next;
            ++updates;
          }
        } catch (const pg::Error& e) {
          throw AppError::internal("Native UPDATE failed on " + *type.table_name + ": " + e.what());
        }
      }
      return updates;
    }
    try {
      std::string sql = "SELECT ";
      sql += kSharedColumns;
      // Read under row locks: a write to another member of a row cannot land between this read
      // and the number's write, and the write sets the one member only.
      sql +=
          " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 ORDER BY created_at ASC "
          "FOR UPDATE";
      std::vector<CustomEntityRow> stored;
      for (auto row : tx.exec(sql, {pg::uuid(entity_type_id), pg::uuid(user_id)}))
        stored.push_back(CustomEntityRow::from_row(row));
      for (const auto* f : numbered) {
        std::int64_t next = start_at(*f);
        for (const auto& row : stored) {
          const auto* object = row.data.if_object();
          const auto* v = object ? object->if_contains(f->name) : nullptr;
          if (v && v->is_int64() && v->get_int64() >= next) next = v->get_int64() + 1;
          if (v && v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX) &&
              static_cast<std::int64_t>(v->get_uint64()) >= next)
            next = static_cast<std::int64_t>(v->get_uint64()) + 1;
        }
        for (auto& row : stored) {
          auto* object = row.data.if_object();
          if (!object || !lacks_value(*object, f->name)) continue;
          (*object)[f->name] = next;
          tx.exec(
              "UPDATE custom_entity_rows SET data = jsonb_set(data, ARRAY[$1::text], to_jsonb($2::bigint)) "
              "WHERE row_id = $3 AND user_id = $4",
              {pg::text(f->name), pg::int8(next), pg::uuid(row.row_id), pg::uuid(user_id)});
          ++next;
          ++updates;
        }
      }
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    return updates;
  });
}

// ---- Paging ------------------------------------------------------------------------------------

bool page_has_more(std::int64_t offset, std::int64_t limit, std::int64_t total) {
  // offset + limit < total, asked as limit < total - offset, which cannot overflow once offset
  // lies between 0 and total.
  if (offset >= total) return false;
  return limit < total - offset;
}

PaginatedEntityRowResponse list_entity_rows_paginated(pg::Pool& pool, const Uuid& user_id,
                                                      const Uuid& entity_type_id,
                                                      const RowPageRequest& page) {
  const auto type = entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
  PaginatedEntityRowResponse out;
  out.limit = std::clamp<std::int64_t>(page.limit.value_or(20), 1, 500);
  out.offset = std::max<std::int64_t>(page.offset.value_or(0), 0);
  if (type.table_name) {
    auto rows = query_builder::select_all_paginated(pool, *type.table_name, type.entity_type_id,
                                                    field_definitions_or_empty(type.field_definitions),
                                                    user_id, out.limit, out.offset);
    out.data = std::move(rows.rows);
    out.total_count = rows.total_count;
  } else {
    try {
      out.total_count =
          pool.exec("SELECT COUNT(*) FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2",
                    {pg::uuid(entity_type_id), pg::uuid(user_id)})
              .one()
              .get<std::int64_t>(0);
      std::string sql = "SELECT ";
      sql += kSharedColumns;
      sql +=
          " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 ORDER BY created_at DESC "
          "LIMIT $3 OFFSET $4";
      for (auto row : pool.exec(
               sql, {pg::uuid(entity_type_id), pg::uuid(user_id), pg::int8(out.limit), pg::int8(out.offset)}))
        out.data.push_back(CustomEntityRow::from_row(row));
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }
  out.has_more = page_has_more(out.offset, out.limit, out.total_count);
  return out;
}

// ---- Search ------------------------------------------------------------------------------------

std::string unicode_lower(std::string_view text) {
  auto u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// The user fields of `data` (not the system columns) whose value holds the query.
std::vector<std::string> matching_fields(const bj::value& data, const std::string& lowered_query,
                                         const std::vector<query_builder::FieldColumn>& user_fields) {
  std::vector<std::string> out;
  const auto* object = data.if_object();
  if (!object) return out;
  for (const auto& m : *object) {
    if (std::none_of(user_fields.begin(), user_fields.end(),
                     [&](const query_builder::FieldColumn& f) { return f.field_name == m.key(); }))
      continue;
    const std::string text =
        m.value().is_string() ? std::string(m.value().get_string()) : platform::json::to_string(m.value());
    if (unicode_lower(text).find(lowered_query) != std::string::npos) out.emplace_back(m.key());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool listed(const std::optional<std::vector<Uuid>>& ids, const Uuid& id) {
  return std::find(ids->begin(), ids->end(), id) != ids->end();
}

// The ILIKE pattern of "contains `query`": its own %, _ and \ match themselves.
std::string contains_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// The condition that one of the user fields of a row holds the pattern bound as `$n`: the columns
// of a native table, the members of a shared row's data. The system columns (user_id, the row's
// times, uid) never match. An empty query matches every row.
std::string user_field_match(const std::optional<std::string>& table,
                             const std::vector<query_builder::FieldColumn>& user_fields,
                             std::string_view query, int pattern_param, int names_param) {
  if (query.empty()) return "true";
  const std::string pattern = "$" + std::to_string(pattern_param);
  if (!table)
    return "EXISTS (SELECT 1 FROM jsonb_each_text(CASE WHEN jsonb_typeof(data) = 'object' THEN data ELSE "
           "'{}' END) AS f(key, value) WHERE f.key = ANY($" +
           std::to_string(names_param) + ") AND f.value ILIKE " + pattern + " ESCAPE '\\')";
  std::string any;
  for (const auto& f : user_fields)
    any +=
        (any.empty() ? "" : " OR ") + pg::quote_ident(f.column) + "::text ILIKE " + pattern + " ESCAPE '\\'";
  return any.empty() ? "false" : "(" + any + ")";
}

std::vector<std::string> field_names_of(const std::vector<query_builder::FieldColumn>& user_fields) {
  std::vector<std::string> out;
  for (const auto& f : user_fields) out.push_back(f.field_name);
  return out;
}

}  // namespace

std::vector<GlobalSearchResult> search_across_entities(
    pg::Pool& pool, const Uuid& user_id, std::string_view query,
    const std::optional<std::vector<Uuid>>& entity_type_ids,
    const std::optional<std::vector<Uuid>>& group_ids, std::uint64_t limit, std::uint64_t offset,
    std::int64_t* total_matches) {
  if (total_matches) *total_matches = 0;
  auto types = entity_type_service::list_entity_types(pool, user_id).data;
  std::erase_if(types, [&](const models::orchestration::CustomEntityType& t) {
    if (group_ids && !group_ids->empty() && (!t.group_id || !listed(group_ids, *t.group_id))) return true;
    return entity_type_ids && !entity_type_ids->empty() && !listed(entity_type_ids, t.entity_type_id);
  });
  std::vector<GlobalSearchResult> hits;
  if (types.empty() || (limit == 0 && !total_matches)) return hits;

  std::map<Uuid, std::string> group_names;
  if (std::any_of(types.begin(), types.end(), [](const auto& t) { return t.group_id.has_value(); })) {
    try {
      for (auto row :
           pool.exec("SELECT group_id, name FROM entity_groups WHERE user_id = $1", {pg::uuid(user_id)}))
        group_names[row.get<Uuid>(0)] = row.get<std::string>(1);
    } catch (const pg::Error&) {
      group_names.clear();
    }
  }
  const std::string lowered = unicode_lower(query);
  // Each type needs at most its first offset + limit rows: the merged first offset + limit come
  // from them.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const bool bounded = limit < kMax && offset < kMax - limit;
  const std::string row_limit = bounded ? " LIMIT " + std::to_string(offset + limit) : "";

  const std::string pattern = contains_pattern(query);
  for (const auto& type : types) {
    const auto fields = field_definitions_or_empty(type.field_definitions);
    const auto user_fields = query_builder::field_name_map(fields);
    std::optional<std::string> group_name;
    if (type.group_id)
      if (auto it = group_names.find(*type.group_id); it != group_names.end()) group_name = it->second;
    std::vector<CustomEntityRow> found;
    try {
      if (type.table_name) {
        const auto table = pg::quote_ident(*type.table_name);
        const std::string match = user_field_match(type.table_name, user_fields, query, 2, 0);
        // The count of every match of the type, before any paging.
        if (total_matches)
          *total_matches += pool.exec("SELECT COUNT(*) FROM " + table + " WHERE user_id = $1 AND " + match,
                                      {pg::uuid(user_id), pg::text(pattern)})
                                .one()
                                .get<std::int64_t>(0);
        if (limit == 0) continue;
        const auto result = pool.exec("SELECT * FROM " + table + " WHERE user_id = $1 AND " + match +
                                          " ORDER BY created_at DESC, row_id" + row_limit,
                                      {pg::uuid(user_id), pg::text(pattern)});
        if (!result.empty()) {
          const query_builder::RowDecoder decoder(result[0], fields);
          for (auto row : result) {
            try {
              found.push_back(decoder.entity_row(row, type.entity_type_id));
            } catch (const AppError&) {
              // a row whose system columns do not read is left out
            }
          }
        }
      } else {
        const std::string match = user_field_match(std::nullopt, user_fields, query, 3, 4);
        const std::vector<pg::Param> params{pg::uuid(type.entity_type_id), pg::uuid(user_id),
                                            pg::text(pattern), pg::text_array(field_names_of(user_fields))};
        const std::string where =
            " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 AND " + match;
        if (total_matches)
          *total_matches += pool.exec("SELECT COUNT(*)" + where, params).one().get<std::int64_t>(0);
        if (limit == 0) continue;
        std::string sql = "SELECT ";
        sql += kSharedColumns;
        sql += where + " ORDER BY created_at DESC, row_id" + row_limit;
        for (auto row : pool.exec(sql, params)) found.push_back(CustomEntityRow::from_row(row));
      }
    } catch (const pg::Error&) {
      continue;  // a type whose statement fails (its table dropped, say) gives no hits
    }
    for (auto& row : found) {
      GlobalSearchResult hit;
      hit.row_id = row.row_id;
      hit.entity_type_id = type.entity_type_id;
      hit.entity_type_name = type.name;
      hit.group_name = group_name;
      hit.matching_fields = matching_fields(row.data, lowered, user_fields);
      hit.data = std::move(row.data);
      hit.created_at = row.created_at;
      hit.updated_at = row.updated_at;
      hits.push_back(std::move(hit));
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const GlobalSearchResult& a, const GlobalSearchResult& b) {
    return a.created_at > b.created_at;
  });
  if (offset >= hits.size()) return {};
  hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(offset));
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

// ---- Default backfill, history -------------------------------------------------------------

std::uint64_t backfill_default_columns(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  const auto type = entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
  std::vector<std::string> defaults;
  for (const auto& f : field_definitions_or_empty(type.field_definitions))
    if (f.default_column.value_or(false)) defaults.push_back(f.name);

  std::uint64_t updates = 0;
  if (!defaults.empty()) {
    updates = in_transaction(pool, [&](pg::Transaction& tx) -> std::uint64_t {
      // The type's rows are all rewritten: row writes of the type wait for its key, not on rows.
      tx.hold_key(entity_type_service::type_key(entity_type_id));
      const std::string now = now_text();
      std::uint64_t written = 0;
      try {
        for (auto row : tx.exec("SELECT row_id, data, created_at FROM custom_entity_rows "
                                "WHERE entity_type_id = $1 AND user_id = $2 FOR UPDATE",
                                {pg::uuid(entity_type_id), pg::uuid(user_id)})) {
          auto data = platform::json::parse_value(row.raw(row.column("data")));
          if (!data.is_object()) continue;
          auto& object = data.as_object();
          bool changed = false;
          for (const auto& name : defaults) {
            const auto* held = object.if_contains(name);
            if (held && !held->is_null()) continue;
            changed = true;
            if (name == "created_at")
              object[name] =
                  models::orchestration::metadata_time_text(row.get<platform::Timestamp>("created_at"));
            else if (name == "updated_at")
              object[name] = now;
            else if (name == "uid")
              object[name] = Uuid::v4().str();
          }
          if (!changed) continue;
          tx.exec("UPDATE custom_entity_rows SET data = $1 WHERE row_id = $2 AND user_id = $3",
                  {pg::jsonb(bj::serialize(data)), pg::uuid(row.get<Uuid>("row_id")), pg::uuid(user_id)});
          ++written;
        }
      } catch (const pg::Error& e) {
        throw AppError::database(e);
      }
      return written;
    });
  }

  const auto again = entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
  std::vector<FieldDefinition> fields;
  try {
    fields = models::orchestration::read_field_definitions(again.field_definitions);
  } catch (const std::exception&) {
    return updates;
  }
  return updates + backfill_auto_increment_columns(pool, fields, user_id, entity_type_id);
}

std::vector<RowChangeHistory> get_row_history(pg::Pool& pool, const Uuid& row_id, const Uuid& user_id) {
  try {
    std::vector<RowChangeHistory> entries;
    for (auto row : pool.exec("SELECT history_id, entity_row_id, entity_type_id, user_id, change_type, "
                              "changed_fields, source, source_id, sync_status, near_conflict, created_at "
                              "FROM entity_row_change_history WHERE entity_row_id = $1 AND user_id = $2 "
                              "ORDER BY created_at DESC LIMIT 100",
                              {pg::uuid(row_id), pg::uuid(user_id)}))
      entries.push_back(RowChangeHistory::from_row(row));
    return entries;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::entity_row_service
