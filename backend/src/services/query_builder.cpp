/*
 * Builds SQL text with numbered parameters from field definitions and JSON values, runs it for one
 * user's rows, and maps the result rows back to CustomEntityRow. On the way in, build_update_row
 * takes its columns from field_name_map, shapes each value with prepare_value_for_bind, binds it
 * with bind_value and writes cast_suffix after the placeholder, so these helpers must agree on the
 * form of each field type. On the way out, row_to_entity_row finds each column by the same
 * sanitized name and read_field turns it into JSON. Errors of the database call become internal
 * errors through native_failure. No state is kept between calls.
 */
#include "services/query_builder.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/entity_type_ddl.hpp"

namespace zarvo_backend::services::query_builder {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

// A NULL whose type the server infers from where it is assigned, so that it fits a column of any
// type with or without a cast.
constexpr pg::Oid kUnspecified = 0;

// A JSON number in its shortest decimal form, never with an exponent ("1.5", "10", "-0.25").
std::string number_text(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  // In fixed notation the largest double needs 309 digits and the tiniest ones about 327
  // characters including sign and leading zeros, so 400 is enough for any finite value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
  if (ec != std::errc{}) return bj::serialize(v);
  return std::string(buf, end);
}

// The member `first`, else `second`, when it is a number.
const bj::value* number_member(const bj::object& o, std::string_view first, std::string_view second = {}) {
  // A first member that is present but not a number does not end the search: {"lat": "x",
  // "latitude": 5} still yields 5 through the second name.
  if (auto* v = o.if_contains(first); v && v->is_number()) return v;
  if (second.empty()) return nullptr;
  if (auto* v = o.if_contains(second); v && v->is_number()) return v;
  return nullptr;
}

std::optional<double> parse_double(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be consumed, so "3abc" and an empty text give none instead of a partial
  // number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return d;
}

// A bound's text as a JSON number: an integer when it has no fraction or exponent.
std::optional<bj::value> bound_value(std::string_view text) {
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  // "3" becomes the integer 3. "1.5" stops at the point and fails the end check, and an integer
  // beyond 64 bits reports an error, so both go on to the double parse.
  if (ec == std::errc{} && end == text.data() + text.size()) return bj::value(i);
  if (auto d = parse_double(text)) return bj::value(*d);
  return std::nullopt;
}

// A numrange's text ("[1.5,3)") as {"min": 1.5, "max": 3}; other shapes as their text.
bj::value range_value(std::string_view text) {
  if (text.size() >= 3 && (text.front() == '[' || text.front() == '(') &&
      (text.back() == ']' || text.back() == ')')) {
    std::string_view inner = text.substr(1, text.size() - 2);
    auto comma = inner.find(',');
    if (comma != std::string_view::npos) {
      auto lo = bound_value(inner.substr(0, comma));
      auto hi = bound_value(inner.substr(comma + 1));
      // Both bounds must be numbers. An open range such as "[1,)" has an empty upper bound and,
      // like the word "empty", is returned as its text.
      if (lo && hi) return bj::object{{"min", std::move(*lo)}, {"max", std::move(*hi)}};
    }
  }
  return bj::value(bj::string(text));
}

// The JSON value of one field column, none when it is NULL or cannot be read.
std::optional<bj::value> read_field(const pg::Row& row, int c, FieldType type, bool is_reference) {
  if (row.is_null(c)) return std::nullopt;
  try {
    const std::string_view raw = row.raw(c);
    // References are decided before the type, in the same order as cast_suffix, because such a
    // column holds a uuid whatever the field's own type says.
    if (is_reference) return bj::value(bj::string(raw));
    switch (type) {
      case FieldType::Number:
      case FieldType::Percentage:
        return bj::value(row.get<double>(c));
      case FieldType::Integer:
      case FieldType::Rating:
      case FieldType::AutoIncrement:
        return bj::value(row.get<std::int64_t>(c));
      case FieldType::Decimal:
      case FieldType::Currency: {
        // The numeric text is parsed here directly, and text that is not wholly a number counts as
        // unreadable.
        auto d = parse_double(raw);
        if (!d) return std::nullopt;
        return bj::value(*d);
      }
      case FieldType::Boolean:
        return bj::value(row.get<bool>(c));
      case FieldType::Datetime:
        return bj::value(bj::string(pg::format_timestamp(row.get<pg::Timestamp>(c))));
      case FieldType::Json:
        return platform::json::parse_value(raw);
      case FieldType::MultiSelect:
      case FieldType::Tags: {
        bj::array out;
        for (auto& s : row.get<std::vector<std::string>>(c)) out.emplace_back(bj::string(s));
        return bj::value(std::move(out));
      }
      case FieldType::Range:
        return range_value(raw);
      // The remaining types keep the server's text. A geo point therefore comes back as
      // "(13.4,52.5)", longitude first, and not as an object.
      default:
        return bj::value(bj::string(raw));
    }
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable column is left out of the row's data
  }
}

// Returns the error rather than throwing it, so that each caller's own throw visibly ends its
// path.
AppError native_failure(std::string_view verb, std::string_view table, const pg::Error& e) {
  std::string message = "Native ";
  message += verb;
  message += " failed on ";
  message += table;
  message += ": ";
  message += e.what();
  return AppError::internal(std::move(message));
}

}  // namespace

