/*
 * Turns rows read by a model into proposed creates and updates by comparing normalised text of
 * their key fields with that of stored rows. The flow is: choose the key fields, index the stored
 * keys, assign each model row to a stored row or to none, load the data of the matched rows, then
 * keep only the fields that differ. Stored and proposed values have to pass through the same
 * comparison and key-building helpers, or equal rows would stop matching. Assigning and proposing
 * work purely on memory; only reading the index and the matched rows touches the database. Nothing
 * is written here.
 */
#include "services/ingest/structured/extraction_stage_three.hpp"

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/query_builder.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zarvo_backend::services::extraction_stage_three {

using error::AppError;

namespace bj = boost::json;
namespace pg = platform::pg;
namespace model = models::orchestration;
using platform::Uuid;

std::optional<std::string> value_as_comparable(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* s = value->if_string()) {
    const std::string_view raw(s->data(), s->size());
    // A string that is not valid UTF-8 cannot reach here from a JSON parser; keep it whole.
    const std::string_view text = platform::text::is_valid_utf8(raw) ? platform::text::trim(raw) : raw;
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  // Numbers keep their JSON form here, which is why field_comparable normalises the number kinds
  // before calling this.
  return platform::json::to_string(*value);
}

std::optional<std::string> value_as_comparable(const std::optional<boost::json::value>& value) {
  return value_as_comparable(value ? &*value : nullptr);
}

namespace {

// The comparable text of a stored jsonb value as the server prints it; none for SQL NULL.
std::optional<std::string> comparable_of_jsonb(const pg::Row& row, int column, const FieldKinds& kinds,
                                               std::string_view name) {
  // SQL NULL means the row's data lacks the field; a stored JSON null passes this test, parses to
  // null and also ends as none.
  if (row.is_null(column)) return std::nullopt;
  const std::string_view text = row.raw(column);
  boost::system::error_code ec;
  const bj::value value = bj::parse(text, ec);
  // Text the parser refuses still takes part in matching, as its raw form.
  if (ec) return std::string(text);
  return field_comparable(&value, kinds, name);
}

bool is_number_kind(model::FieldType type) {
  using T = model::FieldType;
  return type == T::Number || type == T::Integer || type == T::Decimal || type == T::Currency ||
         type == T::Percentage || type == T::Rating;
}

// The value of a finite JSON number, or of a text that reads wholly as one.
std::optional<double> number_of(const bj::value& value) {
  if (value.is_number()) return value.to_number<double>();
  const auto* s = value.if_string();
  if (!s) return std::nullopt;
  const std::string text(platform::text::trim(std::string_view(s->data(), s->size())));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The end check rejects trailing text; the finite check rejects words such as "inf" and "nan",
  // which strtod accepts, and overflow such as "1e999".
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// A whole number within the exact range of a double as an integer, anything else as a double.
bj::value normal_number(double d) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // The bound also keeps the cast to int64 defined. 5.0 becomes the integer 5, and -0.0 becomes 0,
  // so both print like their plain integer forms.
  if (std::floor(d) == d && std::fabs(d) <= kExact) return bj::value(static_cast<std::int64_t>(d));
  return bj::value(d);
}

// Shared by every key builder in this file, so model keys and stored keys have the same layout.
// The parts "ab", "c" give "2:ab1:c", while "a", "bc" give "1:a2:bc".
void add_key_part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

}  // namespace

std::string join_key(const std::vector<std::string>& parts) {
  std::string key;
  for (const auto& part : parts) add_key_part(key, part);
  return key;
}

FieldKinds field_kinds(const std::vector<model::FieldDefinition>& fields) {
  FieldKinds kinds;
  // emplace keeps the first definition if a name occurs twice.
  for (const auto& f : fields) kinds.emplace(f.name, f.field_type);
  return kinds;
}

std::optional<std::string> field_comparable(const bj::value* value, const FieldKinds& kinds,
                                            std::string_view name) {
  if (value == nullptr) return std::nullopt;
  const auto kind = kinds.find(std::string(name));
  // A name without a known kind falls back to plain comparison, so an empty kinds map turns number
  // handling off.
  if (kind == kinds.end() || !is_number_kind(kind->second)) return value_as_comparable(value);
  auto number = number_of(*value);
  if (!number) return value_as_comparable(value);
  const bj::value normal = normal_number(*number);
  return value_as_comparable(&normal);
}

std::optional<std::string> key_of(const std::vector<std::string>& key_fields, const bj::object& values,
                                  const FieldKinds& kinds) {
  if (key_fields.empty()) return std::nullopt;
  std::string key;
  for (const auto& field : key_fields) {
    auto part = field_comparable(values.if_contains(field), kinds, field);
    // One missing part drops the whole key; a partial key could match rows that differ in the
    // missing field.
    if (!part) return std::nullopt;
    add_key_part(key, *part);
  }
  return key;
}

// The parts must come in the order of the key fields given to key_of, since the key text depends
// on order.
void add_stored_key(KeyIndex& index, const std::vector<std::optional<std::string>>& parts,
                    const Uuid& row_id) {
  std::string key;
  for (const auto& part : parts) {
    if (!part) return;  // a stored row without a full key can never be matched
    add_key_part(key, *part);
  }
  auto [it, inserted] = index.try_emplace(std::move(key), row_id);
  // Once reset, an entry stays none: with rows A, B and C on one key, B clears A, and C differs
  // from none and clears it again. Adding the same row twice changes nothing.
  if (!inserted && it->second != row_id) it->second.reset();
}

// Names that are no longer fields, and repeats, are dropped without an error, so the key ["sku",
// "gone", "sku"] is matched on "sku" alone. An empty result makes every model row a create.
std::vector<std::string> usable_key_fields(const model::CustomEntityType& type,
                                           const std::vector<model::FieldDefinition>& fields) {
  std::vector<std::string> out;
  if (!type.match_key_fields) return out;
  for (const auto& name : *type.match_key_fields) {
    const bool known =
        std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.name == name; });
    if (known && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

KeyIndex read_key_index(pg::Pool& pool, const Uuid& user_id, const model::CustomEntityType& type,
                        const std::vector<model::FieldDefinition>& fields,
                        const std::vector<std::string>& key_fields) {
  KeyIndex index;
  if (key_fields.empty()) return index;
  const auto kinds = field_kinds(fields);
  // Reused for every stored row; each pass overwrites all slots, so no value carries over from the
  // row before.
  std::vector<std::optional<std::string>> parts(key_fields.size());
  if (type.table_name) {
    // A native table: one column per field (default columns have none and are no key).
    std::vector<services::query_builder::FieldColumn> columns;
    const auto map = services::query_builder::field_name_map(fields);
    for (const auto& name : key_fields) {
      auto it = std::find_if(map.begin(), map.end(), [&](const auto& c) { return c.field_name == name; });
      // A key field without a column leaves the index empty, so every model row then becomes a
      // create rather than being matched on part of the key.
      if (it == map.end()) return index;
      columns.push_back(*it);
    }
    std::string sql = "SELECT row_id";
    // Columns are selected in key field order, which keeps the parts aligned with key_of.
    for (const auto& c : columns) sql += ", " + pg::quote_ident(c.column);
    sql += " FROM " + *type.table_name + " WHERE user_id = $1";
    pg::Result result;
    try {
      result = pool.exec(sql, {pg::uuid(user_id)});
    } catch (const pg::Error& e) {
      throw query_builder::native_failure("SELECT", *type.table_name, e);
    }
    index.reserve(static_cast<std::size_t>(result.size()));
    for (auto row : result) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto value = services::query_builder::extract_column_value(
            row, columns[i].column, columns[i].field_type, columns[i].is_reference);
        parts[i] = field_comparable(&value, kinds, columns[i].field_name);
      }
      add_stored_key(index, parts, row.get<Uuid>(0));
    }
    return index;
  }
  std::string sql = "SELECT row_id";
  std::vector<pg::Param> params{pg::uuid(type.entity_type_id), pg::uuid(user_id)};
  for (const auto& name : key_fields) {
    // Field names travel as parameters, not as SQL text. The first two slots are taken, so the
    // first key field becomes $3.
    params.push_back(pg::text(name));
    sql += ", data -> $" + std::to_string(params.size());
  }
  sql += " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2";
  pg::Result result;
  try {
    result = pool.exec(sql, params);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  index.reserve(static_cast<std::size_t>(result.size()));
  for (auto row : result) {
    // Column 0 is row_id, hence the shift by one.
    for (std::size_t i = 0; i < key_fields.size(); ++i)
      parts[i] = comparable_of_jsonb(row, static_cast<int>(i) + 1, kinds, key_fields[i]);
    add_stored_key(index, parts, row.get<Uuid>(0));
  }
  return index;
}

Assigned assign_rows(std::vector<ModelRow> rows, const std::vector<std::string>& key_fields,
                     const KeyIndex& index, const FieldKinds& kinds) {
  Assigned out;
  out.rows.reserve(rows.size());
  // Where each key's row went in `out.rows`.
  std::unordered_map<std::string, std::size_t> placed;
  for (auto& row : rows) {
    // The key is taken before the row is moved into the result, because the move empties its
    // values.
    auto key = key_of(key_fields, row.values, kinds);
    if (!key) {
      out.rows.push_back({std::move(row), std::nullopt});
      continue;
    }
    std::optional<Uuid> row_id;
    if (auto it = index.find(*key); it != index.end()) {
      // A key present with no row id is ambiguous, unlike an absent key, which leaves row_id empty
      // and leads to a create.
      if (!it->second) {
        ++out.ambiguous;
        continue;
      }
      row_id = it->second;
    }
    // Records the index the row is about to get, so this has to run before the push_back.
    auto [at, first] = placed.try_emplace(*key, out.rows.size());
    if (first) {
      out.rows.push_back({std::move(row), row_id});
      continue;
    }
    auto& earlier = out.rows[at->second].row;
    // Fields the later row lacks keep their earlier value: {sku: 1, name: "A"} followed by {sku:
    // 1, price: 5} gives one row holding all three.
    for (auto& [name, value] : row.values) earlier.values[name] = std::move(value);
    for (auto& [name, value] : row.confidence) earlier.confidence[name] = std::move(value);
    ++out.merged;
  }
  if (out.ambiguous)
    out.warnings.push_back(std::to_string(out.ambiguous) +
                           " row(s) skipped: their key matches more than one stored row");
  if (out.merged)
    out.warnings.push_back(std::to_string(out.merged) + " row(s) merged into an earlier row of the same key");
  return out;
}

Matched propose_changes(Assigned assigned, const std::unordered_map<Uuid, bj::value>& stored,
                        const FieldKinds& kinds) {
  Matched out;
  out.merged = assigned.merged;
  out.ambiguous = assigned.ambiguous;
  out.warnings = std::move(assigned.warnings);
  out.proposals.reserve(assigned.rows.size());
  for (auto& keyed : assigned.rows) {
    if (!keyed.row_id) {
      out.proposals.push_back(
          {"create", std::nullopt, std::move(keyed.row.values), std::move(keyed.row.confidence)});
      continue;
    }
    auto it = stored.find(*keyed.row_id);
    // Falling back to a create here would bring back a row that was just deleted, so it is only
    // counted.
    if (it == stored.end()) {
      ++out.vanished;
      continue;
    }
    // Stored data that is not an object counts as having no fields, so each proposed value with
    // comparable text is a change.
    const bj::object* present = it->second.if_object();
    Proposal change{"update", keyed.row_id, {}, {}};
    for (auto& [name, value] : keyed.row.values) {
      const bj::value* old = present ? present->if_contains(name) : nullptr;
      // Two values without comparable text are equal, so a proposed null or blank string against
      // an absent field is no change. For a number field, "5.00" against a stored 5 is none
      // either.
      if (field_comparable(&value, kinds, name) == field_comparable(old, kinds, name)) continue;
      if (const auto* c = keyed.row.confidence.if_contains(name)) change.confidence[name] = *c;
      // Moved only after the comparison, which still needs the value.
      change.values[name] = std::move(value);
    }
    if (change.values.empty()) {
      ++out.unchanged;
      continue;
    }
    out.proposals.push_back(std::move(change));
  }
  if (out.vanished)
    out.warnings.push_back(std::to_string(out.vanished) +
                           " row(s) skipped: their stored row was deleted meanwhile");
  return out;
}

Matched match_model_rows(pg::Pool& pool, const Uuid& user_id, const model::CustomEntityType& type,
                         std::vector<ModelRow> rows) {
  const auto fields = model::field_definitions_or_empty(type.field_definitions);
  const auto key_fields = usable_key_fields(type, fields);
  const auto index = read_key_index(pool, user_id, type, fields, key_fields);
  const auto kinds = field_kinds(fields);
  auto assigned = assign_rows(std::move(rows), key_fields, index, kinds);
  // Each id occurs once, since a stored row has one key and assign_rows merges model rows sharing
  // a key.
  std::vector<Uuid> matched;
  for (const auto& keyed : assigned.rows)
    if (keyed.row_id) matched.push_back(*keyed.row_id);
  auto stored = entity_row_service::row_data_of_type(pool, user_id, type.entity_type_id, matched);
  // Rows the one statement did not give (a type changed meanwhile) are read one by one.
  for (const auto& id : matched) {
    if (stored.contains(id)) continue;
    try {
      stored.emplace(id, entity_row_service::get_entity_row(pool, user_id, id).data);
    } catch (const AppError& e) {
      // A row that is not found stays out of the map, and propose_changes then counts it as
      // vanished; any other failure ends the stage.
      if (e.kind() != AppError::Kind::NotFound) throw;
    }
  }
  return propose_changes(std::move(assigned), stored, kinds);
}

}  // namespace zarvo_backend::services::extraction_stage_three
