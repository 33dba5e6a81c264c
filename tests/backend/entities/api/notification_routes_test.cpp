// The watch rule and outbox routes over a real listener, and the items a row update queues.
#include <gtest/gtest.h>

#include <string>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Drives the watch rule routes and reads the outbox items they lead to, through the history route
// or with a count in the database. A rule made by the fixture watches the field status of a type
// for the value done, and both its test route and a matching row update queue one item per
// channel. The checks end at the queued item; delivery is not part of them. Requests act for
// caller_ except where a ScopedEnv names another user.
class NotificationRoutes : public EntityApiSuite {
 protected:
  // The field name must equal the field_name in rule_body. If they drift apart, field_exists turns
  // false and row updates no longer match the rule.
  static constexpr const char* kStatusField = R"([{"name":"status","field_type":"text","required":false}])";

  // channels is raw JSON such as ["gmail"], which lets a test send any list. extra goes in just
  // before the closing brace, so it must be empty or begin with a comma, as in ,"enabled":false.
  std::string rule_body(const Uuid& type, const std::string& channels, const std::string& extra = "") const {
    return R"({"name":"Finished","entity_type_id":")" + type.str() +
           R"(","field_name":"status","target_value":"done","channels":)" + channels + extra + "}";
  }
  // Creating a rule answers 200, not the 201 of the entity routes. A wrong status is recorded and
  // the body is still parsed.
  bj::object create_rule(const Uuid& type, const std::string& channels, const std::string& extra = "") const {
    auto answer = call("POST", "/api/notifications/rules", rule_body(type, channels, extra));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json(answer).as_object();
  }
  static std::string id_of(const bj::object& rule) { return std::string(rule.at("rule_id").as_string()); }
  // Counts the items of all rules of this user, so a test that uses it must know everything it has
  // queued.
  std::int64_t outbox_count() const {
    return pool()
        .exec("SELECT count(*) FROM notification_outbox WHERE user_id = $1", {pg::uuid(caller_)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(NotificationRoutes, CreationChecksItsMembersAndChannelsInOrder) {
  const auto type = create_type("Tasks", kStatusField);
  const std::string base = R"("entity_type_id":")" + type.str() + R"(")";
  // A 422 means the body could not be read into the request, a 400 that it was read and a value
  // was refused. Two cases pin the order: a blank name with an empty channel list reports the
  // name, and of the unknown channels sms and x the first is named. The escapes stand in raw
  // strings, so the server decodes them: a name of a space and a no-break space counts as blank,
  // and so does a field name of one tab.
  struct Case {
    std::string body;
    long status;
    std::string message;  // of a 400; a part of the reader's text for a 422
  } cases[] = {
      {"{" + base + R"(,"name":"n","field_name":"f","target_value":"v"})", 422, "channels"},
      {"{" + base + R"(,"name":"n","field_name":"f","target_value":"v","channels":[]})", 400,
       "At least one channel is required"},
      {"{" + base + R"(,"name":"n","field_name":"f","target_value":"v","channels":["gmail","sms","x"]})", 400,
       "Unknown channel: sms. Allowed: gmail, telegram"},
      {"{" + base + R"(,"name":" \u00a0","field_name":"f","target_value":"v","channels":[]})", 400,
       "name is required"},
      {"{" + base + R"(,"name":"n","field_name":"\t","target_value":"v","channels":["gmail"]})", 400,
       "field_name is required"},
      {"{" + base + R"(,"name":"n","field_name":"f","target_value":"","channels":["gmail"]})", 400,
       "target_value is required"},
      {R"(["n",")" + type.str() + R"(","f","v"])", 422, "struct CreateWatchRuleReq with 7 elements"},
      {R"("rule")", 422, "struct CreateWatchRuleReq"},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", "/api/notifications/rules", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << " -> " << answer.body;
    if (c.status == 400) {
      // Our own 400 texts are compared in full, while the reader's 422 text only has to contain
      // the given part.
      EXPECT_EQ(message(answer), c.message) << c.body;
    } else {
      EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.body << " -> " << answer.body;
    }
  }
  // Counts the rules of all users, so it needs a table that was empty when the test began.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM notification_watch_rules").one().get<std::int64_t>(0), 0);

  // A blank target is a target; the array form needs only its first five values; texts stay untrimmed.
  auto blank = call("POST", "/api/notifications/rules",
                    R"(["n",")" + type.str() + R"(","status"," ",["telegram","telegram"]])");
  ASSERT_EQ(blank.status, 200) << blank.body;
  const auto rule = json(blank).as_object();
  EXPECT_EQ(rule.at("target_value").as_string(), " ");
  // The array stops after the channels, so the last two values take their defaults: enabled is
  // true and the template null.
  EXPECT_TRUE(rule.at("enabled").as_bool());
  EXPECT_TRUE(rule.at("message_template").is_null());
  // A channel named twice is stored twice; the list is neither deduplicated nor refused.
  EXPECT_EQ(rule.at("channels"), platform::json::parse_value(R"(["telegram","telegram"])"));
  EXPECT_EQ(rule.at("user_id").as_string(), caller_.str());
}

TEST_F(NotificationRoutes, AnotherUsersRulesAndTypesAreNotFoundAndAnUnknownTypeIsADatabaseError) {
  const auto type = create_type("Tasks", kStatusField);
  const auto mine = id_of(create_rule(type, R"(["gmail"])"));
  const Uuid stranger = new_user();
  const auto their_type = create_shared_type(stranger, kStatusField);

  // The type exists but belongs to someone else, which is answered as if it did not. A type id
  // that exists nowhere takes another path below and ends as a database error.
  auto foreign = call("POST", "/api/notifications/rules", rule_body(their_type, R"(["gmail"])"));
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(message(foreign), "not found");
  auto unknown = call("POST", "/api/notifications/rules", rule_body(Uuid::v4(), R"(["gmail"])"));
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(json(unknown).at("error").at("code").as_string(), "DATABASE_ERROR");
  auto moved =
      call("PATCH", "/api/notifications/rules/" + mine, R"({"entity_type_id":")" + their_type.str() + "\"}");
  EXPECT_EQ(moved.status, 404) << moved.body;
  // Reads the rule again to show that the refused move left it on its own type.
  EXPECT_EQ(json(call("GET", "/api/notifications/rules/" + mine)).at("entity_type_id").as_string(),
            type.str());

  {
    ScopedEnv as_stranger("ZARVO_ORG_USER_ID", stranger.str().c_str());
    const std::string path = "/api/notifications/rules/" + mine;
    EXPECT_EQ(call("GET", path).status, 404);
    EXPECT_EQ(call("PATCH", path, R"({"name":"x"})").status, 404);
    EXPECT_EQ(call("POST", path + "/test").status, 404);
    EXPECT_EQ(call("DELETE", path).status, 404);
    // The list has no data wrapper, unlike the entity routes, so an empty one is a bare array.
    EXPECT_EQ(call("GET", "/api/notifications/rules").body, "[]");
  }
  // An unknown rule is looked up before its channels are checked.
  auto patched = call("PATCH", "/api/notifications/rules/" + Uuid::v4().str(), R"({"channels":["sms"]})");
  EXPECT_EQ(patched.status, 404);
  // A malformed id is refused as a bad request, before there is any rule to look for.
  EXPECT_EQ(call("GET", "/api/notifications/rules/nope").status, 400);

  EXPECT_EQ(call("DELETE", "/api/notifications/rules/" + mine).body, R"({"deleted":")" + mine + "\"}");
  auto again = call("DELETE", "/api/notifications/rules/" + mine);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "not found");
}

