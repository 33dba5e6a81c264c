/*
 * Turns a filter, sort order and limit on an entity type into SQL and runs it, for the matching
 * row ids or for a preview with a count. The query is first validated against the type's field
 * definitions; build_query then writes the statement with numbered placeholders and collects the
 * values, and parameters() binds them in the same order. Types with a table of their own are read
 * by column, the others through the JSON in custom_entity_rows, and this choice also shifts the
 * placeholder numbers. Statements run through run_bounded, which limits their time and translates
 * database errors.
 */
#include "services/schedules/schedule_query_service.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::services::schedule_query_service {

namespace bj = boost::json;
namespace pg = platform::pg;
using error::AppError;
using models::query::Op;
using models::query::SortDir;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::schedule_query_service";

// The cast written after a column and its placeholder, by kind.
std::string_view kind_cast(FieldType kind) {
  // Fields read out of JSON arrive as text, and without a cast '10' would compare as less than
  // '9'. Kinds that compare as text get no cast.
  switch (kind) {
    case FieldType::Number:
    case FieldType::Decimal:
    case FieldType::Currency:
    case FieldType::Percentage:
      return "::numeric";
    case FieldType::Date:
      return "::date";
    case FieldType::Datetime:
      return "::timestamptz";
    case FieldType::Boolean:
      return "::boolean";
    case FieldType::Uid:
      return "::uuid";
    case FieldType::Integer:
    case FieldType::Rating:
    case FieldType::AutoIncrement:
      return "::bigint";
    case FieldType::Time:
      return "::time";
    default:
      return "";
  }
}

// Gives each operator its own bit, so a set of operators fits in one unsigned. This holds while
// the enumerator values stay below the bit width of unsigned.
constexpr unsigned bit(Op op) {
  return 1u << static_cast<unsigned>(op);
}
constexpr unsigned kNullTests = bit(Op::IsNull) | bit(Op::IsNotNull);
// The sets build on one another, and each includes the null tests.
constexpr unsigned kEquality = bit(Op::Eq) | bit(Op::Neq) | kNullTests;
constexpr unsigned kOrdered = kEquality | bit(Op::Gt) | bit(Op::Lt) | bit(Op::Gte) | bit(Op::Lte);
constexpr unsigned kTextual = kEquality | bit(Op::Contains);

// The operators a kind takes.
unsigned allowed_ops(FieldType kind) {
  switch (kind) {
    case FieldType::Number:
    case FieldType::Date:
    case FieldType::Datetime:
    case FieldType::Integer:
    case FieldType::Decimal:
    case FieldType::Currency:
    case FieldType::Percentage:
    case FieldType::Rating:
    case FieldType::Time:
    case FieldType::AutoIncrement:
      return kOrdered;
    case FieldType::Boolean:
    case FieldType::Uid:
      return kEquality;
    // These kinds hold lists, so they can be searched for an element but not compared as a whole.
    case FieldType::MultiSelect:
    case FieldType::Tags:
      return bit(Op::Contains) | kNullTests;
    case FieldType::Json:
    case FieldType::Duration:
    case FieldType::GeoPoint:
    case FieldType::GeoLine:
    case FieldType::GeoPolygon:
    case FieldType::Range:
      return kNullTests;
    // A kind without a case of its own lands here and is treated as text.
    default:
      return kTextual;  // the text kinds, select, rrule, file_reference
  }
}

std::string_view op_sql(Op op) {
  switch (op) {
    case Op::Eq:
      return "=";
    case Op::Neq:
      return "!=";
    case Op::Gt:
      return ">";
    case Op::Lt:
      return "<";
    case Op::Gte:
      return ">=";
    case Op::Lte:
      return "<=";
    case Op::Contains:
      // Contains ignores case. The wildcards are part of the bound value, not of the SQL.
      return "ILIKE";
    case Op::IsNull:
      return "IS NULL";
    case Op::IsNotNull:
      return "IS NOT NULL";
  }
  return "=";
}

// A JSON number as decimal text ("5", "-12.9", "1e+20"); any other value as its JSON text.
std::string json_text(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    char buf[64];
    // Without a format argument to_chars writes the shortest text that reads back as the same
    // double.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
    if (ec == std::errc{}) return std::string(buf, end);
  }
  return bj::serialize(v);
}

