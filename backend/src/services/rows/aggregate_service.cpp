/*
 * Stores named row filters of an entity type and computes counts and column reducers over the rows
 * they match. Filters arrive as JSON trees; compile_filter walks them through compile_node and
 * compile_condition into a WHERE fragment plus a list of bound values, whose placeholders start at
 * $3 because $1 and $2 are the entity type and user ids. Storing a filter checks it only for NUL
 * characters; its fields and operators are checked when it is compiled for a count or an
 * evaluation. evaluate_aggregate_values resolves the type first, validates the reducers against
 * its fields, then runs one statement per result. Database errors are turned into AppError by run,
 * run_as_internal or, in create_aggregate, a local handler.
 */
#include "services/rows/aggregate_service.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::services::aggregate_service {

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
using error::AppError;

// Each name here needs its branch in evaluate_one_aggregate; a name without one passes
// validate_reducers and is then refused there as unknown.
constexpr std::string_view kReducers[] = {"sum", "avg", "min", "max", "count", "median"};

// Shared by the SELECT and RETURNING clauses whose rows go to read_aggregate, which looks these
// columns up by name, so the two must change together.
constexpr std::string_view kColumns =
    "aggregate_id, user_id, entity_type_id, name, filter_expr, created_at, updated_at";

// Plain ASCII ranges keep the answer independent of the locale. Text made only of these characters
// cannot end a quoted SQL literal or identifier.
bool is_word_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// True for empty text, so a caller that needs at least one character checks that itself, as
// validate_name does.
bool all_word_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_word_char);
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// are needed since std::tolower is undefined for negative char values.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The whole text as a floating-point number: an optional sign, then digits with an optional
// fraction and exponent, or inf, infinity or nan in any letter case.
std::optional<double> parse_number(std::string_view s) {
  // The sign is taken off here and put back at the end, because from_chars does not accept a
  // leading '+'. "-1.5e3" is read as negative with the body "1.5e3" and returns -1500.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // A sign in front of nan is accepted and dropped.
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits on both sides of the point are counted together, so "5." and ".5" are numbers while "."
  // and the empty text are not.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent mark needs digits after it: "1e" and "1e+" are not numbers.
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over makes the text no number, spaces included, so "5 kg" and " 5" stay text.
  if (i != body.size()) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // Out of range: from_chars leaves `out` alone; the number is then too large or too small.
  if (ec == std::errc::result_out_of_range) {
    bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                body.find('-', body.find_first_of("eE")) != std::string_view::npos;
    out = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

// Chooses the type a filter value is compared as, which compile_condition uses to pick the SQL
// comparison. A string that reads as a number becomes one, so "10" and 10 give the same filter,
// while the string "true" stays text and only a JSON boolean is bound as one. Integers become
// doubles, which hold them exactly only up to 2^53 in size.
BindValue to_bind_value(const bj::value& v) {
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (auto d = parse_number(s)) return BindValue::number(*d);
    return BindValue::text(std::string(s));
  }
  if (v.is_int64()) return BindValue::number(static_cast<double>(v.get_int64()));
  if (v.is_uint64()) return BindValue::number(static_cast<double>(v.get_uint64()));
  if (v.is_double()) return BindValue::number(v.get_double());
  if (v.is_bool()) return BindValue::boolean(v.get_bool());
  return BindValue::text(bj::serialize(v));
}

// Expects a row holding the kColumns columns. A null filter_expr leaves the field none, which
// compile_filter takes as no restriction.
EntityTypeAggregate read_aggregate(const pg::Row& row) {
  EntityTypeAggregate a;
  a.aggregate_id = row.get<Uuid>("aggregate_id");
  a.user_id = row.get<Uuid>("user_id");
  a.entity_type_id = row.get<Uuid>("entity_type_id");
  a.name = row.get<std::string>("name");
  if (auto f = row.get<std::optional<std::string>>("filter_expr"))
    a.filter_expr = platform::json::parse_value(*f);
  a.created_at = row.get<pg::Timestamp>("created_at");
  a.updated_at = row.get<pg::Timestamp>("updated_at");
  return a;
}

// Whether a text of the value (a string or an object key, at any depth) holds U+0000, which no
// text column or JSONB value can store.
bool holds_nul(const bj::value& v) {
  if (const auto* s = v.if_string()) return s->find('\0') != bj::string::npos;
  if (const auto* a = v.if_array()) return std::any_of(a->begin(), a->end(), holds_nul);
  if (const auto* o = v.if_object())
    for (const auto& m : *o)
      if (m.key().find('\0') != std::string_view::npos || holds_nul(m.value())) return true;
  return false;
}

// Called before a filter is stored and again before it is compiled, so the caller gets a bad
// request instead of a database error about the character.
void check_filter_text(const std::optional<bj::value>& filter) {
  if (filter && holds_nul(*filter)) throw AppError::bad_request("filter must not contain NUL characters");
}

// The filter as a JSONB parameter; null for none and for a JSON null.
pg::Param filter_param(const std::optional<bj::value>& filter) {
  // Writing SQL null for a JSON null means read_aggregate later sees no filter rather than a
  // filter whose value is null.
  if (!filter || filter->is_null()) return pg::null(pg::oid::kJsonb);
  return pg::jsonb(bj::serialize(*filter));
}

// Translates only pg::Error; an AppError thrown inside fn passes through unchanged.
template <class Fn>
auto run(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

ZARVO_JSON_RECORD_IMPL(EntityTypeAggregate, .skip_if_none = {"filter_expr"})
ZARVO_JSON_RECORD_IMPL(AggregateListResponse)
ZARVO_JSON_RECORD_IMPL(CreateAggregateRequest, .defaults = {"filter_expr"})
ZARVO_JSON_RECORD_IMPL(UpdateAggregateRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(AggregateValuesResult)
ZARVO_JSON_RECORD_IMPL(AggregateValuesResponse)

void validate_name(std::string_view name) {
  // The size is in bytes. The next check admits only ASCII, so for an accepted name bytes and
  // characters are the same number.
  if (name.empty() || name.size() > 64) throw AppError::bad_request("aggregate name must be 1..=64 chars");
  if (!all_word_chars(name))
    throw AppError::bad_request("aggregate name must contain only letters, digits, and underscore");
  // Reading front() relies on the empty name having been refused above.
  if (name.front() >= '0' && name.front() <= '9')
    throw AppError::bad_request("aggregate name must not start with a digit");
}

std::map<std::string, std::vector<std::string>> validate_reducers(
    const std::map<std::string, std::vector<std::string>>& reducers,
    const std::vector<std::string>& field_names) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [column, names] : reducers) {
    // Columns that are not fields of the type are skipped before their characters are looked at,
    // so settings that still name a missing field cause no error. A real field with other
    // characters, such as a space, is refused, even when its reducer list is empty.
    if (std::find(field_names.begin(), field_names.end(), column) == field_names.end()) continue;
    if (!all_word_chars(column))
      throw AppError::bad_request("column name '" + column + "' has invalid characters");
    std::vector<std::string> kept;
    for (const auto& r : names) {
      if (std::find(std::begin(kReducers), std::end(kReducers), r) == std::end(kReducers))
        throw AppError::bad_request("unknown reducer '" + r + "' for column '" + column + "'");
      // Keeps the first of equal names: sum, avg, sum becomes sum, avg.
      if (std::find(kept.begin(), kept.end(), r) == kept.end()) kept.push_back(r);
    }
    if (!kept.empty()) out.emplace(column, std::move(kept));
  }
  return out;
}

// The last line can take the bool directly because the other two alternatives were ruled out
// before it.
pg::Param BindValue::param() const {
  if (const auto* s = std::get_if<std::string>(&value)) return pg::text(*s);
  if (const auto* d = std::get_if<double>(&value)) return pg::float8(*d);
  return pg::boolean(std::get<bool>(value));
}

// A condition with field "price", operator "greater_than" and value 10 gives " AND (" … " > $3)"
// and the single value 10. Empty text arises only when no condition was compiled, since each
// condition yields text or throws, so returning early there discards no bound values.
CompiledFilter compile_filter(const std::optional<bj::value>& filter) {
  if (!filter) return {};
  check_filter_text(filter);
  std::vector<BindValue> values;
  std::string text = compile_node(*filter, values);
  if (text.empty()) return {};
  // The parentheses keep an OR inside the filter from reaching the conditions before it. Without
  // them, "type = $1 AND user = $2 AND a OR b" would also match other users' rows where b holds.
  return {" AND (" + text + ")", std::move(values)};
}

// Returns empty text for a node that is not an object, has no string type or is of another kind,
// and the caller leaves it out. Malformed conditions are different: compile_condition throws for
// them. Recursion goes as deep as the groups are nested.
std::string compile_node(const bj::value& node, std::vector<BindValue>& values) {
  const auto* obj = node.if_object();
  if (!obj) return {};
  const auto* type = obj->if_contains("type");
  if (!type || !type->is_string()) return {};
  std::string_view kind = type->get_string();
  if (kind == "condition") return compile_condition(*obj, values);
  if (kind != "group") return {};

  // Children are joined by AND unless logic is the string "or" in any letter case; a missing or
  // different value also means AND.
  std::string_view joiner = " AND ";
  if (const auto* logic = obj->if_contains("logic");
      logic && logic->is_string() && equals_ignore_case(logic->get_string(), "or"))
    joiner = " OR ";
  std::string joined;
  bool any = false;
  if (const auto* children = obj->if_contains("children"); children && children->is_array()) {
    for (const auto& child : children->get_array()) {
      // All children append to the same vector, so placeholder numbers run on through nested
      // groups: after a child that bound $3 and $4, the next value is $5.
      std::string text = compile_node(child, values);
      if (text.empty()) continue;
      if (any) joined += joiner;
      // Each child gets its own parentheses, so an OR group inside an AND group keeps its meaning.
      joined += "(" + text + ")";
      any = true;
    }
  }
  // A group without usable children restricts nothing, even when negated. Returning before the
  // negation also avoids "NOT ()", which is not valid SQL.
  if (!any) return {};
  const auto* negated = obj->if_contains("negated");
  if (negated && negated->is_bool() && negated->get_bool()) return "NOT (" + joined + ")";
  return joined;
}

namespace {

// The text as a number where it reads as one; otherwise null, so the row does not match instead
// of failing the whole statement on a cast. Only what numeric reads and a double holds counts: at
// most 200 digits on either side of the point and an exponent of at most two digits ("1e999999"
// is no number).
std::string numeric_text(const std::string& col) {
  // CASE runs the cast only after the pattern has matched; an ordinary AND would not promise that
  // order. The limits keep results within a double: 200 digits with exponent 99 stay below 1e299,
  // under the maximum of about 1.8e308. Callers pass a SQL expression as col, and it appears twice
  // in the result.
  return "(CASE WHEN " + col +
         " ~* '^\\s*[+-]?((\\d{1,200}\\.?\\d{0,200}|\\.\\d{1,200})(e[+-]?\\d{1,2})?|nan|inf|infinity)\\s*$' "
         "THEN (" +
         col + ")::numeric END)";
}

// The text as a boolean where it spells one; otherwise null.
std::string boolean_text(const std::string& col) {
  // Only the spellings listed reach the cast. Others give null, including shortened ones such as
  // "tr" that the cast itself would accept.
  return "(CASE WHEN lower(btrim(" + col +
         ")) IN ('t', 'true', 'y', 'yes', 'on', '1', 'f', 'false', 'n', 'no', 'off', '0') THEN (" + col +
         ")::boolean END)";
}

// The bound value with LIKE's wildcards and escape character taken literally.
std::string like_escaped(const std::string& placeholder) {
  // The backslash must be doubled first; done later, it would also double the backslashes added
  // before % and _. With this order the value 50%_a becomes 50\%\_a, using LIKE's default escape
  // character.
  return "replace(replace(replace(" + placeholder + "::text, '\\', '\\\\'), '%', '\\%'), '_', '\\_')";
}

}  // namespace

// Turns one comparison into SQL text, appending at most one value. An operator that is absent or
// not a string means "equals". The four presence tests bind nothing and ignore any value given.
std::string compile_condition(const bj::object& condition, std::vector<BindValue>& values) {
  const auto* field_v = condition.if_contains("field");
  if (!field_v || !field_v->is_string()) throw AppError::bad_request("filter condition missing field");
  std::string field(field_v->get_string());
  std::string op = "equals";
  if (const auto* o = condition.if_contains("operator"); o && o->is_string())
    op = std::string(o->get_string());
  const bj::value* value = condition.if_contains("value");
  const auto* negated_v = condition.if_contains("negated");
  bool negated = negated_v && negated_v->is_bool() && negated_v->get_bool();

  // This check must stay ahead of building col: a field name cannot be a placeholder inside the
  // quoted key, so its characters are what keeps it within the quotes.
  if (!all_word_chars(field))
    throw AppError::bad_request("filter field '" + field + "' has invalid characters");
  // Only a field that passed the check above is written into the text; values are bound.
  const std::string col = "data->>'" + field + "'";

  std::string text;
  // The ? here is the JSONB test for a key, not a placeholder.
  if (op == "is_set") {
    text = "(data ? '" + field + "' AND " + col + " <> '')";
  } else if (op == "is_not_set") {
    text = "(NOT (data ? '" + field + "') OR " + col + " = '')";
  } else if (op == "is_empty") {
    // ->> gives null both for a missing key and for a JSON null, so both count as empty. This test
    // and the next one yield true or false but not null, so negating either gives its exact
    // opposite.
    text = "(" + col + " = '' OR " + col + " IS NULL)";
  } else if (op == "is_not_empty") {
    text = "(" + col + " <> '' AND " + col + " IS NOT NULL)";
  } else {
    if (!value) throw AppError::bad_request("filter operator '" + op + "' requires a value");
    // The number is taken from the size before this condition's value is added: with two values
    // already bound, the new one is the fifth parameter, $5. The push_back below must therefore
    // happen exactly once for each placeholder number handed out.
    const std::string p = "$" + std::to_string(values.size() + 3);
    BindValue bound = to_bind_value(*value);
    auto numeric = [&](std::string_view cmp) { return numeric_text(col) + " " + std::string(cmp) + " " + p; };
    // The bound type decides how the column is read for equality. With the number 10, a stored
    // "10.0" is equal; with a text value the characters must agree exactly. A row without the
    // field gives null and so matches neither equals nor not_equals.
    auto typed = [&](std::string_view cmp) {
      if (std::holds_alternative<double>(bound.value)) return numeric(cmp);
      if (std::holds_alternative<bool>(bound.value))
        return boolean_text(col) + " " + std::string(cmp) + " " + p;
      return col + " " + std::string(cmp) + " " + p;
    };
    if (op == "equals")
      text = typed("=");
    else if (op == "not_equals")
      text = typed("<>");
    else if (op == "greater_than")
      text = numeric(">");
    else if (op == "less_than")
      text = numeric("<");
    else if (op == "greater_or_equal")
      text = numeric(">=");
    else if (op == "less_or_equal")
      text = numeric("<=");
    else if (op == "contains")
      text = col + " ILIKE '%' || " + like_escaped(p) + " || '%'";
    else
      throw AppError::bad_request("unsupported filter operator: " + op);
    // Reached only when an operator was recognised, so a throw above leaves the list without a
    // value that has no placeholder.
    values.push_back(std::move(bound));
  }
  // NOT of null is still null. A row whose text is no number is therefore left out by a numeric
  // comparison and by its negation alike.
  if (negated) return "NOT (" + text + ")";
  return text;
}

namespace {

// Runs `fn`; a failed statement answers the internal error `what` followed by the database's text.
template <class Fn>
auto run_as_internal(std::string_view what, Fn&& fn) {
  // Catches only pg::Error, so an AppError from inside fn keeps its own kind. Unlike run, it puts
  // the name of the failed step in the message.
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::internal(std::string(what) + e.what());
  }
}

}  // namespace