std::vector<FieldColumn> field_name_map(const std::vector<FieldDefinition>& fields) {
  std::vector<FieldColumn> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    // An absent flag counts as false, so the field owns a column. Leaving out default columns here
    // is what keeps build_update_row from assigning them; row_to_entity_row walks the definitions
    // itself and does not use this filter.
    if (f.default_column.value_or(false)) continue;
    out.push_back({f.name, ddl_builder::sanitize_column_name(f.name), f.field_type,
                   f.reference_entity_type_id.has_value()});
  }
  return out;
}

// PostgreSQL does not assign a text parameter to a date, uuid or jsonb column by itself, so types
// bound as text need the explicit cast. Types without a suffix rely on the bound parameter already
// fitting the column.
std::string_view cast_suffix(FieldType type, bool is_reference) {
  if (is_reference) return "::uuid";
  switch (type) {
    case FieldType::Date:
      return "::date";
    case FieldType::Datetime:
      return "::timestamptz";
    case FieldType::Uid:
      return "::uuid";
    case FieldType::Integer:
    case FieldType::Rating:
      return "::int";
    case FieldType::Decimal:
    case FieldType::Currency:
      return "::numeric";
    case FieldType::Json:
      return "::jsonb";
    case FieldType::Duration:
      return "::interval";
    case FieldType::Time:
      return "::time";
    case FieldType::GeoPoint:
      return "::point";
    case FieldType::Range:
      return "::numrange";
    default:
      return "";
  }
}

// PostgreSQL text cannot hold a zero byte, so a single one would make the server refuse the whole
// statement.
std::string strip_nuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (ch != '\0') out.push_back(ch);
  return out;
}

bj::value prepare_value_for_bind(FieldType type, const bj::value& value, bool is_reference) {
  if (is_reference) {
    // A single column holds one reference: ["a","b"] keeps "a", and an empty array becomes null,
    // which clears the column.
    if (const auto* a = value.if_array()) return a->empty() ? bj::value(nullptr) : a->front();
    return value;
  }
  const auto* o = value.if_object();
  if (!o) return value;
  if (type == FieldType::GeoPoint) {
    const auto* lat = number_member(*o, "lat", "latitude");
    const auto* lng = number_member(*o, "lng", "longitude");
    // A PostgreSQL point is written x,y, so longitude comes first: {"lat": 52.5, "lng": 13.4}
    // becomes "(13.4,52.5)". Swapping the two would still be accepted but store another place.
    if (lat && lng) return bj::value(bj::string("(" + number_text(*lng) + "," + number_text(*lat) + ")"));
  } else if (type == FieldType::Range) {
    const auto* min = number_member(*o, "min");
    const auto* max = number_member(*o, "max");
    // Both ends are written as inclusive: {"min": 1.5, "max": 3} becomes "[1.5,3]". An object
    // without both numbers falls through unchanged.
    if (min && max) return bj::value(bj::string("[" + number_text(*min) + "," + number_text(*max) + "]"));
  }
  return value;
}

