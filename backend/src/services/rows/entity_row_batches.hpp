#pragma once
// The statements of batched row writes (bulk creates and updates): how many rows one statement
// takes, and how a statement the database refuses is narrowed down to the row it refuses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::entity_row_service {

// Rows per statement of a batched write whose rows bind `per_row` parameters each: as many as the
// protocol's 65,535 parameters allow, up to 5,000.
inline std::size_t rows_per_statement(std::size_t per_row) {
  return std::clamp<std::size_t>(60000 / std::max<std::size_t>(per_row, 1), 1, 5000);
}

// Whether the database refused a value of the statement (a data or constraint error) rather than
// failed on its own.
inline bool value_refused(const platform::pg::Error& e) {
  return e.sqlstate().starts_with("22") || e.sqlstate().starts_with("23");
}

// Runs `write(first, count)`, one statement for the rows [first, first + count), in one
// savepoint, and returns what it returns. When the database refuses a value, the rows are halved,
// each half in a savepoint of its own (a half that goes through stays written), until the refused
// row is alone: `refused(i, error)` then throws that row's error (it must throw). A refusal costs about
// 2·log2(count) savepoints and a batch that goes through one; none is taken per row, so the
// transaction's lock entries do not grow with its rows. Throws AppError (database) for any other
// failure.
template <class Write, class Refused>
std::uint64_t write_finding_refusal(platform::pg::Transaction& tx, std::size_t first, std::size_t count,
                                    const Write& write, const Refused& refused) {
  if (count == 0) return 0;
  try {
    return tx.savepoint([&] { return static_cast<std::uint64_t>(write(first, count)); });
  } catch (const platform::pg::Error& e) {
    if (!value_refused(e)) throw error::AppError::database(e);
    if (count == 1) {
      refused(first, e);  // throws
      throw error::AppError::database(e);
    }
  }
  const std::size_t half = count / 2;
  const auto done = write_finding_refusal(tx, first, half, write, refused);
  return done + write_finding_refusal(tx, first + half, count - half, write, refused);
}

}  // namespace zarvo_backend::services::entity_row_service