// A decimal integer with an optional sign and nothing else; none when it does not read or does not
// fit.
std::optional<std::int64_t> decimal_integer(std::string_view text) {
  // from_chars takes a minus sign but no plus, so a leading plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Requiring the parse to reach the end refuses "12abc" and "1.5", which from_chars alone would
  // read as 12 and 1.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::int64_t saturating_integer(const bj::value& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64())
    return v.get_uint64() > static_cast<std::uint64_t>(kMax) ? kMax
                                                             : static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    const double d = std::trunc(v.get_double());
    if (std::isnan(d)) return 0;
    // Casting a double outside the target range is undefined, so the range is tested first. The
    // bound is 2^63, which a double holds exactly while the maximum itself is not representable;
    // -2^63 does fit, hence the strict comparison below.
    if (d >= 9223372036854775808.0) return kMax;
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return decimal_integer(v.get_string()).value_or(0);
  return 0;
}

bool is_array_column(const FieldRef& field) {
  return !field.system && (field.kind == FieldType::MultiSelect || field.kind == FieldType::Tags);
}

// Runs one statement in a read-only transaction that the server ends after the statement limit.
// A statement the limit cancelled throws `timed_out`; any other failure `failed` with the
// database's text.
pg::Result run_bounded(pg::Pool& pool, const std::string& sql, std::span<const pg::Param> params,
                       std::string_view timed_out, std::string_view failed,
                       std::chrono::milliseconds limit = kStatementLimit) {
  try {
    // One connection is held throughout, because the transaction and its time limit belong to that
    // connection.
    auto lease = pool.acquire();
    // SET LOCAL ends with the transaction, so the limit does not follow the connection back into
    // the pool. PostgreSQL reads the bare number as milliseconds and takes 0 as no limit.
    lease->batch("BEGIN READ ONLY; SET LOCAL statement_timeout = " + std::to_string(limit.count()));
    try {
      auto result = lease->exec(sql, params);
      lease->batch("COMMIT");
      return result;
    } catch (const pg::Error&) {
      // A failing rollback is swallowed so that the rethrow below passes on the first error, the
      // one that explains what happened.
      try {
        lease->batch("ROLLBACK");
      } catch (const pg::Error&) {
        // The connection is dropped instead of being handed out again.
      }
      throw;
    }
  } catch (const pg::Error& e) {
    // 57014 is PostgreSQL's code for a cancelled query. Errors from acquiring the connection or
    // opening the transaction also arrive in this handler.
    if (e.sqlstate() == "57014") throw AppError::internal(std::string(timed_out));
    throw AppError::internal(std::string(failed) + e.what());
  }
}

}  // namespace

// The built-in columns are matched first, so a defined field with one of their names cannot be
// reached here. Names must match exactly.
std::optional<FieldRef> resolve_field(const std::vector<FieldDefinition>& fields, std::string_view name) {
  if (name == "row_id") return FieldRef{"row_id", FieldType::Uid, true};
  if (name == "created_at" || name == "updated_at")
    return FieldRef{std::string(name), FieldType::Datetime, true};
  for (const auto& f : fields)
    if (f.name == name) return FieldRef{f.name, f.field_type, false};
  return std::nullopt;
}

std::vector<FieldDefinition> parse_field_definitions(const bj::value& field_definitions) {
  const auto* list = field_definitions.if_array();
  if (!list) throw AppError::internal("field_definitions is not an array");
  std::vector<FieldDefinition> out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    // Elements are read one at a time, each wrapped in an array of its own, so the first that does
    // not read stops the loop. The error is internal because the definitions come from the stored
    // type and not from the request.
    try {
      out.push_back(models::orchestration::read_field_definitions(bj::array{element}).front());
    } catch (const platform::json::ReadError& e) {
      throw AppError::internal("Bad field_definition: " + e.message());
    }
  }
  return out;
}

