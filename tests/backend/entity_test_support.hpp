#pragma once
// Fixtures shared by the entity tests.

#include <boost/json/value.hpp>
#include <string_view>

#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "support/test_json.hpp"

namespace zarvo_entity_test {

// A field list written in tests without "required" on every field: false is filled in.
inline boost::json::value field_list(std::string_view text) {
  auto list = zarvo_test::json(text);
  for (auto& f : list.as_array())
    if (!f.as_object().contains("required")) f.as_object()["required"] = false;
  return list;
}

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

// A row of such a type, written straight into the shared row table. Its id.
inline platform::Uuid insert_shared_row(platform::pg::Pool& pool, const platform::Uuid& type,
                                        const platform::Uuid& user, std::string_view data) {
  namespace pg = platform::pg;
  return pool
      .exec(
          "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, $3) RETURNING "
          "row_id",
          {pg::uuid(type), pg::uuid(user), pg::jsonb(data)})
      .one()
      .get<platform::Uuid>(0);
}

}  // namespace zarvo_entity_test
