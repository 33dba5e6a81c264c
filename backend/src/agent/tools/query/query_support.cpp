/*
 * Runs a caller's work in a read-only transaction on a leased connection and turns database errors
 * into tool errors. The limit is one atomic value for the process, read as a transaction opens, so
 * a change touches only later transactions.
 */
#include "agent/tools/query/query_support.hpp"

#include <atomic>
#include <string>

namespace zarvo_backend::agent::tools::query_support {

namespace pg = platform::pg;
using tool::ToolError;

namespace {

std::atomic<std::int64_t> limit_ms{5000};

}  // namespace

std::chrono::milliseconds statement_limit() {
  return std::chrono::milliseconds(limit_ms.load());
}

void set_statement_limit(std::chrono::milliseconds limit) {
  limit_ms.store(limit.count());
}

void read_only(pg::Pool& pool, std::string_view timed_out, const std::function<void(pg::Connection&)>& work) {
  try {
    auto lease = pool.acquire();
    // SET LOCAL ends with the transaction, so the limit does not stay behind on the pooled
    // connection.
    lease->batch("BEGIN READ ONLY; SET LOCAL statement_timeout = " +
                 std::to_string(statement_limit().count()));
    try {
      work(*lease);
      lease->batch("COMMIT");
    } catch (...) {
      try {
        lease->batch("ROLLBACK");
      } catch (const pg::Error&) {
        // The connection is then dropped rather than handed out again.
      }
      // Errors of `work` that are not pg::Error pass the outer handler unchanged.
      throw;
    }
  } catch (const pg::Error& e) {
    if (e.sqlstate() == "57014") throw ToolError::internal(std::string(timed_out));
    throw ToolError::internal(std::string("Query error: ") + e.what());
  }
}

}  // namespace zarvo_backend::agent::tools::query_support
