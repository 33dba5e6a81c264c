/*
 * Checks how a readable name in a reference field is turned into the id of the row it names. The
 * first tests need no database: they cover the shortening of names quoted in messages and the
 * verdict on a list of matching ids. The rest run `resolve_reference_names` on JSON objects, which
 * it changes in place, against both native tables and custom_entity_rows. Their users, types and
 * rows are seeded once per suite and shared through static members, so an added row can change how
 * many matches another test sees.
 */
#include "services/rows/entity_row_references.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace refs = zarvo_backend::services::entity_row_service;
namespace ets = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
using zarvo_backend::models::orchestration::FieldDefinition;
using zarvo_backend::models::orchestration::FieldType;

using zarvo_test::json;

// Without `target` the field is no reference and is skipped. With a target but no `display`, ids
// still pass but a name cannot be looked up.
FieldDefinition ref_field(std::string name, std::optional<Uuid> target, std::optional<std::string> display) {
  FieldDefinition f;
  f.name = std::move(name);
  f.field_type = FieldType::Text;
  f.reference_entity_type_id = target;
  f.reference_display_field = std::move(display);
  return f;
}

// Runs `fn` and answers the error it throws (kind and text); fails the test when it throws none.
std::optional<AppError> error_of(const std::function<void()>& fn) {
  // AppError alone is caught. An exception of another type leaves this function and fails the test
  // in gtest.
  try {
    fn();
  } catch (const AppError& e) {
    return e;
  }
  // A normal return gives an empty optional and reports nothing by itself, so callers assert
  // `has_value()` before they read the error.
  return std::nullopt;
}

// ---- truncate_display ----

struct TruncateCase {
  // Lengths are counted in UTF-8 bytes, not characters: "é" is 2 bytes, "€" is 3 and an emoji here
  // is 4.
  std::string input;
  std::string expected;
};

class TruncateDisplay : public ::testing::TestWithParam<TruncateCase> {};

// The limit applies to the kept text. The ellipsis is added after the cut and takes three more
// bytes, so a result can be 43 bytes long.
TEST_P(TruncateDisplay, CutsOnCharacterBoundaryAt40Bytes) {
  EXPECT_EQ(refs::truncate_display(GetParam().input, 40), GetParam().expected);
}

// `n` counts copies, not bytes: repeat("é", 25) is 50 bytes long. Zero or less gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Exactly 40 bytes come back unchanged and 41 are cut. In the last case "abc" and nine emoji make
// 3 + 36 = 39 bytes; the tenth would end at byte 43, so it is dropped whole instead of being
// split.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateDisplay,
    ::testing::Values(TruncateCase{"", ""}, TruncateCase{"short", "short"},
                      TruncateCase{repeat("a", 40), repeat("a", 40)},
                      TruncateCase{repeat("a", 41), repeat("a", 40) + "…"},
                      TruncateCase{repeat("abcde", 10), repeat("abcde", 8) + "…"},
                      // 25 two-byte letters: 20 of them fill exactly 40 bytes.
                      TruncateCase{repeat("é", 25), repeat("é", 20) + "…"},
                      // One ASCII byte shifts the boundary: the 20th "é" would end at byte 41.
                      TruncateCase{"a" + repeat("é", 25), "a" + repeat("é", 19) + "…"},
                      // Three-byte characters: 13 of them are 39 bytes, the 14th would reach 42.
                      TruncateCase{repeat("€", 14), repeat("€", 13) + "…"},
                      // Four-byte characters: 10 of them are exactly 40 bytes.
                      TruncateCase{repeat("😀", 11), repeat("😀", 10) + "…"},
                      TruncateCase{"abc" + repeat("😀", 10), "abc" + repeat("😀", 9) + "…"}));

// ---- resolve_exactly_one ----

