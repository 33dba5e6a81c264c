#pragma once
// The schema migrations carried by the executable and the runner that applies them.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::migrations {

struct Listed {
  std::int64_t version;
  std::string_view description;
};

// The whole list of versions and descriptions, in ascending order.
const std::vector<Listed>& list();

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  std::array<std::uint8_t, 48> checksum;
};

// The embedded set: the listed versions whose SQL exists, in ascending order.
const std::vector<Migration>& migrator();

// A failed run; what() is the runner's error text.
class MigrateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Applies every migration of `set` that the database has not recorded yet, under an
// advisory lock on the database. Throws MigrateError.
void run(platform::pg::Pool& pool, const std::vector<Migration>& set);
inline void run(platform::pg::Pool& pool) { run(pool, migrator()); }

// The advisory lock key of a database name.
std::int64_t lock_key(std::string_view database_name);

}  // namespace zarvo_backend::migrations

namespace zarvo_backend::migration_repair {

// Versions whose SQL was edited after databases had recorded them.
inline constexpr std::array<std::int64_t, 3> kRepairList = {20260513000006, 20260513000007, 20260514000004};

// Rewrites the stored checksums of the edited migrations to the embedded ones. Never
// fails: every outcome is a log line.
void repair_known_checksums(platform::pg::Pool& pool);
void repair_known_checksums(platform::pg::Pool& pool, const std::vector<migrations::Migration>& set);

}  // namespace zarvo_backend::migration_repair
