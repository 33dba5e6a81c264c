#include "services/entities/field_migration_service.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_validation.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::services::field_migration_service {

namespace {

namespace bj = boost::json;

// A decimal floating-point number: optional sign, digits with optional fraction and exponent, or
// the words for infinity and not-a-number in any case. Nothing else, not even white space.
std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  // from_chars also takes "nan(chars)", which is no number here.
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  double out = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as (nearly) zero, as strtod gives them.
    const std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return out;
}

double number_of(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// The value as a double for the numeric strategies: numbers as they are, strings parsed (zero
// when they do not parse); nothing for booleans, arrays and objects.
std::optional<double> numeric_input(const bj::value& v) {
  if (v.is_number()) return number_of(v);
  if (v.is_string()) return parse_number(v.get_string()).value_or(0.0);
  return std::nullopt;
}

bj::value finite_or_null(double d) {
  if (!std::isfinite(d)) return nullptr;
  return bj::value(d);
}

std::uint64_t to_seconds(double product) {
  const double rounded = std::round(product);
  if (std::isnan(rounded) || rounded <= 0) return 0;
  // 2^64 as a double; anything at or beyond it saturates.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string two_digits(std::uint64_t n) {
  std::string s = std::to_string(n);
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

std::string duration_text(double product) {
  const std::uint64_t s = to_seconds(product);
  return two_digits(s / 3600) + ":" + two_digits((s % 3600) / 60) + ":" + two_digits(s % 60);
}

// The value's text: booleans as words, numbers as the JSON writer prints them, strings as they
// are, arrays and objects as compact JSON with sorted keys.
std::string text_of(const bj::value& v) {
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_string()) return std::string(v.get_string());
  return platform::json::to_string(v);
}

std::optional<double> number_param(const std::optional<bj::value>& param) {
  if (param && param->is_number()) return number_of(*param);
  return std::nullopt;
}

std::string fill_template(std::string_view templ, std::string_view text) {
  constexpr std::string_view kSlot = "{value}";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = templ.find(kSlot, from);
    if (at == std::string_view::npos) break;
    out.append(templ.substr(from, at - from));
    out.append(text);
    from = at + kSlot.size();
  }
  out.append(templ.substr(from));
  return out;
}

}  // namespace

bj::value apply_transform(const bj::value& value, TransformStrategy strategy,
                          const std::optional<bj::value>& param) {
  if (value.is_null()) return nullptr;
  switch (strategy) {
    case TransformStrategy::AsIs:
      return value;
    case TransformStrategy::ToString:
      return bj::value(text_of(value));
    case TransformStrategy::ToNumber:
      if (value.is_bool()) return bj::value(static_cast<std::int64_t>(value.get_bool() ? 1 : 0));
      if (value.is_number()) return value;
      if (value.is_string()) {
        const auto parsed = parse_number(value.get_string());
        if (!parsed) return nullptr;
        return finite_or_null(*parsed);
      }
      return nullptr;
    case TransformStrategy::Clear:
      return nullptr;
    case TransformStrategy::NumberToDurationHours:
    case TransformStrategy::NumberToDurationMinutes: {
      const auto n = numeric_input(value);
      if (!n) return nullptr;
      const double unit = strategy == TransformStrategy::NumberToDurationHours ? 3600.0 : 60.0;
      return bj::value(duration_text(*n * unit));
    }
    case TransformStrategy::Multiply: {
      const auto n = numeric_input(value);
      if (!n) return nullptr;
      return finite_or_null(*n * number_param(param).value_or(1.0));
    }
    case TransformStrategy::Divide: {
      const double divisor = number_param(param).value_or(1.0);
      if (divisor == 0) return nullptr;
      const auto n = numeric_input(value);
      if (!n) return nullptr;
      return finite_or_null(*n / divisor);
    }
    case TransformStrategy::Template: {
      const std::string templ = param && param->is_string() ? std::string(param->get_string()) : "{value}";
      return bj::value(fill_template(templ, text_of(value)));
    }
  }
  assert(false && "every strategy is handled above");
  return nullptr;
}