EntityTypeAggregate create_aggregate(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                     const CreateAggregateRequest& request) {
  // Ownership comes first, so a type that is not the caller's is reported before anything about
  // the name or filter.
  entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
  validate_name(request.name);
  check_filter_text(request.filter_expr);
  try {
    auto r = pool.acquire()->exec(
        "INSERT INTO entity_type_aggregates (user_id, entity_type_id, name, filter_expr) "
        "VALUES ($1, $2, $3, $4) RETURNING " +
            std::string(kColumns),
        {pg::uuid(user_id), pg::uuid(entity_type_id), pg::text(request.name),
         filter_param(request.filter_expr)});
    return read_aggregate(r.one());
  } catch (const pg::Error& e) {
    const std::string text = e.what();
    // A taken name is recognised by the wording of the database's error, with no lookup before the
    // insert. The text is therefore part of the contract here: a failure without either phrase
    // becomes an internal error.
    if (text.find("unique") != std::string::npos || text.find("duplicate key") != std::string::npos)
      throw AppError::bad_request("aggregate name '" + request.name + "' already exists");
    throw AppError::internal("create aggregate failed: " + text);
  }
}

AggregateListResponse list_aggregates(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  return run_as_internal("list aggregates failed: ", [&] {
    // The id breaks ties between equal creation times, which keeps the order stable from call to
    // call; evaluate_aggregate_values passes this order on to its results.
    auto r =
        pool.acquire()->exec("SELECT " + std::string(kColumns) +
                                 " FROM entity_type_aggregates WHERE entity_type_id = $1 AND user_id = $2 "
                                 "ORDER BY created_at ASC, aggregate_id ASC",
                             {pg::uuid(entity_type_id), pg::uuid(user_id)});
    AggregateListResponse out;
    for (const auto& row : r) out.data.push_back(read_aggregate(row));
    return out;
  });
}