TEST(ResolveExactlyOne, OneIdIsTheResult) {
  // The target is a random id that no table holds, which works because this function judges a list
  // of ids already found and does no lookup of its own.
  const Uuid id = Uuid::v4();
  EXPECT_EQ(refs::resolve_exactly_one(ref_field("Owner", Uuid::v4(), "Name"), "Ada", "People", {id}), id);
}

// How many ids there are decides the outcome, not which ones, so a case gives a count and the test
// makes up the ids.
struct JudgeCase {
  std::size_t ids;
  std::string name;
  std::string message;
};

class ResolveExactlyOneRefusal : public ::testing::TestWithParam<JudgeCase> {};

// The name and the type name serve the message alone here. Field name, type name and shortened
// value must each land in their place.
TEST_P(ResolveExactlyOneRefusal, GivesTheBadRequestText) {
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i < GetParam().ids; ++i) ids.push_back(Uuid::v4());
  auto e = error_of([&] {
    refs::resolve_exactly_one(ref_field("Owner", Uuid::v4(), "Name"), GetParam().name, "People", ids);
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(e->text(), GetParam().message);
}

// Zero ids and more than one id have separate texts, and just the second advises giving the UUID.
// Two and three read alike, so a lookup need not count past two. The name is cut at 40 bytes in
// both texts: 30 times "é" is 60 bytes, so 20 remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveExactlyOneRefusal,
    ::testing::Values(
        JudgeCase{0, "Ada", "'Owner': no row in 'People' matches 'Ada'"},
        JudgeCase{0, "", "'Owner': no row in 'People' matches ''"},
        JudgeCase{0, repeat("x", 50), "'Owner': no row in 'People' matches '" + repeat("x", 40) + "…'"},
        JudgeCase{2, "Ada", "'Owner': multiple rows in 'People' match 'Ada'. Provide the UUID directly."},
        JudgeCase{3, "Ada", "'Owner': multiple rows in 'People' match 'Ada'. Provide the UUID directly."},
        JudgeCase{2, repeat("é", 30),
                  "'Owner': multiple rows in 'People' match '" + repeat("é", 20) +
                      "…'. Provide the UUID directly."}));

// ---- resolve_reference_names against the database ----

class ReferenceResolution : public zarvo_test::DatabaseSuite {
 protected:
  // The name is kept because the error texts quote it, and the table name because the tests insert
  // native rows with plain SQL.
  struct Type {
    Uuid id;
    std::string name;
    std::string table;  // empty for a type whose rows live in custom_entity_rows
  };

  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // A type with its own table, built by the entity type service, with a text field "Full Name".
  static Type native_type(const Uuid& user, const std::string& name) {
    // The service names the column for "Full Name" `full_name`, which is what `native_row` writes
    // to. Reference fields keep using the display name, so a lookup has to make the same
    // conversion.
    CreateEntityTypeRequest request{name, std::nullopt,
                                    json(R"([{"name":"Full Name","field_type":"text","required":false}])")};
    auto type = ets::create_entity_type_with_group(pool(), user, request, std::nullopt);
    // ASSERT cannot be used in a function that returns a value, so this records the failure and
    // goes on. `value_or` then avoids reading an empty optional.
    EXPECT_TRUE(type.table_name.has_value());
    return {type.entity_type_id, name, type.table_name.value_or("")};
  }

  // A type whose rows live in custom_entity_rows, with a field "Label".
  static Type shared_type(const Uuid& user, const std::string& name) {
    // Inserted directly, not through the service: no table name is set, and that is what sends
    // lookups to the JSON rows.
    auto id =
        pool()
            .exec(
                "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, $3) "
                "RETURNING entity_type_id",
                {pg::uuid(user), pg::text(name),
                 pg::jsonb(R"([{"name":"Label","field_type":"text","required":false}])")})
            .one()
            .get<Uuid>(0);
    return {id, name, ""};
  }

