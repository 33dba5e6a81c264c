// The coercion of a model's row data, field kind by field kind, before any service sees it.
#include <date/date.h>
#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "agent/tools/entities/entity_write.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::agent::tools::entity_write {

namespace json = boost::json;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;

namespace {

// Both limits count bytes, not characters, and utf8_prefix applies them. The "..." that
// truncate_val adds comes on top of its 30 bytes, so a preview can reach 33.
constexpr std::size_t kShortTextBytes = 50;
constexpr std::size_t kPreviewBytes = 30;

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  // Besides saving work, this return guarantees that text[max] exists, which the loop below reads
  // first.
  if (text.size() <= max) return text;
  // text[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // would split a character, so it moves left. With max 50 and a two-byte character at bytes 49
  // and 50, the cut ends at 49 and the whole character is left out.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Names the JSON kind for error messages. The three numeric storage kinds share one name because
// JSON itself knows only "number".
std::string_view type_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "null";
}

// The shortest decimal that reads back as `d`, without exponent; "inf", "-inf" or "NaN".
std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation can get long: the largest double has 309 digits before the point and the
  // smallest needs more than 320 after it, so 400 bytes hold either with its sign.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, end);
}

// Accepts JSON numbers only; text gives none, so a caller that also takes numeric text has to try
// parse_float itself.
std::optional<double> number_of(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// A decimal floating-point text: optional sign, digits with an optional fraction, an optional
// exponent, or "inf", "infinity" and "nan" in any letter case. Nothing else, no blanks.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The sign has been taken off above, but from_chars would accept a further minus. Without this
  // test "+-5" would read as a number.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  double value = 0;
  if (lower == "inf" || lower == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars also understands spellings of infinity and NaN, including forms such as
    // "nan(...)". The character filter leaves those to the branches above and lets only plain
    // decimals through.
    if (lower.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // Tested before the range error, since from_chars reports the end of the matched text even
    // when the value does not fit. "1e400" therefore passes here and becomes infinity below, while
    // "12abc" is refused.
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Too large reads as infinity, too small as zero, as the usual readers do.
      const auto e = lower.find('e');
      const bool tiny = e != std::string::npos && lower.size() > e + 1 && lower[e + 1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// The whole of `text` read with `format`; false for a wrong form, an impossible date or time, or
// anything left over.
template <class TimePoint>
bool reads_as(std::string_view text, const char* format) {
  // The stream needs a string of its own, because a string_view need not end in a null byte. A
  // date such as 2026-02-30 sets the fail bit, and the peek afterwards catches trailing text, as
  // in "2026-04-03x".
  std::istringstream in{std::string(text)};
  TimePoint point{};
  in >> date::parse(format, point);
  if (in.fail()) return false;
  return in.peek() == std::char_traits<char>::eof();
}

bool is_date(std::string_view text) {
  return reads_as<date::local_days>(text, "%Y-%m-%d");
}

bool is_rfc3339(std::string_view text) {
  // The shortest accepted form, "2026-04-03T14:30:00Z", has 20 characters. The length is tested
  // first so that index 10 and the offset arithmetic below stay inside the text.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return false;
  std::string normal(text);
  normal[10] = 'T';
  // A final Z is rewritten as a numeric offset so that one pattern covers both styles.
  // "2026-04-03T14:30:00Z" becomes 25 characters long, which puts zone at 19 on the "+" and the
  // colon at 22.
  if (normal.back() == 'Z' || normal.back() == 'z') {
    normal.pop_back();
    normal += "+00:00";
  }
  const auto zone = normal.size() - 6;
  if ((normal[zone] != '+' && normal[zone] != '-') || normal[zone + 3] != ':') return false;
  // Reading into nanoseconds lets the seconds carry a fraction, which the whole-second patterns in
  // is_datetime do not take.
  return reads_as<date::sys_time<std::chrono::nanoseconds>>(normal, "%Y-%m-%dT%H:%M:%S%Ez");
}

// Tries the form with an offset first, then the two local forms without one. "2026-04-03 14:30:00"
// has 19 characters, so is_rfc3339 refuses it on length and the last pattern accepts it.
bool is_datetime(std::string_view text) {
  return is_rfc3339(text) || reads_as<date::local_seconds>(text, "%Y-%m-%dT%H:%M:%S") ||
         reads_as<date::local_seconds>(text, "%Y-%m-%d %H:%M:%S");
}

bool is_time(std::string_view text) {
  // A time of day read on a fixed day, so the same patterns check the hour and minute ranges.
  const std::string on_day = "2000-01-01 " + std::string(text);
  return reads_as<date::local_seconds>(on_day, "%Y-%m-%d %H:%M:%S") ||
         reads_as<date::local_seconds>(on_day, "%Y-%m-%d %H:%M");
}

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // from_chars takes no leading "+", so it is removed here. A minus is refused because the target
  // type is unsigned, and a number beyond 64 bits gives none instead of wrapping.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_duration(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return false;
  const auto second = text.find(':', first + 1);
  // Exactly two colons are required: a missing second one and an extra third one both fail.
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) return false;
  const auto days = parse_unsigned(text.substr(0, first));
  const auto hours = parse_unsigned(text.substr(first + 1, second - first - 1));
  const auto minutes = parse_unsigned(text.substr(second + 1));
  // Days may be any unsigned 32-bit number, while hours and minutes keep to clock ranges.
  // "1:12:30" passes, "1:24:00" fails on the hours, and an empty part fails because parse_unsigned
  // returns none for it.
  return days && *days <= std::numeric_limits<std::uint32_t>::max() && hours && *hours <= 23 && minutes &&
         *minutes <= 59;
}

std::string geometry_list(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
  return out + "]";
}

// Anything other than a point or a line gets the polygon types, so this is to be called with the
// three geometry kinds only, as coerce_member does.
std::vector<std::string_view> geometry_types(FieldType kind) {
  if (kind == FieldType::GeoPoint) return {"Point", "MultiPoint"};
  if (kind == FieldType::GeoLine) return {"LineString", "MultiLineString"};
  return {"Polygon", "MultiPolygon"};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// The checks of one member whose field is not a reference; `value` may be replaced by its stored
// form. Messages are appended to `errors`.
void coerce_member(const FieldDefinition& field, const std::string& name, json::value& value,
                   std::vector<std::string>& errors) {
  // Used when the field carries no validation. It has to outlive limits, which is a reference and
  // may be bound to it.
  const models::orchestration::FieldValidation none;
  const auto& limits = field.validation ? *field.validation : none;
  // Failing only records a message under the member's name; it does not leave the function. Each
  // case must return by itself, and one value may collect several messages.
  auto fail = [&](std::string message) { errors.push_back(fmt::format("'{}': {}", name, message)); };
  // Both bounds are inclusive. NaN compares false with either of them, so it never produces a
  // bounds message.
  auto check_bounds = [&](double n, const std::string& shown) {
    if (limits.min && n < *limits.min)
      fail(fmt::format("{} is below minimum {}", shown, number_text(*limits.min)));
    if (limits.max && n > *limits.max)
      fail(fmt::format("{} exceeds maximum {}", shown, number_text(*limits.max)));
  };
  // Points into value, so it dangles once value is assigned another kind. The cases below finish
  // reading the text before they store the coerced form.
  const json::string* text = value.if_string();

  switch (field.field_type) {
    case FieldType::Text:
    case FieldType::Email:
    case FieldType::Url:
    case FieldType::Phone:
    case FieldType::RichText:
    case FieldType::Color:
    case FieldType::Code:
    case FieldType::ImageUrl:
    case FieldType::FileUrl:
    case FieldType::Rrule:
    case FieldType::FileReference: {
      // Only strings are measured. Another kind of value in one of these fields passes through
      // unchanged and without a message.
      if (!text) return;
      const auto chars = char_count(*text);
      if (limits.min_length && chars < *limits.min_length)
        fail(fmt::format("text is shorter than minimum {} chars", *limits.min_length));
      if (limits.max_length && chars > *limits.max_length)
        fail(fmt::format("text exceeds maximum {} chars", *limits.max_length));
      return;
    }
    case FieldType::Number:
    case FieldType::Decimal:
    case FieldType::Currency:
    case FieldType::Percentage: {
      std::optional<double> n = number_of(value);
      // Text is tried only when the value is not already a JSON number, so "12.5" and 12.5 both
      // end up stored as the double 12.5.
      if (!n && text) n = parse_float(*text);
      if (!n) {
        fail(fmt::format("expected number, got {} '{}'", type_name(value), truncate_val(value)));
        return;
      }
      // JSON has no form for infinity or NaN, so these are stored as null. The bounds are checked
      // on n rather than on the stored value, so "inf" with a maximum of 10 still reports "inf
      // exceeds maximum 10".
      value = std::isfinite(*n) ? json::value(*n) : json::value(nullptr);
      check_bounds(*n, number_text(*n));
      return;
    }
    case FieldType::Integer: {
      // 3.0 and "+3" are both stored as the integer 3, while 3.5 and "3.0" are reported as not
      // being integers.
      const auto n = coerce_to_i64(value);
      if (!n) {
        fail(fmt::format("expected integer, got {} '{}'", type_name(value), truncate_val(value)));
        return;
      }
      value = *n;
      check_bounds(static_cast<double>(*n), std::to_string(*n));
      return;
    }
    case FieldType::AutoIncrement:
      // A value that cannot be read as an integer is left as it is, without a message, unlike in
      // an Integer field.
      if (const auto n = coerce_to_i64(value)) value = *n;
      return;
    case FieldType::Rating: {
      const auto n = coerce_to_i64(value);
      if (!n) {
        fail(fmt::format("expected integer for rating, got {}", type_name(value)));
        return;
      }
      value = *n;
      // Ratings run from 0 to this maximum, and the field's general min and max are not consulted.
      // With a rating_max of 5, the text "6" is converted to 6 and then reported as exceeding the
      // maximum.
      const std::int64_t max = limits.rating_max.value_or(models::orchestration::kDefaultRatingMax);
      if (*n < 0) fail(fmt::format("rating {} is below 0", *n));
      if (*n > max) fail(fmt::format("rating {} exceeds max {}", *n, max));
      return;
    }
    case FieldType::Boolean: {
      if (value.is_bool()) return;
      if (text) {
        std::string lower(*text);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The comparison ignores letter case, so "YES" becomes true. Only the text "1" counts
        // here: the JSON number 1 is not a string and falls through to the error.
        if (lower == "true" || lower == "yes" || lower == "1") {
          value = true;
          return;
        }
        if (lower == "false" || lower == "no" || lower == "0") {
          value = false;
          return;
        }
      }
      fail(fmt::format("{} '{}' is not a valid boolean. Allowed: [true, false]", type_name(value),
                       truncate_val(value)));
      return;
    }
    case FieldType::Select: {
      // With no option list, or with new options allowed, any value passes, whatever its kind.
      // Otherwise the text must equal an option exactly, including letter case.
      if (!field.options || field.allow_new_options.value_or(false)) return;
      const auto& options = *field.options;
      if (text) {
        if (std::find(options.begin(), options.end(), std::string_view(*text)) == options.end())
          fail(fmt::format("'{}' is not a valid option. Allowed: [{}]", std::string_view(*text),
                           joined(options)));
        return;
      }
      fail(fmt::format("expected one of [{}], got {} '{}'", joined(options), type_name(value),
                       truncate_val(value)));
      return;
    }
    case FieldType::MultiSelect:
    case FieldType::Tags: {
      json::array items;
      if (text) {
        std::string_view rest = *text;
        // Splits at each comma and trims the pieces. When no comma is left, substr takes the whole
        // rest and the loop ends after storing it. "red, blue" gives two items, and empty pieces
        // are kept, so an empty text gives a list with one empty string.
        while (true) {
          const auto comma = rest.find(',');
          items.emplace_back(platform::text::trim(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      } else if (const auto* list = value.if_array()) {
        // The stored list holds strings only, so other elements are replaced by their JSON text:
        // [1, "a"] becomes ["1", "a"].
        for (const auto& e : *list)
          items.emplace_back(e.is_string() ? std::string(e.get_string()) : platform::json::to_string(e));
      } else {
        fail(fmt::format("expected array of strings, got {}", type_name(value)));
        return;
      }
      // Assigned last, because both the text and the source list live inside value and are
      // destroyed by this line.
      value = std::move(items);
      return;
    }
    case FieldType::Date:
      // The date, datetime, time and duration cases only check. An accepted text keeps the exact
      // form in which it was sent, for example with its offset.
      if (!text) {
        fail(fmt::format("expected date string in YYYY-MM-DD format, got {}", type_name(value)));
      } else if (!is_date(*text)) {
        fail(fmt::format("expected date in YYYY-MM-DD format, got '{}'", truncate_str(*text)));
      }
      return;
    case FieldType::Datetime:
      if (!text) {
        fail(fmt::format("expected datetime string, got {}", type_name(value)));
      } else if (!is_datetime(*text)) {
        fail(fmt::format(
            "expected datetime in ISO 8601 / RFC3339 format (e.g. '2026-04-03T14:30:00Z'), got '{}'",
            truncate_str(*text)));
      }
      return;
    case FieldType::Time:
      if (!text) {
        fail(fmt::format("expected time string, got {}", type_name(value)));
      } else if (!is_time(*text)) {
        fail(fmt::format("expected time in HH:MM or HH:MM:SS format, got '{}'", truncate_str(*text)));
      }
      return;
    case FieldType::Duration:
      if (!text) {
        fail(fmt::format("expected duration string in DD:HH:MM format, got {}", type_name(value)));
      } else if (!is_duration(*text)) {
        fail(fmt::format(
            "expected duration in DD:HH:MM format (days:hours:minutes, hours 0-23, minutes 0-59), got '{}'",
            truncate_str(*text)));
      }
      return;
    case FieldType::Uid:
      // Only a string is checked for UUID form; other kinds of value pass without a message.
      if (text && !platform::Uuid::parse(*text))
        fail(fmt::format("expected UUID, got '{}'", std::string_view(*text)));
      return;
    case FieldType::GeoPoint:
    case FieldType::GeoLine:
    case FieldType::GeoPolygon: {
      const auto allowed = geometry_types(field.field_type);
      const auto* o = value.if_object();
      if (!o) {
        fail(fmt::format("expects a GeoJSON geometry object (type ∈ {})", geometry_list(allowed)));
        return;
      }
      // A string "type" settles that the object is meant as GeoJSON, so a wrong one fails here
      // even if lat and lng are present too. The coordinates are checked only for being an array,
      // not for their contents.
      if (const auto* type = o->if_contains("type"); type && type->is_string()) {
        const std::string_view given = type->get_string();
        if (std::find(allowed.begin(), allowed.end(), given) == allowed.end()) {
          fail(fmt::format("geometry type '{}' is not allowed here; expected one of {}", given,
                           geometry_list(allowed)));
          return;
        }
        const auto* coordinates = o->if_contains("coordinates");
        if (!coordinates || !coordinates->is_array())
          fail("GeoJSON geometry must carry a 'coordinates' array");
        return;
      }
      if (field.field_type == FieldType::GeoPoint) {
        // The fallback works for each key separately, so {lat, longitude} is accepted as well.
        // Both values must be JSON numbers; text such as "52.5" is refused. An accepted legacy
        // object is stored as sent, not turned into GeoJSON.
        auto member = [&](std::string_view key, std::string_view fallback) {
          const auto* v = o->if_contains(key);
          return v ? v : o->if_contains(fallback);
        };
        const auto* lat = member("lat", "latitude");
        const auto* lng = member("lng", "longitude");
        if (!lat || !lng || !number_of(*lat) || !number_of(*lng))
          fail("GeoPoint expects GeoJSON {type:\"Point\",coordinates:[lng,lat]} or legacy {lat, lng}");
        return;
      }
      fail(fmt::format("expects GeoJSON {{type, coordinates}} where type ∈ {}", geometry_list(allowed)));
      return;
    }
    case FieldType::Range: {
      if (text) return;
      const auto* o = value.if_object();
      // Both pointers stay null when the value is not an object, so the single test below covers a
      // wrong kind, a missing end and an end that is not a number.
      const json::value* min = o ? o->if_contains("min") : nullptr;
      const json::value* max = o ? o->if_contains("max") : nullptr;
      if (!min || !max || !number_of(*min) || !number_of(*max))
        fail("Range expects {\"min\": number, \"max\": number}");
      return;
    }
    case FieldType::Json:
      return;
  }
}

}  // namespace

// Numbers beyond the signed 64-bit range are clamped to its nearest end, whereas text beyond the
// range gives none.
std::optional<std::int64_t> coerce_to_i64(const json::value& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64())
    return value.get_uint64() > static_cast<std::uint64_t>(kMax)
               ? kMax
               : static_cast<std::int64_t>(value.get_uint64());
  if (value.is_double()) {
    const double d = value.get_double();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // The range is tested before the cast because casting a double outside it is undefined
    // behaviour. The upper literal rounds to 2^63, one above the largest integer, so ">=" is
    // needed to keep that value away from the cast.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  if (const auto* s = value.if_string()) {
    std::string_view text = *s;
    // from_chars accepts a minus but no plus, so one plus is dropped here. The last test of this
    // branch then refuses "+-5", which would otherwise read as -5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '-'))
      return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (s->size() > 1 && s->front() == '+' && text.front() == '-') return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string truncate_str(std::string_view text) {
  return std::string(utf8_prefix(text, kShortTextBytes));
}

std::string truncate_val(const json::value& value) {
  const std::string whole =
      value.is_string() ? std::string(value.get_string()) : platform::json::to_string(value);
  if (whole.size() <= kPreviewBytes) return whole;
  return std::string(utf8_prefix(whole, kPreviewBytes)) + "...";
}

CoercedData validate_and_coerce_agent_data(const std::vector<FieldDefinition>& fields,
                                           const json::value& data) {
  const auto* object = data.if_object();
  if (!object) return std::string("Data must be a JSON object");
  // Coercion works on a copy, so the caller's data stays unchanged and members that need no
  // conversion are carried over as they are.
  json::object out = *object;
  std::vector<std::string> names;
  for (const auto& member : *object) names.emplace_back(member.key());
  // The sort makes the error list independent of the order in which the members were sent:
  // problems with "a" come before those with "b".
  std::sort(names.begin(), names.end());

  std::vector<std::string> errors;
  for (const auto& name : names) {
    const auto field =
        std::find_if(fields.begin(), fields.end(), [&](const FieldDefinition& f) { return f.name == name; });
    // Every name comes from the same object, so this finds the existing member and never inserts
    // one. The reference lets coerce_member replace the value in place.
    auto& value = out[name];
    if (field == fields.end() || value.is_null()) continue;
    // A reference is tested before the field's own kind, which is then ignored. Any string passes,
    // since it may be a UUID or a row name, and nothing is looked up here.
    if (field->reference_entity_type_id) {
      if (!value.is_string())
        errors.push_back(fmt::format("'{}': reference field expects a string (UUID or row name), got {}",
                                     name, type_name(value)));
      continue;
    }
    coerce_member(*field, name, value, errors);
  }
  // The result is all or nothing: one bad member discards the whole coerced copy, and the caller
  // gets the text with every problem at once.
  if (errors.empty()) return out;
  std::string text = "Data validation failed:";
  for (const auto& e : errors) text += "\n  - " + e;
  return text;
}

}  // namespace zarvo_backend::agent::tools::entity_write
