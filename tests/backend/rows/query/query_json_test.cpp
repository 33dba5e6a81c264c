/*
 * Fixes the JSON form of EntityQuery and its parts, Predicate and SortKey, for reading and
 * writing. Text is read in object or array form, and written text is compared character by
 * character, so key order and names count. read_error turns a refused parse into its message,
 * which lets the refusal tests compare wording. Reading from an already parsed value has to give
 * the same query as reading from text.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "models/entities/query.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;
using namespace zarvo_backend::models::query;

// Parses `text` as T and returns the reader's message, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  try {
    platform::json::parse<T>(text);
  } catch (const platform::json::ReadError& e) {
    return e.message();
  }
  return "";
}

TEST(EntityQueryJson, ReadsObjectFormWithDefaults) {
  auto q = platform::json::parse<EntityQuery>(
      R"({"sort": [{"field": "created_at", "direction": "desc"}], "limit": 10})");
  // predicates may be left out and reads as an empty list; sort and limit are required, as the
  // refusals below show.
  EXPECT_TRUE(q.predicates.empty());
  ASSERT_EQ(q.sort.size(), 1u);
  EXPECT_EQ(q.sort[0].field, "created_at");
  EXPECT_EQ(q.sort[0].direction, SortDir::Desc);
  EXPECT_EQ(q.limit, 10u);
}

TEST(EntityQueryJson, PredicateWithoutValueIsWrittenWithNull) {
  auto q = platform::json::parse<EntityQuery>(
      R"({"predicates": [{"field": "status", "op": "is_null"}], "sort": [], "limit": 3, "extra": 1})");
  ASSERT_EQ(q.predicates.size(), 1u);
  // value is missing in the text and becomes a JSON null, which is then written out, while the
  // unknown key extra is ignored and lost on writing.
  EXPECT_TRUE(q.predicates[0].value.is_null());
  EXPECT_EQ(q.predicates[0].op, Op::IsNull);
  EXPECT_EQ(platform::json::to_string(q),
            R"({"predicates":[{"field":"status","op":"is_null","value":null}],"sort":[],"limit":3})");
}

TEST(EntityQueryJson, WritesEveryKeyInDeclarationOrder) {
  // The limit is 2^64 - 1, the largest 64-bit unsigned value; going through a signed integer or a
  // double would change it. The quote inside the second value checks escaping.
  EntityQuery q{{{"amount", Op::Gte, bj::value(5)}, {"name", Op::Contains, bj::value("a\"b")}},
                {{"updated_at", SortDir::Desc}, {"name", SortDir::Asc}},
                18446744073709551615ull};
  const std::string text = platform::json::to_string(q);
  EXPECT_EQ(
      text,
      R"({"predicates":[{"field":"amount","op":"gte","value":5},{"field":"name","op":"contains","value":"a\"b"}],)"
      R"("sort":[{"field":"updated_at","direction":"desc"},{"field":"name","direction":"asc"}],)"
      R"("limit":18446744073709551615})");
  // Written text and the in-memory value hold the same structure and read back to the same query.
  EXPECT_EQ(platform::json::write(q), platform::json::parse_value(text));
  EXPECT_EQ(platform::json::parse<EntityQuery>(text), q);
  EXPECT_EQ(platform::json::read<EntityQuery>(platform::json::write(q)), q);
}

TEST(EntityQueryJson, EveryOperatorRoundTripsWithItsNames) {
  // json is the name used in the text, display the one display_name returns; they differ in more
  // than case, as is_null and IsNull show.
  struct Case {
    std::string_view json;
    Op op;
    std::string_view display;
  };
  const std::vector<Case> cases = {
      {"eq", Op::Eq, "Eq"},
      {"neq", Op::Neq, "Neq"},
      {"gt", Op::Gt, "Gt"},
      {"lt", Op::Lt, "Lt"},
      {"gte", Op::Gte, "Gte"},
      {"lte", Op::Lte, "Lte"},
      {"is_null", Op::IsNull, "IsNull"},
      {"is_not_null", Op::IsNotNull, "IsNotNull"},
      {"contains", Op::Contains, "Contains"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    auto p = platform::json::parse<Predicate>(R"({"field": "f", "op": ")" + std::string(c.json) + R"("})");
    EXPECT_EQ(p.op, c.op);
    EXPECT_EQ(json_name(c.op), c.json);
    EXPECT_EQ(display_name(c.op), c.display);
    EXPECT_EQ(platform::json::to_string(p),
              R"({"field":"f","op":")" + std::string(c.json) + R"(","value":null})");
  }
}

TEST(EntityQueryJson, ArrayFormReadsLikeObjectForm) {
  // Positions follow the written key order: predicates, sort, limit. The empty predicates list has
  // to be given here to hold its place, although the object form may omit it.
  auto from_array = platform::json::parse<EntityQuery>(R"([[], [["created_at", "asc"]], 5])");
  auto from_object = platform::json::parse<EntityQuery>(
      R"({"sort": [{"field": "created_at", "direction": "asc"}], "limit": 5})");
  EXPECT_EQ(from_array, from_object);
  // The trailing value may be missing and reads as null; with one element, op is missing too and
  // the array is refused.
  auto p = platform::json::parse<Predicate>(R"(["status", "eq"])");
  EXPECT_EQ(p, (Predicate{"status", Op::Eq, nullptr}));
  auto p3 = platform::json::parse<Predicate>(R"(["n", "gt", 2])");
  EXPECT_EQ(p3, (Predicate{"n", Op::Gt, bj::value(2)}));
}

TEST(EntityQueryJson, OperatorAsSingleKeyObject) {
  // An operator may also be an object with the name as its key and null as its content. Key order
  // inside the predicate does not matter: op precedes field here.
  auto p = platform::json::parse<Predicate>(R"({"op": {"contains": null}, "field": "name", "value": "x"})");
  EXPECT_EQ(p, (Predicate{"name", Op::Contains, bj::value("x")}));
  auto k = platform::json::parse<SortKey>(R"({"field": "a", "direction": {"desc": null}})");
  EXPECT_EQ(k.direction, SortDir::Desc);
  // Written back as the plain name.
  EXPECT_EQ(platform::json::to_string(p), R"({"field":"name","op":"contains","value":"x"})");
}

const std::string kOps = "one of `eq`, `neq`, `gt`, `lt`, `gte`, `lte`, `is_null`, `is_not_null`, `contains`";

struct Refusal {
  // Selects the type to parse: query, predicate, or, for other text, SortKey.
  std::string_view what;
  std::string text;
  std::string message;
};

TEST(EntityQueryJson, RefusalsWordForWord) {
  // A repeated key is refused; the last one does not win. Op and direction names are
  // case-sensitive. Arrays that are too short name the expected struct and its full element count,
  // even for a predicate, whose value is optional; one that is too long has its own wording.
  const std::vector<Refusal> cases = {
      {"query", R"({"predicates": [], "limit": 10})", "missing field `sort`"},
      {"query", R"({"sort": []})", "missing field `limit`"},
      {"query", R"({"sort": [], "limit": 1, "limit": 2})", "duplicate field `limit`"},
      {"query", R"({"predicates": [{"field": "a", "op": "EQ"}], "sort": [], "limit": 1})",
       "unknown variant `EQ`, expected " + kOps},
      {"query", R"({"predicates": [{"field": "a", "op": "equals"}], "sort": [], "limit": 1})",
       "unknown variant `equals`, expected " + kOps},
      {"query", R"({"sort": [{"field": "a", "direction": "ASC"}], "limit": 1})",
       "unknown variant `ASC`, expected `asc` or `desc`"},
      {"query", "[]", "invalid length 0, expected struct EntityQuery with 3 elements"},
      {"query", "[[]]", "invalid length 1, expected struct EntityQuery with 3 elements"},
      {"query", "[[], [], 1, 2]", "invalid length 4, expected fewer elements in array"},
      {"query", "\"q\"", "invalid type: string \"q\", expected struct EntityQuery"},
      {"predicate", R"(["status"])", "invalid length 1, expected struct Predicate with 3 elements"},
      {"predicate", R"({"op": "eq"})", "missing field `field`"},
      {"predicate", R"({"field": "a"})", "missing field `op`"},
      {"predicate", "5", "invalid type: integer `5`, expected struct Predicate"},
      {"sortkey", R"(["a"])", "invalid length 1, expected struct SortKey with 2 elements"},
      {"sortkey", R"({"field": "a"})", "missing field `direction`"},
      {"sortkey", R"({"field": "a", "direction": "up"})", "unknown variant `up`, expected `asc` or `desc`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = c.what == "query"       ? read_error<EntityQuery>(c.text)
                      : c.what == "predicate" ? read_error<Predicate>(c.text)
                                              : read_error<SortKey>(c.text);
    EXPECT_EQ(got, c.message);
  }
}

TEST(EntityQueryJson, LimitMustBeANonNegativeInteger) {
  EXPECT_EQ(platform::json::parse<EntityQuery>(R"({"sort": [], "limit": 0})").limit, 0u);
  EXPECT_EQ(platform::json::parse<EntityQuery>(R"({"sort": [], "limit": 18446744073709551615})").limit,
            18446744073709551615ull);
  // The last entry is 2^64, one more than the largest value accepted above. Numbers in quotes are
  // not converted. Any message will do, since the loop checks for refusal and not for wording.
  for (std::string_view bad : {"-1", "2.5", "\"10\"", "null", "18446744073709551616"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_NE(read_error<EntityQuery>(R"({"sort": [], "limit": )" + std::string(bad) + "}"), "");
  }
}

TEST(EntityQueryJson, ReadsFromAValueAsFromText) {
  // Mixes the forms in one query: an object outside, arrays for the predicate and the sort key,
  // and an object for the operator.
  auto v = platform::json::parse_value(
      R"({"predicates": [["n", {"lt": null}, 3]], "sort": [["n", "desc"]], "limit": 7})");
  auto q = platform::json::read<EntityQuery>(v);
  EXPECT_EQ(q, (EntityQuery{{{"n", Op::Lt, bj::value(3)}}, {{"n", SortDir::Desc}}, 7}));
}

}  // namespace
