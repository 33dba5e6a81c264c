// Custom field types over a real listener: the system types first, the caller's own after them,
// and system types refused to every write.
#include <gtest/gtest.h>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Drives the custom field type routes over HTTP and checks listing order, ownership, partial
// updates and the refusal to change system types. The fixture's helpers read the list endpoint, so
// the tests find system types by name rather than by fixed ids. Each test runs as the fresh user
// the base suite put in the environment, which is why the first listing can be compared with
// exactly the system names.
class CustomFieldTypeRoutes : public EntityApiSuite {
 protected:
  static constexpr const char* kBase = "/api/orchestration/custom-field-types";
  std::vector<std::string> listed_names() const {
    std::vector<std::string> names;
    // Held in a variable because the loop walks a reference into the parsed value, which must
    // outlive it.
    const auto list = json(call("GET", kBase));
    for (const auto& t : list.at("data").as_array()) names.emplace_back(t.at("name").as_string());
    return names;
  }
  Uuid system_type(const std::string& name) const {
    const auto list = json(call("GET", kBase));
    for (const auto& t : list.at("data").as_array())
      if (t.at("name").as_string() == name && t.at("is_system").as_bool())
        return *Uuid::parse(t.at("type_id").as_string());
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and a random id returned; the calling test carries on with an id that should match
    // nothing.
    ADD_FAILURE() << "no system type " << name;
    return Uuid::v4();
  }
};

const std::vector<std::string> kSystemNames = {"Duration (DD:HH:MM)", "Hex Color", "IPv4 Address",
                                               "IPv6 Address",        "ISBN",      "MAC Address",
                                               "US Postal Code"};

TEST_F(CustomFieldTypeRoutes, SystemTypesListFirstThenTheCallersOwnByName) {
  EXPECT_EQ(listed_names(), kSystemNames);

  auto zip = call("POST", kBase, R"({"name":"Zip","base_type":"text"})");
  ASSERT_EQ(zip.status, 201) << zip.body;
  EXPECT_EQ(json(zip).at("validation_rules"), bj::object());
  EXPECT_EQ(json(zip).at("display_config"), bj::object());
  EXPECT_EQ(json(zip).at("is_system"), false);
  EXPECT_EQ(json(zip).at("user_id").as_string(), caller_.str());
  // A caller may reuse a system type's name, base_type is not held to a fixed list, and a null
  // display_config is accepted on creation.
  auto ipv4 = call("POST", kBase,
                   R"({"name":"IPv4 Address","base_type":"anything","validation_rules":{"pattern":"^x$"},)"
                   R"("display_config":null})");
  ASSERT_EQ(ipv4.status, 201) << ipv4.body;
  EXPECT_EQ(json(ipv4).at("base_type").as_string(), "anything");

  // Zip was created first but is expected last: the caller's own types sort by name after the
  // system ones. "IPv4 Address" thus appears twice, third and eighth of nine.
  auto expected = kSystemNames;
  expected.push_back("IPv4 Address");
  expected.push_back("Zip");
  EXPECT_EQ(listed_names(), expected);

  // A second type of the same name is the unique index's database error.
  auto twice = call("POST", kBase, R"({"name":"Zip","base_type":"number"})");
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(json(twice).at("error").at("code").as_string(), "DATABASE_ERROR");

  // Another user sees only the system types, and none of the caller's.
  const Uuid other = new_user();
  const auto mine = *Uuid::parse(json(zip).at("type_id").as_string());
  // The backend is already running, so this relies on the acting user being read from the
  // environment after startup. The override lasts until the end of the test, so later calls also
  // act as the other user.
  ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
  EXPECT_EQ(listed_names(), kSystemNames);
  for (const char* method : {"GET", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    // PATCH carries an empty object so that the 404 answers the foreign id, not a missing body.
    auto answer = call(method, std::string(kBase) + "/" + mine.str(),
                       std::string(method) == "PATCH" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(message(answer), "not found");
  }
}

TEST_F(CustomFieldTypeRoutes, UpdateKeepsWhatIsAbsentOrNullAndDeleteAnswers204ThenNotFound) {
  auto made = json(call("POST", kBase, R"({"name":"Code","description":"first","base_type":"text"})"));
  const std::string path = std::string(kBase) + "/" + std::string(made.at("type_id").as_string());

  auto same = call("PATCH", path, R"({"description":null})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json(same).at("description").as_string(), "first");
  EXPECT_EQ(json(same).at("name").as_string(), "Code");
  // Unlike null, an empty string is a value: it replaces "first", and the GET below confirms it
  // was stored.
  auto changed = call("PATCH", path, R"({"description":"","display_config":{"monospace":true}})");
  EXPECT_EQ(json(changed).at("description").as_string(), "");
  EXPECT_EQ(json(changed).at("display_config").at("monospace"), true);
  EXPECT_EQ(json(call("GET", path)).at("description").as_string(), "");

  EXPECT_EQ(call("DELETE", path).status, 204);
  auto gone = call("DELETE", path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(message(gone), "not found");
}

TEST_F(CustomFieldTypeRoutes, SystemTypesAreReadableAndRefuseChangeAndDeletion) {
  const auto id = system_type("Hex Color");
  const std::string path = std::string(kBase) + "/" + id.str();
  auto read = call("GET", path);
  ASSERT_EQ(read.status, 200);
  EXPECT_TRUE(json(read).at("user_id").is_null());

  auto modify = call("PATCH", path, R"({"name":"Mine now"})");
  EXPECT_EQ(modify.status, 400);
  EXPECT_EQ(message(modify), "System types cannot be modified");
  auto remove = call("DELETE", path);
  EXPECT_EQ(remove.status, 400);
  EXPECT_EQ(message(remove), "System types cannot be deleted");
  // Read again after both refusals, to show that neither the rename nor the deletion took effect.
  EXPECT_EQ(json(call("GET", path)).at("name").as_string(), "Hex Color");
}

}  // namespace
}  // namespace zarvo_entity_api_test
