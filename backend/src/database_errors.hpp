#pragma once
// A service's database step: the client's error becomes the database variant of AppError, so
// the caller meets one error type.

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::error {

// Runs `fn` and returns what it returns; a platform::pg::Error it throws is thrown on as
// AppError::database.
template <class Fn>
auto with_database_errors(Fn&& fn) {
  try {
    return fn();
  } catch (const platform::pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::error
