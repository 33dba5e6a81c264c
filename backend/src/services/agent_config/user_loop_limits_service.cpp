/*
 * Keeps optional overrides of four agent loop limits per user, model kind and conversation class.
 * Writes check the two kinds and the ranges, then replace the whole profile, or delete it when no
 * override is left. Changing a single limit therefore means reading the profile, merging and
 * writing it back. For that, the getter that takes a transaction locks the row, and the setter has
 * to run in the same transaction; the pool versions take no such lock across calls.
 */
#include "services/agent_config/user_loop_limits_service.hpp"

#include <array>

#include <fmt/format.h>

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::user_loop_limits_service {

namespace pg = platform::pg;
using error::AppError;

namespace {

// Both ends are inclusive. The name doubles as the key that `validate` searches for and as the
// name shown in its message.
struct Bounds {
  std::string_view name;
  std::int32_t min;
  std::int32_t max;
};

// The same bounds stand in the table's checks.
constexpr std::array<Bounds, 4> kBounds = {{
    {"max_iterations", 1, 100},
    {"max_same_tool_same_input", 2, 50},
    {"stuck_cap", 1, 50},
    {"max_consecutive_tool_errors", 1, 20},
}};

// The NULL carries the int4 type, so the parameter has the same type whether or not a value is
// set.
pg::Param int4_or_null(const std::optional<std::int32_t>& v) {
  return v ? pg::int4(*v) : pg::null(pg::oid::kInt4);
}

// Reads by column name, so it serves both the four-column reads and the listing, where two other
// columns come first. The braces fill the struct by position, so this order must follow its
// declaration.
LoopLimitOverrides overrides_from(const pg::Row& row) {
  return LoopLimitOverrides{
      row.get<std::optional<std::int32_t>>("max_iterations"),
      row.get<std::optional<std::int32_t>>("max_same_tool_same_input"),
      row.get<std::optional<std::int32_t>>("stuck_cap"),
      row.get<std::optional<std::int32_t>>("max_consecutive_tool_errors"),
  };
}

}  // namespace

// For `max_same_tool_same_input`, 2 and 50 pass, while 1 gives "max_same_tool_same_input must be
// between 2 and 50". The throw after the loop is reached only when no entry has the given name.
void validate(std::string_view limit, std::int32_t value) {
  for (const auto& b : kBounds) {
    if (b.name != limit) continue;
    if (value < b.min || value > b.max)
      throw AppError::bad_request(fmt::format("{} must be between {} and {}", b.name, b.min, b.max));
    return;
  }
  throw AppError::bad_request("unknown loop limit: " + std::string(limit));
}

// Pairs the members with `kBounds` by index, so both lists must keep the same order and length; a
// swap would test a value against another limit's range. The first limit out of range ends the
// check.
void validate_all(const LoopLimitOverrides& o) {
  const std::array<const std::optional<std::int32_t>*, 4> members = {
      &o.max_iterations, &o.max_same_tool_same_input, &o.stuck_cap, &o.max_consecutive_tool_errors};
  // The first star follows the pointer and the second opens the optional. Members without a value
  // are skipped, since none means no override.
  for (std::size_t i = 0; i < members.size(); ++i)
    if (*members[i]) validate(kBounds[i].name, **members[i]);
}

namespace {

// `db` is the pool or a transaction.
template <class Db>
LoopLimitOverrides read_loop_limit(Db& pool, const platform::Uuid& user_id, std::string_view model_kind,
                                   std::string_view conversation_class) {
  auto row =
      pool.exec(
              "SELECT max_iterations, max_same_tool_same_input, stuck_cap, max_consecutive_tool_errors "
              "FROM user_loop_limits WHERE user_id = $1 AND model_kind = $2 AND conversation_class = $3",
              {pg::uuid(user_id), pg::text(model_kind), pg::text(conversation_class)})
          .maybe_one();
  // A missing row reads as four empty overrides, the same as a row whose limits are all NULL. The
  // kinds are not checked on this path.
  if (!row) return {};
  return overrides_from(*row);
}

// A member without a value is written as NULL over whatever was stored, so passing only the
// changed limit would erase the other three. All checks come before the first statement, so
// refused input changes nothing.
template <class Db>
void write_loop_limit(Db& pool, const platform::Uuid& user_id, std::string_view model_kind,
                      std::string_view conversation_class, const LoopLimitOverrides& o) {
  if (model_kind != "local" && model_kind != "cloud")
    throw AppError::bad_request("invalid model_kind: " + std::string(model_kind));
  if (conversation_class != "manual" && conversation_class != "workflow")
    throw AppError::bad_request("invalid conversation_class: " + std::string(conversation_class));
  validate_all(o);
  // A profile without overrides is removed instead of being kept as a row of NULLs. This also
  // clears the empty row that the locking getter may have inserted.
  if (o == LoopLimitOverrides{}) {
    pool.exec(
        "DELETE FROM user_loop_limits WHERE user_id = $1 AND model_kind = $2 AND conversation_class = $3",
        {pg::uuid(user_id), pg::text(model_kind), pg::text(conversation_class)});
    return;
  }
  // One statement covers both a new and an existing profile. `updated_at` is set in each branch,
  // as the conflict branch changes only the columns it names.
  pool.exec(
      "INSERT INTO user_loop_limits (user_id, model_kind, conversation_class, max_iterations, "
      "max_same_tool_same_input, stuck_cap, max_consecutive_tool_errors, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, now()) "
      "ON CONFLICT (user_id, model_kind, conversation_class) DO UPDATE SET "
      "max_iterations = EXCLUDED.max_iterations, "
      "max_same_tool_same_input = EXCLUDED.max_same_tool_same_input, "
      "stuck_cap = EXCLUDED.stuck_cap, "
      "max_consecutive_tool_errors = EXCLUDED.max_consecutive_tool_errors, "
      "updated_at = now()",
      {pg::uuid(user_id), pg::text(model_kind), pg::text(conversation_class), int4_or_null(o.max_iterations),
       int4_or_null(o.max_same_tool_same_input), int4_or_null(o.stuck_cap),
       int4_or_null(o.max_consecutive_tool_errors)});
}

}  // namespace

// Takes no lock, so it suits display; a value read here may be outdated by the time a later write
// runs.
LoopLimitOverrides get_loop_limit(pg::Pool& pool, const platform::Uuid& user_id, std::string_view model_kind,
                                  std::string_view conversation_class) {
  return read_loop_limit(pool, user_id, model_kind, conversation_class);
}
LoopLimitOverrides get_loop_limit(pg::Transaction& tx, const platform::Uuid& user_id,
                                  std::string_view model_kind, std::string_view conversation_class) {
  // Unknown kinds return before the insert below, so a read never tries to create a row for them.
  // The error is left to `set_loop_limit`, which refuses the same kinds.
  if ((model_kind != "local" && model_kind != "cloud") ||
      (conversation_class != "manual" && conversation_class != "workflow"))
    return {};
  // The profile's row is locked until the transaction ends, so the write that follows merges
  // into what a concurrent writer committed. A profile without a row gets an empty one to lock,
  // which that write fills or deletes.
  tx.exec(
      "INSERT INTO user_loop_limits (user_id, model_kind, conversation_class) VALUES ($1, $2, $3) "
      "ON CONFLICT (user_id, model_kind, conversation_class) DO NOTHING",
      {pg::uuid(user_id), pg::text(model_kind), pg::text(conversation_class)});
  // FOR UPDATE can lock only a row that exists, which is why the insert comes first. Reading after
  // the lock is granted gives the values to merge into.
  return overrides_from(
      tx.exec("SELECT max_iterations, max_same_tool_same_input, stuck_cap, max_consecutive_tool_errors "
              "FROM user_loop_limits WHERE user_id = $1 AND model_kind = $2 AND conversation_class = $3 "
              "FOR UPDATE",
              {pg::uuid(user_id), pg::text(model_kind), pg::text(conversation_class)})
          .one());
}

// Overwrites the profile with what it is given; a caller that merges should use the transaction
// version after the locking getter.
void set_loop_limit(pg::Pool& pool, const platform::Uuid& user_id, std::string_view model_kind,
                    std::string_view conversation_class, const LoopLimitOverrides& overrides) {
  write_loop_limit(pool, user_id, model_kind, conversation_class, overrides);
}
void set_loop_limit(pg::Transaction& tx, const platform::Uuid& user_id, std::string_view model_kind,
                    std::string_view conversation_class, const LoopLimitOverrides& overrides) {
  write_loop_limit(tx, user_id, model_kind, conversation_class, overrides);
}

// Returns stored rows only: a combination of kinds without a row is left out, not listed with
// empty limits. The query sets no order, so callers should look profiles up by their two kinds and
// not by position.
std::vector<LoopLimitProfile> get_all_loop_limits(pg::Pool& pool, const platform::Uuid& user_id) {
  std::vector<LoopLimitProfile> out;
  for (auto row : pool.exec(
           "SELECT model_kind, conversation_class, max_iterations, max_same_tool_same_input, stuck_cap, "
           "max_consecutive_tool_errors FROM user_loop_limits WHERE user_id = $1",
           {pg::uuid(user_id)}))
    out.push_back({row.get<std::string>("model_kind"), row.get<std::string>("conversation_class"),
                   overrides_from(row)});
  return out;
}

}  // namespace zarvo_backend::services::user_loop_limits_service
