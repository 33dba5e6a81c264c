/*
 * Converts row queries and their previews to and from JSON, and compares queries for equality.
 * Operators and sort directions go through two custom converters: reading looks the name up in a
 * table and casts its index to the enum, writing indexes the same table with the enum value. The
 * records are handled by the macros at the end, which reach these converters for their enum
 * members.
 */
#include "models/entities/query.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cassert>
#include <cstddef>
#include <optional>

#include "platform/json_record.hpp"

namespace zarvo_backend::models::query {

namespace {

namespace bj = boost::json;

// Entries stand in the order of the Op enumerators, since the index is the enum value: "is_null"
// is at 6, as is Op::IsNull. Reordering one side alone changes what stored or sent queries mean.
constexpr std::array<std::string_view, 9> kOpNames = {"eq",  "neq",     "gt",          "lt",      "gte",
                                                      "lte", "is_null", "is_not_null", "contains"};
constexpr std::array<std::string_view, 9> kOpDisplay = {"Eq",  "Neq",    "Gt",        "Lt",      "Gte",
                                                        "Lte", "IsNull", "IsNotNull", "Contains"};
constexpr std::array<std::string_view, 2> kDirNames = {"asc", "desc"};

template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  std::string out;
  // The two directions give "`asc` or `desc`"; the nine operators give "one of `eq`, `neq`, ...".
  if (N == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// A unit variant: its name as a string, or an object with the name as its only key and null.
template <std::size_t N>
std::size_t read_variant(const bj::value& v, platform::json::Context& c,
                         const std::array<std::string_view, N>& names) {
  std::string_view text;
  const bj::value* payload = nullptr;
  if (v.is_string()) {
    text = v.get_string();
  } else if (v.is_object()) {
    const auto& o = v.get_object();
    // Must come before begin() is dereferenced, as an empty object has no first member.
    if (o.size() != 1) platform::json::fail(c, "invalid value: map, expected map with a single key");
    text = o.begin()->key();
    payload = &o.begin()->value();
  } else {
    platform::json::fail_invalid_type(c, v, "string or map");
  }
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) found = i;
  // Relies on fail not returning, because found is dereferenced below.
  if (!found)
    platform::json::fail(c, "unknown variant `" + std::string(text) + "`, expected " + expected_names(names));
  // Checked after the name, so an unknown name is reported first. {"eq": null} reads as Eq, while
  // {"eq": 1} fails here.
  if (payload && !payload->is_null()) platform::json::fail_invalid_type(c, *payload, "unit variant");
  return *found;
}

Op read_op(const bj::value& v, platform::json::Context& c) {
  return static_cast<Op>(read_variant(v, c, kOpNames));
}
bj::value write_op(const Op& op) {
  return bj::string(json_name(op));
}
SortDir read_dir(const bj::value& v, platform::json::Context& c) {
  return static_cast<SortDir>(read_variant(v, c, kDirNames));
}
bj::value write_dir(const SortDir& dir) {
  return bj::string(json_name(dir));
}

}  // namespace

std::string_view json_name(Op op) {
  auto i = static_cast<std::size_t>(op);
  assert(i < kOpNames.size());
  return kOpNames[i];
}
std::string_view display_name(Op op) {
  auto i = static_cast<std::size_t>(op);
  assert(i < kOpDisplay.size());
  return kOpDisplay[i];
}
std::string_view json_name(SortDir dir) {
  auto i = static_cast<std::size_t>(dir);
  assert(i < kDirNames.size());
  return kDirNames[i];
}

bool operator==(const Predicate& a, const Predicate& b) {
  return a.field == b.field && a.op == b.op && a.value == b.value;
}
bool operator==(const SortKey& a, const SortKey& b) {
  return a.field == b.field && a.direction == b.direction;
}
bool operator==(const EntityQuery& a, const EntityQuery& b) {
  // Vectors compare element by element, so the same predicates in another order make an unequal
  // query.
  return a.predicates == b.predicates && a.sort == b.sort && a.limit == b.limit;
}

// An is_null predicate can leave out `value`, and a query its `predicates`; `sort` and `limit` are
// not listed as defaults.
ZARVO_JSON_CUSTOM_IMPL(Op, read_op, write_op)
ZARVO_JSON_CUSTOM_IMPL(SortDir, read_dir, write_dir)
ZARVO_JSON_RECORD_IMPL(Predicate, .defaults = {"value"})
ZARVO_JSON_RECORD_IMPL(SortKey)
ZARVO_JSON_RECORD_IMPL(EntityQuery, .defaults = {"predicates"})
ZARVO_JSON_RECORD_IMPL(PreviewScheduleQueryRequest)
ZARVO_JSON_RECORD_IMPL(PreviewRow)
ZARVO_JSON_RECORD_IMPL(PreviewResult)

}  // namespace zarvo_backend::models::query