EntityTypeAggregate update_aggregate(pg::Pool& pool, const Uuid& user_id, const Uuid& aggregate_id,
                                     const UpdateAggregateRequest& request) {
  // The stored row supplies whatever the request leaves out, so one fixed UPDATE can write both
  // columns. Filtering by user id makes another user's aggregate look missing.
  auto stored = run_as_internal("aggregate lookup: ", [&] {
    auto row = pool.acquire()
                   ->exec("SELECT " + std::string(kColumns) +
                              " FROM entity_type_aggregates WHERE aggregate_id = $1 AND user_id = $2",
                          {pg::uuid(aggregate_id), pg::uuid(user_id)})
                   .maybe_one();
    return row ? std::optional<EntityTypeAggregate>(read_aggregate(*row)) : std::nullopt;
  });
  if (!stored) throw AppError::not_found("not found");
  const std::string name = request.name.value_or(stored->name);
  validate_name(name);
  // The outer optional tells whether the request mentioned the filter. A request with only a name
  // falls back to the stored filter; one that clears it has an outer value that is none or JSON
  // null inside, which filter_param writes as SQL null.
  const auto& filter = request.filter_expr ? *request.filter_expr : stored->filter_expr;
  check_filter_text(filter);
  return run_as_internal("update aggregate failed: ", [&] {
    auto r = pool.acquire()->exec(
        "UPDATE entity_type_aggregates SET name = $1, filter_expr = $2, updated_at = now() "
        "WHERE aggregate_id = $3 AND user_id = $4 RETURNING " +
            std::string(kColumns),
        {pg::text(name), filter_param(filter), pg::uuid(aggregate_id), pg::uuid(user_id)});
    return read_aggregate(r.one());
  });
}