  // The row's user is passed apart from the type, so a row of another user can be placed in the
  // caller's table.
  static Uuid native_row(const Type& type, const Uuid& user, const std::string& full_name) {
    return pool()
        .exec("INSERT INTO " + type.table + " (user_id, \"full_name\") VALUES ($1, $2) RETURNING row_id",
              {pg::uuid(user), pg::text(full_name)})
        .one()
        .get<Uuid>(0);
  }

  // Takes raw JSON text so that a label can also be a number, be empty or be missing.
  static Uuid shared_row(const Type& type, const Uuid& user, std::string_view data) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, $3) "
            "RETURNING row_id",
            {pg::uuid(type.id), pg::uuid(user), pg::jsonb(std::string(data))})
        .one()
        .get<Uuid>(0);
  }

  // The base set-up comes first because everything after it uses `pool()`. gtest runs this once
  // for each suite built on the class, so the parameterised suite seeds its own users and types
  // and overwrites the static members.
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    user_ = new_user();
    other_ = new_user();
    people_ = native_type(user_, "People");
    clients_ = shared_type(user_, "Legacy Clients");
    // Belongs to the other user: the caller must be told it does not exist, while its owner can
    // resolve names in it.
    others_people_ = native_type(other_, "People of another");
    // A second shared type of the caller holding the same labels: lookups stay inside the target type.
    const Type decoy = shared_type(user_, "Decoy");

    // `ids_` keeps ids under short keys for cases that expect a certain row. Rows inserted without
    // a key are there to be passed over or to make a name ambiguous.
    ids_["ada"] = native_row(people_, user_, "Ada Lovelace");
    native_row(people_, other_, "Ada Lovelace");  // the other user's row in the caller's table
    native_row(people_, other_, "Grace Hopper");  // only the other user has this one
    ids_["twin"] = native_row(people_, user_, "Twin");
    native_row(people_, user_, "Twin");
    // Three equal names must give the same refusal as two.
    for (int i = 0; i < 3; ++i) native_row(people_, user_, "Triple");
    // Longer than the 40 bytes shown in messages. Finding it proves that the lookup compares the
    // full name and that shortening touches the message alone.
    ids_["long"] = native_row(people_, user_, repeat("n", 50));
    ids_["accent"] = native_row(people_, user_, "Émile");
    native_row(others_people_, other_, "Only Theirs");

    // "Acme" is stored three times: here, for the other user, and in the decoy type. One copy fits
    // both the caller and the target type, so losing either filter would turn a match into an
    // ambiguity.
    ids_["acme"] = shared_row(clients_, user_, R"({"Label":"Acme"})");
    shared_row(clients_, other_, R"({"Label":"Acme"})");
    shared_row(clients_, other_, R"({"Label":"Bobs"})");
    // The label is the JSON number 12, yet the string "12" finds it, because the member is
    // compared as text.
    ids_["twelve"] = shared_row(clients_, user_, R"({"Label":12})");
    shared_row(clients_, user_, R"({"Label":"Dup"})");
    shared_row(clients_, user_, R"({"Label":"Dup"})");
    // An empty label is a value like any other, so an empty name matches it. The native table
    // holds no such row and refuses the same name.
    ids_["blank"] = shared_row(clients_, user_, R"({"Label":""})");
    // "Zed" stands under another key here and under Label in the decoy. Looking up "Zed" must find
    // neither.
    shared_row(clients_, user_, R"({"Other":"Zed"})");
    shared_row(decoy, user_, R"({"Label":"Acme"})");
    shared_row(decoy, user_, R"({"Label":"Zed"})");
  }

  // Reads the static members, so it works only once SetUpTestSuite has run. It cannot be used in
  // the parameter lists below, which are built before that.
  static FieldDefinition to_people() { return ref_field("Owner", people_.id, "Full Name"); }
  static FieldDefinition to_clients() { return ref_field("Client", clients_.id, "Label"); }

  // Static, since gtest makes a new fixture object for each test while the seeded rows serve the
  // whole suite.
  static inline Uuid user_, other_;
  static inline Type people_, clients_, others_people_;
  static inline std::map<std::string, Uuid> ids_;
};

