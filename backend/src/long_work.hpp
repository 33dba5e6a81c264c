#pragma once
// The executors of the long work that requests defer (platform::http::defer_to), one per
// kind, each bounded: work past its limit waits in the executor's queue without a thread, and
// its database work leases within long work's share of the pool.

#include "platform/executor.hpp"

namespace zarvo_backend::long_work {

// MCP tool calls of the built-in server's sessions.
platform::Executor& mcp_tools();
// Spreadsheet imports and resyncs, seed imports, snapshot restores and sync runs.
platform::Executor& imports();
// API connector runs and tests.
platform::Executor& connectors();
// Searches and retrievals over a user's data (global search, RAG queries).
platform::Executor& searches();
// Calls of a model (summaries, generation, extraction previews).
platform::Executor& models();
// Walks of folders (UID index rebuilds, scans of enrolled folders).
platform::Executor& walks();
// Writes over many rows (field migrations, backfills, bulk approvals, replays).
platform::Executor& bulk_writes();
// Everything else a request defers (browser sessions, approved commands, outside calls).
platform::Executor& general();

}  // namespace zarvo_backend::long_work