bool delete_aggregate(pg::Pool& pool, const Uuid& user_id, const Uuid& aggregate_id) {
  return run_as_internal("delete aggregate failed: ", [&] {
    return pool.acquire()
               ->exec("DELETE FROM entity_type_aggregates WHERE aggregate_id = $1 AND user_id = $2",
                      {pg::uuid(aggregate_id), pg::uuid(user_id)})
               .rows_affected() > 0;
  });
}

// Counts in custom_entity_rows directly, not through the normalized row source used for
// evaluation. The filter is compiled outside run, before a connection is acquired, so a bad one
// costs no database work.
std::int64_t count_matching_rows(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                 const std::optional<bj::value>& filter) {
  CompiledFilter compiled = compile_filter(filter);
  // The order is fixed by the SQL: the two ids first, then the filter values in compile order, so
  // that the first of them lands on $3.
  std::vector<pg::Param> params{pg::uuid(entity_type_id), pg::uuid(user_id)};
  for (const auto& v : compiled.values) params.push_back(v.param());
  return run([&] {
    auto r = pool.acquire()->exec(
        "SELECT COUNT(*) FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2" + compiled.sql,
        std::span<const pg::Param>(params));
    return r.one().get<std::int64_t>(0);
  });
}

// ---- Evaluation ---------------------------------------------------------------------------------

