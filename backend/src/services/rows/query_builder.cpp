/*
 * Moves custom field values between JSON and typed PostgreSQL columns, and runs the row statements
 * around them. On a write, field_name_map picks the columns, prepare_value_for_bind reshapes each
 * value, and value_placeholder and bind_value turn the same prepared value into SQL text and a
 * parameter, which the two builders collect in a Statement. When the database refuses that
 * statement, native_write_error uses the Statement's bound list to find the field to blame. On a
 * read, RowDecoder looks up the column positions once from a sample row and decodes rows of that
 * layout. Table names go into the row statements exactly as given, so they must already be valid
 * SQL names.
 */
#include "services/rows/query_builder.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "platform/time.hpp"
#include "services/entities/entity_type_ddl.hpp"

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
  // Integers are printed exactly, without passing through double, which would round values above
  // 2^53.
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  // Fixed notation can be long: the largest double has 309 digits before the point, and 5e-324
  // takes 326 characters. 400 bytes hold either.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
  if (ec != std::errc{}) return bj::serialize(v);
  return std::string(buf, end);
}

// The member `first`, else `second`, when it is a number.
const bj::value* number_member(const bj::object& o, std::string_view first, std::string_view second = {}) {
  // A first member that is present but not a number does not end the search; the second name is
  // still tried.
  if (auto* v = o.if_contains(first); v && v->is_number()) return v;
  if (second.empty()) return nullptr;
  if (auto* v = o.if_contains(second); v && v->is_number()) return v;
  return nullptr;
}

// Succeeds only when the whole text is one number: "1.5x", " 1" and an empty text give none.
// is_point_text relies on this to reject texts with anything left over.
std::optional<double> parse_double(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return d;
}

// "08:15:30.5" as "08:15:30.500": the fraction padded to 3, 6 or 9 digits, none when zero.
std::string with_fraction_digits(std::string_view clock) {
  const auto point = clock.find('.');
  if (point == std::string_view::npos) return std::string(clock);
  // Trailing zeros go first, so the width follows the significant digits: "30.120000" becomes "12"
  // and then "120", while "30.1234" becomes "123400".
  std::string fraction(clock.substr(point + 1));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out(clock.substr(0, point));
  if (fraction.empty()) return out;
  const std::size_t width = fraction.size() <= 3 ? 3 : fraction.size() <= 6 ? 6 : 9;
  fraction.resize(width, '0');
  return out + "." + fraction;
}

// A timestamptz as the server writes it in UTC ("2026-03-01 08:15:30.5+00") in RFC 3339 form
// with the offset "+00:00"; other texts (infinity, years past 9999) as they are.
std::string rfc3339_utc(std::string_view raw) {
  // 22 is the shortest full form, 19 characters of date and time plus "+00". The space at position
  // 10 rules out years of more than four digits, which would shift the slices below.
  if (raw.size() < 22 || raw[10] != ' ' || !raw.ends_with("+00")) return std::string(raw);
  std::string out(raw.substr(0, 10));
  out += 'T';
  // Skips the 11 characters up to the time and drops the 3 of the zone, 14 in all: for "2026-03-01
  // 08:15:30.5+00", 24 long, it takes the 10 characters "08:15:30.5".
  out += with_fraction_digits(raw.substr(11, raw.size() - 14));
  out += "+00:00";
  return out;
}

// The whole text must be digits that fit 64 bits. A minus sign makes it none, which is how
// duration_text notices negative days or hours and leaves such intervals as text.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// An interval the server writes ("1 day 05:30:00", "3 days", "00:45:00") as D:HH:MM when it is
// a whole number of minutes made of days, hours and minutes; otherwise its text.
std::string duration_text(std::string_view raw) {
  // Splits off an optional day count, turns days and clock into minutes and divides them again. An
  // interval that does not fit this pattern is returned unchanged instead of being rounded.
  std::uint64_t days = 0;
  std::string_view clock = raw;
  if (const auto space = raw.find(' '); space != std::string_view::npos) {
    const auto count = read_unsigned(raw.substr(0, space));
    std::string_view rest = raw.substr(space + 1);
    std::string_view unit = rest.substr(0, rest.find(' '));
    // Only a leading day count is understood. "1 mon 2 days" stops here and keeps its text, since
    // a month has no fixed number of minutes.
    if (!count || (unit != "day" && unit != "days")) return std::string(raw);
    days = *count;
    // "3 days" has nothing after the unit, so the clock stays empty and the result is "3:00:00".
    clock = rest.size() > unit.size() ? rest.substr(unit.size() + 1) : std::string_view{};
  } else if (raw.find(':') == std::string_view::npos) {
    return std::string(raw);
  }
  std::uint64_t minutes = days * 24 * 60;
  if (!clock.empty()) {
    // The clock must end in whole zero seconds; "00:45:30" or a fraction of a second would be lost
    // in D:HH:MM, so the text is kept.
    if (clock.size() < 8 || clock.substr(clock.size() - 3) != ":00") return std::string(raw);
    const auto colon = clock.find(':');
    const auto h = read_unsigned(clock.substr(0, colon));
    const auto m = read_unsigned(clock.substr(colon + 1, 2));
    // Six characters must follow the hours (":MM:SS"), but the hours themselves may have more than
    // two digits, as in "100:00:00".
    if (!h || !m || clock.size() != colon + 6) return std::string(raw);
    minutes += *h * 60 + *m;
  }
  // Hours beyond a day carry over into days. "1 day 05:30:00" is 1770 minutes and gives 1:05:30;
  // "30:00:00" is 1800 minutes and gives 1:06:00.
  const std::uint64_t d = minutes / (24 * 60);
  const std::uint64_t h = minutes / 60 % 24;
  const std::uint64_t m = minutes % 60;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(d),
                              static_cast<unsigned long long>(h), static_cast<unsigned long long>(m));
  return std::string(buf, static_cast<std::size_t>(n));
}

