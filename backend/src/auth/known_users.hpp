#pragma once
// The users whose row is known to exist, by database, so that a request ensures its
// user's row once per process instead of with a statement of its own every time.

#include <string_view>

#include "platform/uuid.hpp"

namespace zarvo_backend::auth::known_users {

// Whether the row of `user` was ensured in the database at `database_url`.
bool known(std::string_view database_url, const platform::Uuid& user);
void remember(std::string_view database_url, const platform::Uuid& user);
// Forgets every user: a write failed because a user's row is gone (removed by hand, or a
// database restored from elsewhere), so each is ensured again on its next request.
void forget_all();

}  // namespace zarvo_backend::auth::known_users