namespace {

// The caller's type and its row source.
struct TypeRows {
  std::vector<std::string> field_names;
  // SQL text placed after FROM and aliased r. The statements using it expect it to offer
  // entity_type_id, user_id and data.
  std::string source;
};

// Fetching the type by user id is also the access check for what follows. List elements that are
// not objects or lack a string name are skipped, so field_names can be shorter than the list.
TypeRows type_rows(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  const auto type = entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  TypeRows out;
  if (type.field_definitions.is_array())
    for (const auto& f : type.field_definitions.as_array())
      if (const auto* o = f.if_object())
        if (const auto* n = o->if_contains("name"); n && n->is_string())
          out.field_names.emplace_back(n->as_string());
  out.source = query_builder::normalized_row_source(
      entity_type_id, type.table_name,
      models::orchestration::field_definitions_or_empty(type.field_definitions));
  return out;
}

}  // namespace

std::vector<std::string> list_entity_type_field_names(pg::Pool& pool, const Uuid& user_id,
                                                      const Uuid& entity_type_id) {
  return type_rows(pool, user_id, entity_type_id).field_names;
}

// Computes the count and all reducers in a single statement, so they describe the same set of
// rows. The row source is inserted as SQL and must come from type_rows or be built the same way.
AggregateValuesResult evaluate_one_aggregate(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                             std::string_view row_source,
                                             const std::optional<Uuid>& aggregate_id, const std::string& name,
                                             const std::optional<bj::value>& filter,
                                             const ColumnReducers& reducers) {
  const CompiledFilter compiled = compile_filter(filter);
  // The count takes position 0 and the reducers follow. For price with sum and avg, the sum is at
  // 1 and the average at 2.
  std::string items = "COUNT(*)::bigint AS \"__matched_rows__\"";
  for (const auto& [column, names] : reducers) {
    std::string quoted;
    // The column is written into a SQL string literal here, where a single quote is represented by
    // two.
    for (char c : column) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // SQL aggregates skip nulls, so unusable text affects neither the count nor the divisor.
    // Stored values "10", "", "abc" and "20" give count 2, sum 30, and average and median 15.
    const std::string value = numeric_text("NULLIF(data->>'" + quoted + "', '')");
    for (const auto& reducer : names) {
      std::string r;
      if (reducer == "sum")
        r = "SUM(" + value + ")";
      else if (reducer == "avg")
        r = "AVG(" + value + ")";
      else if (reducer == "min")
        r = "MIN(" + value + ")";
      else if (reducer == "max")
        r = "MAX(" + value + ")";
      else if (reducer == "count")
        r = "COUNT(" + value + ")";
      else if (reducer == "median")
        r = "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY " + value + ")";
      else
        throw AppError::bad_request("unknown reducer: " + reducer);
      // The reducers produce different SQL types, such as bigint for COUNT and numeric for SUM.
      // The cast to float8 lets all of them be read as double below.
      items += ", " + r + "::float8 AS \"" + column + "__" + reducer + "\"";
    }
  }
  std::vector<pg::Param> params{pg::uuid(entity_type_id), pg::uuid(user_id)};
  for (const auto& v : compiled.values) params.push_back(v.param());
  // Aggregates without GROUP BY return exactly one row even when nothing matches, which is what
  // one() relies on. In that case count is 0 and the other reducers are null.
  const auto row = run_as_internal("evaluate aggregate failed: ", [&] {
    return pool.acquire()
        ->exec("SELECT " + items + " FROM " + std::string(row_source) +
                   " AS r WHERE entity_type_id = $1 AND user_id = $2" + compiled.sql,
               params)
        .one();
  });
  AggregateValuesResult result;
  result.aggregate_id = aggregate_id;
  result.name = name;
  result.filter = filter ? *filter : bj::value(nullptr);
  // Read by position, in the order the items were written: the server cuts an alias to 63 bytes,
  // so the alias of a long column name is not the name asked for, and two long names may even
  // share one.
  int at = 0;
  result.matched_rows = row.get<std::int64_t>(at++);
  // Must walk the same map in the same nesting as the loop that wrote the items, advancing once
  // per reducer; a skipped entry would shift every later value to the wrong name. A null result is
  // stored as none, so the key is still present.
  for (const auto& [column, names] : reducers)
    for (const auto& reducer : names)
      result.by_column[column][reducer] = row.get<std::optional<double>>(at++);
  return result;
}

