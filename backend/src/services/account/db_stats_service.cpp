/*
 * Gathers storage figures for one user by listing the user's entity types and then measuring each
 * of them. A type with a table of its own is measured there, and one without is measured by its
 * share of the common `custom_entity_rows` table. The listing must succeed, while the later
 * measurements fall back to 0, so one broken table does not cost the user the whole report. Totals
 * are added up from the per-type figures, after these are sorted by size.
 */
#include "services/account/db_stats_service.hpp"

#include <algorithm>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::services::db_stats_service {

namespace pg = platform::pg;

ZARVO_JSON_RECORD_IMPL(TableStat)
ZARVO_JSON_RECORD_IMPL(DatabaseStats)

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::db_stats_service";

// A count that may fail: failures count as 0.
std::int64_t count_or_zero(pg::Pool& pool, const std::string& sql, std::initializer_list<pg::Param> params) {
  try {
    // A missing row or a value that does not convert is caught here as well, since the handler
    // takes any `std::exception` and not just database errors.
    return pool.exec(sql, params).one().get<std::int64_t>(0);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// A table name cannot be bound as a statement parameter, so it has to be checked before it is
// concatenated. "et_0a1B2c3d" passes with 3 + 8 = 11 characters; "et_0a1b2c3" has 10 and fails.
// The length test comes first, which also makes `begin() + 3` valid.
bool is_safe_native_table_name(std::string_view name) {
  if (name.size() != 11 || !name.starts_with("et_")) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

DatabaseStats get_database_stats(pg::Pool& pool, const platform::Uuid& user_id) {
  DatabaseStats stats;
  struct Listing {
    platform::Uuid entity_type_id;
    std::string name;
    std::optional<std::string> table_name;
  };
  // The types are copied out first so that the measuring below runs outside this `try`, where a
  // failure no longer aborts the report.
  std::vector<Listing> listing;
  try {
    stats.entity_type_count =
        pool.exec("SELECT COUNT(*)::bigint FROM custom_entity_types WHERE user_id = $1", {pg::uuid(user_id)})
            .one()
            .get<std::int64_t>(0);
    for (auto row : pool.exec("SELECT entity_type_id, name, table_name\n         FROM custom_entity_types\n"
                              "         WHERE user_id = $1",
                              {pg::uuid(user_id)}))
      listing.push_back({row.get<platform::Uuid>("entity_type_id"), row.get<std::string>("name"),
                         row.get<std::optional<std::string>>("table_name")});
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }

  for (const auto& entry : listing) {
    // Starts at zero, so a type whose table name is rejected still appears in the result, with 0
    // rows and 0 bytes.
    TableStat stat{entry.name, 0, 0};
    if (entry.table_name && is_safe_native_table_name(*entry.table_name)) {
      // The check above is what keeps anything but "et_<hex>" out of these texts.
      stat.row_count =
          count_or_zero(pool, "SELECT COUNT(*)::bigint FROM " + *entry.table_name + " WHERE user_id = $1",
                        {pg::uuid(user_id)});
      // This size is that of the whole relation with its indexes and TOAST data, whereas the row
      // count above is limited to the user.
      stat.data_size_bytes = count_or_zero(
          pool, "SELECT COALESCE(pg_total_relation_size('" + *entry.table_name + "'), 0)::bigint", {});
    } else if (entry.table_name) {
      platform::log::warn(kTarget, "Skipping row count for unexpected table_name: {}", *entry.table_name);
    } else {
      stat.row_count = count_or_zero(pool,
                                     "SELECT COUNT(*)::bigint FROM custom_entity_rows\n"
                                     "                 WHERE entity_type_id = $1 AND user_id = $2",
                                     {pg::uuid(entry.entity_type_id), pg::uuid(user_id)});
      // SUM over no rows yields NULL, hence the COALESCE. Only the `data` and `row_id` values are
      // added up, without indexes or row overhead.
      stat.data_size_bytes =
          count_or_zero(pool,
                        "SELECT COALESCE(SUM(pg_column_size(data) + pg_column_size(row_id)), 0)::bigint\n"
                        "                 FROM custom_entity_rows\n"
                        "                 WHERE entity_type_id = $1 AND user_id = $2",
                        {pg::uuid(entry.entity_type_id), pg::uuid(user_id)});
    }
    stats.tables.push_back(std::move(stat));
  }
  // Largest first. Types of equal size keep their listing order, which the query itself leaves
  // unspecified.
  std::stable_sort(stats.tables.begin(), stats.tables.end(), [](const TableStat& a, const TableStat& b) {
    return a.data_size_bytes > b.data_size_bytes;
  });
  // Summed from the entries, so the totals agree with the list: row counts of 3, 0 (failed) and 5
  // give 8.
  for (const auto& t : stats.tables) {
    stats.total_rows += t.row_count;
    stats.total_data_size_bytes += t.data_size_bytes;
  }
  stats.agent_conversations = count_or_zero(
      pool, "SELECT COUNT(*)::bigint FROM agent_sessions WHERE user_id = $1", {pg::uuid(user_id)});
  stats.agent_workflows = count_or_zero(
      pool, "SELECT COUNT(*)::bigint FROM agent_workflows WHERE user_id = $1", {pg::uuid(user_id)});
  return stats;
}

}  // namespace zarvo_backend::services::db_stats_service
