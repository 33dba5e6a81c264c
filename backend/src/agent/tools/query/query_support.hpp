#pragma once
// What the row query and aggregate tools share: their statements run in one read-only
// transaction whose statement_timeout ends each statement on the server, not only the wait.

#include <chrono>
#include <functional>
#include <string_view>

#include "agent/tool.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::agent::tools::query_support {

// The limit of each statement; five seconds unless a test sets another.
std::chrono::milliseconds statement_limit();
void set_statement_limit(std::chrono::milliseconds limit);

// Runs `work` on one connection inside "BEGIN READ ONLY" with the statement limit, then ends the
// transaction. A statement the limit cancelled (SQLSTATE 57014) throws ToolError::Internal
// `timed_out`; any other database failure ToolError::Internal "Query error: <database text>".
void read_only(platform::pg::Pool& pool, std::string_view timed_out,
               const std::function<void(platform::pg::Connection&)>& work);

}  // namespace zarvo_backend::agent::tools::query_support
