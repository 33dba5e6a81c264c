// The matching stage of extraction runs: model rows keyed by the type's key fields become creates,
// updates of the differing fields only, or nothing; rows of one new key merge; a key several stored
// rows hold proposes nothing; and the stored keys are read in one statement from the shared row
// table and from a native table alike.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/ingest/structured/extraction_stage_three.hpp"

namespace {

namespace st = zarvo_backend::services::extraction_stage_three;
namespace bj = boost::json;
namespace pg = platform::pg;
using platform::Uuid;

// Both arguments are JSON text of an object. The confidence is left out by rows whose scores the
// test does not look at.
st::ModelRow row(const char* values, const char* confidence = "{}") {
  return {bj::parse(values).as_object(), bj::parse(confidence).as_object()};
}

TEST(ExtractionStageThree, ProposesCreatesUpdatesOfChangedFieldsAndNothingForTheSame) {
  const Uuid a = Uuid::v4(), b = Uuid::v4(), twin1 = Uuid::v4(), twin2 = Uuid::v4();
  st::KeyIndex index;
  // The index holds the trimmed text of a key, so the stored "A-1" is met further down by a model
  // row that says " A-1 ".
  st::add_stored_key(index, {"A-1"}, a);
  st::add_stored_key(index, {"12"}, b);
  st::add_stored_key(index, {"dup"}, twin1);
  // A second id under the same key does not replace the first. The key stays in the index but
  // stands for no single row, so a model row with "dup" is counted as ambiguous and is not taken
  // for a new one.
  st::add_stored_key(index, {"dup"}, twin2);
  st::add_stored_key(index, {std::nullopt}, Uuid::v4());  // no key: never matched
  // Stored values are looked up by row id. Only a and b need an entry: the row with the key "dup"
  // proposes nothing, so no values of the twins are compared.
  std::unordered_map<Uuid, bj::value> stored{
      {a, bj::parse(R"({"sku":"A-1","name":"Old","qty":3})")},
      {b, bj::parse(R"({"sku":12,"name":"Same","qty":5})")},
  };
  std::vector<st::ModelRow> rows;
  // The key matches row a once its spaces are trimmed. The name differs and the quantity is 3 on
  // both sides, so the update carries the name alone, and the 0.4 given for the quantity is
  // dropped along with that field.
  rows.push_back(row(R"({"sku":" A-1 ","name":"New","qty":3})", R"({"name":0.8,"qty":0.4})"));
  rows.push_back(row(R"({"sku":"12","name":"Same","qty":5})"));  // the number 12 and "12" are one key
  rows.push_back(row(R"({"sku":"N-1","name":"First"})"));
  rows.push_back(row(R"({"sku":"N-1","qty":7})", R"({"qty":1})"));  // merges into the row above
  // Without a key there is nothing to match or merge by, so this row becomes a create of its own,
  // the third proposal, and has no row id.
  rows.push_back(row(R"({"name":"No key"})"));
  rows.push_back(row(R"({"sku":"dup","name":"?"})"));
  // Six rows go in. One is merged into its neighbour and one is ambiguous, which leaves four: the
  // row for b is unchanged, and the other three become the proposals, in the order of the model
  // rows.
  auto assigned = st::assign_rows(std::move(rows), {"sku"}, index);
  EXPECT_EQ(assigned.merged, 1u);
  EXPECT_EQ(assigned.ambiguous, 1u);
  const auto matched = st::propose_changes(std::move(assigned), stored);
  ASSERT_EQ(matched.proposals.size(), 3u);
  EXPECT_EQ(matched.unchanged, 1u);
  EXPECT_EQ(matched.proposals[0].change_type, "update");
  EXPECT_EQ(matched.proposals[0].row_id, a);
  EXPECT_EQ(platform::json::to_string(bj::value(matched.proposals[0].values)), R"({"name":"New"})");
  EXPECT_EQ(platform::json::to_string(bj::value(matched.proposals[0].confidence)), R"({"name":0.8})");
  EXPECT_EQ(matched.proposals[1].change_type, "create");
  // The text has its members in alphabetical order although "sku" was parsed first, so expected
  // strings must be written sorted by name.
  EXPECT_EQ(platform::json::to_string(bj::value(matched.proposals[1].values)),
            R"({"name":"First","qty":7,"sku":"N-1"})");
  EXPECT_EQ(matched.proposals[2].change_type, "create");
  EXPECT_FALSE(matched.proposals[2].row_id);
  EXPECT_EQ(matched.warnings.size(), 2u);
}

TEST(ExtractionStageThree, NumberFieldsCompareByValueWhateverFormTheStoreGivesBack) {
  namespace model = zarvo_backend::models::orchestration;
  // The kind of a field decides how its values are compared: Integer and Decimal by numeric value,
  // Text by the trimmed characters.
  const st::FieldKinds kinds{{"qty", model::FieldType::Integer},
                             {"price", model::FieldType::Decimal},
                             {"label", model::FieldType::Text}};
  struct Case {
    const char* name;
    const char* stored;
    const char* proposed;
    bool same;
  };
  // For a number field 3.0 equals 3, and the string "12.50" equals 12.5. A string that is no
  // number, such as "n/a", must not pass for zero. For the text field "1" and 1.0 stay different,
  // because their texts are "1" and "1.0".
  const Case cases[] = {
      {"qty", "3.0", "3", true},         {"qty", "3", "\" 3 \"", true},
      {"qty", "3", "4", false},          {"price", "\"12.50\"", "12.5", true},
      {"price", "12.5", "12.51", false}, {"price", "\"n/a\"", "0", false},
      {"label", "\"1\"", "1.0", false},  {"label", "\" a \"", "\"a\"", true},
  };
  for (const auto& c : cases) {
    const auto stored = bj::parse(c.stored), proposed = bj::parse(c.proposed);
    // The equality itself is compared with the expected flag, so one line checks both the pairs
    // that must match and those that must not.
    EXPECT_EQ(st::field_comparable(&stored, kinds, c.name) == st::field_comparable(&proposed, kinds, c.name),
              c.same)
        << c.name << " " << c.stored << " " << c.proposed;
  }
  // A key of a number field matches across forms too.
  EXPECT_EQ(st::key_of({"qty"}, bj::parse(R"({"qty":"7"})").as_object(), kinds),
            st::key_of({"qty"}, bj::parse(R"({"qty":7.0})").as_object(), kinds));
}

TEST(ExtractionStageThree, CompositeKeysNeedEveryPartAndCannotCollide) {
  // One missing part makes the whole key absent. A partial key could otherwise match rows that
  // agree only in the part that is there.
  EXPECT_EQ(st::key_of({"a", "b"}, bj::parse(R"({"a":"x"})").as_object()), std::nullopt);
  // With no key fields there is no key at all. An empty key in its place would be shared by all
  // rows and merge them into one.
  EXPECT_EQ(st::key_of({}, bj::parse(R"({"a":"x"})").as_object()), std::nullopt);
  // Joined without a boundary, "x1" with "2" and "x" with "12" would both read "x12". The joined
  // key therefore has to keep the parts apart.
  EXPECT_NE(st::key_of({"a", "b"}, bj::parse(R"({"a":"x1","b":"2"})").as_object()),
            st::key_of({"a", "b"}, bj::parse(R"({"a":"x","b":"12"})").as_object()));
  // The number 2 enters the key as the text "2", so a key made from JSON values equals one joined
  // from plain texts.
  EXPECT_EQ(st::key_of({"a", "b"}, bj::parse(R"({"a":"x","b":2})").as_object()), st::join_key({"x", "2"}));
}

class ExtractionKeyIndex : public zarvo_entity_api_test::EntityApiSuite {};

TEST_F(ExtractionKeyIndex, ReadsTheKeysOfSharedAndNativeRowsOfTheCallerOnly) {
  // Neither field is required, which lets a row without "sku" be stored and then be left out of
  // the index.
  const char* fields = R"([{"name":"sku","field_type":"text","required":false},
                           {"name":"n","field_type":"integer","required":false}])";
  namespace ets = zarvo_backend::services::entity_type_service;
  // A native type (made through the API) and a shared one, each with rows of the caller and one
  // row of another user that must not be seen.
  const Uuid native = create_type("Stock", fields);
  // The native type must really have a table of its own, or the loop below would read the shared
  // row table twice and prove nothing about native ones.
  ASSERT_TRUE(table_of(native));
  for (const char* data : {R"({"sku":"A","n":1})", R"({"sku":" B ","n":2})", R"({"n":3})"})
    ASSERT_EQ(call("POST", "/api/orchestration/entity-types/" + native.str() + "/rows",
                   std::string(R"({"data":)") + data + "}")
                  .status,
              201);
  // The caller's shared rows hold "A" twice and the number 7 once. The two keys expected are "A"
  // and "7"; the key "Z" belongs to the other user.
  const Uuid shared = create_shared_type(caller_, fields);
  const Uuid s1 = shared_row(shared, caller_, R"({"sku":"A","n":1})");
  shared_row(shared, caller_, R"({"sku":"A","n":5})");
  const Uuid s3 = shared_row(shared, caller_, R"({"sku":7,"n":7})");
  shared_row(shared, new_user(), R"({"sku":"Z","n":9})");

  for (const auto& [type_id, expected] :
       std::vector<std::pair<Uuid, std::vector<std::string>>>{{native, {"A", "B"}}, {shared, {"A", "7"}}}) {
    auto type = ets::verify_entity_type_ownership(pool(), type_id, caller_);
    pool().exec("UPDATE custom_entity_types SET match_key_fields = ARRAY['sku'] WHERE entity_type_id = $1",
                {pg::uuid(type_id)});
    // The type was loaded before the update, so its key fields are set here as well. The extra
    // name matches no field definition and must be dropped by usable_key_fields.
    type.match_key_fields = std::vector<std::string>{"sku", "not a field"};
    const auto field_list =
        zarvo_backend::models::orchestration::field_definitions_or_empty(type.field_definitions);
    const auto keys = st::usable_key_fields(type, field_list);
    ASSERT_EQ(keys, std::vector<std::string>{"sku"});
    const auto index = st::read_key_index(pool(), caller_, type, field_list, keys);
    // The size check catches what the lookups below cannot: an entry for the row without a key, or
    // for the row of another user.
    EXPECT_EQ(index.size(), expected.size());
    for (const auto& k : expected) EXPECT_TRUE(index.contains(st::join_key({k}))) << k;
    if (type_id == shared) {
      EXPECT_FALSE(index.at(st::join_key({"A"})));  // two stored rows hold it
      EXPECT_EQ(index.at(st::join_key({"7"})), s3);
      // The whole stage: the row of key 7 changes one field, "A" is ambiguous, "Q" is new.
      std::vector<st::ModelRow> rows;
      rows.push_back(row(R"({"sku":"7","n":8})"));
      rows.push_back(row(R"({"sku":"A","n":1})"));
      rows.push_back(row(R"({"sku":"Q","n":1})"));
      // The key 7 is a number in the store and a string in the model row, yet both match, so only
      // "n" is proposed. The row "A" proposes nothing although its values equal those of one
      // stored row, since the key alone cannot tell which of the two is meant.
      const auto matched = st::match_model_rows(pool(), caller_, type, std::move(rows));
      ASSERT_EQ(matched.proposals.size(), 2u);
      EXPECT_EQ(matched.proposals[0].row_id, s3);
      EXPECT_EQ(platform::json::to_string(bj::value(matched.proposals[0].values)), R"({"n":8})");
      EXPECT_EQ(matched.proposals[1].change_type, "create");
      EXPECT_EQ(matched.ambiguous, 1u);
      (void)s1;
    }
  }
}

}  // namespace