// An absent template keeps the old one, null removes it and a text replaces it. Name and enabled
// have two states: for them null means the same as absent.
TEST_F(NotificationRoutes, UpdatesMergeAndTheTemplateHasThreeStates) {
  const auto type = create_type("Tasks", kStatusField);
  const auto made = create_rule(type, R"(["gmail"])", R"(,"message_template":"{name}: {new}")");
  const std::string path = "/api/notifications/rules/" + id_of(made);

  auto same = json(call("PATCH", path, "{}")).as_object();
  // Even an empty update renews updated_at; the eight members compared below must stay as they
  // were.
  EXPECT_NE(same.at("updated_at"), made.at("updated_at"));
  for (const char* key : {"name", "enabled", "entity_type_id", "field_name", "target_value", "channels",
                          "message_template", "created_at"})
    EXPECT_EQ(same.at(key), made.at(key)) << key;

  // Leaves the template out, so it must survive. The update accepts an empty name, although
  // creation refuses a blank one, and keeps the channels in the order sent.
  auto kept = json(call("PATCH", path, R"({"name":"","enabled":false,"channels":["telegram","gmail"]})"));
  EXPECT_EQ(kept.at("message_template").as_string(), "{name}: {new}");
  EXPECT_EQ(kept.at("name").as_string(), "");
  EXPECT_FALSE(kept.at("enabled").as_bool());
  EXPECT_EQ(kept.at("channels"), platform::json::parse_value(R"(["telegram","gmail"])"));
  // The empty name and the false come from the update before, so a null that reset them to
  // defaults would be noticed here.
  auto nulls = json(call("PATCH", path, R"({"message_template":null,"name":null,"enabled":null})"));
  EXPECT_TRUE(nulls.at("message_template").is_null());
  EXPECT_EQ(nulls.at("name").as_string(), "");
  EXPECT_FALSE(nulls.at("enabled").as_bool());

  auto not_an_object = call("PATCH", path, R"("rename")");
  EXPECT_EQ(not_an_object.status, 422);
  EXPECT_NE(not_an_object.body.find("struct UpdateWatchRuleReq"), std::string::npos) << not_an_object.body;
  auto empty = call("PATCH", path, R"({"channels":[]})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(message(empty), "At least one channel is required");
  // The refused empty list must leave the channels of the last good update in place.
  EXPECT_EQ(json(call("GET", path)).at("channels"), platform::json::parse_value(R"(["telegram","gmail"])"));

  // The list joins the type: its name and whether the field is still one of its fields.
  call("PATCH", path, R"({"field_name":"Status"})");
  create_rule(type, R"(["gmail"])");
  auto list = json(call("GET", "/api/notifications/rules")).as_array();
  ASSERT_EQ(list.size(), 2u);
  // The rule created last comes first, so index 0 is the new rule and index 1 the one whose field
  // was changed.
  EXPECT_TRUE(list[0].at("field_exists").as_bool());
  EXPECT_FALSE(list[1].at("field_exists").as_bool());
  EXPECT_EQ(list[1].at("entity_type_name").as_string(), "Tasks");
  // Eleven members of the rule itself plus entity_type_name and field_exists make 13; an added or
  // dropped member fails here.
  EXPECT_EQ(list[1].as_object().size(), 13u);
}

TEST_F(NotificationRoutes, ATestQueuesOneItemPerChannelAndTheHistoryIsClamped) {
  const auto type = create_type("Tasks", kStatusField);
  // The rule is disabled on purpose: its test route must queue items all the same.
  const auto rule = create_rule(type, R"(["gmail","telegram"])", R"(,"enabled":false)");
  // Seeds 501 items aged 1 to 501 seconds. The two test items are therefore the newest, and the
  // total of 503 lies above the largest page of 500.
  pool().exec(
      "INSERT INTO notification_outbox (user_id, channel, subject, body, queued_at) SELECT $1, 'gmail', "
      "'old', "
      "'b', now() - n * interval '1 second' FROM generate_series(1, 501) AS n",
      {pg::uuid(caller_)});

  auto tested = call("POST", "/api/notifications/rules/" + id_of(rule) + "/test");
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.body, R"({"enqueued":2})");

  auto first = json(call("GET", "/api/notifications/history?limit=2")).as_array();
  ASSERT_EQ(first.size(), 2u);
  // Collected and sorted before the comparison, since the order of two items queued together is
  // not part of the check.
  std::vector<std::string> channels;
  for (const auto& item : first) {
    channels.emplace_back(item.at("channel").as_string());
    EXPECT_EQ(item.at("subject").as_string(), "[Test] Finished");
    EXPECT_EQ(item.at("body").as_string(),
              "This is a test notification for rule 'Finished'.\n\nField: status\nTarget value: done\n\n"
              "If this rule were triggered by a real row update, you would receive a similar message.");
    EXPECT_EQ(item.at("status").as_string(), "queued");
    EXPECT_EQ(item.at("rule_id").as_string(), id_of(rule));
    // No row is involved, so the target value stands in as the new value, while row id and old
    // value stay null.
    EXPECT_EQ(item.at("triggering_field").as_string(), "status");
    EXPECT_EQ(item.at("triggering_new_value").as_string(), "done");
    EXPECT_TRUE(item.at("triggering_row_id").is_null());
    EXPECT_TRUE(item.at("triggering_old_value").is_null());
    EXPECT_EQ(item.at("max_attempts").as_int64(), 5);
    EXPECT_EQ(item.as_object().size(), 17u);
  }
  std::sort(channels.begin(), channels.end());
  EXPECT_EQ(channels, (std::vector<std::string>{"gmail", "telegram"}));

  // With 503 items stored, the sizes come from the limit alone: 50 without one, 0 and -3 raised to
  // 1, 1000 lowered to 500. Text that is no number is refused instead of clamped.
  struct Case {
    std::string query;
    long status;
    std::size_t items;
  } cases[] = {{"", 200, 50},
               {"?limit=0", 200, 1},
               {"?limit=-3", 200, 1},
               {"?limit=1000", 200, 500},
               {"?limit=abc", 400, 0}};
  for (const auto& c : cases) {
    auto answer = call("GET", "/api/notifications/history" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(json(answer).as_array().size(), c.items) << c.query;
    }
  }

  // Deleting the rule keeps its items, without their rule.
  call("DELETE", "/api/notifications/rules/" + id_of(rule));
  // The newest item is one that the test route queued, so it had a rule id until now. The seeded
  // items never had one and would prove nothing.
  EXPECT_TRUE(json(call("GET", "/api/notifications/history?limit=1")).at(0).at("rule_id").is_null());
}