// A readable value and what it becomes: the id of a named row, or the exact refusal.
struct ResolveCase {
  // Becomes part of the gtest name, so it must be unique and made of letters, digits or
  // underscores.
  std::string label;
  std::string target;  // "people" (native) or "clients" (shared)
  std::string value;   // JSON text of the member's value
  // A key into `ids_` and not an id, because the ids do not exist yet when the cases are built.
  std::string row;     // key of the expected row id; empty when an error is expected
  std::string error;   // exact bad-request text
};

// Adds the case parameter to the seeded fixture, so one test body serves both storage forms.
class ReferenceResolutionCases : public ReferenceResolution,
                                 public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ReferenceResolutionCases, ResolvesOrRefuses) {
  const auto& c = GetParam();
  const bool native = c.target == "people";
  const auto field = native ? to_people() : to_clients();
  // "Note" belongs to no reference field. Its value must come through untouched whether the call
  // succeeds or fails.
  bj::value data = bj::object{{field.name, json(c.value)}, {"Note", "kept"}};
  auto e = error_of([&] { refs::resolve_reference_names(pool(), data, {field}, user_); });
  // An empty row key marks a case that expects a refusal.
  if (c.row.empty()) {
    ASSERT_TRUE(e.has_value()) << bj::serialize(data);
    EXPECT_EQ(e->kind(), AppError::Kind::BadRequest) << e->debug();
    EXPECT_EQ(e->text(), c.error);
    EXPECT_EQ(data.at(field.name), json(c.value));  // a refused value stays as it was
  } else {
    // The text after << is evaluated only when the assertion fails, so reading `e` there is fine
    // although it is empty on success.
    ASSERT_FALSE(e.has_value()) << e->debug();
    // The id replaces the name as a JSON string, in the same member.
    EXPECT_EQ(data.at(field.name), bj::value(ids_.at(c.row).str()));
  }
  EXPECT_EQ(data.at("Note"), bj::value("kept"));
}

// The comparison is exact: letter case and leading or trailing blanks count, and nothing is
// trimmed. A row that exists but belongs to another user or another type gets the same "no row"
// text as one that does not exist, so the answer does not reveal it.
INSTANTIATE_TEST_SUITE_P(
    Table, ReferenceResolutionCases,
    ::testing::Values(
        ResolveCase{"NativeExact", "people", R"("Ada Lovelace")", "ada", ""},
        ResolveCase{"NativeMultiByte", "people", R"("Émile")", "accent", ""},
        ResolveCase{"NativeLong", "people", "\"" + repeat("n", 50) + "\"", "long", ""},
        ResolveCase{"NativeCaseDiffers", "people", R"("ada lovelace")", "",
                    "'Owner': no row in 'People' matches 'ada lovelace'"},
        ResolveCase{"NativeTrailingBlank", "people", R"("Ada Lovelace ")", "",
                    "'Owner': no row in 'People' matches 'Ada Lovelace '"},
        ResolveCase{"NativeLeadingBlank", "people", R"(" Ada Lovelace")", "",
                    "'Owner': no row in 'People' matches ' Ada Lovelace'"},
        ResolveCase{"NativeOtherUsersRow", "people", R"("Grace Hopper")", "",
                    "'Owner': no row in 'People' matches 'Grace Hopper'"},
        ResolveCase{"NativeTwo", "people", R"("Twin")", "",
                    "'Owner': multiple rows in 'People' match 'Twin'. Provide the UUID directly."},
        ResolveCase{"NativeThree", "people", R"("Triple")", "",
                    "'Owner': multiple rows in 'People' match 'Triple'. Provide the UUID directly."},
        ResolveCase{"NativeEmpty", "people", R"("")", "", "'Owner': no row in 'People' matches ''"},
        ResolveCase{"NativeLongMissing", "people", "\"" + repeat("m", 50) + "\"", "",
                    "'Owner': no row in 'People' matches '" + repeat("m", 40) + "…'"},
        ResolveCase{"NativeMultiByteMissing", "people", "\"" + repeat("ü", 30) + "\"", "",
                    "'Owner': no row in 'People' matches '" + repeat("ü", 20) + "…'"},
        ResolveCase{"SharedExact", "clients", R"("Acme")", "acme", ""},
        ResolveCase{"SharedNumberAsText", "clients", R"("12")", "twelve", ""},
        ResolveCase{"SharedEmptyMatchesEmptyLabel", "clients", R"("")", "blank", ""},
        ResolveCase{"SharedOtherUsersRow", "clients", R"("Bobs")", "",
                    "'Client': no row in 'Legacy Clients' matches 'Bobs'"},
        ResolveCase{"SharedOtherTypesRow", "clients", R"("Zed")", "",
                    "'Client': no row in 'Legacy Clients' matches 'Zed'"},
        ResolveCase{"SharedCaseDiffers", "clients", R"("ACME")", "",
                    "'Client': no row in 'Legacy Clients' matches 'ACME'"},
        ResolveCase{"SharedTwo", "clients", R"("Dup")", "",
                    "'Client': multiple rows in 'Legacy Clients' match 'Dup'. Provide the UUID directly."}),
    [](const auto& info) { return info.param.label; });

