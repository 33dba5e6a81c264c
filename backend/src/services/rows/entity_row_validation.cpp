/*
 * Checks the JSON data of one row against the field definitions of its type and turns what it
 * finds into readable messages. validate_row_data hands each present value to check_value, which
 * picks the checks by field kind; these report by appending to a vector, so one pass can gather
 * several messages before a single bad-request error is thrown. validate_required_fields_present
 * is a separate pass that looks only for absent or null values, and both passes skip the fields
 * named by is_excluded. Patterns go through unicode_pattern before RE2 compiles them: the fixed
 * ones are shared by all threads, those of fields are cached per thread.
 */
#include "services/rows/entity_row_validation.hpp"

#include <re2/re2.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "error.hpp"
#include "services/search/geojson_geometry.hpp"

namespace zarvo_backend::services::entity_row_service {

namespace bj = boost::json;
using error::AppError;
using models::orchestration::FieldType;

namespace {

// Unicode white space: the ASCII controls, NEL and the space, line and paragraph separators.
constexpr std::string_view kSpaceItems = "\\t\\n\\v\\f\\r\\x{85}\\p{Z}";

// RE2 would otherwise log each pattern that fails to compile. A field's pattern may be malformed,
// and validate_text reports that as a message instead.
RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// An object comes back even when the pattern does not compile, so whoever passes a pattern taken
// from a field must test ok() before matching. It is held by pointer because an RE2 cannot be
// copied.
std::unique_ptr<RE2> compile(std::string_view pattern) {
  return std::make_unique<RE2>(unicode_pattern(pattern), pattern_options());
}

// The fixed patterns, compiled once.
struct FixedPatterns {
  std::unique_ptr<RE2> email = compile(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
  std::unique_ptr<RE2> phone = compile(R"(^[\+\d\s\-\(\)\.]+$)");
  std::unique_ptr<RE2> color = compile(R"(^#[0-9A-Fa-f]{6}$)");
  // Only the hours and minutes have a fixed width here; their ranges are checked afterwards in
  // check_duration. The days may have any number of digits.
  std::unique_ptr<RE2> duration = compile(R"(^\d+:\d{2}:\d{2}$)");
  // Seconds may carry a fraction, as a read of a time column gives it.
  std::unique_ptr<RE2> time = compile(R"(^\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?$)");
};

// The static is built on the first call, and the language makes that safe when several threads
// arrive together. Afterwards it is only read.
const FixedPatterns& fixed() {
  static const FixedPatterns patterns;
  return patterns;
}

// A field's own pattern, compiled once per thread: rows of one type repeat the same few patterns.
// The cache holds at most kCachedPatterns; past that it starts again empty.
const RE2& field_pattern(const std::string& pattern) {
  constexpr std::size_t kCachedPatterns = 64;
  // One cache per thread needs no lock. The returned reference lives until a later call on the
  // same thread clears the cache, so use it before asking for another pattern. Patterns that
  // failed to compile are kept too, and are not compiled again on each row.
  thread_local std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  if (auto it = cache.find(pattern); it != cache.end()) return *it->second;
  // The lookup comes first, so a pattern already held is served from a full cache without emptying
  // it.
  if (cache.size() >= kCachedPatterns) cache.clear();
  return *cache.emplace(pattern, compile(pattern)).first->second;
}

// The match may lie anywhere in the value. The fixed patterns carry ^ and $ to cover the whole
// text; a field's pattern without anchors, such as "abc", also accepts "xabcx".
bool found(const RE2& re, std::string_view value) {
  return RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), re);
}

// An excluded field is neither checked nor demanded, even when it is marked as required. Both
// public passes rely on this one test, so a change here affects them together.
bool is_excluded(const FieldDefinition& field) {
  return field.auto_id == true || field.field_type == FieldType::Uid ||
         field.field_type == FieldType::AutoIncrement || field.reference_entity_type_id.has_value() ||
         field.default_column == true;
}

// The caller must have tested is_number() first, since the last line takes a double for granted.
// Integers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992, and limits are
// compared with the rounded value.
double number_of(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Works on the value, not its spelling, so a JSON 3.0 counts as whole.
bool has_fraction(double value) {
  return std::trunc(value) != value;
}

// The rest must bring its own leading space.
std::string value_message(double value, std::string_view rest) {
  std::string out = "Value ";
  out += plain_number(value);
  out += rest;
  return out;
}

void decimal_places_check(double value, std::uint32_t places, std::vector<std::string>& errors) {
  // Places are counted on the shortest decimal text that reads back as the same double, so 0.1 has
  // one place despite its long binary expansion. With places = 1, 1.25 gives "1.25", the point is
  // at 1, and 4 - 1 - 1 = 2 is too many. Trailing zeros are gone by now: 2.50 counts as one place.
  const std::string text = plain_number(value);
  const auto point = text.find('.');
  if (point != std::string::npos && text.size() - point - 1 > places)
    errors.push_back(value_message(value, " has more than " + std::to_string(places) + " decimal place(s)"));
}

// An optional sign, then ASCII digits only, within the signed 64-bit range.
bool reads_as_int64(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // std::from_chars takes a minus but refuses a plus, so the plus is dropped and the minus put
  // back. Parsing the sign together with the digits lets -9223372036854775808 fit, while
  // 9223372036854775808 is out of range and refused.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t parsed = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), parsed);
  return ec == std::errc{} && end == signed_digits.data() + signed_digits.size();
}

// The whole text must be digits: an empty text, a sign, a stray character or a value beyond 32
// bits gives nothing.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void check_duration(std::string_view value, std::vector<std::string>& errors) {
  if (!found(*fixed().duration, value)) {
    errors.emplace_back("Duration must be in DD:HH:MM format");
    return;
  }
  // The pattern has matched, so both colons exist. For "12:05:30" they are at 2 and 5, which gives
  // "05" as hours and "30" as minutes.
  const auto first = value.find(':');
  const auto second = value.find(':', first + 1);
  const auto hours = read_u32(value.substr(first + 1, second - first - 1));
  const auto minutes = read_u32(value.substr(second + 1));
  // The pattern's \d takes decimal digits of any script, while std::from_chars reads ASCII digits
  // only, so a matching text can still give no number here.
  if (!hours || !minutes) return;
  if (*hours > 23) errors.emplace_back("Hours must be 0-23");
  if (*minutes > 59) errors.emplace_back("Minutes must be 0-59");
}

// Two independent tests: that a known frequency follows some "FREQ=", and that each part between
// semicolons has a known key. "RRULE:FREQ=DAILY" passes the first and fails the second, because
// its key is "RRULE:FREQ". Upper case is required in both.
void check_rrule(std::string_view value, std::vector<std::string>& errors) {
  static constexpr std::array<std::string_view, 4> kFrequencies = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  static constexpr std::array<std::string_view, 14> kKeys = {
      "FREQ",      "INTERVAL", "COUNT",  "UNTIL",    "BYDAY",    "BYMONTHDAY", "BYMONTH",
      "BYYEARDAY", "BYWEEKNO", "BYHOUR", "BYMINUTE", "BYSECOND", "BYSETPOS",   "WKST"};
  bool frequency = false;
  for (auto at = value.find("FREQ="); at != std::string_view::npos && !frequency;
       at = value.find("FREQ=", at + 1)) {
    const std::string_view rest = value.substr(at + 5);
    for (auto f : kFrequencies) frequency = frequency || rest.starts_with(f);
  }
  if (!frequency) errors.emplace_back("RRULE must contain a valid FREQ (DAILY, WEEKLY, MONTHLY, or YEARLY)");

  std::size_t start = 0;
  while (true) {
    // A part without '=' is its own key. An empty text still yields one empty part, and a trailing
    // ';' yields one at the end; both are reported as the unknown component ''.
    const auto end = value.find(';', start);
    const std::string_view piece =
        value.substr(start, end == std::string_view::npos ? value.npos : end - start);
    const std::string_view key = piece.substr(0, piece.find('='));
    bool known = false;
    for (auto k : kKeys) known = known || key == k;
    if (!known) errors.push_back("Unknown RRULE component: '" + std::string(key) + "'");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void check_multi_select(const FieldDefinition& field, const bj::value& value,
                        std::vector<std::string>& errors) {
  // A plain string is accepted as it is, without comparing it with the options.
  if (value.is_string()) return;
  const auto* items = value.if_array();
  if (!items) {
    errors.emplace_back("Value must be an array of strings");
    return;
  }
  // Without a list of options there is nothing to compare with, so the items are not looked at. A
  // list that is present but empty refuses each string.
  if (!field.options) return;
  std::string allowed;
  for (const auto& option : *field.options) {
    if (!allowed.empty()) allowed += ", ";
    allowed += option;
  }
  for (const auto& item : *items) {
    // The loop goes on after a bad item, so one pass reports them all.
    if (!item.is_string()) {
      errors.emplace_back("Multi-select values must be strings");
      continue;
    }
    const std::string_view text = item.get_string();
    bool known = false;
    for (const auto& option : *field.options) known = known || option == text;
    if (!known)
      errors.push_back("Invalid option: '" + std::string(text) + "'. Allowed values: [" + allowed + "]");
  }
}

// The longitude and latitude of a point in the hexadecimal extended well-known binary form that a
// read of a geometry column gives ("0101000020E6100000…"): byte order, type (with the SRID flag),
// the SRID when flagged, then x and y. Nothing for any other text.
std::optional<std::pair<double, double>> hex_point(std::string_view hex) {
  // A 2D point takes 21 bytes, or 25 with an SRID, which is 42 or 50 hex digits. The upper bound
  // keeps a long text from being decoded for nothing.
  if (hex.size() % 2 != 0 || hex.size() > 64) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    // Both digits must be consumed: "1g" would otherwise be read as 1.
    if (ec != std::errc{} || end != hex.data() + i + 2) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  if (bytes.empty() || bytes[0] > 1) return std::nullopt;
  const bool little = bytes[0] == 1;
  std::size_t at = 1;
  // Reads the next n bytes as one number in the order the first byte announced, and moves on only
  // when they are all there. Little-endian 01 00 00 20 is taken from its last byte back and gives
  // 0x20000001, which is the SRID flag plus type 1, a point.
  auto next = [&](std::size_t n) -> std::optional<std::uint64_t> {
    if (at + n > bytes.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = bytes[at + (little ? n - 1 - i : i)];
      v = v << 8 | b;
    }
    at += n;
    return v;
  };
  const auto type = next(4);
  if (!type) return std::nullopt;
  constexpr std::uint64_t kSridFlag = 0x20000000;
  if ((*type & ~kSridFlag) != 1) return std::nullopt;  // a 2D point only
  // The SRID is read only to step over it; its value is not compared with anything.
  if ((*type & kSridFlag) && !next(4)) return std::nullopt;
  const auto x = next(8);
  const auto y = next(8);
  // Left-over bytes mean that the text is something other than a single point.
  if (!x || !y || at != bytes.size()) return std::nullopt;
  return std::pair{std::bit_cast<double>(*x), std::bit_cast<double>(*y)};
}

// The comparisons are negated so that NaN fails them: fabs(NaN) <= 90 is false and so gives the
// message. The bytes decoded by hex_point can hold NaN, and a plain "> 90" would let it through.
void check_coordinates(double lat, double lng, std::vector<std::string>& errors) {
  if (!(std::fabs(lat) <= 90)) errors.emplace_back("Latitude must be between -90 and 90");
  if (!(std::fabs(lng) <= 180)) errors.emplace_back("Longitude must be between -180 and 180");
}

void check_geo_point(const bj::value& value, std::vector<std::string>& errors) {
  // The form a read gives is written back as it is.
  if (const auto* text = value.if_string()) {
    if (const auto point = hex_point(*text)) {
      // hex_point gives longitude first, as x, while check_coordinates takes latitude first, hence
      // the swap.
      check_coordinates(point->second, point->first, errors);
      return;
    }
  }
  // A text that is no hex point also arrives here, is no object, and gets the message below.
  const auto* point = value.if_object();
  if (!point) {
    errors.emplace_back("GeoPoint must be an object with lat and lng");
    return;
  }
  // The two members are checked apart, so a bad lat does not hide a bad lng.
  const auto* lat = point->if_contains("lat");
  if (lat && lat->is_number()) {
    if (std::fabs(number_of(*lat)) > 90) errors.emplace_back("Latitude must be between -90 and 90");
  } else {
    errors.emplace_back("GeoPoint must have a numeric 'lat' field");
  }
  const auto* lng = point->if_contains("lng");
  if (lng && lng->is_number()) {
    if (std::fabs(number_of(*lng)) > 180) errors.emplace_back("Longitude must be between -180 and 180");
  } else {
    errors.emplace_back("GeoPoint must have a numeric 'lng' field");
  }
}

// The bounds of a range in the text form a read of a range column gives: "[1,5]", "(1.5,2)",
// "[,3)" (no lower bound), or "empty". A missing bound is nothing; the whole is nothing for any
// other text.
struct RangeText {
  std::optional<double> min;
  std::optional<double> max;
};
std::optional<RangeText> range_text(std::string_view text) {
  // An empty range has no bounds, so check_range finds nothing to compare.
  if (text == "empty") return RangeText{};
  // The shortest form with brackets is "[,]", three characters. Which bracket stands at each end
  // is not kept, so inclusive and exclusive bounds are compared alike.
  if (text.size() < 3 || (text.front() != '[' && text.front() != '(') ||
      (text.back() != ']' && text.back() != ')'))
    return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  const auto comma = inner.find(',');
  // Exactly one comma: a second one would make the split between the bounds unclear.
  if (comma == std::string_view::npos || inner.find(',', comma + 1) != std::string_view::npos)
    return std::nullopt;
  // Returns false only for text that is no finite number; an empty bound succeeds and leaves the
  // output unset. std::from_chars also reads "infinity", which the isfinite test refuses, so
  // "[1,infinity)" does not count as a range text.
  auto bound = [](std::string_view b, std::optional<double>& out) {
    if (b.empty()) return true;
    double d = 0;
    const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), d);
    if (ec != std::errc{} || end != b.data() + b.size() || !std::isfinite(d)) return false;
    out = d;
    return true;
  };
  RangeText out;
  if (!bound(inner.substr(0, comma), out.min) || !bound(inner.substr(comma + 1), out.max))
    return std::nullopt;
  return out;
}

void check_range(const FieldValidation& validation, const bj::value& value,
                 std::vector<std::string>& errors) {
  // The form a read gives is written back as it is.
  if (const auto* text = value.if_string()) {
    if (const auto bounds = range_text(*text)) {
      // These comparisons run only when the bound and its limit are both present, so "[,3)" is
      // measured against the ceiling alone.
      if (bounds->min && bounds->max && *bounds->min > *bounds->max)
        errors.emplace_back("Range min must be less than or equal to max");
      if (validation.min && bounds->min && *bounds->min < *validation.min)
        errors.push_back("Range min " + plain_number(*bounds->min) + " is below the floor " +
                         plain_number(*validation.min));
      if (validation.max && bounds->max && *bounds->max > *validation.max)
        errors.push_back("Range max " + plain_number(*bounds->max) + " exceeds the ceiling " +
                         plain_number(*validation.max));
      return;
    }
  }
  const auto* range = value.if_object();
  if (!range) {
    errors.emplace_back("Range must be an object with min and max");
    return;
  }
  const auto* low = range->if_contains("min");
  if (!low || !low->is_number()) {
    errors.emplace_back("Range must have a numeric 'min' field");
    // The comparisons below need both numbers, so the first one that is missing ends the check.
    return;
  }
  const auto* high = range->if_contains("max");
  if (!high || !high->is_number()) {
    errors.emplace_back("Range must have a numeric 'max' field");
    return;
  }
  const double min = number_of(*low);
  const double max = number_of(*high);
  // Equal ends are allowed.
  if (min > max) errors.emplace_back("Range min must be less than or equal to max");
  if (validation.min && min < *validation.min)
    errors.push_back("Range min " + plain_number(min) + " is below the floor " +
                     plain_number(*validation.min));
  if (validation.max && max > *validation.max)
    errors.push_back("Range max " + plain_number(max) + " exceeds the ceiling " +
                     plain_number(*validation.max));
}

// A text the database reads as a number: blanks around, an optional sign, digits with an
// optional point (or a point and digits), an optional exponent; or a spelling of infinity or
// not-a-number (which the kinds that refuse them check apart).
bool reads_as_number(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  std::string lowered(rest);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "nan" || lowered == "inf" || lowered == "infinity") return true;
  // Digits before and after the point share one count, so "5." and ".5" pass while "." and a blank
  // text do not.
  std::size_t i = 0, digits = 0;
  auto is_digit = [&](std::size_t at) { return at < rest.size() && rest[at] >= '0' && rest[at] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    // An exponent needs at least one digit: "1e5" and "1e-5" pass, "1e" and "1e+" do not.
    if (!is_digit(i)) return false;
    while (is_digit(i)) ++i;
  }
  // Anything left over refuses the text, such as "1 2" or "0x10". The size is not judged, so
  // "1e999" passes.
  return i == rest.size();
}