namespace {

namespace pg = platform::pg;
using error::AppError;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;

bool names_field(const bj::value& field_definitions, std::string_view field_name) {
  const auto* list = field_definitions.if_array();
  if (!list) return false;
  for (const auto& element : *list) {
    const auto* object = element.if_object();
    if (!object) continue;
    const auto* name = object->if_contains("name");
    if (name && name->is_string() && name->get_string() == field_name) return true;
  }
  return false;
}

// A number of seconds as a duration field holds it: D:HH:MM (days, hours, minutes), rounded to
// the nearest minute.
std::string field_duration_text(std::uint64_t seconds) {
  const std::uint64_t minutes = seconds / 60 + (seconds % 60 >= 30 ? 1 : 0);
  return std::to_string(minutes / (24 * 60)) + ":" + two_digits(minutes / 60 % 24) + ":" +
         two_digits(minutes % 60);
}

// The converted value as it is stored. A duration has one form, D:HH:MM, which a duration
// field's writes read, its reads give and a change of a text field to a duration reads; the
// hours-and-minutes text of the duration strategies would be read there as days and hours, so
// the migration writes durations in that one form, whatever the field's kind.
bj::value converted_for_field(const bj::value& stored, const MigrateFieldRequest& request) {
  const bool duration_strategy = request.transform == TransformStrategy::NumberToDurationHours ||
                                 request.transform == TransformStrategy::NumberToDurationMinutes;
  if (!duration_strategy || stored.is_null())
    return apply_transform(stored, request.transform, request.transform_param);
  const auto n = numeric_input(stored);
  if (!n) return nullptr;
  const double unit = request.transform == TransformStrategy::NumberToDurationHours ? 3600.0 : 60.0;
  return bj::value(field_duration_text(to_seconds(*n * unit)));
}

// Runs one row's rewrite in its own savepoint and counts its outcome; a refused rewrite is
// rolled back alone and the transaction stays usable for the next row.
template <class Fn>
void rewrite_counted(pg::Transaction& tx, MigrateFieldResponse& counts, Fn&& rewrite) {
  try {
    tx.savepoint(rewrite);
    ++counts.rows_updated;
  } catch (const pg::Error&) {
    ++counts.errors;
  }
}

}  // namespace

MigrateFieldResponse migrate_field(pg::Pool& pool, const platform::Uuid& user_id,
                                   const platform::Uuid& entity_type_id, const MigrateFieldRequest& request) {
  const auto type = entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  if (!names_field(type.field_definitions, request.field_name))
    throw AppError::bad_request("Field '" + request.field_name + "' not found in entity type");
  const auto fields = models::orchestration::field_definitions_or_empty(type.field_definitions);

  MigrateFieldResponse counts;
  // The new value of a stored one, when the field's checks pass it; a value they refuse is
  // counted as an error and its row keeps what it had.
  auto converted = [&](const bj::value& stored) -> std::optional<bj::value> {
    bj::value value = converted_for_field(stored, request);
    try {
      entity_row_service::validate_row_data(fields, bj::object{{request.field_name, value}});
    } catch (const AppError&) {
      ++counts.errors;
      return std::nullopt;
    }
    return value;
  };

  // Rows are read under row locks inside the transaction that writes them, so a write landing
  // during the run waits for it and then applies on top, never underneath. The type's key comes
  // first: row writes of the type wait for it off their connections, not on the rows.
  try {
    auto tx = pool.begin();
    tx.hold_key(entity_type_service::type_key(entity_type_id));
    if (type.table_name) {
      // Native rows: each new value goes through the row update, with the column's own binding.
      std::vector<models::orchestration::CustomEntityRow> rows;
      const auto result = tx.exec("SELECT * FROM " + pg::quote_ident(*type.table_name) +
                                      " WHERE user_id = $1 ORDER BY created_at FOR UPDATE",
                                  {pg::uuid(user_id)});
      if (!result.empty()) {
        const query_builder::RowDecoder decoder(result[0], fields);
        for (auto row : result) rows.push_back(decoder.entity_row(row, entity_type_id));
      }
      for (const auto& row : rows) {
        const auto* data = row.data.if_object();
        const auto* stored = data ? data->if_contains(request.field_name) : nullptr;
        if (!stored) continue;
        auto value = converted(*stored);
        if (!value) continue;
        bj::object change;
        change[request.field_name] = std::move(*value);
        const auto statement = query_builder::build_update_row(*type.table_name, row.row_id, user_id, fields,
                                                               change, {}, std::nullopt);
        rewrite_counted(tx, counts, [&] { tx.exec(statement.sql, statement.params); });
      }
    } else {
      const auto rows = tx.exec(
          "SELECT row_id, data FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 "
          "ORDER BY created_at FOR UPDATE",
          {pg::uuid(entity_type_id), pg::uuid(user_id)});
      const std::vector<std::string> path{request.field_name};
      for (auto row : rows) {
        const auto data = platform::json::parse_value(row.get<std::string>("data"));
        const auto* object = data.if_object();
        const auto* stored = object ? object->if_contains(request.field_name) : nullptr;
        if (!stored) continue;
        const auto value = converted(*stored);
        if (!value) continue;
        const auto text = bj::serialize(*value);
        const auto row_id = row.get<platform::Uuid>("row_id");
        rewrite_counted(tx, counts, [&] {
          tx.exec(
              "UPDATE custom_entity_rows SET data = jsonb_set(data, $1::text[], $2), updated_at = now() "
              "WHERE row_id = $3 AND user_id = $4",
              {pg::text_array(path), pg::jsonb(text), pg::uuid(row_id), pg::uuid(user_id)});
        });
      }
    }
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  counts.entity_type = entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  return counts;
}

}  // namespace zarvo_backend::services::field_migration_service
