#pragma once
// How much a user has stored: entity types, their rows and bytes, conversations and
// recorded workflows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/json.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::db_stats_service {

struct TableStat {
  std::string table_name;  // the entity type's name
  std::int64_t row_count = 0;
  std::int64_t data_size_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(TableStat, (), (table_name, row_count, data_size_bytes))
ZARVO_JSON_RECORD(TableStat)

struct DatabaseStats {
  std::int64_t entity_type_count = 0;
  std::int64_t total_rows = 0;
  std::int64_t total_data_size_bytes = 0;
  std::int64_t agent_conversations = 0;
  std::int64_t agent_workflows = 0;
  std::vector<TableStat> tables;
};
BOOST_DESCRIBE_STRUCT(DatabaseStats, (),
                      (entity_type_count, total_rows, total_data_size_bytes, agent_conversations,
                       agent_workflows, tables))
ZARVO_JSON_RECORD(DatabaseStats)

// "et_" and eight hexadecimal digits: the only names of native tables put into SQL.
bool is_safe_native_table_name(std::string_view name);

// Throws AppError (Database) when the first two statements fail; later failures count 0.
DatabaseStats get_database_stats(platform::pg::Pool& pool, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::db_stats_service