void bind_value(std::vector<pg::Param>& params, FieldType type, const bj::value& value) {
  // Must come before the type branches, otherwise a null list field would be stored as the
  // one-item list "null" and a null Json field as a JSON null instead of an SQL NULL.
  if (value.is_null()) {
    params.push_back(pg::null(kUnspecified));
    return;
  }
  if (type == FieldType::MultiSelect || type == FieldType::Tags) {
    std::vector<std::string> items;
    if (const auto* a = value.if_array()) {
      // Each element keeps its place: ["a", 5] is bound as two items, "a" and an empty string.
      for (const auto& e : *a) items.push_back(e.is_string() ? strip_nuls(e.get_string()) : std::string());
    } else if (value.is_string()) {
      items.push_back(strip_nuls(value.get_string()));
    } else {
      // A lone scalar becomes a list of one, so 5 is bound as the single item "5".
      items.push_back(bj::serialize(value));
    }
    params.push_back(pg::text_array(items));
    return;
  }
  // Handled ahead of the switch because the jsonb cast needs JSON text: the string x must be sent
  // with its quotes, which the string case below would drop.
  if (type == FieldType::Json) {
    params.push_back(pg::text(bj::serialize(value)));
    return;
  }
  switch (value.kind()) {
    case bj::kind::bool_:
      params.push_back(pg::boolean(value.get_bool()));
      return;
    case bj::kind::int64:
      params.push_back(pg::int8(value.get_int64()));
      return;
    case bj::kind::uint64:
      // int8 ends at 9223372036854775807. Larger values go as float8, which keeps the magnitude
      // but not every digit.
      if (value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        params.push_back(pg::int8(static_cast<std::int64_t>(value.get_uint64())));
      else
        params.push_back(pg::float8(static_cast<double>(value.get_uint64())));
      return;
    case bj::kind::double_:
      params.push_back(pg::float8(value.get_double()));
      return;
    case bj::kind::string:
      params.push_back(pg::text(strip_nuls(value.get_string())));
      return;
    default:
      // Arrays and objects that reach this point are bound as their JSON text.
      params.push_back(pg::text(strip_nuls(bj::serialize(value))));
      return;
  }
}

CustomEntityRow row_to_entity_row(const pg::Row& row, const Uuid& entity_type_id,
                                  const std::vector<FieldDefinition>& fields) {
  CustomEntityRow out;
  // These four columns are required. The optional ones below each have their own try block, so one
  // that is absent or unreadable does not cost the row the others.
  try {
    out.row_id = row.get<Uuid>("row_id");
    out.user_id = row.get<Uuid>("user_id");
    out.created_at = row.get<pg::Timestamp>("created_at");
    out.updated_at = row.get<pg::Timestamp>("updated_at");
  } catch (const pg::Error& e) {
    throw AppError::internal(e.what());
  }
  out.entity_type_id = entity_type_id;
  try {
    // NULL and a missing column both end as "user".
    out.source = row.get<std::optional<std::string>>("source").value_or("user");
  } catch (const pg::Error&) {
    out.source = "user";
  }
  out.field_metadata = bj::object();
  try {
    if (!row.is_null("field_metadata")) {
      auto parsed = platform::json::parse_value(row.raw(row.column("field_metadata")));
      out.field_metadata = std::move(parsed);
    }
  } catch (const std::exception&) {
    out.field_metadata = bj::object();
  }
  try {
    out.document = row.get<std::optional<std::string>>("document");
  } catch (const pg::Error&) {
    out.document.reset();
  }

  bj::object data;
  for (const auto& f : fields) {
    int c = -1;
    try {
      // The name must be sanitized exactly as in field_name_map, or values written by an update
      // would not be found again.
      c = row.column(ddl_builder::sanitize_column_name(f.name));
    } catch (const pg::Error&) {
      continue;  // the table has no such column
    }
    // The key is the field's name, not its column. A NULL column adds no key, so in the data it
    // looks the same as a column the table does not have.
    if (auto v = read_field(row, c, f.field_type, f.reference_entity_type_id.has_value()))
      data[f.name] = std::move(*v);
  }
  out.data = std::move(data);
  return out;
}

Statement build_update_row(std::string_view table, const Uuid& row_id, const Uuid& user_id,
                           const std::vector<FieldDefinition>& fields, const bj::value& data,
                           const bj::object& field_metadata, const std::optional<std::string>& document) {
  const auto columns = field_name_map(fields);
  Statement st;
  // The jsonb || merges at the top level: stored keys absent from $3 stay, and equal keys take the
  // new value. As this assignment is always present, the SET list is never empty and every later
  // one can start with a comma.
  std::string assignments = "field_metadata = field_metadata || $3";
  // $1 to $3 are fixed, and from here each use of the counter must be matched by one pushed
  // parameter in the same order. With a document and two fields, the document is $4 and the fields
  // are $5 and $6; without a document the fields are $4 and $5.
  int next = 4;
  st.params.push_back(pg::uuid(row_id));
  st.params.push_back(pg::uuid(user_id));
  st.params.push_back(pg::jsonb(bj::serialize(field_metadata)));
  // No document leaves the column out of the statement, while an empty one is bound as non-null
  // text and so replaces the stored text.
  if (document) {
    assignments += ", document = COALESCE($" + std::to_string(next++) + ", document)";
    st.params.push_back(pg::text(strip_nuls(*document)));
  }
  if (const auto* object = data.if_object()) {
    // Walking the known columns rather than the data's keys means that unknown keys are ignored
    // and never reach the SQL. A key that is absent leaves its column untouched, while an explicit
    // null clears it.
    for (const auto& col : columns) {
      const auto* value = object->if_contains(col.field_name);
      if (!value) continue;
      assignments += ", ";
      assignments += pg::quote_ident(col.column);
      assignments += " = $" + std::to_string(next++);
      assignments += cast_suffix(col.field_type, col.is_reference);
      if (value->is_null())
        st.params.push_back(pg::null(kUnspecified));
      else
        bind_value(st.params, col.field_type,
                   prepare_value_for_bind(col.field_type, *value, col.is_reference));
    }
  }
  st.sql = "UPDATE ";
  st.sql += table;
  // RETURNING * gives update_row the changed row without a second query, and no row at all when
  // the id or the user does not match.
  st.sql += " SET " + assignments + " WHERE row_id = $1 AND user_id = $2 RETURNING *";
  return st;
}

CustomEntityRow select_one(pg::Pool& pool, std::string_view table, const Uuid& entity_type_id,
                           const std::vector<FieldDefinition>& fields, const Uuid& row_id,
                           const Uuid& user_id) {
  std::string sql = "SELECT * FROM ";
  sql += table;
  sql += " WHERE row_id = $1 AND user_id = $2";
  std::optional<pg::Row> row;
  try {
    row = pool.exec(sql, {pg::uuid(row_id), pg::uuid(user_id)}).maybe_one();
  } catch (const pg::Error& e) {
    throw native_failure("SELECT", table, e);
  }
  if (!row) throw AppError::not_found("not found");
  // Mapping runs outside the try block, so its errors keep their own text instead of being
  // reported as a failed SELECT.
  return row_to_entity_row(*row, entity_type_id, fields);
}

CustomEntityRow update_row(pg::Pool& pool, std::string_view table, const Uuid& entity_type_id,
                           const Uuid& row_id, const Uuid& user_id,
                           const std::vector<FieldDefinition>& fields, const bj::value& data,
                           const bj::object& field_metadata, const std::optional<std::string>& document) {
  const Statement st = build_update_row(table, row_id, user_id, fields, data, field_metadata, document);
  std::optional<pg::Row> row;
  try {
    row = pool.exec(st.sql, st.params).maybe_one();
  } catch (const pg::Error& e) {
    throw native_failure("UPDATE", table, e);
  }
  // No returned row means that nothing was changed.
  if (!row) throw AppError::not_found("not found");
  return row_to_entity_row(*row, entity_type_id, fields);
}

std::uint64_t delete_row(pg::Pool& pool, std::string_view table, const Uuid& row_id, const Uuid& user_id) {
  std::string sql = "DELETE FROM ";
  sql += table;
  sql += " WHERE row_id = $1 AND user_id = $2";
  try {
    // Unlike select_one and update_row, a row that is not there is no error here; the caller has
    // to look at the count.
    return static_cast<std::uint64_t>(pool.exec(sql, {pg::uuid(row_id), pg::uuid(user_id)}).rows_affected());
  } catch (const pg::Error& e) {
    throw native_failure("DELETE", table, e);
  }
}

std::vector<CustomEntityRow> select_all(pg::Pool& pool, std::string_view table, const Uuid& entity_type_id,
                                        const std::vector<FieldDefinition>& fields, const Uuid& user_id) {
  std::string sql = "SELECT * FROM ";
  sql += table;
  sql += " WHERE user_id = $1 ORDER BY created_at DESC";
  pg::Result result;
  try {
    result = pool.exec(sql, {pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw native_failure("SELECT", table, e);
  }
  std::vector<CustomEntityRow> rows;
  rows.reserve(static_cast<std::size_t>(result.size()));
  // One row that cannot be mapped fails the whole call, and no partial list is returned.
  for (auto row : result) rows.push_back(row_to_entity_row(row, entity_type_id, fields));
  return rows;
}

}  // namespace zarvo_backend::services::query_builder