// Values that are not readable names stay exactly as given and cost no lookup.
TEST_F(ReferenceResolution, LeavesUuidsAndNonStringsUnchanged) {
  // A target id that does not exist: any lookup would fail, so passing shows none was made.
  const auto dangling = ref_field("Owner", Uuid::v4(), "Full Name");
  const Uuid id = Uuid::v4();
  // The form without dashes, built from the same id so that the spellings below differ in notation
  // alone.
  std::string hex = id.str();
  std::erase(hex, '-');
  std::string upper = id.str();
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The first five values are spellings of one UUID: dashed, upper case, bare hex, in braces and
  // as a URN. They are kept as written and not brought to one form. The others are JSON values
  // that are no strings, among them an array and an object that contain a name; neither is
  // searched.
  for (const std::string& value :
       std::vector<std::string>{"\"" + id.str() + "\"", "\"" + upper + "\"", "\"" + hex + "\"",
                                "\"{" + id.str() + "}\"", "\"urn:uuid:" + id.str() + "\"", "12", "null",
                                "true", R"(["Ada Lovelace"])", R"({"name":"Ada"})"}) {
    bj::value data = bj::object{{"Owner", json(value)}};
    // A copy taken before the call, since `data` itself is what the call may change.
    const bj::value before = data;
    EXPECT_NO_THROW(refs::resolve_reference_names(pool(), data, {dangling}, user_)) << value;
    EXPECT_EQ(data, before) << value;
  }
}

// Four inputs with nothing to resolve. The calls stand bare, so an error thrown by one would fail
// the test.
TEST_F(ReferenceResolution, IgnoresNonReferenceFieldsAbsentMembersNonObjectsAndEmptyLists) {
  FieldDefinition plain;
  plain.name = "Owner";
  plain.reference_display_field = "Full Name";  // a display field without a target is no reference
  bj::value data = bj::object{{"Owner", "Ada Lovelace"}};
  refs::resolve_reference_names(pool(), data, {plain}, user_);
  EXPECT_EQ(data, json(R"({"Owner":"Ada Lovelace"})"));

  // The field is a real reference but the object has no such member. None is added, and its
  // absence is no error.
  bj::value other_member = bj::object{{"Something", "Ada Lovelace"}};
  refs::resolve_reference_names(pool(), other_member, {to_people()}, user_);
  EXPECT_EQ(other_member, json(R"({"Something":"Ada Lovelace"})"));

  // An array at the top is left alone, even though the object inside it would resolve if passed by
  // itself.
  bj::value array = json(R"([{"Owner":"Ada Lovelace"}])");
  refs::resolve_reference_names(pool(), array, {to_people()}, user_);
  EXPECT_EQ(array, json(R"([{"Owner":"Ada Lovelace"}])"));

  bj::value object = json(R"({"Owner":"Ada Lovelace"})");
  refs::resolve_reference_names(pool(), object, {}, user_);
  EXPECT_EQ(object, json(R"({"Owner":"Ada Lovelace"})"));
}

