/*
 * Keeps one row per user and path with the latest read time, stamped by the database's clock, and
 * compares it with the times at which changes were applied.
 */
#include "services/review/agent_file_read_service.hpp"

#include "platform/pg.hpp"

namespace zarvo_backend::services::agent_file_read_service {

namespace pg = platform::pg;

void record_read(pg::Pool& pool, const platform::Uuid& user_id, std::string_view path) {
  pool.exec(
      "INSERT INTO agent_file_reads (user_id, path, read_at) VALUES ($1, $2, now()) "
      "ON CONFLICT (user_id, path) DO UPDATE SET read_at = GREATEST(agent_file_reads.read_at, "
      "EXCLUDED.read_at)",
      {pg::uuid(user_id), pg::text(path)});
}

// The comparison is strict, so a change applied at exactly the read time does not count. With no
// read row the subquery yields NULL, and COALESCE puts the epoch in its place.
bool applied_since_last_read(pg::Pool& pool, const platform::Uuid& user_id, std::string_view path) {
  return !pool.exec(
                  "SELECT 1 FROM pending_filesystem_changes WHERE user_id = $1 AND path = $2 "
                  "AND status = 'applied' AND applied_at > COALESCE((SELECT read_at FROM agent_file_reads "
                  "WHERE user_id = $1 AND path = $2), 'epoch'::TIMESTAMPTZ) LIMIT 1",
                  {pg::uuid(user_id), pg::text(path)})
              .empty();
}

}  // namespace zarvo_backend::services::agent_file_read_service