TEST_F(NotificationRoutes, ARowUpdateIntoTheTargetQueuesOneItemPerChannel) {
  const auto type = create_type("Tasks", kStatusField);
  const auto rule = create_rule(type, R"(["gmail","telegram"])");
  auto made = call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows",
                   R"({"data":{"status":"open"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string row = std::string(json(made).at("row_id").as_string());
  const std::string row_path = "/api/orchestration/rows/" + row;

  // The step from open to done is what triggers the rule; the creation with "open" queued nothing,
  // as the count of two below shows.
  ASSERT_EQ(call("PATCH", row_path, R"({"data":{"status":"done"}})").status, 200);
  auto items = json(call("GET", "/api/notifications/history")).as_array();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.at("subject").as_string(), "Finished (status \u2192 done)");
    EXPECT_EQ(item.at("body").as_string(),
              "Rule 'Finished' triggered.\n\nField: status\nOld value: open\n"
              "New value: done\nRow id: " +
                  row + "\n");
    EXPECT_EQ(item.at("triggering_row_id").as_string(), row);
    // The old value is the one stored before the update, so it has to be read before the row is
    // overwritten.
    EXPECT_EQ(item.at("triggering_old_value").as_string(), "open");
    EXPECT_EQ(item.at("rule_id").as_string(), id_of(rule));
  }

  // Done again, or "Done", queues nothing.
  ASSERT_EQ(call("PATCH", row_path, R"({"data":{"status":"done"}})").status, 200);
  ASSERT_EQ(call("PATCH", row_path, R"({"data":{"status":"Done"}})").status, 200);
  EXPECT_EQ(outbox_count(), 2);

  // A row without the field: the old value is unset.
  auto bare = call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":{}})");
  ASSERT_EQ(bare.status, 201) << bare.body;
  const std::string bare_row = std::string(json(bare).at("row_id").as_string());
  ASSERT_EQ(call("PATCH", "/api/orchestration/rows/" + bare_row, R"({"data":{"status":"done"}})").status,
            200);
  // The four items of this user now include two from the first row; a limit of 2 picks the latest
  // pair.
  auto latest = json(call("GET", "/api/notifications/history?limit=2")).as_array();
  ASSERT_EQ(latest.size(), 2u);
  for (const auto& item : latest) {
    EXPECT_EQ(item.at("triggering_row_id").as_string(), bare_row);
    EXPECT_NE(item.at("body").as_string().find("Old value: (unset)\n"), std::string::npos);
    // The text shows "(unset)", while the item itself keeps null, so a reader can tell an absent
    // value from a stored text.
    EXPECT_TRUE(item.at("triggering_old_value").is_null());
  }
}

}  // namespace
}  // namespace zarvo_entity_api_test
