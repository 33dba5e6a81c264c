/*
 * Feeds small records, an enum and tuples to the readers for JSON bodies, query strings and path
 * captures, and checks both the typed values that come out and the exact refusals. The records
 * describe their fields to the JSON layer through macros, and the readers work from those
 * descriptions. A refused request surfaces as a thrown Rejection, which the helpers turn into a
 * comparable status and text, so a table of inputs can be checked in one loop. Wording is compared
 * in full, down to the column, so a changed message in a reader breaks these tests.
 */
#include "platform/request_readers.hpp"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json_record.hpp"

namespace request_readers_test {

using platform::Uuid;
using platform::http::Rejection;
using platform::json::Timestamp;

// The enumerator names are the text a request carries: "shared_with_me" is read as
// Scope::shared_with_me. An unknown word is refused with a message that lists the names in this
// order, so renaming or reordering them changes an expected text below.
enum class Scope { mine, shared_with_me, all };
BOOST_DESCRIBE_ENUM(Scope, mine, shared_with_me, all)
ZARVO_JSON_ENUM(Scope)
ZARVO_JSON_ENUM_IMPL(Scope)

struct Member {
  std::string name;
  // May be left out of a request, because the record lists it under defaults; it then keeps this
  // initial value.
  std::int32_t age = 0;
};
BOOST_DESCRIBE_STRUCT(Member, (), (name, age))
ZARVO_JSON_RECORD(Member)
ZARVO_JSON_RECORD_IMPL(Member, .defaults = {"age"})

struct CreateTeam {
  Uuid org_id;
  std::vector<Member> members;
  // An optional needs no entry under defaults: kTeam leaves it out and is still accepted, with no
  // value here.
  std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(CreateTeam, (), (org_id, members, note))
ZARVO_JSON_RECORD(CreateTeam)
ZARVO_JSON_RECORD_IMPL(CreateTeam)

struct ListQuery {
  std::optional<std::int64_t> limit;
  std::optional<bool> archived;
  std::optional<Uuid> owner;
  std::optional<Timestamp> since;
  std::optional<std::string> q;
  // Deliberately narrow and unsigned, to test the range check: 255 fits, 300 is too large, and -1
  // fails on its sign as an invalid digit.
  std::optional<std::uint8_t> small;
  std::optional<double> score;
  // This and the page number are not optionals, so both must be named under defaults for an empty
  // query to be accepted.
  Scope scope = Scope::mine;
  std::int32_t page = 1;
};
BOOST_DESCRIBE_STRUCT(ListQuery, (), (limit, archived, owner, since, q, small, score, scope, page))
ZARVO_JSON_RECORD(ListQuery)
ZARVO_JSON_RECORD_IMPL(ListQuery, .defaults = {"scope", "page"})

struct NeedQuery {
  // The initial value alone does not make a field optional: without an entry under defaults,
  // "type=x" is refused for the missing `n`.
  std::int64_t n = 0;
  // Travels as "type" in the request, and a refusal uses that outside name too, not the member's.
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(NeedQuery, (), (n, kind))
ZARVO_JSON_RECORD(NeedQuery)
ZARVO_JSON_RECORD_IMPL(NeedQuery, .rename = {{"kind", "type"}})

struct TeamPath {
  Uuid org;
  std::int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(TeamPath, (), (org, n))
ZARVO_JSON_RECORD(TeamPath)
ZARVO_JSON_RECORD_IMPL(TeamPath)

constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// What a reader answered, flattened into a value. Status 0 is no HTTP status, so it can stand for
// an accepted request.
struct Refusal {
  int status = 0;
  std::string text;
  bool operator==(const Refusal&) const = default;
};
// Lets a failed EXPECT_EQ print the status and text. It must stay in the namespace of Refusal,
// where googletest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << r.status << " " << r.text;
}

// Runs the call and catches a Rejection only. Another exception type passes through and fails the
// test instead of being taken for a refusal.
template <class F>
Refusal refusal(F f) {
  try {
    f();
  } catch (const Rejection& r) {
    return {r.status(), r.text()};
  }
  return {0, "<accepted>"};
}

// T has to be named by the caller, since no argument mentions it. The record that was read is
// dropped; only the outcome counts.
template <class T>
Refusal body_refusal(std::optional<std::string_view> content_type, std::string_view body) {
  return refusal([&] { platform::http::read_json_body<T>(content_type, body); });
}

// A body that is valid for CreateTeam, so in the content type test a refusal can only come from
// the header.
const std::string kTeam = std::string(R"({"org_id":")") + kId + R"(","members":[{"name":"a","age":3}]})";

TEST(RequestJsonBody, ContentTypes) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON ;charset=UTF-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=utf-8", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/", false},
      {"json", false},
      {"", false},
      {"application/x-www-form-urlencoded", false},
  };
  for (const auto& [type, accepted] : cases) {
    // A missing header stays nullopt, distinct from an empty one, though both are refused. The
    // view points into the table's string, which outlives the call.
    std::optional<std::string_view> ct;
    if (type) ct = *type;
    Refusal r = body_refusal<CreateTeam>(ct, kTeam);
    if (accepted) {
      EXPECT_EQ(r.status, 0) << type.value_or("<none>") << ": " << r;
    } else {
      EXPECT_EQ(r, (Refusal{415, "Expected request with `Content-Type: application/json`"}))
          << type.value_or("<none>");
    }
  }
  // The content type is checked before the body is looked at.
  EXPECT_EQ(body_refusal<CreateTeam>("text/plain", "not json").status, 415);
}

TEST(RequestJsonBody, ReadsTheRecord) {
  auto t = platform::http::read_json_body<CreateTeam>("application/json", kTeam);
  EXPECT_EQ(t.org_id.str(), kId);
  ASSERT_EQ(t.members.size(), 1u);
  EXPECT_EQ(t.members[0].age, 3);
  EXPECT_FALSE(t.note.has_value());
}

// Text that is not JSON gives 400; JSON that does not fit the record gives 422, with the path to
// the value in front where there is one. Columns count from 1 and point at the end of what was
// read: in the `nope` case the value's closing quote is character 16. The second member's `5` is
// reached at column 82 only because the first member may omit its age.
TEST(RequestJsonBody, BadJsonIs400AndWrongShapeIs422) {
  const std::string prefix422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string prefix400 = "Failed to parse the request body as JSON: ";
  const std::vector<std::pair<std::string, Refusal>> cases = {
      {"", {400, prefix400 + "EOF while parsing a value at line 1 column 0"}},
      {"{\"org_id\":", {400, prefix400 + "EOF while parsing a value at line 1 column 10"}},
      {"{'a':1}", {400, prefix400 + "key must be a string at line 1 column 2"}},
      {"{}", {422, prefix422 + "missing field `org_id` at line 1 column 2"}},
      {R"({"org_id":"nope","members":[]})",
       {422, prefix422 + "org_id: UUID parsing failed: invalid character: expected an optional prefix of "
                         "`urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1 at line 1 column 16"}},
      {std::string(R"({"org_id":")") + kId + R"(","members":[{"name":"a"},{"name":5}]})",
       {422,
        prefix422 + "members[1].name: invalid type: integer `5`, expected a string at line 1 column 82"}},
      {std::string(R"({"org_id":")") + kId + R"(","members":[{"name":"a","age":1,"age":2}]})",
       {422, prefix422 + "members[0]: duplicate field `age` at line 1 column 88"}},
      {std::string(R"({"org_id":")") + kId + R"(","members":[{"name":"a","age":3000000000}]})",
       {422,
        prefix422 + "members[0].age: invalid value: integer `3000000000`, expected i32 at line 1 column 88"}},
      {"[]",
       {422, prefix422 + "invalid length 0, expected struct CreateTeam with 3 elements at line 1 column 2"}},
      {"true",
       {422, prefix422 + "invalid type: boolean `true`, expected struct CreateTeam at line 1 column 4"}},
  };
  for (const auto& [body, want] : cases)
    EXPECT_EQ(body_refusal<CreateTeam>("application/json", body), want) << body;
}

TEST(RequestQuery, ReadsTypedParameters) {
  // A plain + decodes to a space, so a literal plus must be sent as %2B, both in the text and in
  // the time offset. An unknown name and a name without = are passed over.
  auto q = platform::http::read_query<ListQuery>(
      std::string("limit=-10&archived=true&q=hello+world%21%2B&owner=") + kId +
      "&since=2026-03-01T10:15:30%2B02:00&scope=shared_with_me&page=3"
      "&small=255&score=1.5&unknown=1&flag");
  EXPECT_EQ(q.limit, -10);
  EXPECT_EQ(q.archived, true);
  EXPECT_EQ(q.q, "hello world!+");
  ASSERT_TRUE(q.owner.has_value());
  EXPECT_EQ(q.owner->str(), kId);
  ASSERT_TRUE(q.since.has_value());
  // The offset is folded into UTC: 10:15:30 at +02:00 is 08:15:30Z.
  EXPECT_EQ(platform::json::to_string(*q.since), R"("2026-03-01T08:15:30Z")");
  EXPECT_EQ(q.scope, Scope::shared_with_me);
  EXPECT_EQ(q.page, 3);
  EXPECT_EQ(q.small, 255);
  EXPECT_EQ(q.score, 1.5);

  auto empty = platform::http::read_query<ListQuery>("");
  EXPECT_FALSE(empty.limit || empty.archived || empty.owner || empty.since || empty.q || empty.small);
  EXPECT_EQ(empty.scope, Scope::mine);
  EXPECT_EQ(empty.page, 1);
  // An empty text is a text; a malformed escape stays as it is.
  EXPECT_EQ(platform::http::read_query<ListQuery>("q=").q, "");
  EXPECT_EQ(platform::http::read_query<ListQuery>("q=%zz%4").q, "%zz%4");
  auto need = platform::http::read_query<NeedQuery>("type=x&n=4");
  EXPECT_EQ(need.kind, "x");
  EXPECT_EQ(need.n, 4);
}

// Each refusal is a 400 with one common prefix. A repeated name is refused rather than the last
// value winning, and a number that is present but empty differs from one left out, which an
// optional allows.
TEST(RequestQuery, RefusesWhatDoesNotFit) {
  const std::string p = "Failed to deserialize query string: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit=abc", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit=1.5", "invalid digit found in string"},
      {"limit=99999999999999999999", "number too large to fit in target type"},
      {"limit=-99999999999999999999", "number too small to fit in target type"},
      {"small=300", "number too large to fit in target type"},
      {"small=-1", "invalid digit found in string"},
      {"archived=yes", "provided string was not `true` or `false`"},
      {"archived=1", "provided string was not `true` or `false`"},
      {"archived=", "provided string was not `true` or `false`"},
      {"score=abc", "invalid float literal"},
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"owner=xyz",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1"},
      {"since=yesterday", "input contains invalid characters"},
      {"scope=everything", "unknown variant `everything`, expected one of `mine`, `shared_with_me`, `all`"},
  };
  for (const auto& [query, message] : cases)
    EXPECT_EQ(refusal([&] { platform::http::read_query<ListQuery>(query); }), (Refusal{400, p + message}))
        << query;
  EXPECT_EQ(refusal([] { platform::http::read_query<NeedQuery>("type=x"); }),
            (Refusal{400, p + "missing field `n`"}));
  EXPECT_EQ(refusal([] { platform::http::read_query<NeedQuery>("n=1"); }),
            (Refusal{400, p + "missing field `type`"}));
}

TEST(RequestPath, SingleTupleAndRecord) {
  using Captures = platform::http::Captures;
  // The capture's name plays no part for a single value. The id is accepted in capitals without
  // hyphens and comes out in the lowercase, hyphenated form of kId.
  EXPECT_EQ(platform::http::read_path<Uuid>(Captures{{"id", "6F1C2A3B4D5E4F608A7B9C0D1E2F3A4B"}}).str(), kId);
  // A tuple is filled by position, so the order of the captures must match its types.
  auto [id, n] =
      platform::http::read_path<std::tuple<Uuid, std::int64_t>>(Captures{{"id", kId}, {"n", "-7"}});
  EXPECT_EQ(id.str(), kId);
  EXPECT_EQ(n, -7);
  // A record is filled by name instead: the captures come in another order than the fields, and
  // one without a field is ignored.
  auto p = platform::http::read_path<TeamPath>(Captures{{"n", "5"}, {"org", kId}, {"extra", "x"}});
  EXPECT_EQ(p.org.str(), kId);
  EXPECT_EQ(p.n, 5);
  EXPECT_EQ(platform::http::read_path<std::string>(Captures{{"rest", "a/b c"}}), "a/b c");

  // A value that cannot be read is the caller's mistake and gives 400. A number of captures that
  // does not match the requested type gives 500, since no URL the client sends could mend it.
  const std::vector<std::pair<std::function<void()>, Refusal>> cases = {
      {[] {
         // The letters of `abc` are all hex digits, so the length is what fails; in the next case
         // `n` is refused before length matters.
         platform::http::read_path<Uuid>(Captures{{"id", "abc"}});
       },
       {400,
        "Invalid URL: UUID parsing failed: invalid length: expected length 32 for simple format, found 3"}},
      {[] {
         platform::http::read_path<Uuid>(Captures{{"id", "not-a-uuid"}});
       },
       {400,
        "Invalid URL: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
        "followed by [0-9a-fA-F-], found `n` at 1"}},
      {[] {
         platform::http::read_path<std::int64_t>(Captures{{"n", "x"}});
       },
       {400, "Invalid URL: Cannot parse `x` to a `i64`"}},
      {[] {
         platform::http::read_path<std::tuple<Uuid, std::int32_t>>(Captures{{"id", kId}, {"n", "x"}});
       },
       {400, "Invalid URL: Cannot parse value at index 1 with value `x` to a `i32`"}},
      {[] {
         platform::http::read_path<TeamPath>(Captures{{"org", kId}, {"n", "1x"}});
       },
       {400, "Invalid URL: Cannot parse `n` with value `1x` to a `i64`"}},
      {[] {
         // For a record, a capture that is absent counts as a missing field and gives 400, unlike
         // the tuple below, where the count is checked.
         platform::http::read_path<TeamPath>(Captures{{"org", kId}});
       },
       {400, "Invalid URL: missing field `n`"}},
      {[] {
         platform::http::read_path<std::tuple<Uuid, std::int32_t>>(Captures{{"id", kId}});
       },
       {500, "Wrong number of path arguments for `Path`. Expected 2 but got 1"}},
      {[] {
         platform::http::read_path<Uuid>(Captures{{"a", kId}, {"b", kId}});
       },
       {500,
        "Wrong number of path arguments for `Path`. Expected 1 but got 2. Note that multiple parameters must "
        "be extracted with a tuple `Path<(_, _)>` or a struct `Path<YourParams>`"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(refusal(cases[i].first), cases[i].second) << "case " << i;
}

}  // namespace request_readers_test