// Fixes the order of two checks: a value that is already a UUID passes before the display field is
// asked for, so a reference without one still accepts ids.
TEST_F(ReferenceResolution, ReadableValueWithoutDisplayFieldIsRefusedButUuidPasses) {
  const auto field = ref_field("Owner", people_.id, std::nullopt);
  const std::string id = ids_.at("ada").str();
  bj::value with_id = bj::object{{"Owner", id}};
  refs::resolve_reference_names(pool(), with_id, {field}, user_);
  EXPECT_EQ(with_id.at("Owner"), bj::value(id));

  // The second name is 45 bytes long and is shown as 40 plus the ellipsis, so this message
  // shortens names like the others.
  for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{
           {"Ada Lovelace", "Ada Lovelace"}, {repeat("z", 45), repeat("z", 40) + "…"}}) {
    bj::value data = bj::object{{"Owner", name}};
    auto e = error_of([&] { refs::resolve_reference_names(pool(), data, {field}, user_); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), AppError::Kind::BadRequest);
    // The line breaks and the blanks around them are part of the message, so the comparison covers
    // them too.
    EXPECT_EQ(e->text(),
              "'Owner': reference field has no `reference_display_field` set, \n"
              "                 cannot resolve name '" +
                  shown +
                  "' to a UID. Provide the UUID directly, \n"
                  "                 or set a display field on the reference column.");
  }
}

TEST_F(ReferenceResolution, TargetTypeMissingOrAnotherUsersIsNotFound) {
  // Never stored anywhere. Together with another user's type and a deleted one it covers the three
  // ways a target can be absent for the caller.
  const Uuid missing = Uuid::v4();
  // Deleted: a type that existed and is gone.
  const Type gone = native_type(user_, "Gone");
  // Gives the deleted type a row that would have matched, so the refusal comes from the missing
  // type and not from an empty table.
  native_row(gone, user_, "Ada Lovelace");
  ets::delete_entity_type(pool(), user_, gone.id);
  for (const Uuid& target : {missing, others_people_.id, gone.id}) {
    // "Only Theirs" does exist in the other user's type. If its owner were not checked, that pair
    // would resolve instead of failing.
    for (const char* name : {"Only Theirs", "Ada Lovelace"}) {
      bj::value data = bj::object{{"Owner", name}};
      auto e = error_of([&] {
        refs::resolve_reference_names(pool(), data, {ref_field("Owner", target, "Full Name")}, user_);
      });
      ASSERT_TRUE(e.has_value());
      // The missing target is reported as BadRequest, not as NotFound: it is the submitted value
      // that cannot be used. The message has the target id in place of a name and is the same for
      // the three targets.
      EXPECT_EQ(e->kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e->text(), "'Owner': referenced entity type " + target.str() + " not found");
    }
  }
}

