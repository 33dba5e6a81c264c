#pragma once
// Statements on one row that belongs to the caller: the id is $1 and the user id $2 of
// the statement. A database failure becomes the Database variant of AppError; no row
// becomes NotFound "not found".

#include <string_view>

#include "platform/pg.hpp"

namespace zarvo_backend::services::owned_rows {

// The one row the SELECT (or UPDATE ... RETURNING) gives.
platform::pg::Row one(platform::pg::Pool& pool, std::string_view sql, const platform::Uuid& id,
                      const platform::Uuid& user_id);

// Runs the DELETE; throws NotFound when it deleted nothing.
void remove(platform::pg::Pool& pool, std::string_view sql, const platform::Uuid& id,
            const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::owned_rows
