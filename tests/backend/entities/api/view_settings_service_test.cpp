// The stored view settings of a type, per user, and the defaults when none are stored.
#include <gtest/gtest.h>

#include "entity_api_support.hpp"
#include "services/rows/view_settings_service.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace settings = zarvo_backend::services::view_settings_service;

// Calls the settings service directly against the database, without HTTP, to pin what a read
// returns with and without a stored row.
class ViewSettings : public EntityApiSuite {};

TEST_F(ViewSettings, StoredPerUserDefaultsOtherwiseAndGoneWithTheType) {
  const auto type = create_shared_type(caller_, "[]");
  // The row is inserted with plain SQL, so the read is checked independently of the code that
  // writes settings.
  pool().exec(
      "INSERT INTO entity_type_view_settings (entity_type_id, user_id, column_reducers) VALUES ($1, $2, "
      "'{\"price\":[\"sum\",\"median\"]}')",
      {pg::uuid(type), pg::uuid(caller_)});

  const auto mine = settings::get_settings(pool(), type, caller_);
  EXPECT_EQ(mine.column_reducers, platform::json::parse_value(R"({"price":["sum","median"]})"));
  EXPECT_EQ(mine.entity_type_id, type);

  const Uuid other = new_user();
  const auto theirs = settings::get_settings(pool(), type, other);
  EXPECT_EQ(theirs.user_id, other);
  EXPECT_EQ(theirs.column_reducers, bj::object());
  // Filtered by the other user because the caller's row is still there; zero shows that reading
  // defaults inserted nothing.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM entity_type_view_settings WHERE user_id = $1", {pg::uuid(other)})
                .one()
                .get<std::int64_t>(0),
            0);

  // Only the type is deleted here, yet the caller's stored reducers must no longer come back. The
  // read then yields the empty default instead of failing on a type that is gone.
  pool().exec("DELETE FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type)});
  EXPECT_EQ(settings::get_settings(pool(), type, caller_).column_reducers, bj::object());
}

}  // namespace
}  // namespace zarvo_entity_api_test