// "1:05:30" (days, hours, minutes) as interval input the server reads that way.
std::optional<std::string> duration_input(std::string_view text) {
  // The inverse of duration_text's D:HH:MM form. Text with a single colon, such as "05:30", gives
  // none, and bind_value then passes it on for the server to interpret.
  const auto first = text.find(':');
  const auto second = text.find(':', first == std::string_view::npos ? 0 : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto days = read_unsigned(text.substr(0, first));
  const auto hours = read_unsigned(text.substr(first + 1, second - first - 1));
  const auto minutes = read_unsigned(text.substr(second + 1));
  // Hours and minutes need exactly two digits each, while days may have any number that fits.
  // Their ranges are not checked: "0:30:90" becomes 30 hours 90 minutes, which an interval
  // accepts.
  if (!days || !hours || !minutes || second - first != 3 || text.size() - second != 3) return std::nullopt;
  return std::to_string(*days) + " days " + std::to_string(*hours) + " hours " + std::to_string(*minutes) +
         " minutes";
}

// The JSON value of one field column, null when it is NULL or cannot be read.
// Whether read_field answers a column of this kind with its text as stored.
bool read_as_stored_text(FieldType type, bool is_reference) {
  // append_json uses this to write a column's text without building a JSON value. The list must
  // match the cases read_field converts: the assertion in read_field catches a type missing from
  // its switch, but not a type that is converted there and left out here, which would then be
  // written raw.
  if (is_reference) return false;
  switch (type) {
    case FieldType::Number:
    case FieldType::Percentage:
    case FieldType::Integer:
    case FieldType::Rating:
    case FieldType::AutoIncrement:
    case FieldType::Boolean:
    case FieldType::Datetime:
    case FieldType::Time:
    case FieldType::Duration:
    case FieldType::Uid:
    case FieldType::Json:
    case FieldType::MultiSelect:
    case FieldType::Tags:
      return false;
    default:
      return true;
  }
}

// Turns a column position into JSON. A position of -1, a NULL and a value that throws while being
// read all end as null, so one bad column never fails the row. entity_row and append_json drop
// these nulls, while data() keeps them as members.
bj::value read_field(const pg::Row& row, int c, FieldType type, bool is_reference) {
  if (c < 0 || row.is_null(c)) return nullptr;
  try {
    const std::string_view raw = row.raw(c);
    if (is_reference) {
      const auto id = Uuid::parse(raw);
      return id ? bj::value(bj::string(id->str())) : bj::value(nullptr);
    }
    switch (type) {
      case FieldType::Number:
      case FieldType::Percentage: {
        const double d = row.get<double>(c);
        // JSON has no form for NaN or infinity, which a float column can hold, so they read as
        // null.
        return std::isfinite(d) ? bj::value(d) : bj::value(nullptr);
      }
      case FieldType::Integer:
      case FieldType::Rating:
      case FieldType::AutoIncrement:
        return bj::value(row.get<std::int64_t>(c));
      case FieldType::Boolean:
        return bj::value(row.get<bool>(c));
      case FieldType::Datetime:
        return bj::value(bj::string(rfc3339_utc(raw)));
      case FieldType::Time:
        return bj::value(bj::string(with_fraction_digits(raw)));
      case FieldType::Duration:
        return bj::value(bj::string(duration_text(raw)));
      case FieldType::Uid: {
        const auto id = Uuid::parse(raw);
        return id ? bj::value(bj::string(id->str())) : bj::value(nullptr);
      }
      case FieldType::Json:
        return platform::json::parse_value(raw);
      case FieldType::MultiSelect:
      case FieldType::Tags: {
        bj::array out;
        for (auto& s : row.get<std::vector<std::string>>(c)) out.emplace_back(bj::string(s));
        return bj::value(std::move(out));
      }
      default:  // text kinds, decimal and currency (exact text), date, range and geo (their text)
        assert(read_as_stored_text(type, is_reference));
        return bj::value(bj::string(raw));
    }
  } catch (const std::exception&) {
    return nullptr;  // an unreadable column is left out of the row's data
  }
}

// Maps the client's exception for an unknown column name to -1, the mark read_field and RowDecoder
// use for a column the result lacks.
int column_or_none(const pg::Row& row, std::string_view name) {
  try {
    return row.column(name);
  } catch (const pg::Error&) {
    return -1;
  }
}

bool is_geo(FieldType type) {
  return type == FieldType::GeoPoint || type == FieldType::GeoLine || type == FieldType::GeoPolygon;
}

// Point text as prepare_value_for_bind writes it: "(" number "," number ")".
bool is_point_text(std::string_view text) {
  // Five characters is the shortest point, "(1,2)". A third coordinate fails because "2,3" is not
  // one number, and WKT such as "POINT(1 2)" fails on its first character; value_placeholder sends
  // those to the geometry parser instead.
  if (text.size() < 5 || text.front() != '(' || text.back() != ')') return false;
  const auto comma = text.find(',');
  return comma != std::string_view::npos && parse_double(text.substr(1, comma - 1)) &&
         parse_double(text.substr(comma + 1, text.size() - comma - 2));
}

}  // namespace

// Apart from a lock time-out, the failure becomes an internal error naming the operation and
// table. It is used when no field value can be blamed.
AppError native_failure(std::string_view verb, std::string_view table, const pg::Error& e) {
  // The request's lock time-out is other work holding the rows, not a fault of the table.
  if (e.sqlstate() == "55P03") return AppError::database(e);
  std::string message = "Native ";
  message += verb;
  message += " failed on ";
  message += table;
  message += ": ";
  message += e.what();
  return AppError::internal(std::move(message));
}

std::vector<FieldColumn> field_name_map(const std::vector<FieldDefinition>& fields) {
  std::vector<FieldColumn> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    // Fields marked as default columns are left out, so the insert and update builders never write
    // them as field data; an unset flag counts as not marked. RowDecoder does not apply this
    // filter and reads every field it is given.
    if (f.default_column.value_or(false)) continue;
    out.push_back({f.name, ddl_builder::sanitize_column_name(f.name), f.field_type,
                   f.reference_entity_type_id.has_value()});
  }
  return out;
}