constexpr std::string_view kNotANumber = "Value must be a number";

// A text that starts as an ISO date ("2024-02-30", "2024-02-30T10:00:00Z") names a day of the
// calendar; none when it is no ISO date at all (the column reads its other spellings itself).
std::optional<bool> iso_date_on_calendar(std::string_view text) {
  // Gives nothing when the text is too short or holds a character that is no ASCII digit.
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    if (from + count > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  // The order matters: a day read from positions 8 and 9 proves that the text has at least ten
  // characters, so indexing 4 and 7 afterwards stays in range.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  // An eleventh character that is a digit, as in "2024-01-011", means that the day did not end
  // where expected.
  if (text.size() > 10 && (text[10] >= '0' && text[10] <= '9')) return std::nullopt;
  // Must come before the table lookup, which uses month - 1 as its index.
  if (*month < 1 || *month > 12 || *day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not. For "2024-02-30" the last day is therefore 29, and
  // the result is false.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int last = *month == 2 && leap ? 29 : kDays[*month - 1];
  return *day <= last;
}

void check_date(const FieldValidation& validation, const std::string& value,
                std::vector<std::string>& errors) {
  // True only when the result holds false. An empty result, for a text that is no ISO date, goes
  // on to the limits; testing with ! instead would refuse those texts too.
  if (iso_date_on_calendar(value) == false) {
    errors.push_back("Date " + value + " is not a day of the calendar");
    return;
  }
  // The limits are compared as text. That agrees with time order for ISO dates because they run
  // from year to day with leading zeros: "2024-09-30" sorts before "2024-10-01".
  if (validation.min_date && value < *validation.min_date)
    errors.push_back("Date " + value + " is before minimum " + *validation.min_date);
  if (validation.max_date && value > *validation.max_date)
    errors.push_back("Date " + value + " is after maximum " + *validation.max_date);
}

// A text the database reads as a floating-point infinity or not-a-number ("NaN", " -Infinity",
// "inf"): a column of doubles would store it, and it would read back as no value at all.
bool spells_non_finite(std::string_view text) {
  // Trims blanks, sign and letter case as reads_as_number does, so a spelling accepted there as
  // infinity or NaN is recognised here. Keep the two in step.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  std::string lowered(text);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered == "nan" || lowered == "inf" || lowered == "infinity";
}

constexpr std::string_view kNotFinite = "Value must be a finite number";

// The error-code overload reports bad text without throwing. The parsed value is dropped; only the
// outcome counts.
bool is_json_text(std::string_view text) {
  std::error_code ec;
  bj::parse(text, ec);
  return !ec;
}

// The messages of one field's value, in the order its kind's checks run.
void check_value(const FieldDefinition& field, const bj::value& value, std::vector<std::string>& errors) {
  // Stands in for a field without validation, so the checks below need no test for its absence.
  static const FieldValidation kNone;
  const FieldValidation& validation = field.validation ? *field.validation : kNone;
  const bj::string* text = value.if_string();
  const bool number = value.is_number();
  // MultiSelect, Tags, GeoPoint and Range refuse a value of the wrong JSON type. The other kinds
  // look only at the types they handle, so a number in a Text field gets no message here.
  switch (field.field_type) {
    case FieldType::Text:
    case FieldType::RichText:
    case FieldType::Code:
      if (text) validate_text(*text, validation, errors);
      break;
    case FieldType::Url:
    case FieldType::ImageUrl:
    case FieldType::FileUrl:
      if (!text) break;
      if (!text->starts_with("http://") && !text->starts_with("https://"))
        errors.emplace_back("URL must start with http:// or https://");
      validate_text(*text, validation, errors);
      break;
    case FieldType::Email:
      if (!text) break;
      if (!found(*fixed().email, *text)) errors.emplace_back("Invalid email address");
      validate_text(*text, validation, errors);
      break;
    case FieldType::Phone:
      if (!text) break;
      // The pattern needs at least one character, so an empty phone is let through explicitly. An
      // empty email, by contrast, is refused.
      if (!text->empty() && !found(*fixed().phone, *text)) errors.emplace_back("Invalid phone number format");
      validate_text(*text, validation, errors);
      break;
    case FieldType::Color:
      if (text && !found(*fixed().color, *text)) errors.emplace_back("Color must be a hex code like #FF0000");
      break;
    case FieldType::Number:
    case FieldType::Currency:
      if (number) validate_number(validation, errors, number_of(value));
      // reads_as_number accepts "NaN" and "inf", so Number needs this separate test; Currency does
      // not apply it. A number sent as text is judged by its spelling alone, since the limits are
      // applied to JSON numbers.
      if (field.field_type == FieldType::Number && text && spells_non_finite(*text))
        errors.emplace_back(kNotFinite);
      else if (text && !reads_as_number(*text))
        errors.emplace_back(kNotANumber);
      break;
    case FieldType::Integer:
      if (number) {
        const double v = number_of(value);
        if (has_fraction(v)) errors.emplace_back("Value must be a whole number");
        validate_number(validation, errors, v);
      } else if (text && !reads_as_int64(*text)) {
        errors.emplace_back("Value must be an integer");
      }
      break;
    case FieldType::Decimal:
      if (text && !reads_as_number(*text)) errors.emplace_back(kNotANumber);
      if (!number) break;
      validate_number(validation, errors, number_of(value));
      // The scale is a limit of its own, beside the decimal_places that validate_number has
      // already applied; 1.234 with a scale of 2 is reported.
      if (validation.scale) decimal_places_check(number_of(value), *validation.scale, errors);
      break;
    case FieldType::Percentage:
      if (number) {
        const double v = number_of(value);
        // Unlike validate_number, this kind has limits even when none are set: 0 to 100. That is
        // why the comparisons are written out here, and the step is not consulted.
        const double min = validation.min.value_or(0);
        const double max = validation.max.value_or(100);
        if (v < min) errors.push_back(value_message(v, " is less than minimum " + plain_number(min)));
        if (v > max) errors.push_back(value_message(v, " exceeds maximum " + plain_number(max)));
        if (validation.decimal_places) decimal_places_check(v, *validation.decimal_places, errors);
      } else if (text && spells_non_finite(*text)) {
        errors.emplace_back(kNotFinite);
      } else if (text && !reads_as_number(*text)) {
        errors.emplace_back(kNotANumber);
      }
      break;
    case FieldType::Rating:
      if (number) {
        const double v = number_of(value);
        const std::uint32_t max = validation.rating_max.value_or(models::orchestration::kDefaultRatingMax);
        // The two tests are independent: with a maximum of 5, 4.5 fails only the second, while 5.5
        // gives both messages.
        if (v < 0 || v > max) errors.push_back("Rating must be between 0 and " + std::to_string(max));
        if (has_fraction(v)) errors.emplace_back("Rating must be a whole number");
      } else if (text && !reads_as_int64(*text)) {
        errors.emplace_back("Rating must be a whole number");
      }
      break;
    case FieldType::Json:
      if (text && !is_json_text(*text)) errors.emplace_back("Value is not valid JSON");
      break;
    case FieldType::Duration:
      if (text) check_duration(*text, errors);
      break;
    case FieldType::Time:
      if (text && !found(*fixed().time, *text))
        errors.emplace_back("Time must be in HH:MM or HH:MM:SS format");
      break;
    case FieldType::Date:
    case FieldType::Datetime:
      if (text) check_date(validation, std::string(*text), errors);
      break;
    case FieldType::MultiSelect:
      check_multi_select(field, value, errors);
      break;
    case FieldType::Tags: {
      const auto* items = value.if_array();
      // A value that is no array starts as false, and an empty array stays true and passes.
      bool strings = items != nullptr;
      if (items)
        for (const auto& item : *items) strings = strings && item.is_string();
      if (!strings) errors.emplace_back("Tags must be an array of strings");
      break;
    }
    case FieldType::GeoPoint:
      check_geo_point(value, errors);
      break;
    case FieldType::GeoLine:
    case FieldType::GeoPolygon:
      // A GeoJSON object reaches PostGIS only with a sound structure.
      if (value.is_object()) {
        if (auto fault = geojson_geometry::fault_of(value)) errors.push_back("Geometry " + *fault);
      }
      break;
    case FieldType::Range:
      check_range(validation, value, errors);
      break;
    case FieldType::Rrule:
      if (text) check_rrule(*text, errors);
      break;
    default:
      break;  // boolean, select, file_reference: no check
  }
}

}  // namespace

std::string plain_number(double value) {
  // Large enough for any finite double in fixed form: the largest has 309 digits, and the smallest
  // positive one takes 326 characters.
  char buf[400];
  // Without a precision this writes the shortest text that reads back as the same value, and fixed
  // rules out an exponent: 5.0 gives "5" and 1e21 gives its 22 digits. decimal_places_check
  // depends on both.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return std::to_string(value);
  return std::string(buf, end);
}

// RE2 reads \d and \s as ASCII only, so these escapes and their negations are rewritten to Unicode
// classes, and "^\d+$" becomes "^\p{Nd}+$". The rest is copied unchanged, which leaves \w with its
// ASCII meaning.
std::string unicode_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  // Needed because the white space list gets its own brackets outside a class but must be added
  // bare inside one.
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      // Both characters of an escape are consumed at once, so "\[" and "\]" never open or close a
      // class. A lone backslash at the end is copied below and left for RE2 to reject.
      const char e = pattern[++i];
      if (e == 'd') {
        out += "\\p{Nd}";
      } else if (e == 'D') {
        out += "\\P{Nd}";
      } else if (e == 's') {
        if (in_class) {
          out += kSpaceItems;
        } else {
          out += '[';
          out += kSpaceItems;
          out += ']';
        }
      } else if (e == 'S' && !in_class) {
        // Only outside a class: the complement of a list cannot be written as bare members, so \S
        // within brackets is copied and keeps RE2's own meaning.
        out += "[^";
        out += kSpaceItems;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        // A POSIX class such as [:alpha:] is copied whole.
        const auto close = pattern.find(":]", i + 2);
        // Without this, the first ']' in "[[:alpha:]\s]" would seem to end the class, and the \s
        // after it would wrongly get brackets of its own.
        if (close != std::string_view::npos) {
          out += pattern.substr(i, close + 2 - i);
          // Stops on the closing ']', and the loop's own increment then steps past it.
          i = close + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    out += c;
    if (c == '[') {
      in_class = true;
      // A ']' right after '[' or '[^' is a member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
    }
  }
  return out;
}

void validate_text(std::string_view value, const FieldValidation& validation,
                   std::vector<std::string>& errors) {
  // Counts bytes, not characters: "é" in UTF-8 has length 2.
  const std::size_t length = value.size();
  if (validation.min_length && length < *validation.min_length)
    errors.push_back("Length " + std::to_string(length) + " is below minimum of " +
                     std::to_string(*validation.min_length));
  if (validation.max_length && length > *validation.max_length)
    errors.push_back("Length " + std::to_string(length) + " exceeds maximum of " +
                     std::to_string(*validation.max_length));
  if (validation.pattern) {
    const RE2& re = field_pattern(*validation.pattern);
    // Tested before matching, because a pattern that did not compile matches nothing and the value
    // would be blamed for it.
    if (!re.ok())
      errors.push_back("Invalid validation pattern: '" + *validation.pattern + "'");
    else if (!found(re, value))
      errors.push_back("Value does not match pattern '" + *validation.pattern + "'");
  }
}

void validate_number(const FieldValidation& validation, std::vector<std::string>& errors, double value) {
  if (validation.min && value < *validation.min)
    errors.push_back(value_message(value, " is less than minimum " + plain_number(*validation.min)));
  if (validation.max && value > *validation.max)
    errors.push_back(value_message(value, " exceeds maximum " + plain_number(*validation.max)));
  if (validation.decimal_places) decimal_places_check(value, *validation.decimal_places, errors);
  // A step of zero or less is ignored, which also keeps the division below from dividing by zero.
  if (validation.step && *validation.step > 0) {
    const double q = value / *validation.step;
    // The quotient may land just below or just above a whole number, so both distances are tested.
    // 0.3 / 0.1 gives 2.9999999999999996: r is almost 1, 1 - r is under 1e-9, and the value
    // passes. 0.25 / 0.1 gives 2.5 and is reported.
    const double r = std::fabs(q - std::trunc(q));
    if (r > 1e-9 && 1 - r > 1e-9)
      errors.push_back(value_message(value, " is not a multiple of " + plain_number(*validation.step)));
  }
}

void validate_row_data(const std::vector<FieldDefinition>& fields, const bj::value& data) {
  const auto* object = data.if_object();
  // Data that is no object passes without a message, as it does in
  // validate_required_fields_present.
  if (!object || fields.empty()) return;
  std::vector<std::string> messages;
  std::vector<std::string> field_errors;
  for (const auto& field : fields) {
    if (is_excluded(field)) continue;
    const auto* value = object->if_contains(field.name);
    // Absent and null values are left to the other pass, so a row that carries only some fields is
    // checked for those alone. Keys that match no field are ignored, since the loop runs over the
    // definitions.
    if (!value || value->is_null()) continue;
    // The buffer is reused between fields. Without the clear, messages of earlier fields would
    // appear again under this field's name.
    field_errors.clear();
    check_value(field, *value, field_errors);
    for (auto& e : field_errors) messages.push_back(field.name + ": " + e);
  }
  if (messages.empty()) return;
  std::string text = "Validation failed: ";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) text += "; ";
    text += messages[i];
  }
  // Everything goes out in one error, in field order, for example "Validation failed: age: Value
  // must be a whole number; tags: Tags must be an array of strings".
  throw AppError::bad_request(std::move(text));
}

void validate_required_fields_present(const std::vector<FieldDefinition>& fields, const bj::value& data) {
  const auto* object = data.if_object();
  if (!object) return;
  std::string missing;
  for (const auto& field : fields) {
    if (is_excluded(field) || !field.required) continue;
    const auto* value = object->if_contains(field.name);
    // Presence is all that counts: an empty string, an empty array or false satisfies a required
    // field.
    if (value && !value->is_null()) continue;
    if (!missing.empty()) missing += ", ";
    missing += field.name;
  }
  // Names all the missing fields at once, in the order of the definitions.
  if (!missing.empty()) throw AppError::bad_request("Missing required field(s): " + missing);
}

}  // namespace zarvo_backend::services::entity_row_service
