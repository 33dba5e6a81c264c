/*
 * Checks who sees which custom field types and in what order, reading through the service and
 * writing rows with plain SQL. The table of expected system types drives both the lookup by id and
 * the list test, so it has to match the seeded rows in content and order. Users are made anew in
 * each test, so a list holds the seven system types plus what that test inserted. Uniqueness of
 * names is checked by inserts, and so rests on the database's own constraints.
 */
#include "services/entities/custom_field_type_service.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"

namespace {

namespace pg = platform::pg;
namespace cft = zarvo_backend::services::custom_field_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CustomFieldType;
using zarvo_test::error_of;

// The built-in catalogue, in name order.
struct SystemType {
  const char* name;
  const char* description;
  // JSON text, compared after parsing, so spacing and the order of keys do not matter.
  const char* validation_rules;
  const char* display_config;
};
// The list test expects exactly this order. The raw strings use the delimiter j because some
// messages contain a closing bracket followed by a quote, which would end a plain raw string
// early. The doubled backslashes are JSON escapes: \\d in the text is \d in the parsed pattern.
const std::vector<SystemType> kSystemTypes = {
    {"Duration (DD:HH:MM)", "Time duration in days:hours:minutes format",
     R"j({"pattern":"^\\d+:\\d{2}:\\d{2}$","error_message":"Must be in DD:HH:MM format"})j",
     R"j({"placeholder":"00:00:00","format_hint":"DD:HH:MM"})j"},
    {"Hex Color", "CSS hex color code (e.g. #FF0000)",
     R"j({"pattern":"^#[0-9A-Fa-f]{6}$","error_message":"Must be a hex color code like #FF0000"})j",
     R"j({"placeholder":"#000000","format_hint":"#RRGGBB"})j"},
    {"IPv4 Address", "Standard IPv4 address (e.g. 192.168.1.1)",
     R"j({"pattern":"^(\\d{1,3}\\.){3}\\d{1,3}$","error_message":"Must be a valid IPv4 address","transform":"trim"})j",
     R"j({"monospace":true,"placeholder":"192.168.1.1","format_hint":"X.X.X.X"})j"},
    {"IPv6 Address", "Standard IPv6 address",
     R"j({"pattern":"^([0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}$","error_message":"Must be a valid IPv6 address","transform":"trim"})j",
     R"j({"monospace":true,"placeholder":"2001:0db8:85a3:0000:0000:8a2e:0370:7334"})j"},
    {"ISBN", "International Standard Book Number (10 or 13 digits)",
     R"j({"pattern":"^(\\d{10}|\\d{13}|\\d{3}-\\d{1,5}-\\d{1,7}-\\d{1,7}-\\d{1})$","error_message":"Must be a valid ISBN-10 or ISBN-13"})j",
     R"j({"placeholder":"978-0-123456-78-9","format_hint":"ISBN-10 or ISBN-13"})j"},
    {"MAC Address", "Network MAC address (e.g. AA:BB:CC:DD:EE:FF)",
     R"j({"pattern":"^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$","error_message":"Must be a valid MAC address (AA:BB:CC:DD:EE:FF)","transform":"uppercase"})j",
     R"j({"monospace":true,"placeholder":"AA:BB:CC:DD:EE:FF","format_hint":"XX:XX:XX:XX:XX:XX"})j"},
    {"US Postal Code", "US ZIP code (5 digits or ZIP+4)",
     R"j({"pattern":"^\\d{5}(-\\d{4})?$","error_message":"Must be a US ZIP code (XXXXX or XXXXX-XXXX)"})j",
     R"({"placeholder":"90210","format_hint":"XXXXX or XXXXX-XXXX"})"},
};

class CustomFieldTypeServiceTest : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // A user's own type, inserted as the type API stores one.
  static Uuid new_type(const Uuid& user, std::string_view name) {
    // Leaves description, display_config and is_system to the column defaults;
    // AUsersTypeIsHiddenFromOtherUsers relies on them when it expects {} and false.
    return pool()
        .exec(
            "INSERT INTO custom_field_types (user_id, name, base_type, validation_rules) VALUES ($1, $2, "
            "'text', '{\"pattern\":\"^x$\"}') RETURNING type_id",
            {pg::uuid(user), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }

  // The is_system condition is needed because a user may own a type with the same name, as the
  // "Hex Color" test does, and one() wants a single row.
  static Uuid system_type_id(std::string_view name) {
    return pool()
        .exec("SELECT type_id FROM custom_field_types WHERE is_system AND name = $1", {pg::text(name)})
        .one()
        .get<Uuid>(0);
  }
};

TEST_F(CustomFieldTypeServiceTest, EveryUserReadsEachSystemTypeById) {
  const Uuid first = new_user();
  const Uuid second = new_user();
  for (const auto& expected : kSystemTypes) {
    const Uuid id = system_type_id(expected.name);
    // Reading the same id as two unrelated users shows that access to a system type does not
    // depend on the caller.
    for (const Uuid& user : {first, second}) {
      const auto t = cft::get_custom_field_type(pool(), id, user);
      EXPECT_EQ(t.type_id, id);
      // A system type belongs to nobody, so its user_id is empty.
      EXPECT_EQ(t.user_id, std::nullopt) << expected.name;
      EXPECT_TRUE(t.is_system) << expected.name;
      EXPECT_EQ(t.name, expected.name);
      EXPECT_EQ(t.description, expected.description) << expected.name;
      EXPECT_EQ(t.base_type, "text") << expected.name;
      EXPECT_EQ(t.validation_rules, boost::json::parse(expected.validation_rules)) << expected.name;
      EXPECT_EQ(t.display_config, boost::json::parse(expected.display_config)) << expected.name;
    }
  }
}

TEST_F(CustomFieldTypeServiceTest, ListShowsTheSystemTypesFirstThenTheCallersOwn) {
  const Uuid user = new_user();
  const Uuid other = new_user();

  std::vector<std::string> system_names;
  for (const auto& t : kSystemTypes) system_names.push_back(t.name);
  std::vector<std::string> fresh;
  for (const auto& t : cft::list_custom_field_types(pool(), user)) fresh.push_back(t.name);
  // Comparing whole vectors checks the order as well as the content: a user without types of their
  // own gets the catalogue and nothing else.
  EXPECT_EQ(fresh, system_names);

  // Names sorting before every system name still come after them; another user's types never show.
  new_type(user, "Zip");
  // Inserted after "Zip" but expected before it, so the user's own part is sorted by name and not
  // by insertion.
  new_type(user, "Account code");
  new_type(other, "Secret");
  const auto listed = cft::list_custom_field_types(pool(), user);
  std::vector<std::string> names;
  for (const auto& t : listed) names.push_back(t.name);
  auto expected = system_names;
  expected.push_back("Account code");
  expected.push_back("Zip");
  EXPECT_EQ(names, expected);
  // Seven system types and the caller's two; "Secret" would make it ten. It is an ASSERT because
  // back() below needs a list that is not empty.
  ASSERT_EQ(listed.size(), 9u);
  EXPECT_EQ(listed.back().user_id, user);
  EXPECT_FALSE(listed.back().is_system);
}

TEST_F(CustomFieldTypeServiceTest, AUsersTypeIsHiddenFromOtherUsers) {
  const Uuid owner = new_user();
  const Uuid stranger = new_user();
  const Uuid id = new_type(owner, "Ticket code");

  const auto own = cft::get_custom_field_type(pool(), id, owner);
  EXPECT_EQ(own.name, "Ticket code");
  EXPECT_EQ(own.user_id, owner);
  EXPECT_FALSE(own.is_system);
  EXPECT_EQ(own.validation_rules, boost::json::parse(R"({"pattern":"^x$"})"));
  // The insert gave no display_config, and it reads back as an empty object, not as null.
  EXPECT_EQ(own.display_config, boost::json::parse("{}"));

  struct Case {
    const char* what;
    Uuid id;
    Uuid user;
  };
  // Both cases must give the same kind and text, so a caller cannot tell another user's type from
  // an id that does not exist.
  for (const Case& c : {Case{"another user's type", id, stranger}, Case{"missing id", Uuid::v4(), owner}}) {
    const auto e = error_of([&] { cft::get_custom_field_type(pool(), c.id, c.user); });
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound) << c.what;
    EXPECT_EQ(e.text(), "not found") << c.what;
  }
}

TEST_F(CustomFieldTypeServiceTest, NamesAreUniquePerUserAndAmongSystemTypes) {
  const Uuid user = new_user();
  const Uuid other = new_user();
  // A user's type may share a system type's name, and two users may share a name...
  const Uuid mine = new_type(user, "Hex Color");
  // Succeeds although the name is now held by the system and by the first user too, since
  // ownership is part of what makes a name unique.
  new_type(other, "Hex Color");
  EXPECT_EQ(cft::get_custom_field_type(pool(), mine, user).name, "Hex Color");
  EXPECT_NE(mine, system_type_id("Hex Color"));
  // ...but one user cannot hold the name twice, nor can a second system type take it.
  EXPECT_THROW(new_type(user, "Hex Color"), pg::Error);
  // The row has no user_id. By default PostgreSQL treats NULLs as distinct in a unique constraint,
  // so one on user_id and name would let this through; the refusal shows that system names are
  // covered as well.
  EXPECT_THROW(
      pool().exec(
          "INSERT INTO custom_field_types (name, base_type, is_system) VALUES ('ISBN', 'text', true)"),
      pg::Error);
  // Seven system types and one "Hex Color" of the user's own, so the refused inserts left nothing
  // behind.
  EXPECT_EQ(cft::list_custom_field_types(pool(), user).size(), 8u);
}

}  // namespace
