/*
 * Adds new values written to select fields to those fields' option lists. Candidates are first
 * gathered from the row data and the caller's field list without touching the database, so a row
 * with nothing new costs no statement. Otherwise a transaction locks the type row, checks the
 * candidates again against the stored list, writes the grown list and drops the value checks of
 * the touched columns. The history entry follows the commit, on the pool.
 */
#include "services/entities/entity_type_options.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_service.hpp"

namespace zarvo_backend::services::entity_type_service {

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
using error::AppError;
using models::orchestration::FieldType;

bool takes_part(const FieldDefinition& field) {
  // An absent flag counts as false, so a field must opt in.
  return field.field_type == FieldType::Select && field.allow_new_options.value_or(false);
}

bool has_option(const std::optional<std::vector<std::string>>& options, std::string_view value) {
  return options && std::find(options->begin(), options->end(), value) != options->end();
}

std::string_view trimmed(std::string_view text) {
  // Row data built in memory may carry bytes that are not UTF-8; those are compared untrimmed.
  if (!platform::text::is_valid_utf8(text)) return text;
  return platform::text::trim(text);
}

struct Candidate {
  std::string field_name;
  std::string value;
};

// Filters against the caller's field list, which may be older than the stored one; the locked pass
// decides what is really new. Values that are missing or not strings are skipped.
std::vector<Candidate> collect_candidates(const std::vector<FieldDefinition>& fields,
                                          const bj::object& data) {
  std::vector<Candidate> out;
  for (const auto& field : fields) {
    if (!takes_part(field)) continue;
    const auto it = data.find(field.name);
    if (it == data.end() || !it->value().is_string()) continue;
    const std::string_view value = trimmed(it->value().get_string());
    if (value.empty() || has_option(field.options, value)) continue;
    out.push_back({field.name, std::string(value)});
  }
  return out;
}

}  // namespace

void absorb_new_select_options(pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& entity_type_id,
                               const std::vector<FieldDefinition>& fields, const bj::value& row_data) {
  if (!row_data.is_object() || fields.empty()) return;
  const auto candidates = collect_candidates(fields, row_data.get_object());
  if (candidates.empty()) return;

  // The list is read and written back on the locked type row, so a concurrent change of it (a
  // field added, another absorption) waits instead of being written over.
  bj::value list;
  try {
    auto tx = pool.begin();
    const CustomEntityType type = lock_entity_type(tx, entity_type_id, user_id);
    auto fresh = models::orchestration::field_definitions_or_empty(type.field_definitions);
    // Returning before the commit abandons the transaction and releases the row lock.
    if (fresh.empty()) return;

    std::vector<std::string> touched_columns;
    bool changed = false;
    for (auto& field : fresh) {
      if (!takes_part(field)) continue;
      // Creating the empty list does not set `changed`, so it is stored only when some field also
      // gains a value.
      if (!field.options) field.options.emplace();
      for (const auto& candidate : candidates) {
        // Matching is by name, so a candidate whose field was renamed or removed meanwhile is
        // dropped. With candidate "Blue", a stored ["Red"] becomes ["Red", "Blue"], while ["Red",
        // "Blue"] stays as it is.
        if (candidate.field_name != field.name || has_option(field.options, candidate.value)) continue;
        field.options->push_back(candidate.value);
        std::string column = ddl_builder::sanitize_column_name(field.name);
        if (std::find(touched_columns.begin(), touched_columns.end(), column) == touched_columns.end())
          touched_columns.push_back(std::move(column));
        changed = true;
      }
    }
    if (!changed) return;

    std::string list_text;
    try {
      // `list` is declared outside the transaction's scope because the history entry needs it
      // after the commit.
      list = models::orchestration::write_field_definitions(fresh);
      list_text = bj::serialize(list);
    } catch (const std::exception& e) {
      throw AppError::internal(std::string("serialize field_definitions: ") + e.what());
    }
    tx.exec(
        "UPDATE custom_entity_types SET field_definitions = $1 WHERE entity_type_id = $2 AND user_id = $3",
        {pg::jsonb(list_text), pg::uuid(entity_type_id), pg::uuid(user_id)});

    if (type.table_name) {
      for (const auto& column : touched_columns) {
        try {
          // PostgreSQL aborts a whole transaction on a failed statement; the savepoint confines a
          // refused drop to its own column, so the list update can still commit.
          tx.savepoint([&] { drop_value_list_checks(tx, *type.table_name, column); });
        } catch (const pg::Error&) {
          // The column then keeps its value list; the option list is stored all the same.
        }
      }
    }
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  try {
    bj::object change;
    change["field_definitions"] = std::move(list);
    log_entity_type_change(pool, entity_type_id, user_id, "update", change);
  } catch (const std::exception&) {
    // A history entry that cannot be written does not undo the change it records.
  }
}

}  // namespace zarvo_backend::services::entity_type_service