// The checks run in a fixed order and the first that fails decides the message. Sort fields only
// have to exist; unlike predicates they are not restricted by kind.
void validate(const EntityQuery& query, const CustomEntityType& type) {
  if (query.sort.empty())
    throw AppError::bad_request("Query mode requires at least one sort key (so each tick is deterministic).");
  if (query.limit == 0) throw AppError::bad_request("Limit must be at least 1.");
  if (query.limit > kMaxLimit)
    throw AppError::bad_request("Limit must be at most " + std::to_string(kMaxLimit) + ".");
  const auto fields = parse_field_definitions(type.field_definitions);
  for (const auto& p : query.predicates) {
    const auto field = resolve_field(fields, p.field);
    if (!field)
      throw AppError::bad_request("Unknown field '" + p.field + "' on entity type '" + type.name + "'");
    // Tests the operator's bit in the set of the field's kind: Contains on a number or Gt on a
    // boolean gives zero and is refused.
    if (!(allowed_ops(field->kind) & bit(p.op)))
      throw AppError::bad_request("Operator '" + std::string(models::query::display_name(p.op)) +
                                  "' is not valid for field '" + p.field + "' (type " +
                                  std::string(models::orchestration::field_type_name(field->kind)) + ").");
    // Null tests ignore the value. The other operators need one, since in SQL a comparison with
    // NULL is not true for any row.
    if (p.op != Op::IsNull && p.op != Op::IsNotNull && p.value.is_null())
      throw AppError::bad_request("Predicate on '" + p.field + "' is missing a value.");
  }
  for (const auto& key : query.sort)
    if (!resolve_field(fields, key.field))
      throw AppError::bad_request("Unknown sort field '" + key.field + "' on entity type '" + type.name +
                                  "'");
}

