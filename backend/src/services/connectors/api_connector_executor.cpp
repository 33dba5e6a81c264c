#include "services/connectors/api_connector_executor.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "platform/jsonpath.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::api_connector_executor {

namespace bj = boost::json;
using error::AppError;
using models::api_connector::Coercion;
using models::api_connector::FieldMappingEntry;
using models::api_connector::GeneratedValue;
using models::api_connector::MappingContext;
using models::api_connector::MappingTime;

namespace {

std::string json_text(const bj::value& v) {
  std::string out;
  platform::json::append(out, v);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal floating-point literal: optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any letter case. None when the text is not one.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  bool exponent_negative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    const auto from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Past the range of a double: infinity for a large exponent, zero for a small one.
    d = exponent_negative ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

std::optional<double> number_of(const bj::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (const auto* s = v.if_string()) return parse_decimal(platform::text::trim(std::string_view(*s)));
  return std::nullopt;
}

std::int64_t saturating_truncate(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (d >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (d < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

struct Coerced {
  bj::value value;
  std::string error;
};

Coerced coerce(const bj::value& raw, Coercion coercion) {
  switch (coercion) {
    case Coercion::Text:
      return {bj::string(value_to_string(raw)), {}};
    case Coercion::Number: {
      const auto d = number_of(raw);
      if (!d) return {{}, "cannot coerce " + json_text(raw) + " to number"};
      if (!std::isfinite(*d)) return {nullptr, {}};
      return {*d, {}};
    }
    case Coercion::Integer: {
      const auto d = number_of(raw);
      if (!d) return {{}, "cannot coerce " + json_text(raw) + " to integer"};
      return {saturating_truncate(*d), {}};
    }
    case Coercion::Boolean: {
      if (raw.is_bool()) return {raw, {}};
      if (const auto* s = raw.if_string()) {
        std::string lower(s->data(), s->size());
        for (auto& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "true" || lower == "yes" || lower == "1") return {true, {}};
        if (lower == "false" || lower == "no" || lower == "0") return {false, {}};
        return {{}, "cannot coerce '" + std::string(s->data(), s->size()) + "' to boolean"};
      }
      return {{}, "cannot coerce " + json_text(raw) + " to boolean"};
    }
    case Coercion::Date:
    case Coercion::Datetime:
      if (raw.is_string()) return {raw, {}};
      return {{}, "expected a date string, got " + json_text(raw)};
  }
  return {raw, {}};
}

std::string two(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02u", v % 100);
  return b;
}

std::string date_text(MappingTime now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return b;
}

// The records of one run share their entries: each query is parsed once per thread, not once
// per record. A small cache, emptied when full.
const platform::jsonpath::Parsed& parsed_source_path(const std::string& text) {
  thread_local std::unordered_map<std::string, platform::jsonpath::Parsed> cache;
  if (auto it = cache.find(text); it != cache.end()) return it->second;
  if (cache.size() >= 256) cache.clear();
  return cache.emplace(text, platform::jsonpath::parse(text)).first->second;
}

}  // namespace

std::string generated_datetime(MappingTime now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> time{now - day};
  std::string out = date_text(now) + "T" + two(static_cast<unsigned>(time.hours().count())) + ":" +
                    two(static_cast<unsigned>(time.minutes().count())) + ":" +
                    two(static_cast<unsigned>(time.seconds().count()));
  const auto nanos = static_cast<unsigned long>(time.subseconds().count());
  if (nanos != 0) {
    char b[16];
    if (nanos % 1'000'000 == 0)
      std::snprintf(b, sizeof b, ".%03lu", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      std::snprintf(b, sizeof b, ".%06lu", nanos / 1'000);
    else
      std::snprintf(b, sizeof b, ".%09lu", nanos);
    out += b;
  }
  return out + "+00:00";
}

std::string value_to_string(const bj::value& value) {
  if (value.is_null()) return {};
  if (const auto* s = value.if_string()) return std::string(s->data(), s->size());
  return json_text(value);
}

Mapped map_record(const bj::value& record, const std::vector<FieldMappingEntry>& entries,
                  const MappingContext& context) {
  Mapped mapped;
  for (const auto& entry : entries) {
    std::optional<bj::value> raw;
    if (entry.value) {
      raw = *entry.value;
    } else if (entry.generated) {
      switch (*entry.generated) {
        case GeneratedValue::Datetime:
          raw = bj::string(generated_datetime(context.now));
          break;
        case GeneratedValue::Date:
          raw = bj::string(date_text(context.now));
          break;
        case GeneratedValue::Uuid:
          raw = bj::string(platform::Uuid::v4().str());
          break;
        case GeneratedValue::RunId:
          if (context.run_id) raw = bj::string(context.run_id->str());
          break;
      }
    } else if (entry.source_path && !platform::text::trim(*entry.source_path).empty()) {
      const auto& parsed = parsed_source_path(*entry.source_path);
      if (!parsed.ok()) return {{}, "bad source_path '" + *entry.source_path + "': " + parsed.error};
      const auto selection = parsed.query->select(record);
      if (!selection.ok()) return {{}, "bad source_path '" + *entry.source_path + "': " + selection.error};
      if (!selection.nodes.empty()) raw = *selection.nodes.front();
    }
    if (!raw) continue;
    if (entry.coercion) {
      auto coerced = coerce(*raw, *entry.coercion);
      if (!coerced.error.empty()) return {{}, "field '" + entry.target_field + "': " + coerced.error};
      raw = std::move(coerced.value);
    }
    mapped.object[entry.target_field] = std::move(*raw);
  }
  bj::value sorted(std::move(mapped.object));
  platform::json::sort_keys(sorted);
  mapped.object = std::move(sorted.as_object());
  return mapped;
}

std::optional<std::vector<std::string>> key_tuple(const bj::object& mapped,
                                                  const std::vector<std::string>& match_keys) {
  std::vector<std::string> out;
  out.reserve(match_keys.size());
  for (const auto& key : match_keys) {
    const auto* v = mapped.if_contains(key);
    if (!v) return std::nullopt;
    out.push_back(value_to_string(*v));
  }
  return out;
}

namespace {

// The first node of the parser's selection; throws the errors of extract_records.
const bj::value& first_node(const bj::value& response, std::string_view parser) {
  const auto parsed = platform::jsonpath::parse(parser);
  if (!parsed.ok()) throw AppError::bad_request("Invalid response_parser JSONPath: " + parsed.error);
  const auto selection = parsed.query->select(response);
  if (!selection.ok())
    throw AppError::bad_request("response_parser '" + std::string(parser) +
                                "' could not be applied: " + selection.error);
  if (selection.nodes.empty())
    throw AppError::internal("response_parser '" + std::string(parser) +
                             "' matched nothing \u2014 the API response shape may have changed");
  const auto& first = *selection.nodes.front();
  if (!first.is_array() && !first.is_object())
    throw AppError::bad_request(
        "response_parser '" + std::string(parser) +
        "' selected a scalar value \u2014 it must select a record (object) or a list of "
        "records (array)");
  return first;
}

}  // namespace

std::vector<bj::value> extract_records(const bj::value& response, std::string_view parser) {
  const auto& first = first_node(response, parser);
  if (const auto* a = first.if_array()) return std::vector<bj::value>(a->begin(), a->end());
  return {first};
}

std::vector<bj::value> extract_records(bj::value&& response, std::string_view parser) {
  // The node lies inside `response`, which is ours: its records are moved out, not copied.
  auto& first = const_cast<bj::value&>(first_node(response, parser));
  std::vector<bj::value> records;
  if (auto* a = first.if_array()) {
    records.reserve(a->size());
    for (auto& record : *a) records.push_back(std::move(record));
  } else {
    records.push_back(std::move(first));
  }
  return records;
}

}  // namespace zarvo_backend::services::api_connector_executor
