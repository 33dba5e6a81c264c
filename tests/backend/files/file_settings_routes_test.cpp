// The file settings routes over a real listener: the keys normalised, the fallback "uid", and a
// refused body changing nothing.
#include <gtest/gtest.h>

#include <string>

#include "backend/entities/api/entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

class FileSettingsRoutes : public EntityApiSuite {};

TEST_F(FileSettingsRoutes, KeysAreTrimmedDeduplicatedAndNeverEmpty) {
  // Nothing has been saved for this caller yet, so the fallback is returned.
  EXPECT_EQ(call("GET", "/api/settings/files").body, R"({"reference_metadata_keys":["uid"]})");
  struct Case {
    std::string keys;
    std::string stored;
  } cases[] = {
      {R"([" uid ","id","uid",""])", R"(["uid","id"])"},
      {"[]", R"(["uid"])"},
      {R"(["  ","\t\u3000"])", R"(["uid"])"},
      {R"(["UID","uid"])", R"(["UID","uid"])"},
      {R"(["\u00a0doc id\u2003","doc id"])", R"(["doc id"])"},
  };
  for (const auto& c : cases) {
    auto put = call("PUT", "/api/settings/files", R"({"reference_metadata_keys":)" + c.keys + "}");
    ASSERT_EQ(put.status, 200) << c.keys;
    EXPECT_EQ(put.body, R"({"reference_metadata_keys":)" + c.stored + "}") << c.keys;
    EXPECT_EQ(call("GET", "/api/settings/files").body, put.body);
  }
  for (const char* bad :
       {R"({})", R"({"reference_metadata_keys":null})", R"({"reference_metadata_keys":"uid"})"}) {
    EXPECT_EQ(call("PUT", "/api/settings/files", bad).status, 422) << bad;
    // "doc id" is what the last accepted case stored. Adding or reordering cases above changes the
    // value expected here.
    EXPECT_EQ(call("GET", "/api/settings/files").body, R"({"reference_metadata_keys":["doc id"]})");
  }
  // A stored empty list reads as "uid".
  pool().exec("UPDATE user_file_settings SET reference_metadata_keys = '{}' WHERE user_id = $1",
              {pg::uuid(caller_)});
  EXPECT_EQ(call("GET", "/api/settings/files").body, R"({"reference_metadata_keys":["uid"]})");
}

}  // namespace
}  // namespace zarvo_entity_api_test