std::string field_expr(const FieldRef& field, bool jsonb) {
  if (field.system) return field.name;
  // The column name must come from the same sanitizing step as the table's definition, or the
  // query would name a column that does not exist.
  if (!jsonb) return pg::quote_ident(ddl_builder::sanitize_column_name(field.name));
  std::string out = "(data->>'";
  for (char c : field.name) {
    // The name becomes a string literal here, so its quotes are doubled: a number field o'k gives
    // (data->>'o''k')::numeric.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "')";
  out += kind_cast(field.kind);
  return out;
}

BuiltQuery build_query(const CustomEntityType& type, const std::vector<FieldDefinition>& fields,
                       const EntityQuery& query, std::string_view select_list, bool ids_only) {
  BuiltQuery built;
  built.uses_jsonb_table = !type.table_name.has_value();
  const bool jsonb = built.uses_jsonb_table;
  // The shared table uses $1 for the entity type and $2 for the user, a table of its own just $1
  // for the user. parameters() has to push the ids to match.
  int next = jsonb ? 3 : 2;

  std::string clauses;
  for (const auto& p : query.predicates) {
    const auto field = resolve_field(fields, p.field);
    if (!field) throw AppError::bad_request("Unknown field '" + p.field + "'");
    const std::string e = field_expr(*field, jsonb);
    std::string clause;
    // A null test takes no placeholder and adds no bind, which keeps the numbers and the list of
    // values in step.
    if (p.op == Op::IsNull || p.op == Op::IsNotNull) {
      clause = e + " " + std::string(op_sql(p.op));
    } else {
      // The number taken here and the bind added at the end of this branch belong together. A
      // first predicate price > 5 on a number field of the shared table becomes
      // (data->>'price')::numeric > $3::numeric.
      const std::string placeholder = "$" + std::to_string(next++);
      // In the shared table such a field reads as the JSON text of the whole list, so it takes the
      // plain ILIKE below.
      if (p.op == Op::Contains && !jsonb && is_array_column(*field))
        // A text array matches when one of its elements does.
        clause = "EXISTS (SELECT 1 FROM unnest(" + e + ") e WHERE e ILIKE " + placeholder + ")";
      else if (p.op == Op::Contains)
        clause = e + " ILIKE " + placeholder;
      else
        clause =
            e + " " + std::string(op_sql(p.op)) + " " + placeholder + std::string(kind_cast(field->kind));
      built.binds.push_back({p.value, field->kind, p.op == Op::Contains});
    }
    if (!clauses.empty()) clauses += " AND ";
    clauses += clause;
  }

  std::string order;
  for (const auto& key : query.sort) {
    const auto field = resolve_field(fields, key.field);
    if (!field) throw AppError::bad_request("Unknown sort field '" + key.field + "'");
    order += field_expr(*field, jsonb);
    // PostgreSQL puts NULLs first when descending, so their place is spelled out to keep empty
    // values at the end in both directions.
    order += key.direction == SortDir::Desc ? " DESC NULLS LAST, " : " ASC NULLS LAST, ";
  }
  // Breaks ties between rows with equal sort keys. Without it the limit could pick different rows
  // on each run over the same data.
  order += "row_id ASC";

  const std::string filter = clauses.empty() ? "" : " AND (" + clauses + ")";
  const std::string from = jsonb ? " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2"
                                 : " FROM " + pg::quote_ident(*type.table_name) + " WHERE user_id = $1";
  built.sql = "SELECT " + std::string(ids_only ? "row_id" : select_list) + from + filter + " ORDER BY " +
              order + " LIMIT " + std::to_string(query.limit);
  // The inner limit stops the scan once the cap is reached, so a large table is not counted to the
  // end. The query's own limit is left out, which makes this the number of matches and not of
  // returned rows.
  built.count_sql = "SELECT COUNT(*)::bigint AS c FROM (SELECT 1" + from + filter + " LIMIT " +
                    std::to_string(kCountCap) + ") sub";
  return built;
}

// Each path pushes exactly one parameter. Skipping one would shift the later values onto the wrong
// placeholders.
void bind_predicate_value(std::vector<pg::Param>& params, const BindEntry& entry) {
  const bj::value& v = entry.value;
  if (entry.is_contains) {
    const std::string text = v.is_null() ? "" : v.is_string() ? std::string(v.get_string()) : json_text(v);
    // The wildcards are added after like_literal has handled the text, so the outer two keep their
    // meaning: "ab" is bound as %ab%. NUL bytes are removed because PostgreSQL text cannot hold
    // them.
    params.push_back(pg::text("%" + platform::text::like_literal(query_builder::strip_nuls(text)) + "%"));
    return;
  }
  if (v.is_null()) {
    // A NULL still takes its position in the list.
    params.push_back(pg::null(pg::oid::kText));
    return;
  }
  switch (entry.kind) {
    case FieldType::Boolean:
      if (v.is_bool()) {
        params.push_back(pg::boolean(v.get_bool()));
        return;
      }
      if (v.is_string()) {
        const std::string_view s = v.get_string();
        // Only these four spellings mean true; any other text, "yes" included, is bound as false.
        params.push_back(pg::boolean(s == "1" || s == "true" || s == "True" || s == "TRUE"));
        return;
      }
      // Other values, such as the number 1, go on as text and are converted by the ::boolean cast
      // in the SQL.
      break;
    case FieldType::Number:
    case FieldType::Decimal:
    case FieldType::Currency:
    case FieldType::Percentage:
      // Sent as text for the server to cast, so a decimal given as a string arrives digit for
      // digit instead of passing through a double.
      params.push_back(
          pg::text(query_builder::strip_nuls(v.is_string() ? std::string(v.get_string()) : json_text(v))));
      return;
    case FieldType::Integer:
    case FieldType::Rating:
    case FieldType::AutoIncrement:
      // Fractions are cut and large values clamped, so a comparison with 12.7 is made with 12.
      params.push_back(pg::int8(saturating_integer(v)));
      return;
    case FieldType::Uid:
      params.push_back(pg::text(v.is_string() ? query_builder::strip_nuls(v.get_string()) : std::string()));
      return;
    // Dates, times and the text kinds are bound as text; where the kind has a cast, the
    // placeholder carries it.
    default:
      break;
  }
  if (v.is_bool())
    params.push_back(pg::text(v.get_bool() ? "true" : "false"));
  else if (v.is_string())
    params.push_back(pg::text(query_builder::strip_nuls(v.get_string())));
  else
    params.push_back(pg::text(query_builder::strip_nuls(json_text(v))));
}

std::vector<pg::Param> parameters(const BuiltQuery& built, const Uuid& entity_type_id, const Uuid& user_id) {
  std::vector<pg::Param> params;
  params.reserve(built.binds.size() + 2);
  // Follows the same flag that set the first placeholder number in build_query, so the two must be
  // changed together.
  if (built.uses_jsonb_table) params.push_back(pg::uuid(entity_type_id));
  params.push_back(pg::uuid(user_id));
  for (const auto& entry : built.binds) bind_predicate_value(params, entry);
  return params;
}

std::vector<Uuid> resolve(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                          const EntityQuery& query, std::chrono::milliseconds statement_limit) {
  const auto type = entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  // Must precede the building of the SQL: build_query repeats the look-up of names but does not
  // check operators, missing values or the limit.
  validate(query, type);
  const auto fields = parse_field_definitions(type.field_definitions);
  const auto built = build_query(type, fields, query, "row_id", true);
  const auto params = parameters(built, entity_type_id, user_id);
  const auto result = run_bounded(pool, built.sql, params, "Schedule query timed out",
                                  "Schedule query failed: ", statement_limit);
  // Filled in result order, so the ids follow the query's sort.
  std::vector<Uuid> ids;
  ids.reserve(static_cast<std::size_t>(result.size()));
  for (auto row : result)
    if (auto id = row.get<std::optional<Uuid>>(0)) ids.push_back(*id);
  return ids;
}

// Runs the queries one after another in the order of the type ids, each in its own transaction
// with its own time limit, so the total can reach the limit times their number. The first failure
// throws and no partial map is returned.
std::map<Uuid, std::vector<Uuid>> resolve_many(pg::Pool& pool, const Uuid& user_id,
                                               const std::map<Uuid, EntityQuery>& queries,
                                               std::chrono::milliseconds statement_limit) {
  std::map<Uuid, std::vector<Uuid>> out;
  for (const auto& [type, query] : queries)
    out.emplace(type, resolve(pool, user_id, type, query, statement_limit));
  return out;
}

PreviewResult preview(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                      const EntityQuery& query) {
  const auto type = entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  validate(query, type);
  const auto fields = parse_field_definitions(type.field_definitions);
  const bool jsonb = !type.table_name.has_value();

  EntityQuery sample_query = query;
  // The sample shrinks to the preview size but never exceeds the caller's own limit.
  sample_query.limit = std::min<std::uint64_t>(query.limit, kPreviewRows);
  const auto sample = build_query(type, fields, sample_query, jsonb ? "row_id, data" : "*", false);
  // Built from the unchanged query for its counting statement.
  const auto counted = build_query(type, fields, query, "row_id", true);

  PreviewResult out;
  // Both statements have the same predicates and table and differ in columns and limit alone, so
  // one parameter list serves both.
  const auto params = parameters(counted, entity_type_id, user_id);
  const auto count = run_bounded(pool, counted.count_sql, params, "Schedule query count timed out",
                                 "Schedule query count failed: ");
  try {
    out.matched_count = count.empty() ? 0 : count[0].get<std::int64_t>("c");
  } catch (const std::exception&) {
    out.matched_count = 0;
  }
  // The counting statement stops at the cap, so a count equal to it means that many or more, while
  // anything lower is exact.
  out.matched_count_capped = out.matched_count > kCountCap - 1;
  if (out.matched_count == 0) return out;

  const auto rows = run_bounded(pool, sample.sql, params, "Schedule query sample timed out",
                                "Schedule query sample failed: ");
  // Count and sample run in separate transactions, so rows may have gone in between. The decoder
  // below is built from the first row and needs one.
  if (rows.empty()) return out;
  std::optional<query_builder::RowDecoder> decoder;
  if (!jsonb) decoder.emplace(rows[0], fields);
  for (auto row : rows) {
    try {
      PreviewRow preview_row;
      preview_row.row_id = row.get<Uuid>("row_id");
      if (decoder) {
        preview_row.data = decoder->entity_row(row, entity_type_id).data;
      } else {
        // JSON that does not parse leaves the row in the preview with null data. A failure outside
        // this block, such as an unreadable row id, drops the row, so the list can be shorter than
        // the sample.
        try {
          preview_row.data = platform::json::parse_value(row.get<std::string>("data"));
        } catch (const std::exception&) {
          preview_row.data = nullptr;
        }
      }
      out.preview_rows.push_back(std::move(preview_row));
    } catch (const std::exception& e) {
      platform::log::debug(kTarget, "preview leaves out a row that does not read: {}", e.what());
    }
  }
  return out;
}

}  // namespace zarvo_backend::services::schedule_query_service