// Gives the parameter the column's type, so that a date or uuid sent as text is parsed by the
// server. Kinds without a cast rely on the parameter's own type. value_placeholder asks here only
// for references and non-geo kinds, and builds the geometry expressions itself.
std::string_view placeholder_cast(FieldType type, bool is_reference) {
  if (is_reference) return "::uuid";
  switch (type) {
    case FieldType::Date:
      return "::date";
    case FieldType::Datetime:
      return "::timestamptz";
    case FieldType::Uid:
      return "::uuid";
    case FieldType::Number:
    case FieldType::Percentage:
      return "::float8";  // a text value then fails as a value, not as a statement of the wrong type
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

// Must be given the prepared value that bind_value also receives, because for geo kinds the SQL
// depends on the value's shape: point text, a GeoJSON object or other geometry text. A mismatch
// would feed a parameter to the wrong parser.
std::string value_placeholder(int number, FieldType type, bool is_reference, const bj::value& value) {
  const std::string p = "$" + std::to_string(number);
  if (is_reference || !is_geo(type)) return p + std::string(placeholder_cast(type, is_reference));
  // A null goes without any conversion, so the server takes its type from the column it is
  // assigned to, matching the untyped NULL that bind_value pushes.
  if (value.is_null()) return p;
  // The one parameter is used twice, once for each coordinate. Element 0 is the longitude, as
  // prepare_value_for_bind writes it first, and ST_MakePoint takes x before y.
  if (value.is_string() && is_point_text(value.get_string()))
    return "ST_SetSRID(ST_MakePoint((" + p + "::point)[0], (" + p + "::point)[1]), 4326)";
  // An object is read as GeoJSON; bind_value sends objects as their JSON text, which is what this
  // expression expects.
  if (value.is_object()) return "ST_SetSRID(ST_GeomFromGeoJSON(" + p + "::text), 4326)";
  return "ST_SetSRID(" + p + "::text::geometry, 4326)";
}

std::string strip_nuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (ch != '\0') out.push_back(ch);
  return out;
}

bj::value prepare_value_for_bind(FieldType type, const bj::value& value, bool is_reference) {
  if (is_reference) {
    // A reference column holds one id, so of an array only the first element is kept, and an empty
    // array clears the reference.
    if (const auto* a = value.if_array()) return a->empty() ? bj::value(nullptr) : a->front();
    return value;
  }
  const auto* o = value.if_object();
  if (!o) return value;
  if (type == FieldType::GeoPoint) {
    const auto* lat = number_member(*o, "lat", "latitude");
    const auto* lng = number_member(*o, "lng", "longitude");
    // Longitude comes first because a point is x then y: {"lat":52.5,"lng":13.4} becomes
    // "(13.4,52.5)". If either number is missing, the object goes on unchanged and is read as
    // GeoJSON later.
    if (lat && lng) return bj::value(bj::string("(" + number_text(*lng) + "," + number_text(*lat) + ")"));
  } else if (type == FieldType::Range) {
    const auto* min = number_member(*o, "min");
    const auto* max = number_member(*o, "max");
    // Both ends are inclusive: {"min":1,"max":10} becomes "[1,10]". With one bound missing the
    // object is left as it is.
    if (min && max) return bj::value(bj::string("[" + number_text(*min) + "," + number_text(*max) + "]"));
  }
  return value;
}

// Pushes exactly one parameter per call, which the builders need to keep their $n numbering in
// step. The checks run from special to general: null, lists, JSON and durations are settled before
// the switch on the value's own kind.
void bind_value(std::vector<pg::Param>& params, FieldType type, const bj::value& value) {
  if (value.is_null()) {
    params.push_back(pg::null(kUnspecified));
    return;
  }
  if (type == FieldType::MultiSelect || type == FieldType::Tags) {
    std::vector<std::string> items;
    if (const auto* a = value.if_array()) {
      for (const auto& e : *a) items.push_back(e.is_string() ? strip_nuls(e.get_string()) : std::string());
    } else if (value.is_string()) {
      // A lone text becomes a list of one, so "red" is stored as an array holding "red".
      items.push_back(strip_nuls(value.get_string()));
    } else {
      items.push_back(bj::serialize(value));
    }
    params.push_back(pg::text_array(items));
    return;
  }
  if (type == FieldType::Json) {
    // Serialised before the switch below can see it, so that a string keeps its quotes: bare abc
    // is not valid jsonb input, "abc" is.
    params.push_back(pg::text(bj::serialize(value)));
    return;
  }
  if (type == FieldType::Duration && value.is_string()) {
    // D:HH:MM is days, hours and minutes; the interval input would read it as hours, minutes
    // and seconds.
    if (auto input = duration_input(value.get_string())) {
      params.push_back(pg::text(*input));
      return;
    }
  }
  switch (value.kind()) {
    case bj::kind::bool_:
      params.push_back(pg::boolean(value.get_bool()));
      return;
    case bj::kind::int64:
      params.push_back(pg::int8(value.get_int64()));
      return;
    case bj::kind::uint64:
      // int8 ends at 2^63-1. A larger unsigned value is sent as a double, which is approximate but
      // lets the column's own type decide whether to take it.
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
    // Only arrays and objects get here. Their JSON text is what the GeoJSON placeholder reads; for
    // a plain text column that text is what gets stored.
    default:
      params.push_back(pg::text(strip_nuls(bj::serialize(value))));
      return;
  }
}

bj::value extract_column_value(const pg::Row& row, std::string_view column, FieldType type,
                               bool is_reference) {
  return read_field(row, column_or_none(row, column), type, is_reference);
}

// Looks up the columns by name once, so that decoding a row needs only positions. The decoder is
// therefore valid only for rows with the sample's column layout, in practice rows of the same
// result. Columns the sample lacks are kept as -1.
RowDecoder::RowDecoder(const pg::Row& sample, const std::vector<FieldDefinition>& fields)
    : row_id_(column_or_none(sample, "row_id")),
      user_id_(column_or_none(sample, "user_id")),
      created_at_(column_or_none(sample, "created_at")),
      updated_at_(column_or_none(sample, "updated_at")),
      source_(column_or_none(sample, "source")),
      field_metadata_(column_or_none(sample, "field_metadata")),
      document_(column_or_none(sample, "document")) {
  fields_.reserve(fields.size());
  for (const auto& f : fields) {
    std::string key;
    // The member name is escaped and given its colon once here, so append_json can copy it for
    // each row.
    platform::json::append_string(key, f.name);
    key += ':';
    fields_.push_back({f.name, std::move(key),
                       column_or_none(sample, ddl_builder::sanitize_column_name(f.name)), f.field_type,
                       f.reference_entity_type_id.has_value()});
  }
  // Sorts positions rather than the fields, so fields_ keeps the definition order that entity_row
  // and data() follow. append_json walks this index to write names in ascending order, with
  // repeated names next to each other.
  by_name_.resize(fields_.size());
  for (std::size_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
  // Stable: fields of one name keep their order, so the later one wins as in entity_row.
  std::stable_sort(by_name_.begin(), by_name_.end(),
                   [&](std::size_t a, std::size_t b) { return fields_[a].name < fields_[b].name; });
}

namespace {

bool is_digits(std::string_view text) {
  // True for an empty text as well, which is why the caller tests for an empty fraction
  // separately.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The fast path for timestamps in append_json: it rearranges the server's text without parsing a
// date. On an unexpected shape it returns false before touching the output, so the caller can fall
// back. "2026-03-01 08:15:30.5+00" becomes "2026-03-01T08:15:30.500Z", with the quotes included.
bool append_utc_text_as_rfc3339(std::string& out, std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS", an optional fraction of 1 to 6 digits without trailing zeros,
  // and the zone of a UTC session.
  if (text.size() < 22 || text.size() > 29 || !text.ends_with("+00")) return false;
  const std::string_view stamp = text.substr(0, text.size() - 3);
  static constexpr std::string_view kShape = "0000-00-00 00:00:00";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    // A '0' in the shape stands for any digit and other characters must match exactly. Indexing is
    // in range because the length check left at least 19 characters. This checks form only, not
    // whether the month or hour exists.
    if (kShape[i] == '0' ? !digit : stamp[i] != kShape[i]) return false;
  }
  std::string_view fraction;
  if (stamp.size() > kShape.size()) {
    fraction = stamp.substr(kShape.size() + 1);
    if (stamp[kShape.size()] != '.' || fraction.empty() || !is_digits(fraction) || fraction.back() == '0')
      return false;
  }
  // Written in place and appended once: a list writes two a row.
  char text_buf[32];
  // At most 29 characters are written: 2 quotes, 10 of date, the T, 8 of time, a point, 6 of
  // fraction and the Z. Accepting longer fractions above would mean enlarging the buffer.
  char* at = text_buf;
  *at++ = '"';
  at = std::copy_n(stamp.data(), 10, at);
  *at++ = 'T';
  at = std::copy_n(stamp.data() + 11, 8, at);
  if (!fraction.empty()) {
    // Milliseconds when the microseconds are whole milliseconds, microseconds otherwise.
    *at++ = '.';
    at = std::copy(fraction.begin(), fraction.end(), at);
    // Pads to three digits or to six: "5" gets two zeros and becomes "500", "1234" becomes
    // "123400".
    at = std::fill_n(at, (fraction.size() <= 3 ? 3 : 6) - fraction.size(), '0');
  }
  *at++ = 'Z';
  *at++ = '"';
  out.append(text_buf, at);
  return true;
}

// Writes the object straight into the output for speed, without a CustomEntityRow in between.
// Missing or null ids and times are refused before the first character is written. A timestamp
// that cannot be read throws later, with part of the object already appended, so the caller must
// discard the output on an exception.
void RowDecoder::append_json(std::string& out, const pg::Row& row, std::string_view entity_type_id) const {
  auto append_key = [&](std::string_view key) {
    out += ',';
    platform::json::append_string(out, key);
    out += ':';
  };
  std::string_view row_id, user_id;
  try {
    // The uuid columns as the database writes them (lower case, with hyphens); a missing or
    // null one throws the client's error of the typed read.
    auto uuid_text = [&](int c, std::string_view name) {
      if (c < 0) row.column(name);
      if (row.is_null(c)) row.get<Uuid>(c);
      return row.raw(c);
    };
    // These are views into the row's own storage, so the row must outlive the writing below.
    row_id = uuid_text(row_id_, "row_id");
    user_id = uuid_text(user_id_, "user_id");
    // The times are written near the end but checked here, so that a missing or null one fails
    // before any output, and append_time can read the raw text without testing again.
    for (auto [c, name] : {std::pair{created_at_, "created_at"}, std::pair{updated_at_, "updated_at"}}) {
      if (c < 0) row.column(name);
      if (row.is_null(c)) row.get<pg::Timestamp>(c);
    }
  } catch (const pg::Error& e) {
    throw AppError::internal(e.what());
  }
  auto append_time = [&](int c) {
    // Text in any other shape, such as one with another zone offset, goes through the typed read
    // and the general formatter.
    if (append_utc_text_as_rfc3339(out, row.raw(c))) return;
    try {
      platform::json::append_string(out, platform::format_rfc3339(row.get<pg::Timestamp>(c)));
    } catch (const pg::Error& e) {
      throw AppError::internal(e.what());
    }
  };
  // Uuids and the fixed keys need no escapes.
  out += "{\"row_id\":\"";
  out += row_id;
  out += "\",\"entity_type_id\":";
  platform::json::append_string(out, entity_type_id);
  out += ",\"user_id\":\"";
  out += user_id;
  out += "\",\"data\":{";
  bool first = true;
  // Each pass handles all fields of one name. Both branches move n past the whole group, so the
  // current entry is always the first of its name and comparing with the next one is enough to
  // tell whether it stands alone.
  for (std::size_t n = 0; n < by_name_.size();) {
    // Of fields of one name, the last that does not read as null.
    const std::string& name = fields_[by_name_[n]].name;
    if (const auto& only = fields_[by_name_[n]];
        (n + 1 == by_name_.size() || fields_[by_name_[n + 1]].name != name) &&
        read_as_stored_text(only.type, only.is_reference)) {
      // A lone field kept as its text is written straight from the row.
      ++n;
      if (only.column < 0 || row.is_null(only.column)) continue;
      if (!first) out += ',';
      first = false;
      out += only.key;
      platform::json::append_string(out, row.raw(only.column));
      continue;
    }
    const std::string& key = fields_[by_name_[n]].key;
    bj::value v;
    // A later value replaces an earlier one only when it is not null: for two fields of one name
    // reading 1 and null, 1 is written. entity_row gets the same result by skipping nulls before
    // it assigns.
    for (; n < by_name_.size() && fields_[by_name_[n]].name == name; ++n) {
      const auto& f = fields_[by_name_[n]];
      auto read = read_field(row, f.column, f.type, f.is_reference);
      if (!read.is_null()) v = std::move(read);
    }
    if (v.is_null()) continue;
    if (!first) out += ',';
    first = false;
    out += key;
    platform::json::append(out, v);
  }
  out += "},\"source\":";
  platform::json::append_string(
      out, source_ >= 0 && !row.is_null(source_) ? row.raw(source_) : std::string_view("user"));
  out += ",\"created_at\":";
  append_time(created_at_);
  out += ",\"updated_at\":";
  append_time(updated_at_);
  out += ",\"field_metadata\":";
  // The common empty object is recognised by its text, which saves a parse for each row.
  if (field_metadata_ < 0 || row.is_null(field_metadata_) || row.raw(field_metadata_) == "{}") {
    out += "{}";
  } else {
    try {
      // The parse finishes before anything is appended, so when it throws, the output holds no
      // half-written value in front of the "{}".
      platform::json::append(out, platform::json::parse_value(row.raw(field_metadata_)));
    } catch (const std::exception&) {
      out += "{}";
    }
  }
  if (document_ >= 0 && !row.is_null(document_)) {
    append_key("document");
    platform::json::append_string(out, row.raw(document_));
  }
  out += '}';
}

// Builds the typed form of a row. Ids and times are required and throw an internal error when
// absent; source falls back to "user", metadata that is missing or unreadable to an empty object,
// and the document stays unset when NULL.
CustomEntityRow RowDecoder::entity_row(const pg::Row& row, const Uuid& entity_type_id) const {
  CustomEntityRow out;
  try {
    auto required = [&](int c, std::string_view name) {
      if (c < 0) row.column(name);  // throws the client's error for the missing column
      return c;
    };
    out.row_id = row.get<Uuid>(required(row_id_, "row_id"));
    out.user_id = row.get<Uuid>(required(user_id_, "user_id"));
    out.created_at = row.get<pg::Timestamp>(required(created_at_, "created_at"));
    out.updated_at = row.get<pg::Timestamp>(required(updated_at_, "updated_at"));
  } catch (const pg::Error& e) {
    throw AppError::internal(e.what());
  }
  out.entity_type_id = entity_type_id;
  out.source = "user";
  if (source_ >= 0 && !row.is_null(source_)) out.source = std::string(row.raw(source_));
  out.field_metadata = bj::object();
  if (field_metadata_ >= 0 && !row.is_null(field_metadata_)) {
    try {
      out.field_metadata = platform::json::parse_value(row.raw(field_metadata_));
    } catch (const std::exception&) {
      out.field_metadata = bj::object();
    }
  }
  if (document_ >= 0 && !row.is_null(document_)) out.document = std::string(row.raw(document_));

  bj::object data;
  data.reserve(fields_.size());
  for (const auto& f : fields_) {
    auto v = read_field(row, f.column, f.type, f.is_reference);
    // Null fields are left out, so readers of the row cannot tell a NULL from a missing or
    // unreadable column.
    if (!v.is_null()) data[f.name] = std::move(v);
  }
  out.data = std::move(data);
  return out;
}

// Unlike entity_row, keeps a member for every field, null included. With repeated names the last
// field therefore wins even when it reads as null.
bj::object RowDecoder::data(const pg::Row& row) const {
  bj::object data;
  data.reserve(fields_.size());
  for (const auto& f : fields_) data[f.name] = read_field(row, f.column, f.type, f.is_reference);
  return data;
}

CustomEntityRow row_to_entity_row(const pg::Row& row, const Uuid& entity_type_id,
                                  const std::vector<FieldDefinition>& fields) {
  // Builds a decoder for this one row, including the lookup of every column name. Loops over a
  // result should build one RowDecoder and reuse it, as select_all does.
  return RowDecoder(row, fields).entity_row(row, entity_type_id);
}

bj::object row_data_json(const pg::Row& row, const std::vector<FieldDefinition>& fields) {
  return RowDecoder(row, fields).data(row);
}

// Lists become JSON arrays and JSON columns stay as they are, but all other kinds are cast to
// text. In the object built from these expressions a number or boolean is therefore a JSON string:
// 5 appears as "5".
std::string jsonb_value_expr(std::string_view column, FieldType type) {
  const std::string quoted = pg::quote_ident(column);
  if (type == FieldType::MultiSelect || type == FieldType::Tags) return "to_jsonb(" + quoted + ")";
  if (type == FieldType::Json) return quoted;
  return quoted + "::text";
}

// Gives a FROM source with one JSON data column whichever way the rows are stored: the shared
// table when the type has no table of its own, otherwise a subselect that rebuilds that shape. It
// does not filter by user; user_id is among the columns so that the surrounding query can.
std::string normalized_row_source(const Uuid& entity_type_id, const std::optional<std::string>& table,
                                  const std::vector<FieldDefinition>& fields) {
  if (!table) return "custom_entity_rows";
  // A function takes at most 100 arguments: 50 pairs per jsonb_build_object call.
  constexpr std::size_t kPairsPerCall = 50;
  const auto columns = field_name_map(fields);
  std::string objects;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Every 50th pair closes the current call and opens another, joined with ||. 120 columns give
    // three calls, of 50, 50 and 20 pairs.
    if (i % kPairsPerCall == 0)
      objects += i == 0 ? "jsonb_build_object(" : ") || jsonb_build_object(";
    else
      objects += ", ";
    objects += '\'';
    // The name becomes an SQL string literal, so each single quote in it is doubled.
    for (char c : columns[i].field_name) {
      if (c == '\'') objects += '\'';
      objects += c;
    }
    objects += "', ";
    objects += jsonb_value_expr(columns[i].column, columns[i].field_type);
  }
  // The first closing parenthesis ends the last jsonb_build_object and the second ends
  // jsonb_strip_nulls, which removes NULL fields just as entity_row does. Without columns there is
  // no call to close, hence the separate literal.
  const std::string data = columns.empty() ? "'{}'::jsonb" : "jsonb_strip_nulls(" + objects + "))";
  return "(SELECT row_id, '" + entity_type_id.str() +
         "'::uuid AS entity_type_id, user_id, created_at, updated_at, " + data + " AS data FROM " +
         pg::quote_ident(*table) + ")";
}

namespace {

// Whether the database refuses `b`'s value on its own, as the column's placeholder reads it.
template <class Probe>
bool refuses_alone(Probe&& probe, const BoundField& b) {
  // Sends the value in a bare SELECT with the placeholder expression it had in the write,
  // renumbered to $1. This reproduces a failed cast but not a violated constraint, since no table
  // is involved.
  std::vector<pg::Param> params;
  bind_value(params, b.type, b.value);
  try {
    probe("SELECT " + value_placeholder(1, b.type, b.is_reference, b.value), params);
  } catch (const pg::Error&) {
    return true;
  }
  return false;
}

// Decides whether a failed write is the caller's fault, a bad request that names the field where
// possible, or an internal failure. The column named by the error is tried first, and the probes
// run only when it leads to no field. Probe is whatever runs a statement on the caller's
// connection source.
template <class Probe>
AppError write_error_probed(Probe&& probe, std::string_view verb, std::string_view table, const pg::Error& e,
                            const std::vector<BoundField>& bound) {
  const std::string& state = e.sqlstate();
  // Every placeholder's type is fixed by the statement, so a value of a JSON kind that its column's
  // type cannot take (a number for a date, a boolean for a number) is refused as a mismatch of
  // types: 42846 where the placeholder casts, 42804 where the column takes the value as it is.
  const bool wrong_kind = state == "42804" || state == "42846";
  // SQLSTATE class 22 is data exceptions and class 23 integrity violations, both caused by the
  // values sent.
  const bool refused = state.starts_with("22") || state.starts_with("23") || wrong_kind;
  // XX000 is a general internal error that geometry parsing may also raise. It counts as a refused
  // value only if a probe below finds a field that fails on its own.
  const bool maybe_geometry = state == "XX000";
  if (!refused && !maybe_geometry) return native_failure(verb, table, e);

  std::string column = e.details().column;
  // 42804 names the column only in its text: column "<name>" is of type ...
  if (column.empty() && state == "42804" && e.message().starts_with("column \"")) {
    // The name starts after the 8 characters of the prefix: in column "age" is of type, the
    // closing quote is at 11, so 3 characters from position 8 are taken.
    const auto close = e.message().find('"', 8);
    if (close != std::string::npos) column = e.message().substr(8, close - 8);
  }
  // Stays null when the error names a column that was not bound, such as a required one the
  // request left out; the search then goes on with the probes.
  const BoundField* field = nullptr;
  if (!column.empty())
    for (const auto& b : bound)
      if (b.column == column) field = &b;
  // The error names no column: the first value that the database refuses on its own is the one.
  for (std::size_t i = 0; !field && i < bound.size(); ++i)
    if (!bound[i].value.is_null() && refuses_alone(probe, bound[i])) field = &bound[i];
  if (!refused && !field) return native_failure(verb, table, e);
  const std::string text = e.message().empty() ? std::string(e.what()) : e.message();
  // A constraint failure usually ends here if it named no bound column, because each value passes
  // when tried alone.
  if (!field) return AppError::bad_request("Value refused by the database: " + text);
  return AppError::bad_request("Value refused by the database for field '" + field->field_name +
                               "': " + text);
}

}  // namespace

// Runs each probe as a statement of its own on the pool. Code holding a transaction should use the
// other overload, which needs no further connection.
AppError native_write_error(pg::Pool& pool, std::string_view verb, std::string_view table, const pg::Error& e,
                            const std::vector<BoundField>& bound) {
  return write_error_probed(
      [&](const std::string& sql, const std::vector<pg::Param>& params) { pool.exec(sql, params); }, verb,
      table, e, bound);
}

AppError native_write_error(pg::Transaction& tx, std::string_view verb, std::string_view table,
                            const pg::Error& e, const std::vector<BoundField>& bound) {
  // Each probe in a savepoint of its own: a refused probe leaves the transaction usable.
  return write_error_probed(
      [&](const std::string& sql, const std::vector<pg::Param>& params) {
        tx.savepoint([&] { tx.exec(sql, params); });
      },
      verb, table, e, bound);
}

// Only builds the statement; running it is left to the callers. Parameters 1 to 3 are fixed, and
// later ones are numbered in the order they are pushed, so each new placeholder needs its push at
// the same point. Besides SQL and parameters it records each bound field for error reporting.
Statement build_update_row(std::string_view table, const Uuid& row_id, const Uuid& user_id,
                           const std::vector<FieldDefinition>& fields, const bj::value& data,
                           const bj::object& field_metadata, const std::optional<std::string>& document) {
  const auto columns = field_name_map(fields);
  Statement st;
  // The || merges: keys in the new metadata replace stored ones of the same name, and the others
  // stay.
  std::string assignments = "field_metadata = field_metadata || $3";
  int next = 4;
  st.params.push_back(pg::uuid(row_id));
  st.params.push_back(pg::uuid(user_id));
  st.params.push_back(pg::jsonb(bj::serialize(field_metadata)));
  if (document) {
    assignments += ", document = COALESCE($" + std::to_string(next++) + ", document)";
    st.params.push_back(pg::text(strip_nuls(*document)));
  }
  if (const auto* object = data.if_object()) {
    for (const auto& col : columns) {
      const auto* value = object->if_contains(col.field_name);
      // A member missing from the data keeps the stored value, whereas an explicit null goes on
      // and sets the column to NULL.
      if (!value) continue;
      bj::value prepared = value->is_null()
                               ? bj::value(nullptr)
                               : prepare_value_for_bind(col.field_type, *value, col.is_reference);
      assignments += ", ";
      assignments += pg::quote_ident(col.column);
      assignments += " = ";
      // The first field is $4, or $5 when a document took $4.
      assignments += value_placeholder(next++, col.field_type, col.is_reference, prepared);
      if (prepared.is_null())
        st.params.push_back(pg::null(kUnspecified));
      else
        bind_value(st.params, col.field_type, prepared);
      // The prepared value is moved away here, so this must stay after the placeholder and the
      // bind that read it.
      st.bound.push_back({col.field_name, col.column, col.field_type, col.is_reference, std::move(prepared)});
    }
  }
  st.sql = "UPDATE ";
  st.sql += table;
  // No row comes back when the id is unknown or belongs to another user; the callers turn both
  // into the same "not found".
  st.sql += " SET " + assignments + " WHERE row_id = $1 AND user_id = $2 RETURNING *";
  return st;
}

// The insert counterpart of build_update_row. The names, placeholders and parameters grow together
// and must stay in one order. The frame lets a caller set the row id and times itself; parts it
// leaves out are not named in the statement and are left to the table.
Statement build_insert_row(std::string_view table, const Uuid& user_id, std::string_view source,
                           const bj::value& field_metadata, const std::optional<std::string>& document,
                           const bj::value& data, const std::vector<FieldColumn>& columns, bool returning,
                           const RowFrame& frame) {
  Statement st;
  std::string names = "user_id, source, field_metadata";
  std::string placeholders = "$1, $2, $3";
  int next = 4;
  st.params.push_back(pg::uuid(user_id));
  st.params.push_back(pg::text(strip_nuls(source)));
  st.params.push_back(pg::jsonb(bj::serialize(field_metadata)));
  auto add_system = [&](std::string_view column, pg::Param param) {
    names += ", ";
    names += column;
    placeholders += ", $" + std::to_string(next++);
    st.params.push_back(std::move(param));
  };
  if (frame.row_id) add_system("row_id", pg::uuid(*frame.row_id));
  if (frame.created_at) add_system("created_at", pg::timestamptz(*frame.created_at));
  if (frame.updated_at) add_system("updated_at", pg::timestamptz(*frame.updated_at));
  if (document) {
    names += ", document";
    placeholders += ", $" + std::to_string(next++);
    st.params.push_back(pg::text(strip_nuls(*document)));
  }
  if (const auto* object = data.if_object()) {
    for (const auto& col : columns) {
      const auto* value = object->if_contains(col.field_name);
      // Null members are left out of the statement, so the column takes its default. This differs
      // from the update, where null is written.
      if (!value || value->is_null()) continue;
      bj::value prepared = prepare_value_for_bind(col.field_type, *value, col.is_reference);
      names += ", ";
      names += pg::quote_ident(col.column);
      placeholders += ", ";
      placeholders += value_placeholder(next++, col.field_type, col.is_reference, prepared);
      // Preparing can itself produce a null, for instance from an empty reference array; by then
      // the column is already named, so an explicit NULL is bound.
      if (prepared.is_null())
        st.params.push_back(pg::null(kUnspecified));
      else
        bind_value(st.params, col.field_type, prepared);
      st.bound.push_back({col.field_name, col.column, col.field_type, col.is_reference, std::move(prepared)});
    }
  }
  st.sql = "INSERT INTO ";
  st.sql += table;
  st.sql += " (" + names + ") VALUES (" + placeholders + ")";
  // With a given id, inserting a row that already exists does nothing and reports zero rows
  // instead of failing on the key.
  if (frame.row_id) st.sql += " ON CONFLICT (row_id) DO NOTHING";
  if (returning) st.sql += " RETURNING *";
  return st;
}

namespace {

// Shared by the pool and transaction overloads. A row of another user is answered as not found,
// exactly like an unknown id, so a caller cannot learn that it exists.
template <class Db>
CustomEntityRow select_one_on(Db& db, std::string_view table, const Uuid& entity_type_id,
                              const std::vector<FieldDefinition>& fields, const Uuid& row_id,
                              const Uuid& user_id, bool for_update = false) {
  std::string sql = "SELECT * FROM ";
  sql += table;
  sql += " WHERE row_id = $1 AND user_id = $2";
  // The lock lasts until the transaction ends, which keeps the row unchanged between this read and
  // a later update in the same transaction.
  if (for_update) sql += " FOR UPDATE";
  std::optional<pg::Row> row;
  try {
    row = db.exec(sql, {pg::uuid(row_id), pg::uuid(user_id)}).maybe_one();
  } catch (const pg::Error& e) {
    throw native_failure("SELECT", table, e);
  }
  if (!row) throw AppError::not_found("not found");
  return row_to_entity_row(*row, entity_type_id, fields);
}

CustomEntityRow update_row_on(pg::Pool& pool, std::string_view table, const Uuid& entity_type_id,
                              const Uuid& row_id, const Uuid& user_id,
                              const std::vector<FieldDefinition>& fields, const bj::value& data,
                              const bj::object& field_metadata, const std::optional<std::string>& document) {
  const Statement st = build_update_row(table, row_id, user_id, fields, data, field_metadata, document);
  std::optional<pg::Row> row;
  try {
    row = pool.exec(st.sql, st.params).maybe_one();
  } catch (const pg::Error& e) {
    // The probes run after the failed statement is over, each through the pool, so they cannot
    // affect the row.
    throw native_write_error(pool, "UPDATE", table, e, st.bound);
  }
  if (!row) throw AppError::not_found("not found");
  return row_to_entity_row(*row, entity_type_id, fields);
}

// The statement runs in a savepoint, so that a refused value can be probed on the same
// transaction: the caller holds its connection, and asking the pool for another could wait on
// connections that other such callers hold.
CustomEntityRow update_row_in(pg::Transaction& tx, std::string_view table, const Uuid& entity_type_id,
                              const Uuid& row_id, const Uuid& user_id,
                              const std::vector<FieldDefinition>& fields, const bj::value& data,
                              const bj::object& field_metadata, const std::optional<std::string>& document) {
  const Statement st = build_update_row(table, row_id, user_id, fields, data, field_metadata, document);
  std::optional<pg::Row> row;
  try {
    row = tx.savepoint([&] { return tx.exec(st.sql, st.params).maybe_one(); });
  } catch (const pg::Error& e) {
    throw native_write_error(tx, "UPDATE", table, e, st.bound);
  }
  if (!row) throw AppError::not_found("not found");
  return row_to_entity_row(*row, entity_type_id, fields);
}

// Returns the number of rows deleted, and 0 is not an error here: the caller decides what an
// unknown or foreign row means. No values are bound besides the ids, so failures are reported
// without probing.
template <class Db>
std::uint64_t delete_row_on(Db& db, std::string_view table, const Uuid& row_id, const Uuid& user_id) {
  std::string sql = "DELETE FROM ";
  sql += table;
  sql += " WHERE row_id = $1 AND user_id = $2";
  try {
    return static_cast<std::uint64_t>(db.exec(sql, {pg::uuid(row_id), pg::uuid(user_id)}).rows_affected());
  } catch (const pg::Error& e) {
    throw native_failure("DELETE", table, e);
  }
}

}  // namespace

CustomEntityRow select_one(pg::Pool& pool, std::string_view table, const Uuid& entity_type_id,
                           const std::vector<FieldDefinition>& fields, const Uuid& row_id,
                           const Uuid& user_id) {
  return select_one_on(pool, table, entity_type_id, fields, row_id, user_id);
}

CustomEntityRow select_one(pg::Transaction& tx, std::string_view table, const Uuid& entity_type_id,
                           const std::vector<FieldDefinition>& fields, const Uuid& row_id,
                           const Uuid& user_id) {
  return select_one_on(tx, table, entity_type_id, fields, row_id, user_id);
}

CustomEntityRow select_one_for_update(pg::Transaction& tx, std::string_view table, const Uuid& entity_type_id,
                                      const std::vector<FieldDefinition>& fields, const Uuid& row_id,
                                      const Uuid& user_id) {
  return select_one_on(tx, table, entity_type_id, fields, row_id, user_id, true);
}

// The columns decide what is written, while the fields decide how the returned row is decoded,
// database defaults included. The savepoint undoes a failed insert, so the transaction can still
// be used for the probes and by the caller.
CustomEntityRow insert_row(pg::Transaction& tx, std::string_view table, const Uuid& user_id,
                           std::string_view source, const bj::value& field_metadata,
                           const std::optional<std::string>& document, const bj::value& data,
                           const std::vector<FieldColumn>& columns, const Uuid& entity_type_id,
                           const std::vector<FieldDefinition>& fields) {
  const Statement st = build_insert_row(table, user_id, source, field_metadata, document, data, columns);
  std::optional<pg::Row> row;
  try {
    row = tx.savepoint([&] { return tx.exec(st.sql, st.params).maybe_one(); });
  } catch (const pg::Error& e) {
    throw native_write_error(tx, "INSERT", table, e, st.bound);
  }
  if (!row) throw AppError::internal("Native INSERT failed on " + std::string(table) + ": no row returned");
  return row_to_entity_row(*row, entity_type_id, fields);
}

// Inserts without reading the row back. Returns 1, or 0 when the frame's row id already exists.
// Each insert has its own savepoint, so a caller that catches the error can carry on with the next
// row.
std::uint64_t insert_row_tx(pg::Transaction& tx, std::string_view table, const Uuid& user_id,
                            std::string_view source, const bj::value& field_metadata,
                            const std::optional<std::string>& document, const bj::value& data,
                            const std::vector<FieldColumn>& columns, const RowFrame& frame) {
  const Statement st =
      build_insert_row(table, user_id, source, field_metadata, document, data, columns, false, frame);
  try {
    return tx.savepoint(
        [&] { return static_cast<std::uint64_t>(tx.exec(st.sql, st.params).rows_affected()); });
  } catch (const pg::Error& e) {
    throw native_write_error(tx, "INSERT", table, e, st.bound);
  }
}

CustomEntityRow update_row(pg::Pool& pool, std::string_view table, const Uuid& entity_type_id,
                           const Uuid& row_id, const Uuid& user_id,
                           const std::vector<FieldDefinition>& fields, const bj::value& data,
                           const bj::object& field_metadata, const std::optional<std::string>& document) {
  return update_row_on(pool, table, entity_type_id, row_id, user_id, fields, data, field_metadata, document);
}

CustomEntityRow update_row(pg::Transaction& tx, std::string_view table, const Uuid& entity_type_id,
                           const Uuid& row_id, const Uuid& user_id,
                           const std::vector<FieldDefinition>& fields, const bj::value& data,
                           const bj::object& field_metadata, const std::optional<std::string>& document) {
  return update_row_in(tx, table, entity_type_id, row_id, user_id, fields, data, field_metadata, document);
}

std::uint64_t delete_row(pg::Pool& pool, std::string_view table, const Uuid& row_id, const Uuid& user_id) {
  return delete_row_on(pool, table, row_id, user_id);
}

std::uint64_t delete_row(pg::Transaction& tx, std::string_view table, const Uuid& row_id,
                         const Uuid& user_id) {
  return delete_row_on(tx, table, row_id, user_id);
}

// Returns the undecoded result, newest first, for callers that decode it themselves, for example
// with RowDecoder::append_json.
pg::Result select_all_result(pg::Pool& pool, std::string_view table, const Uuid& user_id) {
  std::string sql = "SELECT * FROM ";
  sql += table;
  sql += " WHERE user_id = $1 ORDER BY created_at DESC";
  try {
    return pool.exec(sql, {pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw native_failure("SELECT", table, e);
  }
}

std::vector<CustomEntityRow> select_all(pg::Pool& pool, std::string_view table, const Uuid& entity_type_id,
                                        const std::vector<FieldDefinition>& fields, const Uuid& user_id) {
  const pg::Result result = select_all_result(pool, table, user_id);
  std::vector<CustomEntityRow> rows;
  // Must come before the decoder is built, since that takes the first row as its sample.
  if (result.empty()) return rows;
  rows.reserve(static_cast<std::size_t>(result.size()));
  const RowDecoder decoder(result[0], fields);
  for (auto row : result) rows.push_back(decoder.entity_row(row, entity_type_id));
  return rows;
}

// The count covers all of the user's rows whatever the limit and offset, so a page past the end
// has no rows but still the full total. Count and page are separate statements, and a write
// between them can make the two differ slightly.
RowPage select_all_paginated(pg::Pool& pool, std::string_view table, const Uuid& entity_type_id,
                             const std::vector<FieldDefinition>& fields, const Uuid& user_id,
                             std::int64_t limit, std::int64_t offset) {
  RowPage page;
  try {
    page.total_count =
        pool.exec("SELECT COUNT(*) FROM " + std::string(table) + " WHERE user_id = $1", {pg::uuid(user_id)})
            .one()
            .get<std::int64_t>(0);
  } catch (const pg::Error& e) {
    throw native_failure("COUNT", table, e);
  }
  pg::Result result;
  try {
    result = pool.exec("SELECT * FROM " + std::string(table) +
                           " WHERE user_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3",
                       {pg::uuid(user_id), pg::int8(limit), pg::int8(offset)});
  } catch (const pg::Error& e) {
    throw native_failure("SELECT", table, e);
  }
  if (result.empty()) return page;
  page.rows.reserve(static_cast<std::size_t>(result.size()));
  const RowDecoder decoder(result[0], fields);
  for (auto row : result) page.rows.push_back(decoder.entity_row(row, entity_type_id));
  return page;
}

}  // namespace zarvo_backend::services::query_builder
