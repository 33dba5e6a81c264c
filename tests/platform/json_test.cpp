/*
 * Checks reading, writing and comparing JSON, mostly by exact text. The small types at the top act
 * as fixtures: a described type is first listed for Boost.Describe, then declared as a record or
 * enum and given its options, and the conversions called by the tests rest on those steps.
 * parse_error turns a failed read into a string, so that refusals can be kept as tables of input
 * and message. A message starts with the path to the offending value, which grows as the reader
 * descends into members and elements. Records are written in declaration order, whereas the keys
 * of free JSON come out sorted.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/json_writer.hpp"

namespace json_test {

using platform::Uuid;
using platform::json::Timestamp;

// The spellings differ on purpose of the derived tags: DateField becomes date_field, kBigNumber
// loses its k and becomes big_number, and delete_ loses the underscore that keeps it from being a
// C++ keyword.
enum class Kind { text_field, DateField, kBigNumber, delete_ };
BOOST_DESCRIBE_ENUM(Kind, text_field, DateField, kBigNumber, delete_)
ZARVO_JSON_ENUM(Kind)
ZARVO_JSON_ENUM_IMPL(Kind)

enum class Side { left, right };
// The tags are given by hand in the order of the enumerators, so left is "LEFT" and right is
// "Right-Hand"; reordering one list without the other would swap them.
BOOST_DESCRIBE_ENUM(Side, left, right)
ZARVO_JSON_ENUM(Side)
ZARVO_JSON_ENUM_IMPL_TAGS(Side, "LEFT", "Right-Hand")

struct Item {
  std::string name;
  std::int64_t count = 0;
};
// count may be missing and then keeps its initializer 0, while name is required.
BOOST_DESCRIBE_STRUCT(Item, (), (name, count))
ZARVO_JSON_RECORD(Item)
ZARVO_JSON_RECORD_IMPL(Item, .defaults = {"count"})

struct Order {
  Uuid id;
  std::vector<Item> items;
  std::optional<std::string> note;
  // The initializer doubles as the value for a missing key, because limit is listed under the
  // defaults.
  std::int64_t limit = 50;
  Kind kind = Kind::text_field;
  std::string type_name;
  std::optional<std::string> hidden;
};
// Two kinds of empty optional are set apart here: note is written as null, hidden is not written
// at all. type_name appears as "type" in the text and in error messages.
BOOST_DESCRIBE_STRUCT(Order, (), (id, items, note, limit, kind, type_name, hidden))
ZARVO_JSON_RECORD(Order)
ZARVO_JSON_RECORD_IMPL(Order, .defaults = {"limit", "kind"}, .skip_if_none = {"hidden"},
                       .rename = {{"type_name", "type"}})

struct Triple {
  std::string a;
  std::optional<std::int32_t> b;
  std::int32_t c = 7;
};
// c is the one member with a default. This matters for the array form, where b, although optional,
// still has to have its place filled.
BOOST_DESCRIBE_STRUCT(Triple, (), (a, b, c))
ZARVO_JSON_RECORD(Triple)
ZARVO_JSON_RECORD_IMPL(Triple, .defaults = {"c"})

struct Numbers {
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f = 0;
  bool flag = false;
};
// With a default for all members, a test can give a single key and leave out the rest.
BOOST_DESCRIBE_STRUCT(Numbers, (), (u8, i8, u32, i64, u64, f, flag))
ZARVO_JSON_RECORD(Numbers)
ZARVO_JSON_RECORD_IMPL(Numbers, .all_default = true)

struct Stamped {
  Timestamp at;
  std::optional<Timestamp> until;
};
// until has no option set, yet it may be missing: an optional member is then empty, and it is
// written as null.
BOOST_DESCRIBE_STRUCT(Stamped, (), (at, until))
ZARVO_JSON_RECORD(Stamped)
ZARVO_JSON_RECORD_IMPL(Stamped)

struct Patch {
  // The outer optional tells whether the key was there, the inner one whether it held a string or
  // null.
  std::optional<std::optional<std::string>> title;
  std::optional<Side> side;
};
// Both options are needed to keep the three states of title: the default leaves the outer optional
// empty for a missing key, and the skip keeps that state from being written as null.
BOOST_DESCRIBE_STRUCT(Patch, (), (title, side))
ZARVO_JSON_RECORD(Patch)
ZARVO_JSON_RECORD_IMPL(Patch, .defaults = {"title"}, .skip_if_none = {"title"})

struct Bag {
  std::map<std::string, std::int32_t> counts;
  boost::json::value data;
  boost::json::object extra;
};
// data takes any JSON value and extra any object; extra may be missing and is written as {} when
// empty.
BOOST_DESCRIBE_STRUCT(Bag, (), (counts, data, extra))
ZARVO_JSON_RECORD(Bag)
ZARVO_JSON_RECORD_IMPL(Bag, .defaults = {"extra"})

// Hand-written: {"type":"static","value":<any>} or {"type":"copy","field":"<name>"}.
struct Mapping {
  // Selects the form: when true, field counts, otherwise value does.
  bool copy = false;
  std::string field;
  boost::json::value value;
};
ZARVO_JSON_RECORD(Mapping)
Mapping read_mapping(const boost::json::value& v, platform::json::Context& c) {
  // The code after each failure check goes on to use the checked value, so it relies on the fail
  // functions throwing and not returning.
  if (!v.is_object()) platform::json::fail_invalid_type(c, v, "internally tagged enum Mapping");
  const auto& o = v.get_object();
  const auto* type = o.if_contains("type");
  if (!type) platform::json::fail(c, "missing field `type`");
  // read_at adds the key to the path, so a wrong kind is reported at mappings[0].field, for
  // instance. The direct calls to fail name the mapping itself, such as mappings[1].
  auto tag = platform::json::read_at<std::string>(c, *type, "type");
  Mapping m;
  if (tag == "static") {
    // A null pointer here means that the key is missing. An explicit null in the text is a value
    // and is accepted.
    const auto* value = o.if_contains("value");
    if (!value) platform::json::fail(c, "missing field `value`");
    m.value = platform::json::read_at<boost::json::value>(c, *value, "value");
  } else if (tag == "copy") {
    m.copy = true;
    const auto* field = o.if_contains("field");
    if (!field) platform::json::fail(c, "missing field `field`");
    m.field = platform::json::read_at<std::string>(c, *field, "field");
  } else {
    // The wording follows that of a described enum with two tags, as seen for Side.
    platform::json::fail(c, "unknown variant `" + tag + "`, expected `static` or `copy`");
  }
  return m;
}
boost::json::value write_mapping(const Mapping& m) {
  // Boost.JSON makes an object out of a list whose elements are all pairs that start with a
  // string.
  if (m.copy) return {{"type", "copy"}, {"field", m.field}};
  return {{"type", "static"}, {"value", m.value}};
}
ZARVO_JSON_CUSTOM_IMPL(Mapping, read_mapping, write_mapping)

struct Holder {
  // Wraps the hand-written type in a described record, so that its errors carry a path through a
  // member and an index.
  std::vector<Mapping> mappings;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (mappings))
ZARVO_JSON_RECORD(Holder)
ZARVO_JSON_RECORD_IMPL(Holder)

constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Runs a read that is expected to fail and returns its message. Syntax errors get the prefix
// "PARSE: ", which separates them from errors about the shape of valid JSON. Accepted input gives
// "<no error>", so it shows up as a plain mismatch in the tables.
template <class T>
std::string parse_error(std::string_view text) {
  try {
    platform::json::parse<T>(text);
  } catch (const platform::json::ReadError& e) {
    return e.what();
  } catch (const platform::json::ParseError& e) {
    return std::string("PARSE: ") + e.what();
  }
  return "<no error>";
}

struct ErrorCase {
  std::string text;
  std::string error;
};

// An order with the required members and `members` ("items" and "type" come from the arguments).
std::string order_with(const std::string& members, const std::string& items = "[]",
                       const std::string& type = R"("t")") {
  // The extra members are pasted directly before the closing brace and must bring their own
  // leading comma: ,"kind":3 gives an object ending in "type":"t","kind":3}.
  return std::string(R"({"id":")") + kId + R"(","items":)" + items + R"(,"type":)" + type + members + "}";
}

TEST(JsonRead, RefusesWrongShapesWithLocatedMessages) {
  // Several members are missing from {}, and the first in declaration order is named. A default
  // covers a missing key but not a null, so "limit":null is refused. A missing member is located
  // at its object (items[0]), a wrong one at the member itself (items[1].name). The position in
  // the UUID message counts from 1.
  const std::vector<ErrorCase> cases = {
      {"{}", "missing field `id`"},
      {std::string(R"({"id":")") + kId + R"(","items":[]})", "missing field `type`"},
      {R"({"id":5,"items":[],"type":"t"})",
       "id: invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"id":"xyz","items":[],"type":"t"})",
       "id: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1"},
      {order_with("", R"([{"name":"a"},{"name":5}])"),
       "items[1].name: invalid type: integer `5`, expected a string"},
      {order_with("", R"([{"count":1}])"), "items[0]: missing field `name`"},
      {order_with("", "{}"), "items: invalid type: map, expected a sequence"},
      {order_with(R"(,"kind":"bogus")"),
       "kind: unknown variant `bogus`, expected one of `text_field`, `date_field`, `big_number`, `delete`"},
      {order_with(R"(,"kind":3)"), "kind: invalid type: integer `3`, expected string or map"},
      {order_with(R"(,"limit":1.5)"), "limit: invalid type: floating point `1.5`, expected i64"},
      {order_with(R"(,"limit":null)"), "limit: invalid type: null, expected i64"},
      {order_with(R"(,"note":true)"), "note: invalid type: boolean `true`, expected a string"},
      {order_with(R"(,"note":[1])"), "note: invalid type: sequence, expected a string"},
      {order_with("", "[]", "null"), "type: invalid type: null, expected a string"},
      {R"("abc")", R"(invalid type: string "abc", expected struct Order)"},
      {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected struct Order)"},
      {"null", "invalid type: null, expected struct Order"},
      {"12", "invalid type: integer `12`, expected struct Order"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error<Order>(c.text), c.error) << c.text;
}

TEST(JsonRead, LocationIsSeparateFromMessage) {
  try {
    platform::json::parse<Order>(order_with("", R"([{"name":"a"},{"name":"b","count":"x"}])"));
    FAIL() << "no error";
  } catch (const platform::json::ReadError& e) {
    // what() joins the two parts with ": ", while callers that need them apart can ask for each.
    EXPECT_EQ(e.location(), "items[1].count");
    EXPECT_EQ(e.message(), R"(invalid type: string "x", expected i64)");
  }
}

TEST(JsonRead, ObjectFormTakesAnyOrderSkipsUnknownAndAppliesDefaults) {
  // The unknown key zzz holds nested data, which must be skipped as a whole for the following
  // members to be found.
  auto o = platform::json::parse<Order>(
      std::string(R"({"type":"t","zzz":{"deep":[1,2]},"items":[{"name":"a"}],"id":")") +
      "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B" + R"("})");
  // The input was in upper case; the text form of an id is lower case.
  EXPECT_EQ(o.id.str(), kId);
  ASSERT_EQ(o.items.size(), 1u);
  EXPECT_EQ(o.items[0].name, "a");
  EXPECT_EQ(o.items[0].count, 0);
  EXPECT_FALSE(o.note.has_value());
  EXPECT_EQ(o.limit, 50);
  EXPECT_EQ(o.kind, Kind::text_field);
  EXPECT_EQ(o.type_name, "t");

  auto p =
      platform::json::parse<Order>(order_with(R"(,"note":"n","limit":3,"kind":"big_number","hidden":"h")"));
  EXPECT_EQ(p.note, "n");
  EXPECT_EQ(p.limit, 3);
  EXPECT_EQ(p.kind, Kind::kBigNumber);
  EXPECT_EQ(p.hidden, "h");
  // null is none for an optional member.
  EXPECT_FALSE(platform::json::parse<Order>(order_with(R"(,"note":null)")).note.has_value());
}

TEST(JsonRead, DuplicateKeysOfMembersAreRefused) {
  // In the second case name comes back after another member, so the check has to remember all the
  // keys seen in the object and not just the previous one.
  const std::vector<ErrorCase> cases = {
      {order_with(R"(,"type":"again")"), "duplicate field `type`"},
      {order_with("", R"([{"name":"a"},{"name":"b","count":1,"name":"c"}])"),
       "items[1]: duplicate field `name`"},
      {R"({"mappings":[{"type":"copy","field":"a"},{"type":"copy","field":"b"}],"mappings":[]})",
       "duplicate field `mappings`"},
  };
  // The cases are taken one by one because the last needs a different record type.
  EXPECT_EQ(parse_error<Order>(cases[0].text), cases[0].error);
  EXPECT_EQ(parse_error<Order>(cases[1].text), cases[1].error);
  EXPECT_EQ(parse_error<Holder>(cases[2].text), cases[2].error);
  // Keys the record does not define may repeat, and so may keys inside passthrough JSON (the later wins).
  EXPECT_NO_THROW(platform::json::parse<Order>(order_with(R"(,"x":1,"x":2)")));
  // The keys of a map are data and not members of a record, so here, too, the later value replaces
  // the earlier one.
  auto bag = platform::json::parse<Bag>(R"({"counts":{"a":1,"a":2},"data":{"k":1,"k":2}})");
  EXPECT_EQ(bag.counts.at("a"), 2);
  EXPECT_EQ(bag.data.at("k"), 2);
  // Equal keys in different objects are no duplicates.
  EXPECT_NO_THROW(platform::json::parse<Order>(order_with("", R"([{"name":"a"},{"name":"b"}])")));
}

TEST(JsonRead, ArrayForm) {
  // Array elements are assigned by position in declaration order: a, b, c.
  auto full = platform::json::parse<Triple>(R"(["x", 1, 2])");
  EXPECT_EQ(full.a, "x");
  EXPECT_EQ(full.b, 1);
  EXPECT_EQ(full.c, 2);
  auto short_form = platform::json::parse<Triple>(R"(["x", null])");
  // Leaving out c is fine because it has a default, and b is given as null.
  EXPECT_FALSE(short_form.b.has_value());
  EXPECT_EQ(short_form.c, 7);
  // ["x"] is refused because b, though optional, has no default and cannot be left out by
  // position. Too few elements and too many have different wordings, and a wrong element is
  // located by its index, as in [1].
  const std::vector<ErrorCase> cases = {
      {R"(["x"])", "invalid length 1, expected struct Triple with 3 elements"},
      {"[]", "invalid length 0, expected struct Triple with 3 elements"},
      {R"(["x",1,2,3])", "invalid length 4, expected fewer elements in array"},
      {R"(["x","y"])", R"([1]: invalid type: string "y", expected i32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error<Triple>(c.text), c.error) << c.text;
  // Nested records may use the array form too.
  auto o = platform::json::parse<Order>(order_with("", R"([["a",1],["b"]])"));
  // The first item takes both values by position; the second leaves out count, which has a
  // default.
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items[0].count, 1);
  EXPECT_EQ(o.items[1].name, "b");
  EXPECT_EQ(parse_error<Order>(order_with("", R"([["a",1,2]])")),
            "items[0]: invalid length 3, expected fewer elements in array");
}

TEST(JsonRead, IntegerRangesAndNumberKinds) {
  // The numbers lie outside their types, some by just one: 4294967296 is 2^32 and
  // 9223372036854775808 is 2^63. A number that does not fit is an invalid value, while another
  // kind is an invalid type. 1e3 counts as floating point even though it is whole.
  const std::vector<ErrorCase> cases = {
      {R"({"u8":300})", "u8: invalid value: integer `300`, expected u8"},
      {R"({"u8":-1})", "u8: invalid value: integer `-1`, expected u8"},
      {R"({"i8":-129})", "i8: invalid value: integer `-129`, expected i8"},
      {R"({"u32":4294967296})", "u32: invalid value: integer `4294967296`, expected u32"},
      {R"({"i64":9223372036854775808})", "i64: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"u64":1e3})", "u64: invalid type: floating point `1000.0`, expected u64"},
      {R"({"f":"1"})", R"(f: invalid type: string "1", expected f64)"},
      {R"({"flag":"true"})", R"(flag: invalid type: string "true", expected a boolean)"},
      {R"({"flag":1})", "flag: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error<Numbers>(c.text), c.error) << c.text;
  // Takes the largest unsigned and the smallest signed values, which still have to be accepted.
  // The whole number 2 is also allowed for a double, though the reverse is refused above.
  auto n = platform::json::parse<Numbers>(
      R"({"u8":255,"i8":-128,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,"f":2})");
  EXPECT_EQ(n.u8, 255);
  EXPECT_EQ(n.i8, -128);
  EXPECT_EQ(n.u32, 4294967295u);
  EXPECT_EQ(n.i64, INT64_MIN);
  EXPECT_EQ(n.u64, UINT64_MAX);
  EXPECT_EQ(n.f, 2.0);
}

TEST(JsonRead, FloatsAreNamedAsRyuWritesThem) {
  // A whole number keeps a ".0" to show that it is a float, and very large or small ones use an
  // exponent without a plus sign or padding.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5", "floating point `1.5`"},
      {"-2.0", "floating point `-2.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e20", "floating point `1e20`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"0.0001", "floating point `0.0001`"},
      {"123456.75", "floating point `123456.75`"},
  };
  for (const auto& [text, found] : cases)
    EXPECT_EQ(platform::json::found_text(boost::json::parse(text)), found) << text;
}

TEST(JsonRead, UuidForms) {
  // All of these spell one id: hyphenated, in upper case, without hyphens, in braces and as a URN.
  const std::vector<std::string> good = {
      kId,
      "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",
      "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b",
      "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
      "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
  };
  for (const auto& text : good)
    EXPECT_EQ(platform::json::read<Uuid>(boost::json::value(text)).str(), kId) << text;
  // The message depends on the shape. Text without hyphens is measured against 32 digits, and text
  // with hyphens first by its number of groups, then by the length of each group, counted from 0.
  // The g at 36 is the last character, since positions count from 1.
  const std::vector<ErrorCase> bad = {
      {"", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"abc", "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {"6f1c-12", "UUID parsing failed: invalid group count: expected 5, found 2"},
      {"6f1c2a3-4d5e-4f60-8a7b-9c0d1e2f3a4b",
       "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `g` at 36"},
  };
  for (const auto& c : bad) {
    try {
      platform::json::read<Uuid>(boost::json::value(c.text));
      // A failure that does not end the test, so the remaining inputs are still tried.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const platform::json::ReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      // The id is read on its own and not as a member, so there is no path and what() is the bare
      // message.
      EXPECT_EQ(e.location(), "");
    }
  }
}

TEST(JsonRead, Timestamps) {
  // Times are written in UTC: 10:15:30+02:00 becomes 08:15:30Z, and 00:15:30-01:30 becomes
  // 01:45:30Z. The fraction has no, three or six digits, so .5 grows to .500. A seventh digit is
  // cut and not rounded: .1234567 gives .123456.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"2026-03-01T08:15:30Z", "2026-03-01T08:15:30Z"},
      {"2026-03-01T08:15:30.5Z", "2026-03-01T08:15:30.500Z"},
      {"2026-03-01t08:15:30.123456z", "2026-03-01T08:15:30.123456Z"},
      {"2026-03-01 10:15:30+02:00", "2026-03-01T08:15:30Z"},
      {"2026-03-01T00:15:30-01:30", "2026-03-01T01:45:30Z"},
      {"2026-03-01T08:15:30.1234567Z", "2026-03-01T08:15:30.123456Z"},
      {"0001-01-01T00:00:00.000001Z", "0001-01-01T00:00:00.000001Z"},
      {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [in, out] : good) {
    auto s = platform::json::parse<Stamped>(R"({"at":")" + in + R"("})");
    EXPECT_EQ(platform::json::to_string(s), R"({"at":")" + out + R"(","until":null})") << in;
  }
  // Well-formed dates that do not exist, such as 30 February, are out of range, while text that
  // stops early, goes on too long or has foreign characters gets its own message. The time zone is
  // required.
  const std::vector<ErrorCase> bad = {
      {R"({"at":"2026-13-01T00:00:00Z"})", "at: input is out of range"},
      {R"({"at":"2026-02-30T00:00:00Z"})", "at: input is out of range"},
      {R"({"at":"2026-03-01"})", "at: premature end of input"},
      {R"({"at":"2026-03-01T08:15:30"})", "at: premature end of input"},
      {R"({"at":"2026-03-01T08:15:30Zjunk"})", "at: trailing input"},
      {R"({"at":"yesterday"})", "at: input contains invalid characters"},
      {R"({"at":5})",
       "at: invalid type: integer `5`, expected a formatted date and time string or a unix timestamp"},
      {R"({"at":"2026-03-01T08:15:30Z","until":"x"})", "until: input contains invalid characters"},
  };
  for (const auto& c : bad) EXPECT_EQ(parse_error<Stamped>(c.text), c.error) << c.text;
}

TEST(JsonRead, OptionalOfOptionalKeepsThreeStates) {
  auto absent = platform::json::parse<Patch>("{}");
  EXPECT_FALSE(absent.title.has_value());
  auto null = platform::json::parse<Patch>(R"({"title":null})");
  ASSERT_TRUE(null.title.has_value());
  EXPECT_FALSE(null.title->has_value());
  auto set = platform::json::parse<Patch>(R"({"title":"x"})");
  // Both layers are tested before the double dereference below, which would be undefined on an
  // empty one.
  ASSERT_TRUE(set.title && *set.title);
  EXPECT_EQ(**set.title, "x");
  // Writing keeps absent and null apart for title; side, without the skip option, is null in both.
  EXPECT_EQ(platform::json::to_string(absent), R"({"side":null})");
  EXPECT_EQ(platform::json::to_string(null), R"({"title":null,"side":null})");
}

TEST(JsonEnum, TagsBothWays) {
  EXPECT_EQ(platform::json::enum_tag(Kind::text_field), "text_field");
  EXPECT_EQ(platform::json::enum_tag(Kind::DateField), "date_field");
  EXPECT_EQ(platform::json::enum_tag(Kind::kBigNumber), "big_number");
  EXPECT_EQ(platform::json::enum_tag(Kind::delete_), "delete");
  EXPECT_EQ(platform::json::enum_tag(Side::right), "Right-Hand");
  EXPECT_EQ(platform::json::enum_from_tag<Side>("LEFT"), Side::left);
  // Tags are compared exactly, including case, and an unknown one gives no value instead of an
  // error.
  EXPECT_EQ(platform::json::enum_from_tag<Side>("left"), std::nullopt);
  EXPECT_EQ(platform::json::to_string(Kind::delete_), R"("delete")");
  // With two tags the message joins them by "or"; the four of Kind are introduced by "expected one
  // of".
  EXPECT_EQ(parse_error<Patch>(R"({"side":"left"})"),
            "side: unknown variant `left`, expected `LEFT` or `Right-Hand`");
  EXPECT_EQ(platform::json::parse<Patch>(R"({"side":"Right-Hand"})").side, Side::right);
}

TEST(JsonWrite, DeclarationOrderDirectlyAndSortedKeysAsValue) {
  Order o;
  o.id = *Uuid::parse(kId);
  o.items = {{"a", 1}};
  o.type_name = "t";
  o.kind = Kind::DateField;
  // hidden is empty and does not appear, unlike note, which is also empty but written as null.
  const std::string direct =
      std::string(R"({"id":")") + kId +
      R"(","items":[{"name":"a","count":1}],"note":null,"limit":50,"kind":"date_field","type":"t"})";
  EXPECT_EQ(platform::json::to_string(o), direct);
  // Goes through a JSON value this time. Its keys are sorted at each level when written, so count
  // comes before name and kind before limit.
  boost::json::value v = platform::json::write(o);
  EXPECT_EQ(
      platform::json::to_string(v),
      std::string(R"({"id":")") + kId +
          R"(","items":[{"count":1,"name":"a"}],"kind":"date_field","limit":50,"note":null,"type":"t"})");
  o.hidden = "h";
  EXPECT_NE(platform::json::to_string(o).find(R"("hidden":"h")"), std::string::npos);
  // What is written reads back the same.
  auto back = platform::json::read<Order>(platform::json::write(o));
  // Order has no equality operator, so the texts are compared; hidden is set by now and has to
  // survive as well.
  EXPECT_EQ(platform::json::to_string(back), platform::json::to_string(o));
}

TEST(JsonWrite, PassthroughJsonAndMapsHaveSortedKeysAndNumbersAsRyu) {
  Bag b;
  b.counts = {{"z", 1}, {"a", 2}};
  // The keys are out of order on three levels, inside an array too, and all of them must be
  // sorted. 1.0 keeps its fraction and is not shortened to 1.
  b.data = boost::json::parse(R"({"b":1,"a":{"d":1.0,"c":[{"y":1e20,"x":0.5}]}})");
  EXPECT_EQ(platform::json::to_string(b),
            R"({"counts":{"a":2,"z":1},"data":{"a":{"c":[{"x":0.5,"y":1e20}],"d":1.0},"b":1},"extra":{}})");
  Numbers n;
  // A whole double is written as 3.0, so it reads back as a floating-point number and not as an
  // integer.
  n.f = 3;
  n.i64 = -4;
  EXPECT_EQ(platform::json::to_string(n), R"({"u8":0,"i8":0,"u32":0,"i64":-4,"u64":0,"f":3.0,"flag":false})");
  // The slash after \x01 also ends the hex escape, which would otherwise swallow following hex
  // digits. The output leaves the slash and é as they are.
  EXPECT_EQ(platform::json::to_string(std::string("q\"\\\n\x01/é")), "\"q\\\"\\\\\\n\\u0001/é\"");
}

// The escapes of a string do not depend on where in it the character falls (strings are scanned
// several bytes at a time).
TEST(JsonWrite, EscapesWhereverTheCharacterFalls) {
  // A plain reference that looks at one byte at a time, against which the real writer is compared
  // at every position.
  auto one_by_one = [](std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
      // Where char is signed, the bytes of UTF-8 sequences are negative and would pass the test
      // for control characters below 0x20 without this conversion.
      const auto ch = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (ch < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", ch);
        out += buf;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  for (const char special : {'"', '\\', '\n', '\t', '\x01', '\x1f'}) {
    // Lengths up to 20 with the special character at each index put it at the start, in the middle
    // and at the end, and beyond the first 8 or 16 bytes.
    for (std::size_t size = 1; size <= 20; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        // Around it plain text, bytes of UTF-8 sequences, and the space and DEL that need no escape.
        std::string s;
        // Cycles through five bytes: a, 0xc3, space, 0x7f and ~. The 0xc3 is a lead byte without
        // its continuation, so the writer is expected to copy such bytes unchanged and not to
        // check the encoding.
        for (std::size_t i = 0; i < size; ++i) s += "a\xc3 \x7f~"[i % 5];
        s[at] = special;
        EXPECT_EQ(platform::json::to_string(s), one_by_one(s)) << size << " " << at;
        std::string appended;
        // append_string adds the surrounding quotes as well, so the result equals that of
        // to_string.
        platform::json::append_string(appended, s);
        EXPECT_EQ(appended, one_by_one(s));
      }
    }
  }
}

TEST(JsonWrite, AppendWritesWhatToStringWritesWithoutReordering) {
  const auto v = boost::json::parse(R"({"z":[{"b":1,"a":[true,null]},2.5],"a":"x\"y","m":{"y":{},"c":-3}})");
  // The text already in the string has to survive, since append adds to its end.
  std::string out = "prefix";
  platform::json::append(out, v);
  EXPECT_EQ(out, "prefix" + platform::json::to_string(v));
  EXPECT_EQ(out, R"(prefix{"a":"x\"y","m":{"c":-3,"y":{}},"z":[{"a":[true,null],"b":1},2.5]})");
  // The keys are sorted in the output alone. The value is passed on unchanged, so its first key is
  // still z.
  EXPECT_EQ(v.as_object().begin()->key(), "z") << "the value itself keeps its order";
}

TEST(JsonCustom, HandWrittenConversionKeepsLocations) {
  auto h = platform::json::parse<Holder>(
      R"({"mappings":[{"type":"static","value":{"b":1,"a":2}},{"field":"f","type":"copy"}]})");
  ASSERT_EQ(h.mappings.size(), 2u);
  EXPECT_FALSE(h.mappings[0].copy);
  EXPECT_TRUE(h.mappings[1].copy);
  EXPECT_EQ(h.mappings[1].field, "f");
  // The object made by write_mapping keeps type in front of field, although the free JSON inside
  // value has its keys sorted.
  EXPECT_EQ(platform::json::to_string(h),
            R"({"mappings":[{"type":"static","value":{"a":2,"b":1}},{"type":"copy","field":"f"}]})");
  // The first mapping in the first case is valid, so the index in the path has to point at the
  // second one.
  const std::vector<ErrorCase> cases = {
      {R"({"mappings":[{"type":"copy","field":"a"},{"type":"move"}]})",
       "mappings[1]: unknown variant `move`, expected `static` or `copy`"},
      {R"({"mappings":[{"type":"copy","field":3}]})",
       "mappings[0].field: invalid type: integer `3`, expected a string"},
      {R"({"mappings":[{"type":"copy"}]})", "mappings[0]: missing field `field`"},
      {R"({"mappings":[7]})",
       "mappings[0]: invalid type: integer `7`, expected internally tagged enum Mapping"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error<Holder>(c.text), c.error) << c.text;
}

TEST(JsonParse, SyntaxErrorsAreWordedLikeSerde) {
  const std::vector<ErrorCase> cases = {
      {"", "PARSE: EOF while parsing a value at line 1 column 0"},
      {"{", "PARSE: EOF while parsing an object at line 1 column 1"},
      {"[1", "PARSE: EOF while parsing a list at line 1 column 2"},
      {"[1,", "PARSE: EOF while parsing a value at line 1 column 3"},
      {"x", "PARSE: expected value at line 1 column 1"},
      {"{}x", "PARSE: trailing characters at line 1 column 3"},
      {"{\n  \"a\": x }", "PARSE: expected value at line 2 column 8"},
      {"{\"a\":1,", "PARSE: EOF while parsing a value at line 1 column 7"},
      {"[\"ab", "PARSE: EOF while parsing a string at line 1 column 4"},
      {"[1,]", "PARSE: trailing comma at line 1 column 4"},
  };
  // {}x would also lack the member id, but the syntax error is the one reported: the text has to
  // be valid JSON before its shape is looked at.
  for (const auto& c : cases) EXPECT_EQ(parse_error<Order>(c.text), c.error) << c.text;
  // White space around the value is no trailing text.
  EXPECT_NO_THROW(platform::json::parse_value(" {\"a\" : [1, 2.5, null]} \n"));
}

// Numbers read correctly rounded, so what is written reads back as the same value; Boost.JSON's
// own conversion is one unit off in the last place for these.
TEST(JsonParse, NumbersReadCorrectlyRoundedAndSurviveARoundTrip) {
  const char* const texts[] = {"4294967e96",
                               "4.2949670000000003E102",
                               "0.30000000000000004",
                               "1.7976931348623157e308",
                               "2.2250738585072011e-308",
                               "123456789012345678901234567890.5"};
  for (const char* text : texts) {
    const auto value = platform::json::parse_value(std::string("[") + text + "]");
    // Ends the test for another kind, because get_double may be called on a double alone.
    ASSERT_TRUE(value.at(0).is_double()) << text;
    // The C library's conversion is the reference, and the comparison is exact, with no tolerance
    // for the last place.
    EXPECT_EQ(value.at(0).get_double(), std::strtod(text, nullptr)) << text;
    // Boost.JSON writes the text here and parse_value reads it, which tests the reading side
    // against foreign output.
    const auto again = platform::json::parse_value(boost::json::serialize(value));
    EXPECT_TRUE(platform::json::equal(value, again))
        << text << " written as " << boost::json::serialize(value);
  }
  // A number beyond a double's range has no JSON text to be written back as: refused.
  for (const char* text : {"[1e309]", "{\"a\":429e979646}", "[-2e400]"})
    EXPECT_THROW(platform::json::parse_value(text), platform::json::ParseError) << text;
  // A number split across the parser's pieces is read whole.
  EXPECT_EQ(platform::json::parse_value("  {\"n\": 1.25e-3}").at("n").get_double(), 1.25e-3);
}

TEST(JsonEqual, SameKindAndContentWithMembersInAnyOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The kind counts, so 1 and 1.0 differ while 2.5 and 2.50 are the same double. -1 and
  // 18446744073709551615 share the same 64 bits, which a comparison by plain conversion would take
  // for equal. A member that is null is not the same as one that is missing, even when both
  // objects have one member.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"2.0", "2.0", true},
      {"2.5", "2.50", true},
      {"-1", "18446744073709551615", false},
      {"0", "false", false},
      {"null", "null", true},
      {"null", "0", false},
      {"\"1\"", "1", false},
      {"\"a\"", "\"a\"", true},
      {"[1,2]", "[2,1]", false},
      {"[1,[2]]", "[1,[2]]", true},
      {"[1]", "[1,1]", false},
      {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1.0}", false},
      {"{\"a\":1}", "{\"a\":1,\"b\":null}", false},
      {"{\"a\":null}", "{\"b\":null}", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    const auto a = platform::json::parse_value(c.a);
    const auto b = platform::json::parse_value(c.b);
    EXPECT_EQ(platform::json::equal(a, b), c.equal) << c.a << " vs " << c.b;
    // Swapping the sides catches a comparison that looks up the members of one object and
    // overlooks extra ones in the other.
    EXPECT_EQ(platform::json::equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // A signed and an unsigned integer of one value are the same number.
  EXPECT_TRUE(
      platform::json::equal(boost::json::value(std::int64_t{7}), boost::json::value(std::uint64_t{7})));
  // The sign must be looked at before the signed number is compared as an unsigned one.
  EXPECT_FALSE(
      platform::json::equal(boost::json::value(std::int64_t{-7}), boost::json::value(std::uint64_t{7})));
}

}  // namespace json_test
