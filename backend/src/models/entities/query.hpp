#pragma once
// The structured row query: which rows of one entity type to take, in which order and how many.
// A query names no entity type and no user; whoever holds it pairs it with a type and a caller.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::query {

// The comparison of a predicate; JSON names "eq" … "contains", exact and case-sensitive.
enum class Op { Eq, Neq, Gt, Lt, Gte, Lte, IsNull, IsNotNull, Contains };
BOOST_DESCRIBE_ENUM(Op, Eq, Neq, Gt, Lt, Gte, Lte, IsNull, IsNotNull, Contains)
ZARVO_JSON_ENUM(Op)

enum class SortDir { Asc, Desc };
BOOST_DESCRIBE_ENUM(SortDir, Asc, Desc)
ZARVO_JSON_ENUM(SortDir)

// The JSON name of an operator ("is_not_null").
std::string_view json_name(Op op);
// The name messages print for an operator ("IsNotNull").
std::string_view display_name(Op op);
std::string_view json_name(SortDir dir);

struct Predicate {
  // A field name of the entity type, or "row_id", "created_at", "updated_at".
  std::string field;
  Op op = Op::Eq;
  // The operand; null for is_null and is_not_null.
  boost::json::value value;
};
BOOST_DESCRIBE_STRUCT(Predicate, (), (field, op, value))
ZARVO_JSON_RECORD(Predicate)

struct SortKey {
  std::string field;
  SortDir direction = SortDir::Asc;
};
BOOST_DESCRIBE_STRUCT(SortKey, (), (field, direction))
ZARVO_JSON_RECORD(SortKey)

struct EntityQuery {
  // All must hold.
  std::vector<Predicate> predicates;
  // Most significant key first.
  std::vector<SortKey> sort;
  std::uint64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(EntityQuery, (), (predicates, sort, limit))
ZARVO_JSON_RECORD(EntityQuery)

// The body of the schedule query preview.
struct PreviewScheduleQueryRequest {
  platform::Uuid entity_type_id;
  EntityQuery query;
};
BOOST_DESCRIBE_STRUCT(PreviewScheduleQueryRequest, (), (entity_type_id, query))
ZARVO_JSON_RECORD(PreviewScheduleQueryRequest)

// One matching row of a preview: its id and its field values keyed by field name (null when
// they do not read).
struct PreviewRow {
  platform::Uuid row_id;
  boost::json::value data;
};
BOOST_DESCRIBE_STRUCT(PreviewRow, (), (row_id, data))
ZARVO_JSON_RECORD(PreviewRow)

// How many rows match, counted up to 1001 (capped: more than 1000), and the first few of them.
struct PreviewResult {
  std::int64_t matched_count = 0;
  bool matched_count_capped = false;
  std::vector<PreviewRow> preview_rows;
};
BOOST_DESCRIBE_STRUCT(PreviewResult, (), (matched_count, matched_count_capped, preview_rows))
ZARVO_JSON_RECORD(PreviewResult)

bool operator==(const Predicate& a, const Predicate& b);
bool operator==(const SortKey& a, const SortKey& b);
bool operator==(const EntityQuery& a, const EntityQuery& b);

}  // namespace zarvo_backend::models::query
