#pragma once
// The error a backend call fails with.

#include <gtest/gtest.h>

#include "error.hpp"

namespace zarvo_test {

// The AppError that `fn` throws; a test failure (and an internal error) when it throws none.
template <class Fn>
zarvo_backend::error::AppError error_of(Fn&& fn) {
  try {
    fn();
  } catch (const zarvo_backend::error::AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no AppError thrown";
  return zarvo_backend::error::AppError::internal("none");
}

}  // namespace zarvo_test