TEST_F(ReferenceResolution, ResolvesEveryFieldInOrderAndKeepsEarlierOnesOnFailure) {
  // "Title" holds a name that would match a client, but it is not in the field list, so it stays
  // text.
  bj::value data = json(R"({"Owner":"Ada Lovelace","Client":"Acme","Title":"Acme"})");
  refs::resolve_reference_names(pool(), data, {to_people(), to_clients()}, user_);
  EXPECT_EQ(data.at("Owner"), bj::value(ids_.at("ada").str()));
  EXPECT_EQ(data.at("Client"), bj::value(ids_.at("acme").str()));
  EXPECT_EQ(data.at("Title"), bj::value("Acme"));

  // Changes made before a failure are not undone. Owner already holds an id when Client is
  // refused, so after an error a caller has a partly resolved object.
  bj::value failing = json(R"({"Owner":"Ada Lovelace","Client":"Nobody"})");
  auto e = error_of([&] {
    refs::resolve_reference_names(pool(), failing, {to_people(), to_clients()}, user_);
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "'Client': no row in 'Legacy Clients' matches 'Nobody'");
  EXPECT_EQ(failing.at("Owner"), bj::value(ids_.at("ada").str()));
  EXPECT_EQ(failing.at("Client"), bj::value("Nobody"));

  // The first failure stops the call: the field after it is not looked at.
  bj::value stops = json(R"({"Client":"Nobody","Owner":"Ada Lovelace"})");
  e = error_of([&] { refs::resolve_reference_names(pool(), stops, {to_clients(), to_people()}, user_); });
  ASSERT_TRUE(e.has_value());
  // Still the name and not the id, although it would have resolved: with the list turned round,
  // Client fails before Owner has its turn.
  EXPECT_EQ(stops.at("Owner"), bj::value("Ada Lovelace"));
}

TEST_F(ReferenceResolution, OtherUserSeesOnlyTheirOwnRows) {
  // The other user owns no "People" type of the caller, so the caller's target is not found for them.
  bj::value data = json(R"({"Owner":"Ada Lovelace"})");
  // The other user does own a row "Ada Lovelace" in this very table. It is not found, because the
  // type's owner is checked before any row is looked at.
  auto e = error_of([&] { refs::resolve_reference_names(pool(), data, {to_people()}, other_); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "'Owner': referenced entity type " + people_.id.str() + " not found");

  // The same user and their own type: the refusal above came from ownership and not from the user
  // as such.
  bj::value theirs = json(R"({"Owner":"Only Theirs"})");
  refs::resolve_reference_names(pool(), theirs, {ref_field("Owner", others_people_.id, "Full Name")}, other_);
  // This row's id was not kept while seeding, so it is read back here. `one()` fits because the
  // name was inserted once.
  const auto expected =
      pool()
          .exec("SELECT row_id FROM " + others_people_.table + " WHERE full_name = 'Only Theirs'")
          .one()
          .get<Uuid>(0);
  EXPECT_EQ(theirs.at("Owner"), bj::value(expected.str()));
}

// Errors raised by the database while looking up are Internal, unlike a name with no match, which
// is the caller's to correct. Each storage form puts its own prefix before the database's text.
TEST_F(ReferenceResolution, LookupFailuresAreInternalErrors) {
  // A display field with no column in the native table makes the statement fail.
  bj::value native = json(R"({"Owner":"Ada Lovelace"})");
  auto e = error_of([&] {
    refs::resolve_reference_names(pool(), native, {ref_field("Owner", people_.id, "No Such")}, user_);
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), AppError::Kind::Internal);
  EXPECT_TRUE(e->text().starts_with("Failed to query native table for reference lookup: ")) << e->text();
  // Finding `no_such` in the text shows that the display name "No Such" was converted to a column
  // name before it was used.
  EXPECT_NE(e->text().find("no_such"), std::string::npos) << e->text();

  // A display field name that is not valid UTF-8 is refused by the server.
  bj::value shared = json(R"({"Client":"Acme"})");
  // The byte 0xFF occurs in no valid UTF-8 text. The literal is split because a hex escape takes
  // as many hex digits as follow: written in one piece, the "be" of "bel" would become part of the
  // escape.
  e = error_of([&] {
    refs::resolve_reference_names(pool(), shared,
                                  {ref_field("Client", clients_.id,
                                             std::string("La\xff"
                                                         "bel"))},
                                  user_);
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), AppError::Kind::Internal);
  EXPECT_TRUE(e->text().starts_with("Failed to query JSONB for reference lookup: ")) << e->text();
}

}  // namespace
