/*
 * Checks the pure functions behind writing a row, on JSON literals and without a database. One
 * group covers watch rules: how a new value is compared with a rule's target, which fields count
 * as changed, and how the notification text is built. The other covers the old/new objects for
 * create, update and delete, the default columns, detached references, per-field metadata, paging
 * and lower-casing. Several of these functions change the JSON passed in, so those tests look at
 * the argument after the call as well as at the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/entities/orchestration_fields.hpp"
#include "platform/json.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/notification_service.hpp"
#include "support/test_json.hpp"

namespace {

namespace bj = boost::json;
namespace rows = zarvo_backend::services::entity_row_service;
namespace notify = zarvo_backend::services::notification_service;
using platform::Uuid;
using zarvo_backend::models::orchestration::field_definitions_or_empty;

using zarvo_test::json;

// Parses a JSON array of field definitions and writes `required: false` into the entries that lack
// the key, so the test literals can stay short. An entry that sets `required` itself keeps its
// value.
std::vector<zarvo_backend::models::orchestration::FieldDefinition> optional_fields(std::string_view text) {
  auto list = json(text);
  for (auto& f : list.as_array())
    if (!f.as_object().contains("required")) f.as_object()["required"] = false;
  return field_definitions_or_empty(list);
}

// Matching works on the value's text, not on its number: 5 does not match the target `5.0`. Null,
// arrays and objects do not match even when their display text equals the target, so `[1]` against
// `[1]` is false.
TEST(WatchRuleValues, MatchesAndDisplayTexts) {
  struct Case {
    std::string value, target;
    bool matches;
    std::string display;
  };
  const std::vector<Case> cases = {
      {R"("done")", "done", true, "done"},
      {"5", "5", true, "5"},
      {"5", "5.0", false, "5"},
      {"5.5", "5.5", true, "5.5"},
      {"5.0", "5.0", true, "5.0"},
      {"true", "true", true, "true"},
      {"null", "null", false, "null"},
      {"[1]", "[1]", false, "[1]"},
      {R"({"a":1})", R"({"a":1})", false, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(notify::value_matches(json(c.value), c.target), c.matches);
    EXPECT_EQ(notify::json_to_display(json(c.value)), c.display);
  }
}

// `C` sorts before `b` because uppercase letters have smaller byte values. It counts as changed
// although its new value is null, since the old object has no such key; `a` keeps its value and is
// left out.
TEST(WatchRuleValues, ChangedFieldNamesInByteOrder) {
  EXPECT_EQ(notify::changed_field_names(json(R"({"a":1,"b":2})"), json(R"({"b":3,"a":1,"C":null})")),
            (std::vector<std::string>{"C", "b"}));
  // An old value that is not an object acts as an empty one, so `x` is new. A new value that is
  // not an object yields no names.
  EXPECT_EQ(notify::changed_field_names(json("[1]"), json(R"({"x":1})")), std::vector<std::string>{"x"});
  EXPECT_TRUE(notify::changed_field_names(json(R"({"x":1})"), json("[1]")).empty());
}

TEST(WatchRuleValues, FormatWithAndWithoutTemplate) {
  notify::WatchRule rule;
  rule.name = "Won";
  rule.field_name = "stage";
  const Uuid row = Uuid::v4();
  const bj::value old_value = json(R"("open")");
  // A null pointer for the old value prints as `(unset)`, and without a template the subject
  // carries the field and the new value too.
  auto m = notify::format_notification(rule, nullptr, json("7"), row);
  EXPECT_EQ(m.subject, "Won (stage \u2192 7)");
  EXPECT_EQ(m.body, "Rule 'Won' triggered.\n\nField: stage\nOld value: (unset)\nNew value: 7\nRow id: " +
                        row.str() + "\n");
  // Each replacement applies to the result of the one before.
  rule.message_template = "{name}: {field} {old}->{new} ({row_id}) {new}";
  // The new value is itself a placeholder. `{new}` is filled in first, which puts `{row_id}` into
  // the text twice, and the later row id step then replaces all three occurrences. Replacing in
  // another order would leave a literal `{row_id}` behind.
  m = notify::format_notification(rule, &old_value, json(R"("{row_id}")"), row);
  EXPECT_EQ(m.subject, "Won");
  EXPECT_EQ(m.body, "Won: stage open->" + row.str() + " (" + row.str() + ") " + row.str());
}

// Create sets each `old` to null and delete sets each `new` to null, and both keep fields whose
// value is null. Update lists only fields that differ, and input that is not an object gives an
// empty result.
TEST(RowWriteHelpers, ChangedFieldObjects) {
  EXPECT_EQ(bj::value(rows::build_create_changed_fields(json(R"({"a":1,"b":null})"))),
            json(R"({"a":{"old":null,"new":1},"b":{"old":null,"new":null}})"));
  EXPECT_EQ(bj::value(rows::build_delete_changed_fields(json(R"({"a":[1],"b":null})"))),
            json(R"({"a":{"old":[1],"new":null},"b":{"old":null,"new":null}})"));
  EXPECT_TRUE(rows::build_delete_changed_fields(json("[1]")).empty());
  // `b` is equal because key order inside an object does not matter. `c` goes from absent to null
  // and is not a change here, unlike in `changed_field_names`, which reports such a key.
  EXPECT_EQ(bj::value(rows::build_update_changed_fields(json(R"({"a":1,"b":{"x":1,"y":2}})"),
                                                        json(R"({"a":2,"b":{"y":2,"x":1},"c":null})"))),
            json(R"({"a":{"old":1,"new":2}})"));
  EXPECT_TRUE(rows::build_update_changed_fields(json(R"({"a":1})"), json(R"("text")")).empty());
  // A number written again in another form is no change; another number or a text is.
  EXPECT_TRUE(rows::build_update_changed_fields(json(R"({"n":290,"m":1.5})"), json(R"({"n":290.0,"m":1.5})"))
                  .empty());
  EXPECT_EQ(bj::value(rows::build_update_changed_fields(json(R"({"n":290,"m":2})"),
                                                        json(R"({"n":"290","m":2.5})"))),
            json(R"({"m":{"old":2,"new":2.5},"n":{"old":290,"new":"290"}})"));
}

TEST(RowWriteHelpers, DefaultColumnsOnCreateAndUpdate) {
  const auto defs = optional_fields(R"([{"name":"created_at","field_type":"datetime","default_column":true},
    {"name":"updated_at","field_type":"datetime","default_column":true},
    {"name":"uid","field_type":"uid","default_column":true}])");
  auto data = json(R"({"created_at":"x","uid":null})");
  // Create overwrites a `created_at` sent by the caller, but generates `uid` only when the key is
  // absent.
  rows::inject_default_columns_create(data, defs);
  EXPECT_NE(data.at("created_at"), "x");
  EXPECT_TRUE(data.at("created_at").as_string().ends_with("+00:00"));
  // Both stamps have to come from one clock reading, as two readings could differ in the fraction.
  EXPECT_EQ(data.at("created_at"), data.at("updated_at"));
  EXPECT_TRUE(data.at("uid").is_null()) << "a present uid stays, also null";
  data = json("{}");
  rows::inject_default_columns_create(data, defs);
  EXPECT_TRUE(Uuid::parse(data.at("uid").as_string()).has_value());

  data = json(R"({"created_at":"x","uid":"y","a":1})");
  // Update removes `created_at` and `uid` from the data, so the stored ones are not overwritten,
  // and adds `updated_at` though the caller did not send it.
  rows::inject_default_columns_update(data, defs);
  EXPECT_FALSE(data.as_object().contains("created_at"));
  EXPECT_FALSE(data.as_object().contains("uid"));
  EXPECT_TRUE(data.as_object().contains("updated_at"));
}

TEST(RowWriteHelpers, DetachedReferencesAndHumanMetadata) {
  const auto defs = optional_fields(R"([{"name":"Ref","field_type":"text","reference_entity_type_id":")" +
                                    Uuid::v4().str() + R"("},{"name":"Plain","field_type":"text"}])");
  auto data = json(R"({"Ref":{"_detached_ref":{"n":"Acme"},"x":1},"Plain":{"_detached_ref":1}})");
  // Extraction also edits `data`: the whole `Ref` object becomes null, its sibling key `x`
  // included. `Plain` has no `reference_entity_type_id`, so the same marker is left there as
  // ordinary data.
  EXPECT_EQ(bj::value(rows::extract_detached_refs(data, defs)), json(R"({"Ref":{"n":"Acme"}})"));
  EXPECT_EQ(data, json(R"({"Ref":null,"Plain":{"_detached_ref":1}})"));

  const Uuid user = Uuid::v4();
  // `uid`, `created_at` and `updated_at` get no metadata, so four keys leave one entry.
  const auto metadata = zarvo_backend::services::pending_change_service::build_human_field_metadata(
      json(R"({"title":1,"uid":2,"created_at":3,"updated_at":4})"), user);
  ASSERT_EQ(metadata.size(), 1u);
  const auto& entry = metadata.at("title").as_object();
  EXPECT_EQ(entry.at("source"), "human");
  EXPECT_EQ(entry.at("source_id"), bj::value(bj::string(user.str())));
  EXPECT_FALSE(entry.contains("confidence"));
  EXPECT_TRUE(
      zarvo_backend::services::pending_change_service::build_human_field_metadata(json("[1]"), user).empty());
}

// There is more when the first two arguments together stay below the third: 20 + 20 < 45, but 25 +
// 20 is not. With `kMax` that sum would overflow a signed 64-bit integer, so it cannot be formed
// directly.
TEST(RowWriteHelpers, HasMoreNeverOverflows) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(rows::page_has_more(20, 20, 45));
  EXPECT_FALSE(rows::page_has_more(25, 20, 45));
  EXPECT_FALSE(rows::page_has_more(kMax, 500, 45));
  EXPECT_FALSE(rows::page_has_more(kMax - 10, 500, kMax));
  EXPECT_TRUE(rows::page_has_more(0, 500, kMax));
}

// Needs full Unicode mapping: `İ` becomes two code points, an `i` and a combining dot, and the
// last `Σ` of a word becomes `ς` while the others become `σ`.
TEST(RowWriteHelpers, UnicodeLowerCasing) {
  EXPECT_EQ(rows::unicode_lower("ÄRGER İSTANBUL ΣΟΦΟΣ"), "ärger i̇stanbul σοφος");
}

}  // namespace
