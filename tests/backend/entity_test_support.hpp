#pragma once
// Fixtures shared by the entity tests.

#include <string_view>

#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_entity_test {

// A type of `user` written straight into the type table, without a native table, so its rows
// live in the shared row table. Its id.
inline platform::Uuid create_shared_type(platform::pg::Pool& pool, const platform::Uuid& user,
                                         std::string_view fields, std::string_view name = "Shared") {
  namespace pg = platform::pg;
  return pool
      .exec(
          "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, $3) "
          "RETURNING entity_type_id",
          {pg::uuid(user), pg::text(name), pg::jsonb(fields)})
      .one()
      .get<platform::Uuid>(0);
}

}  // namespace zarvo_entity_test