AggregateValuesResponse evaluate_aggregate_values(pg::Pool& pool, const Uuid& user_id,
                                                  const Uuid& entity_type_id,
                                                  const ColumnReducers& reducers) {
  // Resolved once and reused for every result. It comes first so that a type the caller does not
  // own fails before any rows are read.
  const auto rows = type_rows(pool, user_id, entity_type_id);
  const auto checked = validate_reducers(reducers, rows.field_names);
  AggregateValuesResponse out;
  out.entity_type_id = entity_type_id;
  // This count and each result are separate statements, so rows written in between can make
  // row_count differ from the summary's matched_rows.
  out.row_count = run_as_internal("row count failed: ", [&] {
    return pool.acquire()
        ->exec("SELECT COUNT(*) FROM " + rows.source + " AS r WHERE entity_type_id = $1 AND user_id = $2",
               {pg::uuid(entity_type_id), pg::uuid(user_id)})
        .one()
        .get<std::int64_t>(0);
  });
  const auto named = list_aggregates(pool, user_id, entity_type_id);
  // No filter and no id: this entry covers all rows of the type and comes first, even when there
  // are no named aggregates.
  out.results.push_back(evaluate_one_aggregate(pool, user_id, entity_type_id, rows.source, std::nullopt,
                                               std::string(kSummaryName), std::nullopt, checked));
  for (const auto& a : named.data)
    out.results.push_back(evaluate_one_aggregate(pool, user_id, entity_type_id, rows.source, a.aggregate_id,
                                                 a.name, a.filter_expr, checked));
  return out;
}

}  // namespace zarvo_backend::services::aggregate_service
